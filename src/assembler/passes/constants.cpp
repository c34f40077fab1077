// The unit's constants in the flow graph: folding of constant tuples (every target) and, from
// 3.14, of lists, sets, unary and binary operations whose operands are loaded constants; and
// the removal of constants no instruction loads any more.
#include <array>
#include <cstring>
#include <limits>

#include "assembler/passes/cfg_passes.h"
#include "constant/arithmetic.h"
#include "constant/big_int.h"
#include "constant/folding.h"
#include "target/changes.h"

namespace tulo::assembler::passes {

using constant::BigInt;
using constant::ConstantKind;
using constant::ConstantVector;
using constant::EqualityMode;

namespace {

// Tuples, lists and sets longer than this are built at run time.
constexpr int32_t kStackUseGuideline = 30;
// Shorter constant lists and sets are built element by element.
constexpr int32_t kMinConstSequenceSize = 3;
constexpr int32_t kNbSubscr = 26;

// A folded NaN is a new object: equal to no other constant.
ConstantValue fresh_nan(ConstantValue value) {
  bool nan = false;
  if (value.is(ConstantKind::Float)) nan = value.as_float() != value.as_float();
  if (value.is(ConstantKind::Complex)) {
    auto c = value.as_complex();
    nan = c.real != c.real || c.imag != c.imag;
  }
  if (!nan) return value;
  constant::NanBox box;
  box.is_complex = value.is(ConstantKind::Complex);
  box.real = box.is_complex ? value.as_complex().real : value.as_float();
  box.imag = box.is_complex ? value.as_complex().imag : 0.0;
  box.identity = constant::NanIdentity::shared(std::make_shared<const constant::NanToken>());
  return ConstantValue::distinct_nan(std::move(box));
}

bool is_number(const ConstantValue& value) {
  return constant::int_operand(value).has_value() || value.is(ConstantKind::Float) ||
         value.is(ConstantKind::Complex);
}

// The buffer the folds below collect their loads in, kept from fold to fold (most folds find
// no constants: a binary operation on names, a tuple of locals).
std::vector<Instr*>& load_buffer() {
  thread_local std::vector<Instr*> buffer;
  return buffer;
}

// Collects `size` instructions that load constants, walking back from `start` over NOPs.
bool get_const_loading_instrs(const CodeUnit& unit, BasicBlock& block, int32_t start, std::vector<Instr*>& instrs,
                              int32_t size) {
  instrs.assign(static_cast<size_t>(size), nullptr);
  for (; start >= 0 && size > 0; --start) {
    Instr& instr = block[start];
    if (instr.opcode == Opcode::NOP) continue;
    if (!cfg::loads_const(instr, unit.target)) return false;
    instrs[static_cast<size_t>(--size)] = &instr;
  }
  return size == 0;
}

// The folded loads become NOPs without a location (so they leave no line event), in `block`.
// (A NOP without a line leaves the unit's lines complete: the NOP removal drops it before the
// next line-number run.)
void nop_out(BasicBlock& block, const std::vector<Instr*>& instrs) {
  block.facts.lines_missing = true;
  for (Instr* instr : instrs) {
    instr->opcode = Opcode::NOP;
    instr->oparg = 0;
    instr->location = Location::none();
  }
}

// A constant a fold made enters the module's constant cache, and is the object it holds; a
// key-equal constant of the unit's is that object.
int32_t add_folded(CodeUnit& unit, ConstantValue value) {
  if (unit.metadata.constant_cache == nullptr || !unit.metadata.constant_cache->enter_folded(value)) {
    return unit.consts.add(std::move(value));
  }
  return unit.consts.add_entered(std::move(value));
}

void instr_make_load_const(CodeUnit& unit, Instr& instr, ConstantValue value) {
  if (maybe_make_load_smallint(unit, instr, value)) return;
  int32_t index = add_folded(unit, std::move(value));
  instr.opcode = Opcode::LOAD_CONST;
  instr.oparg = index;
}

std::optional<constant::Operator> operator_of(int32_t nb_op) {
  using constant::Operator;
  switch (nb_op) {
    case 0: return Operator::Add;
    case 1: return Operator::BitAnd;
    case 2: return Operator::FloorDiv;
    case 3: return Operator::LShift;
    case 4: return Operator::MatMult;
    case 5: return Operator::Mult;
    case 6: return Operator::Mod;
    case 7: return Operator::BitOr;
    case 8: return Operator::Pow;
    case 9: return Operator::RShift;
    case 10: return Operator::Sub;
    case 11: return Operator::Div;
    case 12: return Operator::BitXor;
    default: return std::nullopt;
  }
}

// An index or slice bound: an integer (or Boolean) clamped to the 64-bit range.
std::optional<int64_t> index_value(const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::Bool: return value.as_bool() ? 1 : 0;
    case ConstantKind::SmallInt:
      return value.as_small_int() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(value.as_small_int());
    case ConstantKind::NegativeInt: return value.as_negative_int();
    case ConstantKind::LargeInt:
      return value.as_large_int().negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    default: return std::nullopt;
  }
}

size_t utf8_offset(std::string_view text, uint64_t index) {
  size_t pos = 0;
  for (uint64_t seen = 0; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) {
      if (seen == index) return pos;
      ++seen;
    }
  }
  return text.size();
}

uint64_t sequence_size(const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::Str:
    case ConstantKind::RawStr: {
      uint64_t n = 0;
      for (unsigned char c : value.text()) n += (c & 0xC0) != 0x80;
      return n;
    }
    case ConstantKind::Bytes: return value.text().size();
    case ConstantKind::Tuple: return value.elements().size();
    default: return 0;
  }
}

// A sequence sliced as Python slices it (negative and out-of-range bounds included).
std::optional<ConstantValue> slice_of(const ConstantValue& sequence, const constant::SliceBounds& bounds) {
  if (!sequence.is_sequence()) return std::nullopt;
  const int64_t length = static_cast<int64_t>(sequence_size(sequence));
  int64_t step = 1;
  if (!bounds.step.is(ConstantKind::None)) {
    auto value = index_value(bounds.step);
    if (!value || *value == 0) return std::nullopt;
    // CPython keeps -step representable.
    step = std::max(*value, -std::numeric_limits<int64_t>::max());
  }
  auto adjust = [&](const ConstantValue& bound, int64_t fallback) -> std::optional<int64_t> {
    if (bound.is(ConstantKind::None)) return fallback;
    auto value = index_value(bound);
    if (!value) return std::nullopt;
    int64_t v = *value;
    if (v < 0) {
      v = v < -length ? (step < 0 ? -1 : 0) : v + length;
    } else if (v >= length) {
      v = step < 0 ? length - 1 : length;
    }
    return v;
  };
  auto start = adjust(bounds.start, step < 0 ? length - 1 : 0);
  auto stop = adjust(bounds.stop, step < 0 ? -1 : length);
  if (!start || !stop) return std::nullopt;
  std::vector<uint64_t> positions;
  if (step > 0) {
    for (int64_t i = *start; i < *stop; i += step) {
      positions.push_back(static_cast<uint64_t>(i));
      if (*stop - i <= step) break;
    }
  } else {
    for (int64_t i = *start; i > *stop; i += step) {
      positions.push_back(static_cast<uint64_t>(i));
      if (i - *stop <= -step) break;
    }
  }
  // A step other than 1 makes a new object even of one element.
  auto made = [&](ConstantValue sliced) { return step == 1 ? sliced : constant::stepped_slice_result(std::move(sliced)); };
  switch (sequence.kind()) {
    case ConstantKind::Str:
    case ConstantKind::RawStr: {
      std::string_view text = sequence.text();
      std::string out;
      for (uint64_t p : positions) {
        size_t from = utf8_offset(text, p);
        size_t to = utf8_offset(text, p + 1);
        out.append(text.substr(from, to - from));
      }
      return made(constant::string_constant_from_bytes(std::move(out)));
    }
    case ConstantKind::Bytes: {
      std::string out;
      for (uint64_t p : positions) out.push_back(sequence.text()[p]);
      return made(ConstantValue::bytes(std::move(out)));
    }
    case ConstantKind::Tuple: {
      ConstantVector out;
      for (uint64_t p : positions) out.push_back(sequence.elements()[p]);
      return ConstantValue::tuple(std::move(out));
    }
    default: return std::nullopt;
  }
}

std::optional<ConstantValue> eval_const_binop(const ConstantValue& left_in, int32_t nb_op, const ConstantValue& right_in,
                                              PythonVersion mode) {
  if (nb_op == kNbSubscr) {
    if (right_in.is(ConstantKind::Slice)) return slice_of(left_in, right_in.slice_bounds());
    // Indexing returns the element itself (the same object).
    return constant::index_sequence(left_in, right_in);
  }
  auto op = operator_of(nb_op);
  if (!op) return std::nullopt;
  ConstantValue left = ConstantValue::plain_nan(left_in);
  ConstantValue right = ConstantValue::plain_nan(right_in);
  if (is_number(left) && is_number(right)) {
    auto result = constant::fold_numeric_binary(left, *op, right, mode);
    if (!result) return std::nullopt;
    return fresh_nan(std::move(*result));
  }
  if (left.is(ConstantKind::Complex) || right.is(ConstantKind::Complex)) return std::nullopt;
  if (left.is_sequence() || right.is_sequence()) {
    if (*op == constant::Operator::Add) return constant::concatenate_sequences(left, right);
    if (*op == constant::Operator::Mult) return constant::repeat_sequence(left, right, true);
  }
  return std::nullopt;
}

std::optional<ConstantValue> eval_const_unaryop(const ConstantValue& operand, Opcode opcode, int32_t oparg) {
  switch (opcode) {
    case Opcode::UNARY_NEGATIVE: {
      auto result = constant::negate_constant(operand);
      if (!result) return std::nullopt;
      return fresh_nan(std::move(*result));
    }
    case Opcode::UNARY_INVERT: {
      // ~ on a Boolean is deprecated and stays a run-time operation.
      if (operand.is(ConstantKind::Bool) || !operand.is_integer()) return std::nullopt;
      BigInt x = operand.to_big_int();
      return ConstantValue::integer(
          constant::add_signed(BigInt::from_digits(std::move(x.digits), !x.negative), BigInt::from_i64(-1)));
    }
    case Opcode::UNARY_NOT: return ConstantValue::boolean(!operand.truthiness());
    case Opcode::CALL_INTRINSIC_1:
      if (oparg != target::kIntrinsicUnaryPositive) return std::nullopt;
      switch (operand.kind()) {
        case ConstantKind::Bool: return ConstantValue::from_u64(operand.as_bool() ? 1 : 0);
        case ConstantKind::SmallInt:
        case ConstantKind::NegativeInt:
        case ConstantKind::LargeInt:
        case ConstantKind::Float:
        case ConstantKind::Complex:
        case ConstantKind::DistinctNan: return operand;  // the same object
        default: return std::nullopt;
      }
    default: return std::nullopt;
  }
}

}  // namespace

// ---- the constant pool ----

ConstantPool::ConstantPool(std::vector<ConstantValue> values) : values_(std::move(values)) {}

void ConstantPool::build_index() {
  index_ = std::make_unique<Index>();
  index_->by_hash.reserve(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) index(static_cast<int32_t>(i));
}

void ConstantPool::index(int32_t position) {
  const ConstantValue& value = values_[static_cast<size_t>(position)];
  auto hash = value.structural_hash();
  if (!hash) {
    index_->unhashed.push_back(position);
    return;
  }
  std::vector<int32_t>& same_hash_next = index_->same_hash_next;
  if (same_hash_next.size() < values_.size()) same_hash_next.resize(values_.size(), -1);
  auto [it, inserted] = index_->by_hash.try_emplace(*hash, position);
  if (inserted) return;
  int32_t other = it->second;
  while (true) {
    if (ConstantValue::equal(EqualityMode::Key, values_[static_cast<size_t>(other)], value)) return;
    int32_t next = same_hash_next[static_cast<size_t>(other)];
    if (next < 0) break;
    other = next;
  }
  same_hash_next[static_cast<size_t>(other)] = position;
}

int32_t ConstantPool::add(ConstantValue value) { return add_value(value, false); }

int32_t ConstantPool::add_entered(ConstantValue value) { return add_value(value, true); }

int32_t ConstantPool::add_value(ConstantValue& value, bool same_object) {
  // A key-equal constant found is the one kept; one that is the same object as the value takes
  // the identities of the value's strings.
  const auto found_at = [&](size_t i) {
    if (same_object && value.is(ConstantKind::Tuple)) values_[i].copy_interned_objects(value);
    return static_cast<int32_t>(i);
  };
  if (index_ == nullptr) {
    if (linear_scanned_ <= kLinearScans * values_.size()) {
      // The pool is searched in order while that has cost less than hashing every constant
      // for an index would (most units that fold do it a few times): key-equal constants are
      // of one kind, and comparing kinds is cheap.
      linear_scanned_ += values_.size();
      // The kinds side by side, so that the search only looks at constants of its kind.
      if (kinds_.size() != values_.size()) {
        kinds_.resize(values_.size());
        for (size_t i = 0; i < values_.size(); ++i) kinds_[i] = values_[i].kind();
      }
      const ConstantKind kind = value.kind();
      const ConstantKind* const kinds = kinds_.data();
      const size_t n = kinds_.size();
      for (size_t i = 0; i < n; ++i) {
        const void* found = std::memchr(kinds + i, static_cast<int>(kind), n - i);
        if (found == nullptr) break;
        i = static_cast<size_t>(static_cast<const ConstantKind*>(found) - kinds);
        if (ConstantValue::equal(EqualityMode::Key, values_[i], value)) return found_at(i);
      }
      kinds_.push_back(kind);
      values_.push_back(std::move(value));
      return static_cast<int32_t>(values_.size() - 1);
    }
    build_index();
  }
  int32_t found = -1;
  auto hash = value.structural_hash();
  if (hash) {
    auto it = index_->by_hash.find(*hash);
    if (it != index_->by_hash.end()) {
      for (int32_t other = it->second; other >= 0; other = index_->same_hash_next[static_cast<size_t>(other)]) {
        if (ConstantValue::equal(EqualityMode::Key, values_[static_cast<size_t>(other)], value)) {
          found = other;
          break;
        }
      }
    }
  } else {
    for (int32_t other : index_->unhashed) {
      if (ConstantValue::equal(EqualityMode::Key, values_[static_cast<size_t>(other)], value)) {
        found = other;
        break;
      }
    }
  }
  if (found >= 0) return found_at(static_cast<size_t>(found));
  values_.push_back(std::move(value));
  int32_t position = static_cast<int32_t>(values_.size() - 1);
  index(position);
  return position;
}

void ConstantPool::keep_only(const std::vector<int32_t>& kept) {
  // In place: the kept indices ascend, so each constant moves down or stays.
  for (size_t j = 0; j < kept.size(); ++j) {
    const auto from = static_cast<size_t>(kept[j]);
    if (from != j) values_[j] = std::move(values_[from]);
  }
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(kept.size()), values_.end());
  kinds_.clear();
  index_.reset();
  linear_scanned_ = 0;
}

// ---- loads ----

ConstantValue loaded_constant(const CodeUnit& unit, const Instr& instr) {
  if (instr.opcode == Opcode::LOAD_SMALL_INT) return ConstantValue::from_i64(instr.oparg);
  if (instr.opcode == Opcode::LOAD_COMMON_CONSTANT) {
    switch (instr.oparg) {
      case 7: return ConstantValue::none();
      case 8: return ConstantValue::str("");
      case 9: return ConstantValue::boolean(true);
      case 10: return ConstantValue::boolean(false);
      default: return ConstantValue::from_i64(-1);
    }
  }
  return unit.consts[static_cast<size_t>(instr.oparg)];
}

bool maybe_make_load_smallint(CodeUnit& unit, Instr& instr, const ConstantValue& value) {
  if (value.is(ConstantKind::SmallInt) && value.as_small_int() < 256) {
    instr.opcode = Opcode::LOAD_SMALL_INT;
    instr.oparg = static_cast<int32_t>(value.as_small_int());
    return true;
  }
  if (!target::loads_common_constants(unit.target)) return false;
  // 3.15 loads the common values from the interpreter's table.
  int32_t common = -1;
  switch (value.kind()) {
    case ConstantKind::None: common = 7; break;
    case ConstantKind::Str: common = value.text().empty() ? 8 : -1; break;
    case ConstantKind::Bool: common = value.as_bool() ? 9 : 10; break;
    case ConstantKind::NegativeInt: common = value.as_negative_int() == -1 ? 11 : -1; break;
    default: break;
  }
  if (common < 0) return false;
  instr.opcode = Opcode::LOAD_COMMON_CONSTANT;
  instr.oparg = common;
  return true;
}

// ---- folding ----

void fold_tuple_of_constants(CodeUnit& unit, BasicBlock& block, int32_t index) {
  Instr& instr = block[index];
  int32_t size = instr.oparg;
  if (size > kStackUseGuideline) return;
  std::vector<Instr*>& loads = load_buffer();
  if (!get_const_loading_instrs(unit, block, index - 1, loads, size)) return;
  ConstantVector elements;
  elements.reserve(loads.size());
  for (Instr* load : loads) elements.push_back(loaded_constant(unit, *load));
  nop_out(block, loads);
  instr_make_load_const(unit, instr, ConstantValue::tuple(std::move(elements)));
}

void fold_tuple_on_constants_legacy(CodeUnit& unit, BasicBlock& block, int32_t index) {
  // 3.12 and 3.13: the loads must be the instructions right before the BUILD_TUPLE.
  int32_t size = block[index].oparg;
  if (index < size) return;
  for (int32_t i = index - size; i < index; ++i) {
    if (!target::has_const(block[i].opcode, unit.target)) return;
  }
  ConstantVector elements;
  for (int32_t i = index - size; i < index; ++i) elements.push_back(unit.consts[static_cast<size_t>(block[i].oparg)]);
  int32_t const_index = unit.consts.add(ConstantValue::tuple(std::move(elements)));
  for (int32_t i = index - size; i < index; ++i) {
    block[i].opcode = Opcode::NOP;
    block[i].oparg = 0;
  }
  block[index].opcode = Opcode::LOAD_CONST;
  block[index].oparg = const_index;
}

void optimize_lists_and_sets(CodeUnit& unit, BasicBlock& block, int32_t index, Opcode next_opcode) {
  Instr& instr = block[index];
  bool contains_or_iter = next_opcode == Opcode::GET_ITER || next_opcode == Opcode::CONTAINS_OP;
  int32_t size = instr.oparg;
  if (size > kStackUseGuideline || (size < kMinConstSequenceSize && !contains_or_iter)) return;
  std::vector<Instr*>& loads = load_buffer();
  if (!get_const_loading_instrs(unit, block, index - 1, loads, size)) {
    // Iterating over a list, or testing membership in one: a tuple does as well.
    if (contains_or_iter && instr.opcode == Opcode::BUILD_LIST) instr.opcode = Opcode::BUILD_TUPLE;
    return;
  }
  ConstantVector elements;
  for (Instr* load : loads) elements.push_back(loaded_constant(unit, *load));
  bool is_list = instr.opcode == Opcode::BUILD_LIST;
  ConstantValue result = is_list ? ConstantValue::tuple(std::move(elements))
                                 : ConstantValue::frozenset(ConstantValue::set_members_from_values(std::move(elements)));
  int32_t const_index = add_folded(unit, std::move(result));
  nop_out(block, loads);
  if (contains_or_iter) {
    instr.opcode = Opcode::LOAD_CONST;
    instr.oparg = const_index;
    return;
  }
  // BUILD_LIST 0, LOAD_CONST (constants), LIST_EXTEND 1 (BUILD_SET and SET_UPDATE for sets).
  Opcode build = instr.opcode;
  Location location = instr.location;
  block[index - 2].location = location;
  block[index - 2].opcode = build;
  block[index - 2].oparg = 0;
  block[index - 1].opcode = Opcode::LOAD_CONST;
  block[index - 1].oparg = const_index;
  // That load keeps the slot's location, which the folded loads left without a line.
  note_line_missing(unit, block);
  block[index].opcode = is_list ? Opcode::LIST_EXTEND : Opcode::SET_UPDATE;
  block[index].oparg = 1;
}

void fold_const_unaryop(CodeUnit& unit, BasicBlock& block, int32_t index) {
  std::vector<Instr*>& loads = load_buffer();
  if (!get_const_loading_instrs(unit, block, index - 1, loads, 1)) return;
  Instr& instr = block[index];
  auto result = eval_const_unaryop(loaded_constant(unit, *loads[0]), instr.opcode, instr.oparg);
  if (!result) return;
  nop_out(block, loads);
  instr_make_load_const(unit, instr, std::move(*result));
}

void fold_const_binop(CodeUnit& unit, BasicBlock& block, int32_t index) {
  std::vector<Instr*>& loads = load_buffer();
  if (!get_const_loading_instrs(unit, block, index - 1, loads, 2)) return;
  Instr& instr = block[index];
  auto result = eval_const_binop(loaded_constant(unit, *loads[0]), instr.oparg, loaded_constant(unit, *loads[1]),
                                 unit.target);
  if (!result) return;
  nop_out(block, loads);
  instr_make_load_const(unit, instr, std::move(*result));
}

bool fold_appended_constants(CodeUnit& unit, BasicBlock& block, int32_t index) {
  // BUILD_LIST 0 (BUILD_SET 0), then LOAD_CONST c and LIST_APPEND 1 (SET_ADD 1) for each
  // element; the last append is at `index`.
  const bool is_set = block[index].opcode == Opcode::SET_ADD;
  const Opcode builder = is_set ? Opcode::BUILD_SET : Opcode::BUILD_LIST;
  const Opcode appender = is_set ? Opcode::SET_ADD : Opcode::LIST_APPEND;
  int32_t consts_found = 0;
  bool expect_append = true;
  int32_t start = index;
  for (;; --start) {
    if (start < 0) return false;
    const Instr& instr = block[start];
    if (instr.opcode == Opcode::NOP) continue;
    if (expect_append) {
      if (instr.opcode == builder && instr.oparg == 0) break;
      if (instr.opcode != appender || instr.oparg != 1) return false;
    } else {
      if (!cfg::loads_const(instr, unit.target)) return false;
      ++consts_found;
    }
    expect_append = !expect_append;
  }
  ConstantVector elements;
  elements.reserve(static_cast<size_t>(consts_found));
  for (int32_t pos = start + 1; pos < index; ++pos) {
    if (cfg::loads_const(block[pos], unit.target)) elements.push_back(loaded_constant(unit, block[pos]));
  }
  ConstantValue result = is_set ? ConstantValue::frozenset(ConstantValue::set_members_from_values(std::move(elements)))
                                : ConstantValue::tuple(std::move(elements));
  const int32_t const_index = add_folded(unit, std::move(result));
  // The build becomes NOPs and its last append the load. None of them keeps a location: the
  // load takes the one of the code before it when lines are propagated.
  for (int32_t pos = start; pos < index; ++pos) {
    Instr& instr = block[pos];
    instr.opcode = Opcode::NOP;
    instr.oparg = 0;
    instr.location = Location::none();
  }
  Instr& load = block[index];
  load.opcode = Opcode::LOAD_CONST;
  load.oparg = const_index;
  load.location = Location::none();
  note_line_missing(unit, block);
  return true;
}

bool fold_constant_intrinsic_list_to_tuple(CodeUnit& unit, BasicBlock& block, int32_t index) {
  // BUILD_LIST 0, then LOAD_CONST c and LIST_APPEND 1 for each element, then the conversion.
  int32_t consts_found = 0;
  bool expect_append = true;
  for (int32_t pos = index - 1; pos >= 0; --pos) {
    const Instr& instr = block[pos];
    if (instr.opcode == Opcode::NOP) continue;
    if (instr.opcode == Opcode::BUILD_LIST && instr.oparg == 0) {
      if (!expect_append) return false;  // not the start of a sequence
      ConstantVector elements(static_cast<size_t>(consts_found));
      for (int32_t newpos = index - 1; newpos >= pos; --newpos) {
        Instr& load = block[newpos];
        if (load.opcode == Opcode::NOP) continue;
        if (cfg::loads_const(load, unit.target)) elements[static_cast<size_t>(--consts_found)] = loaded_constant(unit, load);
        nop_out(block, {&load});
      }
      instr_make_load_const(unit, block[index], ConstantValue::tuple(std::move(elements)));
      return true;
    }
    if (expect_append) {
      if (instr.opcode != Opcode::LIST_APPEND || instr.oparg != 1) return false;
    } else {
      if (!cfg::loads_const(instr, unit.target)) return false;
      ++consts_found;
    }
    expect_append = !expect_append;
  }
  return false;
}

// ---- unused constants ----

StepResult remove_unused_consts(CodeUnit& unit) {
  size_t count = unit.consts.size();
  // Left to the final layout when the unit goes straight there (see CodeUnit).
  if (count == 0 || unit.layout_drops_unused_consts) return {};
  FlowGraph& g = unit.graph;
  // Per-thread buffers, kept from unit to unit.
  thread_local std::vector<int32_t> used;
  thread_local std::vector<int32_t> kept;
  thread_local std::vector<int32_t> new_index;
  used.assign(count, 0);
  // The first constant may be the docstring: it always stays.
  used[0] = 1;
  // has_const() of every opcode on every target, as one load per instruction.
  static const auto kHasConst = [] {
    std::array<std::array<bool, 256>, kPythonVersionCount> table{};
    for (int v = 0; v < kPythonVersionCount; ++v) {
      for (int op = 0; op < 256; ++op) {
        table[static_cast<size_t>(v)][static_cast<size_t>(op)] =
            target::has_const(static_cast<Opcode>(op), static_cast<PythonVersion>(v));
      }
    }
    return table;
  }();
  const std::array<bool, 256>& const_ops = kHasConst[static_cast<size_t>(index_of(unit.target))];
  auto has_const = [&](Opcode op) { return const_ops[target::raw(op)]; };
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    for (const Instr& instr : g[b]) {
      if (has_const(instr.opcode)) used[static_cast<size_t>(instr.oparg)] = 1;
    }
  }
  kept.clear();
  for (size_t i = 0; i < count; ++i) {
    if (used[i]) kept.push_back(static_cast<int32_t>(i));
  }
  if (kept.size() == count) return {};
  // Only constants after the last one kept go: no operand changes.
  if (static_cast<size_t>(kept.back()) + 1 == kept.size()) {
    unit.consts.keep_only(kept);
    return {};
  }
  new_index.assign(count, -1);
  for (size_t i = 0; i < kept.size(); ++i) new_index[static_cast<size_t>(kept[i])] = static_cast<int32_t>(i);
  unit.consts.keep_only(kept);
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    for (Instr& instr : g[b]) {
      if (has_const(instr.opcode)) instr.oparg = new_index[static_cast<size_t>(instr.oparg)];
    }
  }
  return {};
}

}  // namespace tulo::assembler::passes
