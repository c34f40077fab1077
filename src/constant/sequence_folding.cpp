// Folding of operations on strings, bytes and tuples: concatenation, repetition within
// CPython's size limits, indexing and constant slices.
#include <algorithm>
#include <limits>

#include "common/invariant.h"
#include "common/stack_guard.h"
#include "constant/folding.h"

namespace tulo::constant {

namespace {

// CPython's compile-time limits on repetition.
constexpr uint64_t kMaxStringSize = 4096;      // code points or bytes
constexpr uint64_t kMaxCollectionSize = 256;   // tuple elements
constexpr uint64_t kMaxTotalItems = 1024;      // nested tuple elements

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Counts the bytes that start a code point, so the cost is linear in the text and a two-byte
// character counts once.
uint64_t code_point_count(std::string_view bytes) {
  uint64_t count = 0;
  for (unsigned char b : bytes) count += is_continuation(b) ? 0 : 1;
  return count;
}

// The byte offset where code point `index` starts (or the end).
size_t code_point_offset(std::string_view bytes, uint64_t index) {
  uint64_t seen = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(bytes[i]))) continue;
    if (seen == index) return i;
    ++seen;
  }
  // Asking for the index one past the last code point lands here, which lets index_sequence use
  // the offset of `position + 1` as an end.
  return bytes.size();
}

// Strings are measured in code points and bytes in bytes, so positions checked against this length
// must not be used as byte offsets into a string.
uint64_t sequence_length(const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::Str:
    case ConstantKind::RawStr: return code_point_count(value.text());
    case ConstantKind::Bytes: return value.text().size();
    case ConstantKind::Tuple: return value.elements().size();
    default: invariant_failure("length of a constant that is not a sequence");
  }
}

ConstantValue empty_like(const ConstantValue& sequence) {
  switch (sequence.kind()) {
    case ConstantKind::Str:
    case ConstantKind::RawStr: return ConstantValue::str("");
    case ConstantKind::Bytes: return ConstantValue::bytes("");
    default: return ConstantValue::tuple({});
  }
}

std::string repeat_bytes(std::string_view bytes, uint64_t count) {
  std::string out;
  out.reserve(bytes.size() * count);
  for (uint64_t i = 0; i < count; ++i) out.append(bytes);
  return out;
}

// Selects the code points at `positions` of a string (positions ascending).
std::string select_code_points(std::string_view bytes, const std::vector<uint64_t>& positions) {
  // The spans turn a code point position into a byte range. There is no range check, so positions
  // must lie below the number of spans; slice_positions_of_values ensures this by clamping to the
  // length.
  auto spans = raw_string_char_spans(bytes);
  std::string out;
  for (uint64_t p : positions) out.append(bytes.substr(spans[p].first, spans[p].second));
  return out;
}

}  // namespace

// Returns an (offset, byte length) pair for each character. A continuation byte at the very start
// opens a span of its own, so back() is not called on an empty vector.
std::vector<std::pair<size_t, size_t>> raw_string_char_spans(std::string_view bytes) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(bytes[i])) || spans.empty()) {
      spans.emplace_back(i, 1);
    } else {
      ++spans.back().second;
    }
  }
  return spans;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its trailing bytes are read,
    // which keeps the index in the loop below within range.
    if (i + n > bytes.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(bytes[i + k]);
      if (!is_continuation(c)) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each sequence length, indexed by n, so overlong forms are refused:
    // C0 80 decodes to 0 with n = 2, below 0x80. Surrogates are refused too: ED A0 80 decodes to
    // 0xD800.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

ConstantValue string_constant_from_bytes(std::string bytes) {
  return is_valid_utf8(bytes) ? ConstantValue::str(std::move(bytes)) : ConstantValue::raw_str(std::move(bytes));
}

ConstantValue repeat_string_constant(std::string_view bytes, uint64_t count) {
  return string_constant_from_bytes(repeat_bytes(bytes, count));
}

// Charges each tuple its element count and passes the remaining budget on to the next element;
// other constants cost nothing. With a budget of 10, ((1, 2), 3) takes 2 for the outer tuple and 2
// for the inner one, leaving 6. The recursion follows the nesting depth, hence the stack check.
std::pair<bool, uint64_t> tuple_within_complexity(uint64_t budget, const ConstantValue& value) {
  check_stack();
  if (value.kind() != ConstantKind::Tuple) return {true, budget};
  const auto& elements = value.elements();
  if (budget < elements.size()) return {false, budget};
  budget -= elements.size();
  for (const auto& element : elements) {
    auto [fits, rest] = tuple_within_complexity(budget, element);
    if (!fits) return {false, rest};
    budget = rest;
  }
  return {true, budget};
}

std::optional<ConstantValue> concatenate_sequences(ConstantValue left, ConstantValue right) {
  ConstantKind a = left.kind();
  ConstantKind b = right.kind();
  bool a_text = a == ConstantKind::Str || a == ConstantKind::RawStr;
  bool b_text = b == ConstantKind::Str || b == ConstantKind::RawStr;
  if (a_text && b_text) {
    std::string joined = std::move(left.mutable_text());
    joined.append(right.text());
    // Two valid UTF-8 strings join to a valid one, so no scan is needed. One raw operand makes the
    // result raw.
    if (a == ConstantKind::Str && b == ConstantKind::Str) return ConstantValue::str(std::move(joined));
    return ConstantValue::raw_str(std::move(joined));
  }
  if (a == ConstantKind::Bytes && b == ConstantKind::Bytes) {
    // An empty operand gives the other operand itself (the left one is tested first).
    if (left.text().empty()) return right;
    left.mutable_text().append(right.text());
    return left;
  }
  if (a == ConstantKind::Tuple && b == ConstantKind::Tuple) {
    auto& elements = left.mutable_elements();
    auto& more = right.mutable_elements();
    // Both operands were taken by value, so their elements can be moved instead of copied.
    elements.insert(elements.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    return left;
  }
  // Mixed kinds, such as a string and bytes, do not fold.
  return std::nullopt;
}

std::optional<ConstantValue> repeat_sequence(const ConstantValue& left, const ConstantValue& right,
                                             bool /*cfg_folding*/) {
  // The sequence operand, by kind priority; the other operand is the count.
  const ConstantValue* sequence = nullptr;
  const ConstantValue* count_value = nullptr;
  // Each kind is looked for on the left, then on the right, before the next kind is tried. With
  // two sequences the lower-priority one becomes the count, and the switch on its kind below
  // refuses it.
  for (ConstantKind kind : {ConstantKind::Str, ConstantKind::RawStr, ConstantKind::Bytes, ConstantKind::Tuple}) {
    if (left.kind() == kind) {
      sequence = &left;
      count_value = &right;
      break;
    }
    if (right.kind() == kind) {
      sequence = &right;
      count_value = &left;
      break;
    }
  }
  if (sequence == nullptr) return std::nullopt;
  const uint64_t length = sequence_length(*sequence);
  uint64_t count;
  switch (count_value->kind()) {
    case ConstantKind::SmallInt:
      count = count_value->as_small_int();
      // A count that does not fit a signed 64-bit integer is refused even for an empty sequence,
      // because this test comes before the one on the length.
      if (count >= (uint64_t{1} << 63)) return std::nullopt;
      break;
    case ConstantKind::Bool:
      // Every target folds a Boolean count (True counts as 1).
      count = count_value->as_bool() ? 1 : 0;
      break;
    case ConstantKind::NegativeInt:
      // A negative count folds only when the sequence is already empty; otherwise the expression
      // is left unfolded.
      if (length != 0) return std::nullopt;
      return empty_like(*sequence);
    default: return std::nullopt;
  }
  // This must come before the switch, whose limits divide by the length.
  if (length == 0) return empty_like(*sequence);
  switch (sequence->kind()) {
    case ConstantKind::Str:
      // Dividing tests length * count against the limit without overflow. For length 3, 4096 / 3
      // is 1365, so 1365 repeats (4095 code points) fold and 1366 do not. The length is in code
      // points, so the result may hold more than 4096 bytes.
      if (count > kMaxStringSize / length) return std::nullopt;
      return ConstantValue::str(repeat_bytes(sequence->text(), count));
    case ConstantKind::RawStr:
      if (count > kMaxStringSize / length) return std::nullopt;
      // The bytes are classified again because the kind can change: zero repeats give an empty
      // text, which is valid UTF-8 and so a Str.
      return repeat_string_constant(sequence->text(), count);
    case ConstantKind::Bytes:
      if (count > kMaxStringSize / length) return std::nullopt;
      if (count == 0) return ConstantValue::fresh_empty_bytes();
      return ConstantValue::bytes(repeat_bytes(sequence->text(), count));
    case ConstantKind::Tuple: {
      if (count > kMaxCollectionSize / length) return std::nullopt;
      // Returning here keeps a zero count away from the division below.
      if (count == 0) return ConstantValue::tuple({});
      // The limit on total items covers all copies, so dividing it by the count gives the budget
      // for one copy. With count 4 that is 256; a two-element tuple takes 2 and leaves 254 for the
      // contents of nested tuples.
      uint64_t budget = kMaxTotalItems / count;
      if (budget < length) return std::nullopt;
      budget -= length;
      for (const auto& element : sequence->elements()) {
        auto [fits, rest] = tuple_within_complexity(budget, element);
        if (!fits) return std::nullopt;
        budget = rest;
      }
      ConstantVector out;
      out.reserve(length * count);
      for (uint64_t i = 0; i < count; ++i) {
        for (const auto& element : sequence->elements()) out.push_back(element);
      }
      return ConstantValue::tuple(std::move(out));
    }
    default: return std::nullopt;
  }
}

std::optional<ConstantValue> index_sequence(const ConstantValue& sequence, const ConstantValue& index) {
  if (!sequence.is_sequence()) return std::nullopt;
  int64_t i;
  switch (index.kind()) {
    case ConstantKind::Bool: i = index.as_bool() ? 1 : 0; break;
    case ConstantKind::SmallInt:
      // Larger values do not fit the signed index, and converting them could turn them into
      // negative positions.
      if (index.as_small_int() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      i = static_cast<int64_t>(index.as_small_int());
      break;
    case ConstantKind::NegativeInt: i = index.as_negative_int(); break;
    default: return std::nullopt;
  }
  const uint64_t n = sequence_length(sequence);
  // A negative index counts from the end: with n = 3, -1 becomes 2, while -4 becomes -1 and is
  // refused by the next test.
  if (i < 0) i += static_cast<int64_t>(n);
  if (i < 0 || static_cast<uint64_t>(i) >= n) return std::nullopt;
  const auto position = static_cast<uint64_t>(i);
  switch (sequence.kind()) {
    case ConstantKind::Str:
    case ConstantKind::RawStr: {
      std::string_view text = sequence.text();
      size_t start = code_point_offset(text, position);
      size_t end = code_point_offset(text, position + 1);
      // One character taken from a RawStr may be valid UTF-8 by itself, so the kind is decided
      // afresh.
      return string_constant_from_bytes(std::string(text.substr(start, end - start)));
    }
    // Indexing bytes yields an integer; the cast keeps bytes from 0x80 up in the range 128 to 255
    // where char is signed.
    case ConstantKind::Bytes: return ConstantValue::from_u64(static_cast<unsigned char>(sequence.text()[position]));
    case ConstantKind::Tuple: return sequence.elements()[position];
    default: return std::nullopt;
  }
}

std::optional<std::vector<uint64_t>> slice_positions_of_values(const ConstantValue& lower, const ConstantValue& upper,
                                                               const ConstantValue& step, uint64_t length) {
  // Reads a bound as an unsigned number. Negative bounds refuse the whole slice, while a positive
  // integer too large for 64 bits saturates, which is harmless for lower and upper because they
  // are clamped to the length afterwards.
  auto bound = [](const ConstantValue& v) -> std::optional<uint64_t> {
    switch (v.kind()) {
      case ConstantKind::Bool: return v.as_bool() ? 1 : 0;
      case ConstantKind::SmallInt: return v.as_small_int();
      case ConstantKind::LargeInt:
        if (v.as_large_int().negative) return std::nullopt;
        return std::numeric_limits<uint64_t>::max();
      default: return std::nullopt;
    }
  };
  uint64_t lo = 0, hi = length, st = 1;
  if (!lower.is(ConstantKind::None)) {
    auto b = bound(lower);
    if (!b) return std::nullopt;
    lo = *b;
  }
  if (!upper.is(ConstantKind::None)) {
    auto b = bound(upper);
    if (!b) return std::nullopt;
    hi = *b;
  }
  if (!step.is(ConstantKind::None)) {
    auto b = bound(step);
    // A zero step is an error at run time, and here it would keep the loop below from advancing.
    if (!b || *b == 0) return std::nullopt;
    st = *b;
  }
  lo = std::min(lo, length);
  hi = std::min(hi, length);
  // A lower bound beyond the upper one gives an empty selection rather than a refusal.
  uint64_t start = std::min(lo, hi);
  std::vector<uint64_t> positions;
  for (uint64_t p = start; p < hi; p += st) {
    positions.push_back(p);
    // Leaving before the addition keeps a huge step from wrapping p around to a small value. For
    // [1:5:3], p = 1 has 4 left and goes on to 4, where 1 is left and the loop ends with positions
    // 1 and 4.
    if (hi - p <= st) break;
  }
  return positions;
}

// Marks a result of exactly one character or one byte; empty, longer, RawStr and tuple results
// pass through unchanged. A UTF-8 code point takes at most four bytes, so the size test avoids
// building spans for longer strings.
ConstantValue stepped_slice_result(ConstantValue sliced) {
  const bool one_element =
      (sliced.is(ConstantKind::Str) && sliced.text().size() <= 4 && raw_string_char_spans(sliced.text()).size() == 1) ||
      (sliced.is(ConstantKind::Bytes) && sliced.text().size() == 1);
  if (one_element) sliced.mark_fresh();
  return sliced;
}

// A missing step, True and 1 all count as a unit step; fold_subscript uses this to bypass
// stepped_slice_result.
bool is_unit_step(const ConstantValue& step) {
  switch (step.kind()) {
    case ConstantKind::None: return true;
    case ConstantKind::Bool: return step.as_bool();
    case ConstantKind::SmallInt: return step.as_small_int() == 1;
    default: return false;
  }
}

std::optional<std::vector<uint64_t>> slice_positions(const python::Slice& slice, uint64_t length, bool cfg_folding) {
  // A part the slice leaves out keeps its default-constructed value, which
  // slice_positions_of_values must see as None to apply the default bound.
  ConstantValue bounds[3];
  python::Expr* parts[3] = {slice.lower, slice.upper, slice.step};
  for (int i = 0; i < 3; ++i) {
    if (parts[i] == nullptr) continue;
    // The bounds are folded by the 3.14 rules whatever mode the caller is in; one bound that does
    // not fold refuses the slice.
    auto value = fold_expression(*parts[i], PythonVersion::Py314, cfg_folding);
    if (!value) return std::nullopt;
    bounds[i] = std::move(*value);
  }
  return slice_positions_of_values(bounds[0], bounds[1], bounds[2], length);
}

namespace {

// Picking whole code points from a Str keeps it valid UTF-8. A RawStr can lose its invalid parts
// in the selection, so its result is classified again.
std::optional<ConstantValue> slice_sequence(const ConstantValue& sequence, const std::vector<uint64_t>& positions) {
  switch (sequence.kind()) {
    case ConstantKind::Str: return ConstantValue::str(select_code_points(sequence.text(), positions));
    case ConstantKind::RawStr: return string_constant_from_bytes(select_code_points(sequence.text(), positions));
    case ConstantKind::Bytes: {
      std::string out;
      out.reserve(positions.size());
      for (uint64_t p : positions) out.push_back(sequence.text()[p]);
      return ConstantValue::bytes(std::move(out));
    }
    case ConstantKind::Tuple: {
      ConstantVector out;
      out.reserve(positions.size());
      for (uint64_t p : positions) out.push_back(sequence.elements()[p]);
      return ConstantValue::tuple(std::move(out));
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<ConstantValue> fold_subscript(const python::Subscript& subscript, PythonVersion mode, bool cfg_folding) {
  // Only a read has a value to fold; a subscript that is assigned to or deleted must stay an
  // operation.
  if (subscript.ctx != python::ExprContext::Load) return std::nullopt;
  auto value = fold_expression(*subscript.value, mode, cfg_folding);
  if (!value) return std::nullopt;
  ConstantValue sequence = ConstantValue::plain_nan(std::move(*value));
  if (const auto* slice = subscript.slice->if_is<python::Slice>()) {
    // Only the flow-graph folding of 3.14 and later folds slices of constants.
    if (!cfg_folding || !slice_constant(*slice) || !sequence.is_sequence()) return std::nullopt;
    auto positions = slice_positions(*slice, sequence_length(sequence), cfg_folding);
    if (!positions) return std::nullopt;
    auto sliced = slice_sequence(sequence, *positions);
    // A slice written without a step, or one that failed to fold, is returned as it is and is not
    // marked by stepped_slice_result.
    if (!sliced || slice->step == nullptr) return sliced;
    auto step = fold_expression(*slice->step, PythonVersion::Py314, cfg_folding);
    if (step && is_unit_step(*step)) return sliced;
    return stepped_slice_result(std::move(*sliced));
  }
  auto index = fold_expression(*subscript.slice, mode, cfg_folding);
  if (!index) return std::nullopt;
  return index_sequence(sequence, *index);
}

}  // namespace tulo::constant
