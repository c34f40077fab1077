/*
 * Builds, reads, compares, hashes, negates and describes the values that can stand as Python
 * constants. Integers pass through one routine that picks their kind, so a number has a single
 * form and key equality can compare kinds first. Equality has two modes: Key keeps 1, True and 1.0
 * apart and compares floats by bits, while Python lets them meet. Each mode has hashes that go
 * with it: the fingerprints for Key and python_hash for Python, where equal values must get equal
 * words and unequal ones may share one. Lookups therefore use a hash to find candidates and then
 * ask ConstantValue::equal to decide.
 */
#include "constant/constant_value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "code_object/code_object.h"
#include "common/fx_hash.h"
#include "common/hash_map.h"
#include "common/invariant.h"
#include "common/stack_guard.h"

namespace tulo::constant {

namespace {

// Comparing these bits instead of the doubles keeps 0.0 and -0.0 apart and lets a NaN match
// another NaN of the same bits, which == does not do.
uint64_t bits_of(double value) { return std::bit_cast<uint64_t>(value); }

// Frozensets of up to this many members are compared by looking for each member among all of
// the other's, which costs less than hashing them.
constexpr size_t kScannedSetSize = 16;

// The kinds whose values may be Python-equal across kinds, as 1, True and 1.0 are. numeric_key has
// a case for each of them, and equal dereferences its result without a test on that ground, so a
// kind added here needs a case there too.
bool is_numeric_kind(ConstantKind kind) {
  switch (kind) {
    case ConstantKind::Bool:
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt:
    case ConstantKind::Float:
    case ConstantKind::Complex:
    case ConstantKind::DistinctNan:
      return true;
    default:
      return false;
  }
}


// The exact integer value of a finite, integral double.
BigInt big_int_from_integral_double(double value) {
  // The sign is taken from the sign bit because -0.0 < 0 is false; the zero test below then drops
  // it again, so -0.0 gives a plain 0.
  bool negative = std::signbit(value);
  double magnitude = std::fabs(value);
  // The bound is 2^64: below it the cast to uint64_t is exact, while at or above it the cast would
  // be undefined.
  if (magnitude < 18446744073709551616.0) {
    BigInt result = BigInt::from_u64(static_cast<uint64_t>(magnitude));
    result.negative = negative && !result.is_zero();
    return result;
  }
  // Here the magnitude is at least 2^64, so frexp gives an exponent of at least 65 and the shift
  // below is at least 12, never negative. For 2^64 itself the fraction is 0.5 and the exponent 65:
  // the mantissa is 2^52, and shifting it left by 12 gives 2^64 back. No bits are lost, as a
  // double carries 53 significant bits.
  int exponent = 0;
  double fraction = std::frexp(magnitude, &exponent);  // magnitude = fraction * 2^exponent
  uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  BigInt result = BigInt::from_u64(mantissa);
  result.digits = shift_magnitude_left(result.digits, static_cast<uint64_t>(exponent - 53));
  result.negative = negative;
  return result;
}

// The double is turned into an integer rather than the other way round, since a large integer may
// round when made a double: 2^53 + 1 would become 2^53 and wrongly match it. Infinities, NaNs and
// fractions are turned away first, because the conversion takes only finite integral values.
bool double_equals_integer(double d, const BigInt& integer) {
  if (!std::isfinite(d) || std::floor(d) != d) return false;
  BigInt exact = big_int_from_integral_double(d);
  return exact == integer;
}

// Positions in a list of values by a hash of each: the latest position added with a hash in a
// map, each earlier one with that hash chained behind it.
class PositionsByHash {
 public:
  // `count` bounds the positions that may be added, since next_ is indexed by position. It must
  // stay below kEnd, which marks the end of a chain and so cannot be a position itself.
  explicit PositionsByHash(size_t count) : next_(count, kEnd) {
    TULO_CHECK(count < kEnd, "hashed list of ", count, " values");
    latest_.reserve(count);
  }
  // Whether `same` holds for a position added with this hash.
  template <typename Same>
  bool any_of(uint64_t hash, Same same) const {
    // Walks the chain from the latest position to the earliest. A shared hash only makes a
    // position a candidate; `same` has the final word, so colliding hashes cost time but do not
    // change the answer.
    const auto found = latest_.find(hash);
    if (found == latest_.end()) return false;
    for (uint32_t p = found->second; p != kEnd; p = next_[p]) {
      if (same(p)) return true;
    }
    return false;
  }
  // Adding positions 0, 3 and 5 under one hash leaves 5 in the map, with next_[5] = 3, next_[3] =
  // 0 and next_[0] still kEnd. A position may be added once at most: a second time would overwrite
  // its link or make the chain loop.
  void add(uint64_t hash, uint32_t position) {
    const auto [latest, inserted] = latest_.try_emplace(hash, position);
    if (inserted) return;
    next_[position] = latest->second;
    latest.value() = position;
  }

 private:
  static constexpr uint32_t kEnd = UINT32_MAX;
  FxHashMap<uint64_t, uint32_t> latest_;
  std::vector<uint32_t> next_;  // by position: the one added before it with its hash
};

}  // namespace

void ConstantValue::wrong_kind(ConstantKind actual, std::string_view wanted) {
  invariant_failure(str_cat("constant of kind ", constant_kind_name(actual), " read as ", wanted));
}

std::string_view constant_kind_name(ConstantKind kind) {
  // Indexed by the numeric value of the kind, so the names must stand in the order of the
  // enumerators. The same numbering picks the payload alternative in text_payload and in the
  // std::get calls below, as with Str at 9 and Slice at 14.
  static constexpr std::string_view kNames[] = {
      "None", "Bool", "Ellipsis", "SmallInt", "NegativeInt", "LargeInt", "Float", "Complex",
      "DistinctNan", "Str", "RawStr", "Bytes", "Tuple", "FrozenSet", "Slice", "Code"};
  return kNames[static_cast<size_t>(kind)];
}

// ---- construction --------------------------------------------------------------------------

ConstantValue ConstantValue::boolean(bool value) { return make<ConstantKind::Bool>(value); }
ConstantValue ConstantValue::ellipsis() { return make<ConstantKind::Ellipsis>(); }
ConstantValue ConstantValue::from_u64(uint64_t value) { return make<ConstantKind::SmallInt>(value); }
// A value of zero or more becomes a SmallInt, so that 5 has the same kind whether it came from a
// signed or an unsigned source. Two kinds for one number would make key equality tell them apart.
ConstantValue ConstantValue::from_i64(int64_t value) {
  if (value >= 0) return make<ConstantKind::SmallInt>(static_cast<uint64_t>(value));
  return make<ConstantKind::NegativeInt>(value);
}
// The digits need not be trimmed, nor the value large: int_constant_from_digits picks the kind, so
// a BigInt holding 7 comes out as a SmallInt.
ConstantValue ConstantValue::integer(BigInt value) {
  return int_constant_from_digits(std::move(value.digits), value.negative);
}
ConstantValue ConstantValue::float_value(double value) { return make<ConstantKind::Float>(value); }
ConstantValue ConstantValue::complex(double real, double imag) {
  return make<ConstantKind::Complex>(ComplexParts{real, imag});
}
ConstantValue ConstantValue::distinct_nan(NanBox box) {
  return make<ConstantKind::DistinctNan>(Box<NanBox>(std::move(box)));
}
ConstantValue ConstantValue::str(std::string utf8) { return make<ConstantKind::Str>(std::move(utf8)); }
ConstantValue ConstantValue::raw_str(std::string bytes) {
  return make<ConstantKind::RawStr>(std::move(bytes));
}
ConstantValue ConstantValue::bytes(std::string bytes) { return make<ConstantKind::Bytes>(std::move(bytes)); }
ConstantValue::ConstantValue(ConstantKind kind, std::string_view bytes) : payload_(text_payload(kind, bytes)) {}

// Builds the string inside the chosen alternative straight from the view, with no temporary string
// to move. The kind doubles as the index of the alternative, so the two orders must agree.
ConstantValue::Payload ConstantValue::text_payload(ConstantKind kind, std::string_view bytes) {
  switch (kind) {
    case ConstantKind::Str: return Payload(std::in_place_index<static_cast<size_t>(ConstantKind::Str)>, bytes);
    case ConstantKind::RawStr: return Payload(std::in_place_index<static_cast<size_t>(ConstantKind::RawStr)>, bytes);
    case ConstantKind::Bytes: return Payload(std::in_place_index<static_cast<size_t>(ConstantKind::Bytes)>, bytes);
    default: invariant_failure("text constant of a kind without text");
  }
}

ConstantValue ConstantValue::text_constant(ConstantKind kind, std::string bytes) {
  switch (kind) {
    case ConstantKind::Str: return make<ConstantKind::Str>(std::move(bytes));
    case ConstantKind::RawStr: return make<ConstantKind::RawStr>(std::move(bytes));
    case ConstantKind::Bytes: return make<ConstantKind::Bytes>(std::move(bytes));
    default: invariant_failure("text constant of a kind without text");
  }
}
// The mark lies beside the payload, and neither equal nor the hashes below read it: such a value
// is still key-equal to an ordinary empty bytes constant. Code that has to keep the two objects
// apart must do so before it looks for an equal constant.
ConstantValue ConstantValue::fresh_empty_bytes() {
  ConstantValue v = bytes("");
  v.fresh_ = true;
  return v;
}
ConstantValue ConstantValue::tuple(ConstantVector elements) {
  return make<ConstantKind::Tuple>(std::move(elements));
}
// Takes the members as they are, without removing duplicates. The set_members functions below give
// a list that is already distinct; equal relies on this when it compares sets by size and then
// looks for members in one direction.
ConstantValue ConstantValue::frozenset(ConstantVector members) {
  return make<ConstantKind::FrozenSet>(std::move(members));
}
ConstantValue ConstantValue::slice(ConstantValue start, ConstantValue stop, ConstantValue step) {
  return make<ConstantKind::Slice>(
      Box<SliceBounds>(SliceBounds{std::move(start), std::move(stop), std::move(step)}));
}
// The null check is made here once, and the comparisons, hashes and descriptions below then use
// the code object without testing it.
ConstantValue ConstantValue::code(std::shared_ptr<const code_object::CodeObject> code) {
  TULO_CHECK(code != nullptr, "code constant without a code object");
  return make<ConstantKind::Code>(std::move(code));
}

// Gives an integer its one kind: SmallInt for 0 to 2^64 - 1, NegativeInt for -2^63 to -1, LargeInt
// for the rest. Leading zero digits are trimmed first, since the choice rests on the bit length. A
// negative sign on zero is dropped.
ConstantValue int_constant_from_digits(Digits digits, bool negative) {
  trim_digits(digits);
  uint64_t bits = magnitude_bit_length(digits);
  if (bits <= 64) {
    uint64_t magnitude = 0;
    // Digits are stored lowest first, so the loop runs from the last one down. The bit length of
    // at most 64 ensures that nothing is shifted out.
    for (size_t i = digits.size(); i-- > 0;) magnitude = (magnitude << kDigitBits) | digits[i];
    if (!negative || magnitude == 0) return ConstantValue::from_u64(magnitude);
    // The subtraction is done unsigned because 2^63 has no positive int64_t to negate: 0 - 2^63
    // wraps to 2^63, whose bits read as signed are -2^63. A negative magnitude of 2^63 + 1 or more
    // fits neither native form and goes on to LargeInt.
    if (magnitude <= (uint64_t{1} << 63)) {
      return ConstantValue::from_i64(static_cast<int64_t>(uint64_t{0} - magnitude));
    }
  }
  BigInt big;
  big.digits = std::move(digits);
  big.negative = negative;
  return ConstantValue::large_int(std::move(big));
}

// Refuses a number that one of the 64-bit kinds can hold, which would otherwise exist in two forms
// that are not key-equal. With exactly 64 bits only negative values pass, and of those not -2^63,
// which is a NegativeInt: -(2^63 + 1) is accepted, 2^64 - 1 is not.
ConstantValue ConstantValue::large_int(BigInt value) {
  uint64_t bits = value.bit_length();
  TULO_CHECK(!value.digits.empty() && value.digits.back() != 0, "large integer constant is normalised");
  TULO_CHECK(bits > 64 || (value.negative && bits == 64 && value.digits != BigInt::from_u64(uint64_t{1} << 63).digits),
             "large integer constant lies outside the 64-bit forms");
  return make<ConstantKind::LargeInt>(std::move(value));
}

// ---- views ---------------------------------------------------------------------------------

bool ConstantValue::is_integer() const {
  auto k = kind();
  return k == ConstantKind::SmallInt || k == ConstantKind::NegativeInt || k == ConstantKind::LargeInt;
}

bool ConstantValue::is_sequence() const {
  auto k = kind();
  return k == ConstantKind::Str || k == ConstantKind::RawStr || k == ConstantKind::Bytes ||
         k == ConstantKind::Tuple;
}

bool ConstantValue::as_bool() const {
  if (kind() != ConstantKind::Bool) wrong_kind(kind(), "Bool");
  return std::get<1>(payload_);
}
int64_t ConstantValue::as_negative_int() const {
  if (kind() != ConstantKind::NegativeInt) wrong_kind(kind(), "NegativeInt");
  return std::get<4>(payload_);
}
const BigInt& ConstantValue::as_large_int() const {
  if (kind() != ConstantKind::LargeInt) wrong_kind(kind(), "LargeInt");
  return std::get<5>(payload_);
}
double ConstantValue::as_float() const {
  if (kind() != ConstantKind::Float) wrong_kind(kind(), "Float");
  return std::get<6>(payload_);
}
ComplexParts ConstantValue::as_complex() const {
  if (kind() != ConstantKind::Complex) wrong_kind(kind(), "Complex");
  return std::get<7>(payload_);
}
const NanBox& ConstantValue::nan_box() const {
  if (kind() != ConstantKind::DistinctNan) wrong_kind(kind(), "DistinctNan");
  return *std::get<8>(payload_);
}
// A constant already entered in a table should not be changed through this reference, as its slot
// carries the fingerprint taken from the old text.
std::string& ConstantValue::mutable_text() {
  switch (kind()) {
    case ConstantKind::Str: return std::get<9>(payload_);
    case ConstantKind::RawStr: return std::get<10>(payload_);
    case ConstantKind::Bytes: return std::get<11>(payload_);
    default: wrong_kind(kind(), "Str, RawStr or Bytes");
  }
}
// The rule for mutable_text holds here too, and for a FrozenSet the caller must also keep the
// members Python-distinct, since nothing checks them again.
ConstantVector& ConstantValue::mutable_elements() {
  switch (kind()) {
    case ConstantKind::Tuple: return std::get<12>(payload_);
    case ConstantKind::FrozenSet: return std::get<13>(payload_);
    default: wrong_kind(kind(), "Tuple or FrozenSet");
  }
}
// Copies the outer interned object, then goes through two tuples in step, position by position, up
// to the shorter length. Other containers are not entered, so for a FrozenSet or a Slice only the
// outer one is copied. Equality and hashes do not read this field.
void ConstantValue::copy_interned_objects(const ConstantValue& same) {
  check_stack();
  interned_object_ = same.interned_object_;
  if (!is(ConstantKind::Tuple) || !same.is(ConstantKind::Tuple)) return;
  ConstantVector& mine = std::get<12>(payload_);
  const ConstantVector& theirs = same.elements();
  for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i) mine[i].copy_interned_objects(theirs[i]);
}

const SliceBounds& ConstantValue::slice_bounds() const {
  if (kind() != ConstantKind::Slice) wrong_kind(kind(), "Slice");
  return *std::get<14>(payload_);
}

// Works on a copy, so normalising it leaves the constant itself alone.
BigInt ConstantValue::to_big_int() const {
  switch (kind()) {
    case ConstantKind::SmallInt: return BigInt::from_u64(std::get<3>(payload_));
    case ConstantKind::NegativeInt: return BigInt::from_i64(std::get<4>(payload_));
    case ConstantKind::LargeInt: {
      BigInt copy = std::get<5>(payload_);
      copy.normalise();
      return copy;
    }
    default: wrong_kind(kind(), "an integer");
  }
}

// ---- truth and equality --------------------------------------------------------------------

bool ConstantValue::truthiness() const {
  // -0.0 is false because it equals 0.0, while a NaN is true because it differs from it; a boxed
  // NaN is true for the same reason.
  switch (kind()) {
    case ConstantKind::None: return false;
    case ConstantKind::Bool: return std::get<1>(payload_);
    case ConstantKind::Ellipsis:
    case ConstantKind::DistinctNan:
    case ConstantKind::Slice:
    case ConstantKind::Code: return true;
    case ConstantKind::SmallInt: return std::get<3>(payload_) != 0;
    case ConstantKind::NegativeInt: return std::get<4>(payload_) != 0;
    case ConstantKind::LargeInt: return !std::get<5>(payload_).digits.empty();
    case ConstantKind::Float: return std::get<6>(payload_) != 0.0;
    case ConstantKind::Complex: {
      const auto& c = std::get<7>(payload_);
      return c.real != 0.0 || c.imag != 0.0;
    }
    case ConstantKind::Str:
    case ConstantKind::RawStr:
    case ConstantKind::Bytes: return !text().empty();
    case ConstantKind::Tuple:
    case ConstantKind::FrozenSet: return !elements().empty();
  }
  return true;
}

// Splits a number into a real part, held either as an exact integer or as a double, and an
// imaginary part. Integers keep their exact form since a double cannot hold each of them. They and
// the floats leave `imag` at its default, which has to equal 0.0 for 1 to meet 1+0j in equal.
// Kinds that are not numbers give nullopt.
std::optional<NumericKey> numeric_key(const ConstantValue& value) {
  NumericKey key;
  switch (value.kind()) {
    case ConstantKind::Bool:
      key.exact = true;
      key.integer = BigInt::from_u64(value.as_bool() ? 1 : 0);
      return key;
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt:
      key.exact = true;
      key.integer = value.to_big_int();
      return key;
    case ConstantKind::Float: key.real = value.as_float(); return key;
    case ConstantKind::Complex: {
      auto c = value.as_complex();
      key.real = c.real;
      key.imag = c.imag;
      return key;
    }
    case ConstantKind::DistinctNan: {
      const auto& box = value.nan_box();
      key.real = box.real;
      key.imag = box.is_complex ? box.imag : 0.0;
      return key;
    }
    default: return std::nullopt;
  }
}

// Compares the real parts only; equal has compared the imaginary ones before. Two integers or two
// doubles compare directly, and a mixed pair compares as integers: 9007199254740993 and
// 9007199254740992.0 differ, though the first would round to the second as a double.
bool numeric_keys_equal(const NumericKey& a, const NumericKey& b) {
  if (a.exact && b.exact) return a.integer == b.integer;
  if (!a.exact && !b.exact) return a.real == b.real;
  return a.exact ? double_equals_integer(b.real, a.integer) : double_equals_integer(a.real, b.integer);
}

// The cheap fields come first, so that most unequal pairs need not reach the constants, which may
// hold further code objects and recurse. The sizes of the constant lists are compared before the
// loop, which indexes both lists with one counter. The constants are compared by key, so two
// functions that differ only in 1 against True stay apart.
bool code_objects_equal(const code_object::CodeObject& a, const code_object::CodeObject& b) {
  if (&a == &b) return true;
  check_stack();
  if (a.first_line != b.first_line || a.name != b.name || a.qualified_name != b.qualified_name ||
      a.arg_count != b.arg_count || a.posonly_arg_count != b.posonly_arg_count ||
      a.kwonly_arg_count != b.kwonly_arg_count || a.stack_size != b.stack_size || a.flags != b.flags ||
      a.code != b.code || a.constants.size() != b.constants.size()) {
    return false;
  }
  for (size_t i = 0; i < a.constants.size(); ++i) {
    if (!ConstantValue::equal(EqualityMode::Key, a.constants[i], b.constants[i])) return false;
  }
  return a.names == b.names && a.localsplus_names == b.localsplus_names &&
         a.localsplus_kinds == b.localsplus_kinds && a.file_name == b.file_name &&
         a.line_table == b.line_table && a.exception_table == b.exception_table &&
         a.is_annotation_function == b.is_annotation_function;
}

// Reads only what code_objects_equal compares, so equal code objects get equal hashes. A field
// added here but not compared there would make lookups miss equal objects. For names only the
// lengths count; a difference in the text is left to the comparison.
uint64_t code_content_hash(const code_object::CodeObject& c) {
  // Code objects that share a first line (lambdas and generator expressions side by side)
  // differ in their line tables or, where those hold no columns (3.12's `lambda: 0`), in
  // their constants. Equal line tables and constants with other instructions or names come
  // from one source text compiled twice (a `finally` body), a few copies at most.
  FxHasher h;
  h.write_u64(c.first_line);
  h.write_u64(uint64_t{c.arg_count} << 32 | c.flags);
  h.write_u64(uint64_t{c.posonly_arg_count} << 32 | c.kwonly_arg_count);
  h.write_u64(uint64_t{c.name.size()} << 32 | c.qualified_name.size());
  h.write_u64(ConstantValue::text_key_fingerprint(ConstantKind::Bytes, c.code));
  h.write_u64(c.constants.size());
  // The short fingerprints are used, so a nested code object adds just its first line and its own
  // constants are not walked.
  for (const ConstantValue& constant : c.constants) h.write_u64(constant.key_fingerprint());
  h.write_u64(uint64_t{c.names.size()} << 32 | c.localsplus_names.size());
  h.write_str(c.line_table);
  h.write_u64(c.exception_table.size());
  return h.finish();
}

// Settles boxed NaNs first, then numbers across kinds in Python mode, and then requires equal
// kinds. The numeric cases of the switch are therefore reached in Key mode only, where 0.0 and
// -0.0 differ and plain NaNs of the same bits are equal.
bool ConstantValue::equal(EqualityMode mode, const ConstantValue& a, const ConstantValue& b) {
  ConstantKind ka = a.kind();
  ConstantKind kb = b.kind();
  if (ka == ConstantKind::DistinctNan && kb == ConstantKind::DistinctNan) {
    return a.nan_box().identity == b.nan_box().identity;
  }
  if (mode == EqualityMode::Python && is_numeric_kind(ka) && is_numeric_kind(kb)) {
    // A boxed NaN is a distinct object: equal to nothing but itself (handled above).
    if (ka == ConstantKind::DistinctNan || kb == ConstantKind::DistinctNan) return false;
    // Booleans and integers of a machine word compare by sign and magnitude, without the
    // exact keys.
    const auto word = [](const ConstantValue& v, ConstantKind k) -> std::optional<std::pair<bool, uint64_t>> {
      switch (k) {
        case ConstantKind::Bool: return std::pair<bool, uint64_t>{false, v.as_bool() ? 1 : 0};
        case ConstantKind::SmallInt: return std::pair<bool, uint64_t>{false, v.as_small_int()};
        case ConstantKind::NegativeInt:
          // The magnitude is formed unsigned so that -2^63 does not overflow: it gives {true,
          // 2^63}. The sign in the pair keeps it apart from the SmallInt 2^63.
          return std::pair<bool, uint64_t>{true, uint64_t{0} - static_cast<uint64_t>(v.as_negative_int())};
        default: return std::nullopt;
      }
    };
    // Both sides must have a word. True against 1.0 has only one, so the pair goes on to the exact
    // keys, where 1.0 is turned into the integer 1.
    if (auto wa = word(a, ka)) {
      if (auto wb = word(b, kb)) return *wa == *wb;
    }
    auto x = numeric_key(a);
    auto y = numeric_key(b);
    // A NaN imaginary part equals nothing and ends here; a NaN real part fails in the comparison
    // that follows.
    if (!(x->imag == y->imag)) return false;
    return numeric_keys_equal(*x, *y);
  }
  if (ka != kb) return false;
  switch (ka) {
    case ConstantKind::None:
    case ConstantKind::Ellipsis: return true;
    case ConstantKind::Bool: return a.as_bool() == b.as_bool();
    case ConstantKind::SmallInt: return a.as_small_int() == b.as_small_int();
    case ConstantKind::NegativeInt: return a.as_negative_int() == b.as_negative_int();
    case ConstantKind::LargeInt: return a.as_large_int() == b.as_large_int();
    case ConstantKind::Float: return bits_of(a.as_float()) == bits_of(b.as_float());
    case ConstantKind::Complex: {
      auto x = a.as_complex();
      auto y = b.as_complex();
      return bits_of(x.real) == bits_of(y.real) && bits_of(x.imag) == bits_of(y.imag);
    }
    case ConstantKind::DistinctNan: return false;  // handled above
    case ConstantKind::Str:
    case ConstantKind::RawStr:
    case ConstantKind::Bytes: return a.text() == b.text();
    case ConstantKind::Tuple: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      if (x.size() != y.size()) return false;
      check_stack();
      for (size_t i = 0; i < x.size(); ++i) {
        // The mode is handed down to the elements: (1,) and (True,) are equal in Python mode and
        // different in Key mode.
        if (!equal(mode, x[i], y[i])) return false;
      }
      return true;
    }
    case ConstantKind::FrozenSet: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      if (x.size() != y.size()) return false;
      check_stack();
      // Sizes are equal by now, so finding each member of x in y is enough as long as the members
      // are distinct under the mode. At the limit of 16 members this takes at most 256
      // comparisons.
      if (y.size() <= kScannedSetSize) {
        return std::all_of(x.begin(), x.end(), [&](const ConstantValue& member) {
          return std::any_of(y.begin(), y.end(), [&](const ConstantValue& other) { return equal(mode, member, other); });
        });
      }
      // Each member of one looked up among the other's by a hash of the mode's equality.
      const auto hash = [mode](const ConstantValue& v) {
        // The hash must fit the mode. With fingerprints in Python mode, a member 1 would not find
        // 1.0 in the other set, as their words carry different kinds.
        return mode == EqualityMode::Python ? v.python_hash() : v.deep_key_fingerprint();
      };
      PositionsByHash y_by_hash(y.size());
      for (uint32_t j = 0; j < y.size(); ++j) y_by_hash.add(hash(y[j]), j);
      return std::all_of(x.begin(), x.end(), [&](const ConstantValue& member) {
        return y_by_hash.any_of(hash(member), [&](uint32_t j) { return equal(mode, member, y[j]); });
      });
    }
    case ConstantKind::Slice: {
      const auto& x = a.slice_bounds();
      const auto& y = b.slice_bounds();
      // The bounds are compared by key in both modes, so slices with the bounds 1 and True differ
      // even in Python mode. python_hash follows suit by using the deep fingerprint for slices.
      return equal(EqualityMode::Key, x.start, y.start) && equal(EqualityMode::Key, x.stop, y.stop) &&
             equal(EqualityMode::Key, x.step, y.step);
    }
    case ConstantKind::Code: return code_objects_equal(a.code_object(), b.code_object());
  }
  return false;
}

namespace {

// The positions of the values a frozenset keeps as its members: each value that is not
// Python-equal to one kept before it, in order.
std::vector<uint32_t> first_python_distinct(std::span<const ConstantValue> values) {
  // For the values 1, True, 2, 1.0 the result is positions 0 and 2: True and 1.0 hash like 1 and
  // are Python-equal to it. Only kept positions enter the hash list, so later values are compared
  // with members alone. Plain NaN floats are equal to nothing, so each of them is kept.
  std::vector<uint32_t> kept;
  kept.reserve(values.size());
  PositionsByHash kept_by_hash(values.size());
  for (uint32_t i = 0; i < values.size(); ++i) {
    const uint64_t hash = values[i].python_hash();
    if (kept_by_hash.any_of(hash, [&](uint32_t k) {
          return ConstantValue::equal(EqualityMode::Python, values[k], values[i]);
        })) {
      continue;
    }
    kept_by_hash.add(hash, i);
    kept.push_back(i);
  }
  return kept;
}

}  // namespace

ConstantVector ConstantValue::set_members_from_values(ConstantVector values) {
  ConstantVector members;
  // The positions are all settled before the first value is moved out, because the comparisons
  // read earlier values again and a moved-from one could no longer be compared.
  const std::vector<uint32_t> kept = first_python_distinct(values);
  members.reserve(kept.size());
  for (uint32_t i : kept) members.push_back(std::move(values[i]));
  return members;
}

// Gives the same members in the same order as set_members_from_values, but copies them and leaves
// the caller's values as they were.
ConstantVector ConstantValue::set_members_from_slice(std::span<const ConstantValue> values) {
  ConstantVector members;
  const std::vector<uint32_t> kept = first_python_distinct(values);
  members.reserve(kept.size());
  for (uint32_t i : kept) members.push_back(values[i]);
  return members;
}

// ---- NaN identity --------------------------------------------------------------------------

ConstantValue ConstantValue::make_nan_distinct(ConstantValue value, uint64_t identity) {
  // Boxes a NaN float, or a complex with a NaN in either part, so that it equals only a value with
  // the same identity. Anything else comes back unchanged: a value already boxed keeps its
  // identity, and NaNs inside a tuple or another container are not looked for.
  if (value.kind() == ConstantKind::Float && std::isnan(value.as_float())) {
    return distinct_nan(NanBox{false, value.as_float(), 0.0, NanIdentity::from_origin(identity)});
  }
  if (value.kind() == ConstantKind::Complex) {
    auto c = value.as_complex();
    if (std::isnan(c.real) || std::isnan(c.imag)) {
      return distinct_nan(NanBox{true, c.real, c.imag, NanIdentity::from_origin(identity)});
    }
  }
  return value;
}

// Undoes the boxing and drops the identity, so from here on the NaN is compared by its bits in Key
// mode. is_complex tells which of the two kinds to restore.
ConstantValue ConstantValue::plain_nan(ConstantValue value) {
  if (value.kind() != ConstantKind::DistinctNan) return value;
  const NanBox& box = value.nan_box();
  return box.is_complex ? complex(box.real, box.imag) : float_value(box.real);
}

// ---- structural hash -----------------------------------------------------------------------

namespace {

// The fingerprint facts of a boxed NaN (its identity) and of the values made of others (the
// words of a tuple's elements or of a slice's bounds, in order); out of line, so the common
// scalar and text constants take the short way.
[[gnu::noinline]] uint64_t composite_fingerprint_bits(const ConstantValue& value) {
  check_stack();
  constexpr uint64_t kPrime = 0x100000001B3;
  switch (value.kind()) {
    case ConstantKind::DistinctNan: {
      // Boxed NaNs are key-equal exactly when they are the same object.
      const NanIdentity& id = value.nan_box().identity;
      // Origins give even words and tokens odd ones, so the two sorts of identity do not meet:
      // origin 5 gives 10, and a token's doubled address ends in 1. A token's word rests on an
      // address and may change from run to run, so it suits lookups but not ordering.
      return id.kind == NanIdentity::Kind::Origin ? id.origin * 2
                                                  : reinterpret_cast<uintptr_t>(id.token.get()) * 2 + 1;
    }
    case ConstantKind::Tuple: {
      uint64_t bits = value.elements().size();
      // The multiplication between elements makes the order count, so (1, 2) and (2, 1) normally
      // get different words; xor alone would give both the same. Starting from the size separates
      // tuples of different lengths.
      for (const ConstantValue& element : value.elements()) bits = (bits ^ element.key_fingerprint()) * kPrime;
      return bits;
    }
    case ConstantKind::Slice: {
      const SliceBounds& s = value.slice_bounds();
      uint64_t bits = 0;
      for (const ConstantValue* part : {&s.start, &s.stop, &s.step}) bits = (bits ^ part->key_fingerprint()) * kPrime;
      return bits;
    }
    default: return 0;
  }
}

// Whether a Float or Complex NaN (not boxed) is the value or inside it: such a value is
// key-equal to one with the same bits but Python-equal to nothing.
bool holds_plain_nan(const ConstantValue& value) {
  // Slice and Code give false even with a NaN inside: both modes compare their contents by key, so
  // two key-equal ones are also Python-equal and cannot both be members of one distinct set.
  switch (value.kind()) {
    case ConstantKind::Float: return std::isnan(value.as_float());
    case ConstantKind::Complex: return std::isnan(value.as_complex().real) || std::isnan(value.as_complex().imag);
    case ConstantKind::Tuple:
    case ConstantKind::FrozenSet:
      check_stack();
      return std::any_of(value.elements().begin(), value.elements().end(), holds_plain_nan);
    default: return false;
  }
}

}  // namespace

// The cost does not grow with the text, at the price of collisions: long texts that differ only in
// the middle share a word. From 8 to 15 bytes head and tail overlap, so ten bytes abcdefghij are
// read as abcdefgh and cdefghij. The view need not be aligned, as memcpy does the reading.
uint64_t ConstantValue::text_key_fingerprint(ConstantKind kind, std::string_view t) {
  // The length and the first and last eight bytes (every byte of a shorter text).
  uint64_t head = 0;
  uint64_t tail = 0;
  if (t.size() >= 8) {
    std::memcpy(&head, t.data(), 8);
    std::memcpy(&tail, t.data() + t.size() - 8, 8);
  } else {
    // A leading zero byte leaves head unchanged, so the one byte 0x61 and the two bytes 0x00 0x61
    // both give 0x61. The length mixed in below is what tells them apart.
    for (char c : t) head = head << 8 | static_cast<unsigned char>(c);
    tail = head;
  }
  const uint64_t bits = (head * 0x9E3779B97F4A7C15) ^ (tail * 0xC2B2AE3D27D4EB4F) ^ t.size();
  constexpr uint64_t kLow = (uint64_t{1} << 56) - 1;
  return static_cast<uint64_t>(kind) << 56 | ((bits ^ (bits >> 56)) & kLow);
}

// Folds the top byte of the word into the low bits before the kind takes its place. Distinct words
// can still meet: 2^56 folds to 1, the same as the word 1, so an equal fingerprint does not prove
// equal values. key_fingerprint uses this for Bool and SmallInt, so a caller that has only the
// kind and the number gets the same result.
uint64_t ConstantValue::word_key_fingerprint(ConstantKind kind, uint64_t word) {
  constexpr uint64_t kLow = (uint64_t{1} << 56) - 1;
  return static_cast<uint64_t>(kind) << 56 | ((word ^ (word >> 56)) & kLow);
}

// Key-equal values must get the same word, or the table would enter a constant twice; a collision
// merely costs a comparison. The word is therefore made from cheap facts, and the kind on top
// keeps 1, True and 1.0 apart.
uint64_t ConstantValue::key_fingerprint() const {
  // The kind in the top byte; the value's facts below it.
  const uint64_t kind_bits = static_cast<uint64_t>(kind()) << 56;
  constexpr uint64_t kLow = (uint64_t{1} << 56) - 1;
  uint64_t facts = 0;
  switch (kind()) {
    case ConstantKind::None:
    case ConstantKind::Ellipsis: break;
    case ConstantKind::DistinctNan:
    case ConstantKind::Tuple:
    case ConstantKind::Slice: {
      const uint64_t bits = composite_fingerprint_bits(*this);
      facts = bits ^ (bits >> 56);
      break;
    }
    case ConstantKind::Bool: return word_key_fingerprint(kind(), as_bool() ? 1 : 0);
    case ConstantKind::SmallInt: return word_key_fingerprint(kind(), as_small_int());
    case ConstantKind::NegativeInt: {
      const auto bits = static_cast<uint64_t>(as_negative_int());
      facts = bits ^ (bits >> 56);
      break;
    }
    case ConstantKind::LargeInt: {
      const BigInt& big = as_large_int();
      // The digit count lies in the low bits, the sign at bit 32 and the lowest digit from bit 33
      // up. Integers that differ only in higher digits share the word; the deep fingerprint reads
      // them all. front() needs a digit to be there, which large_int has checked.
      facts = big.digits.size() | (big.negative ? uint64_t{1} << 32 : 0) | uint64_t{big.digits.front()} << 33;
      break;
    }
    case ConstantKind::Float: {
      const uint64_t bits = bits_of(as_float());
      facts = bits ^ (bits >> 56);
      break;
    }
    case ConstantKind::Complex: {
      const ComplexParts c = as_complex();
      // The factor on the imaginary part breaks the symmetry of xor: without it each number with
      // equal parts, such as 1+1j and 2+2j, would give 0, and swapping the parts would change
      // nothing.
      const uint64_t bits = bits_of(c.real) ^ (bits_of(c.imag) * 3);
      facts = bits ^ (bits >> 56);
      break;
    }
    case ConstantKind::Str:
    case ConstantKind::RawStr:
    case ConstantKind::Bytes: return text_key_fingerprint(kind(), text());
    // The size only: key equality of frozensets looks for each member among the other's.
    case ConstantKind::FrozenSet: facts = elements().size(); break;
    // Code objects that start on one line share this word, so telling them apart falls to
    // code_objects_equal or to the deep fingerprint.
    case ConstantKind::Code: facts = code_object().first_line; break;
  }
  return kind_bits | (facts & kLow);
}

// Reads the whole text, so texts that agree in length and at both ends normally part here. The
// words differ from those of text_key_fingerprint, and one set of slots must not mix the two.
uint64_t ConstantValue::deep_text_fingerprint(ConstantKind kind, std::string_view text) {
  FxHasher h;
  h.write_str(text);
  return word_key_fingerprint(kind, h.finish());
}

// Keeps the rule of key_fingerprint, equal words for key-equal values, but reads the contents in
// full where the short form samples them. Containers ask their elements for deep words too, so a
// difference deep inside a nested tuple still shows. The recursion is why the stack is checked.
uint64_t ConstantValue::deep_key_fingerprint() const {
  check_stack();
  constexpr uint64_t kPrime = 0x100000001B3;
  switch (kind()) {
    case ConstantKind::Str:
    case ConstantKind::RawStr:
    case ConstantKind::Bytes: return deep_text_fingerprint(kind(), text());
    case ConstantKind::LargeInt: {
      const BigInt& big = as_large_int();
      FxHasher h;
      h.write_u64(big.negative ? 1 : 0);
      for (uint16_t d : big.digits) h.write_u64(d);
      return word_key_fingerprint(kind(), h.finish());
    }
    case ConstantKind::Tuple: {
      uint64_t bits = elements().size();
      for (const ConstantValue& element : elements()) bits = (bits ^ element.deep_key_fingerprint()) * kPrime;
      return word_key_fingerprint(kind(), bits);
    }
    case ConstantKind::Slice: {
      const SliceBounds& b = slice_bounds();
      uint64_t bits = 0;
      for (const ConstantValue* part : {&b.start, &b.stop, &b.step}) {
        bits = (bits ^ part->deep_key_fingerprint()) * kPrime;
      }
      return word_key_fingerprint(kind(), bits);
    }
    case ConstantKind::FrozenSet: {
      // The members in any order: the sum of their mixed words. A member holding a NaN float
      // may be key-equal to another member, and one such member may stand for two of another
      // set: such sets keep the word of their size alone.
      uint64_t sum = 0;
      for (const ConstantValue& member : elements()) {
        if (holds_plain_nan(member)) return key_fingerprint();
        // Addition makes the order of the members irrelevant, and wrapping around does no harm.
        // Each word is mixed first, as raw words that lie close together would often have equal
        // sums: 1 + 4 and 2 + 3, for instance.
        sum += fx_hash_u64(member.deep_key_fingerprint());
      }
      return word_key_fingerprint(kind(), sum ^ elements().size());
    }
    case ConstantKind::Code: return word_key_fingerprint(kind(), code_content_hash(code_object()));
    // The remaining kinds hold a single value that key_fingerprint already reads in full, so there
    // is nothing more to add.
    default: return key_fingerprint();
  }
}

namespace {

// python_hash of an integer of at most 64 bits, by its sign and magnitude.
uint64_t integer_word_hash(bool negative, uint64_t magnitude) {
  FxHasher h;
  h.write_u64(negative ? 1 : 0);
  h.write_u64(magnitude);
  return h.finish();
}

uint64_t integer_hash(const BigInt& value) {
  // A BigInt that fits in 64 bits takes the same path as the native kinds and doubles. The
  // LargeInt -(2^63 + 2048) is also exactly a double, and Python mode calls the two equal, so both
  // must hash as the same sign and magnitude.
  if (auto magnitude = value.magnitude_u64()) return integer_word_hash(value.negative, *magnitude);
  FxHasher h;
  // The markers 2 and 3 set these hashes apart from the 0 and 1 that integer_word_hash writes for
  // its sign.
  h.write_u64(value.negative ? 3 : 2);
  for (uint16_t d : value.digits) h.write_u64(d);
  return h.finish();
}

// python_hash of a real number held in a double: an integral value's is its integer's, so that
// 2.0 meets 2 and -0.0 meets 0; a NaN, equal to nothing, hashes by its bits.
uint64_t real_hash(double value) {
  if (std::isfinite(value) && std::floor(value) == value) {
    const double magnitude = std::fabs(value);
    if (magnitude < 0x1p64) {
      // The zero test keeps -0.0 from hashing as a negative number, since it equals 0.
      return integer_word_hash(std::signbit(value) && magnitude != 0.0, static_cast<uint64_t>(magnitude));
    }
    return integer_hash(big_int_from_integral_double(value));
  }
  return fx_hash_u64(bits_of(value));
}

}  // namespace

// Python-equal values must hash alike: True, 1, 1.0 and 1+0j all end in integer_word_hash(false,
// 1). Tuples and frozensets build on the python_hash of their elements for this reason. Kinds with
// no equals of another kind, such as text and slices, use their deep fingerprint.
uint64_t ConstantValue::python_hash() const {
  check_stack();
  switch (kind()) {
    case ConstantKind::Bool: return integer_word_hash(false, as_bool() ? 1 : 0);
    case ConstantKind::SmallInt: return integer_word_hash(false, as_small_int());
    case ConstantKind::NegativeInt:
      return integer_word_hash(true, uint64_t{0} - static_cast<uint64_t>(as_negative_int()));
    case ConstantKind::LargeInt: return integer_hash(as_large_int());
    case ConstantKind::Float: return real_hash(as_float());
    case ConstantKind::Complex: {
      // Python equality compares the imaginary parts with ==: 0.0 and -0.0 alike.
      const ComplexParts c = as_complex();
      // With a zero imaginary part the number hashes as its real part alone, so that 2+0j meets
      // 2.0 and 2. This also covers an imaginary part of -0.0.
      if (c.imag == 0.0) return real_hash(c.real);
      FxHasher h;
      h.write_u64(real_hash(c.real));
      h.write_u64(bits_of(c.imag));
      return h.finish();
    }
    case ConstantKind::Tuple: {
      FxHasher h;
      h.write_u64(elements().size());
      for (const ConstantValue& element : elements()) h.write_u64(element.python_hash());
      return h.finish();
    }
    case ConstantKind::FrozenSet: {
      // The members in any order: the sum of their mixed hashes.
      uint64_t sum = 0;
      for (const ConstantValue& member : elements()) sum += fx_hash_u64(member.python_hash());
      FxHasher h;
      h.write_u64(~uint64_t{elements().size()});
      h.write_u64(sum);
      return h.finish();
    }
    default: return deep_key_fingerprint();
  }
}

// A hash that agrees with key equality and reads text and digits in full. It gives nullopt when a
// frozenset at some depth holds two key-equal members, and a container passes that on, so the
// caller must be ready for a value without a hash.
std::optional<uint64_t> ConstantValue::structural_hash() const {
  check_stack();
  FxHasher h;
  h.write_u64(static_cast<uint64_t>(kind()));
  switch (kind()) {
    case ConstantKind::None:
    case ConstantKind::Ellipsis: break;
    case ConstantKind::Bool: h.write_u64(as_bool() ? 1 : 0); break;
    case ConstantKind::SmallInt: h.write_u64(as_small_int()); break;
    case ConstantKind::NegativeInt: h.write_u64(static_cast<uint64_t>(as_negative_int())); break;
    case ConstantKind::LargeInt: {
      const BigInt& big = as_large_int();
      h.write_u64(big.negative ? 1 : 0);
      h.write_u64(big.digits.size());
      for (uint16_t d : big.digits) h.write_u64(d);
      break;
    }
    case ConstantKind::Float: h.write_u64(bits_of(as_float())); break;
    case ConstantKind::Complex: {
      auto c = as_complex();
      h.write_u64(bits_of(c.real));
      h.write_u64(bits_of(c.imag));
      break;
    }
    case ConstantKind::DistinctNan: {
      const NanIdentity& id = nan_box().identity;
      if (id.kind == NanIdentity::Kind::Origin) {
        h.write_u64(0x4f726967696e);  // a constant per identity kind
        h.write_u64(id.origin);
      } else {
        h.write_u64(0x536861726564);
        h.write_u64(reinterpret_cast<uintptr_t>(id.token.get()));
      }
      break;
    }
    case ConstantKind::Str:
    case ConstantKind::RawStr:
    case ConstantKind::Bytes: h.write_str(text()); break;
    case ConstantKind::Tuple: {
      h.write_u64(elements().size());
      for (const auto& element : elements()) {
        auto e = element.structural_hash();
        if (!e) return std::nullopt;
        h.write_u64(*e);
      }
      break;
    }
    case ConstantKind::FrozenSet: {
      const auto& members = elements();
      std::vector<uint64_t> hashes;
      hashes.reserve(members.size());
      for (const auto& member : members) {
        auto e = member.structural_hash();
        if (!e) return std::nullopt;
        hashes.push_back(*e);
      }
      // Key-equal members would make the set's key ambiguous: no hash then.
      PositionsByHash earlier(members.size());
      for (uint32_t i = 0; i < members.size(); ++i) {
        // Python-distinct members can still be key-equal: two plain NaN floats with the same bits
        // are both kept in a set, yet match each other by key.
        if (earlier.any_of(hashes[i], [&](uint32_t j) { return equal(EqualityMode::Key, members[j], members[i]); })) {
          return std::nullopt;
        }
        earlier.add(hashes[i], i);
      }
      // Sorting makes the hash independent of the members' order. It must come after the scan
      // above, which relies on hashes[i] belonging to members[i].
      std::sort(hashes.begin(), hashes.end());
      h.write_u64(hashes.size());
      for (uint64_t e : hashes) h.write_u64(e);
      break;
    }
    case ConstantKind::Slice: {
      const auto& s = slice_bounds();
      for (const ConstantValue* part : {&s.start, &s.stop, &s.step}) {
        auto e = part->structural_hash();
        if (!e) return std::nullopt;
        h.write_u64(*e);
      }
      break;
    }
    case ConstantKind::Code: h.write_u64(code_content_hash(code_object())); break;
  }
  return h.finish();
}

// ---- negation ------------------------------------------------------------------------------

std::optional<ConstantValue> negate_constant(ConstantValue value) {
  // Gives nullopt for kinds that are not numbers. The operand's own kind does not carry over: a
  // Bool becomes an integer, so negating True gives -1 and negating False gives 0.
  switch (value.kind()) {
    case ConstantKind::Bool: return ConstantValue::from_i64(value.as_bool() ? -1 : 0);
    case ConstantKind::SmallInt: {
      // Magnitudes up to 2^63 stay native.
      const uint64_t magnitude = value.as_small_int();
      // Negating 2^63 wraps to the bits of -2^63, a NegativeInt; from 2^63 + 1 on the result has
      // no native form and goes through the digits. Zero stays 0, since from_i64 makes it a
      // SmallInt.
      if (magnitude <= uint64_t{1} << 63) return ConstantValue::from_i64(static_cast<int64_t>(uint64_t{0} - magnitude));
      BigInt big = value.to_big_int();
      return int_constant_from_digits(std::move(big.digits), !big.negative);
    }
    case ConstantKind::NegativeInt:
      // The unsigned subtraction also serves -2^63, whose negation, 2^63, fits uint64_t but not
      // int64_t.
      return ConstantValue::from_u64(uint64_t{0} - static_cast<uint64_t>(value.as_negative_int()));
    case ConstantKind::LargeInt: {
      BigInt big = value.to_big_int();
      // The kind is chosen anew, as the sign may bring the number back into range: the LargeInt
      // -(2^63 + 1) becomes the SmallInt 2^63 + 1.
      return int_constant_from_digits(std::move(big.digits), !big.negative);
    }
    // Negating 0.0 gives -0.0, which is a different constant by key though equal in Python mode.
    case ConstantKind::Float: return ConstantValue::float_value(-value.as_float());
    case ConstantKind::Complex: {
      auto c = value.as_complex();
      return ConstantValue::complex(-c.real, -c.imag);
    }
    case ConstantKind::DistinctNan: {
      // A new NaN object: negated inside, with an identity of its own.
      NanBox box = value.nan_box();
      box.real = -box.real;
      if (box.is_complex) box.imag = -box.imag;
      // The new token is made on each call, so the result equals neither its operand nor the
      // result of another negation of the same NaN.
      box.identity = NanIdentity::shared(std::make_shared<const NanToken>());
      return ConstantValue::distinct_nan(std::move(box));
    }
    default: return std::nullopt;
  }
}

// ---- description ---------------------------------------------------------------------------

namespace {

void append_hex_u64(std::string& out, uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "0x";
  // Writes the leading zeros too, so the result has 16 digits whatever the value: 1.0 appears as
  // 0x3ff0000000000000. Bits show what a decimal form could hide, such as the sign of zero or a
  // NaN's payload.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xf]);
}

void append_quoted_bytes(std::string& out, const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('\'');
  // The bytes are read as unsigned, since a negative char from 0x80 up would shift to a negative
  // index into kHex. Backslash and quote are escaped as well, so the output can be read back
  // without doubt: the text it's gives 'it\x27s'.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.push_back('\'');
}

// Appends to one shared string while it goes down through the containers; a tuple of 1 and True
// comes out as tuple(int 1, True). The text is not a key: Str and RawStr are both written as str,
// and frozenset members appear in stored order, so equal sets may read differently.
void describe_into(std::string& out, const ConstantValue& value) {
  check_stack();
  switch (value.kind()) {
    case ConstantKind::None: out += "None"; return;
    case ConstantKind::Ellipsis: out += "Ellipsis"; return;
    case ConstantKind::Bool: out += value.as_bool() ? "True" : "False"; return;
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt: out += "int " + big_int_to_decimal(value.to_big_int()); return;
    case ConstantKind::Float: out += "float "; append_hex_u64(out, bits_of(value.as_float())); return;
    case ConstantKind::Complex: {
      auto c = value.as_complex();
      out += "complex ";
      append_hex_u64(out, bits_of(c.real));
      out += ' ';
      append_hex_u64(out, bits_of(c.imag));
      return;
    }
    case ConstantKind::DistinctNan: {
      const NanBox& box = value.nan_box();
      // Written just like a plain NaN, without the identity, so two boxed NaNs that are not equal
      // can have the same description.
      if (box.is_complex) {
        out += "complex ";
        append_hex_u64(out, bits_of(box.real));
        out += ' ';
        append_hex_u64(out, bits_of(box.imag));
      } else {
        out += "float ";
        append_hex_u64(out, bits_of(box.real));
      }
      return;
    }
    case ConstantKind::Str:
    case ConstantKind::RawStr: out += "str "; append_quoted_bytes(out, value.text()); return;
    case ConstantKind::Bytes: out += "bytes "; append_quoted_bytes(out, value.text()); return;
    case ConstantKind::Tuple:
    case ConstantKind::FrozenSet: {
      out += value.kind() == ConstantKind::Tuple ? "tuple(" : "frozenset(";
      bool first = true;
      for (const auto& e : value.elements()) {
        if (!first) out += ", ";
        first = false;
        describe_into(out, e);
      }
      out += ')';
      return;
    }
    case ConstantKind::Slice: {
      const auto& s = value.slice_bounds();
      out += "slice(";
      describe_into(out, s.start);
      out += ", ";
      describe_into(out, s.stop);
      out += ", ";
      describe_into(out, s.step);
      out += ')';
      return;
    }
    // Gives the qualified name only; the constants of the code object are not entered, and two
    // functions of the same name read alike.
    case ConstantKind::Code: out += "code " + value.code_object().qualified_name; return;
  }
}

}  // namespace

std::string describe_constant(const ConstantValue& value) {
  std::string out;
  describe_into(out, value);
  return out;
}

}  // namespace tulo::constant
