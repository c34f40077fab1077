// The compile-time form of a Python constant: what folding produces, what a code unit's
// constant table stores as co_consts, and what the marshal writer serialises.
//
// Two equalities:
//  - key equality (EqualityMode::Key): one co_consts entry or two. Types are kept apart (True,
//    1, 1.0 and 1+0j are four constants), floats compare by bit pattern (0.0 and -0.0 differ;
//    a NaN equals only the same bits), containers compare element by element in key mode.
//  - Python equality (EqualityMode::Python): Python's `==` on numbers across types, used to
//    keep one member of each group of equal values in a frozenset.
// NaN values produced by folding are boxed (DistinctNan) and carry an identity, since CPython
// keeps two NaN float objects apart unless they are the same object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/hash_map.h"
#include "constant/big_int.h"

namespace tulo::code_object {
struct CodeObject;
}

namespace tulo::constant {

// The variant index; part of the structural hash, so the order is fixed.
enum class ConstantKind : uint8_t {
  None = 0,
  Bool = 1,
  Ellipsis = 2,
  SmallInt = 3,     // 0 .. 2^64 - 1
  NegativeInt = 4,  // -2^63 .. -1
  LargeInt = 5,     // every other integer
  Float = 6,
  Complex = 7,
  DistinctNan = 8,
  Str = 9,     // UTF-8 text without surrogate code points
  RawStr = 10,  // text holding lone surrogates, each encoded alone as three bytes
  Bytes = 11,
  Tuple = 12,
  FrozenSet = 13,  // members Python-distinct, in the order first met
  Slice = 14,
  Code = 15,
};

std::string_view constant_kind_name(ConstantKind kind);

enum class EqualityMode : uint8_t { Key, Python };

// The object identity of a boxed NaN. Shared tokens are compared by address; copies of a value
// share the token and so stay the same Python object.
struct NanToken {};

struct NanIdentity {
  enum class Kind : uint8_t { Origin, Shared };
  Kind kind = Kind::Origin;
  uint64_t origin = 0;                      // Origin: a number chosen by the maker
  std::shared_ptr<const NanToken> token;    // Shared: the object

  static NanIdentity from_origin(uint64_t number) { return NanIdentity{Kind::Origin, number, nullptr}; }
  static NanIdentity shared(std::shared_ptr<const NanToken> token) {
    return NanIdentity{Kind::Shared, 0, std::move(token)};
  }
  friend bool operator==(const NanIdentity& a, const NanIdentity& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::Origin ? a.origin == b.origin : a.token == b.token;
  }
};

// Payload of DistinctNan: a float NaN (imag 0.0) or a complex number with a NaN part.
struct NanBox {
  bool is_complex = false;
  double real = 0.0;
  double imag = 0.0;
  NanIdentity identity;
};

struct ComplexParts {
  double real = 0.0;
  double imag = 0.0;
};

// Owning pointer with deep copies (value semantics).
template <typename T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }

 private:
  std::unique_ptr<T> ptr_;
};

struct SliceBounds;
class ConstantValue;
using ConstantVector = std::vector<ConstantValue>;

// A Python number for Python equality: an exact integer or a double real part, and an
// imaginary part.
struct NumericKey {
  bool exact = false;   // the real part is the integer below, else the double
  BigInt integer;
  double real = 0.0;
  double imag = 0.0;
};

class ConstantValue {
 public:
  // None.
  ConstantValue() = default;
  ConstantValue(const ConstantValue&);
  ConstantValue(ConstantValue&&) noexcept;
  ConstantValue& operator=(const ConstantValue&);
  ConstantValue& operator=(ConstantValue&&) noexcept;
  ~ConstantValue();

  static ConstantValue none() { return ConstantValue(); }
  static ConstantValue boolean(bool value);
  static ConstantValue ellipsis();
  // Canonical integers from native values.
  static ConstantValue from_u64(uint64_t value);
  static ConstantValue from_i64(int64_t value);
  // The canonical form of any integer (int_constant_from_digits).
  static ConstantValue integer(BigInt value);
  // A LargeInt; the value must be normalised and outside the SmallInt and NegativeInt ranges.
  static ConstantValue large_int(BigInt value);
  static ConstantValue float_value(double value);
  static ConstantValue complex(double real, double imag);
  static ConstantValue distinct_nan(NanBox box);
  static ConstantValue str(std::string utf8);
  static ConstantValue raw_str(std::string bytes);
  static ConstantValue bytes(std::string bytes);
  // A Str, RawStr or Bytes constant of the given kind.
  static ConstantValue text_constant(ConstantKind kind, std::string bytes);
  // The Str, RawStr or Bytes constant of the kind with these bytes, built where it is placed
  // (`values.emplace_back(kind, bytes)`): the bytes are copied once, into the value.
  ConstantValue(ConstantKind kind, std::string_view bytes);
  // An empty bytes object of its own, not the interpreter's shared empty bytes: what
  // repeating a non-empty bytes object zero times makes. Equal to b'' in every comparison;
  // only the module's first empty bytes constant tells which object the module shares.
  static ConstantValue fresh_empty_bytes();
  bool is_fresh_empty_bytes() const { return fresh_ && is(ConstantKind::Bytes) && text().empty(); }
  // A one-character string or one-byte bytes object of its own, not the interpreter's shared
  // one (a "%" made by unescaping "%%", one element taken by a slice with a step): equal to the
  // shared one in every comparison; only the module's first constant of the value tells which
  // object the module shares. Marking any other value has no meaning and no effect.
  void mark_fresh() { fresh_ = true; }
  bool is_fresh() const { return fresh_; }
  // A string that is the interpreter's interned object of its text where the module's
  // constant cache holds another object of it: an element that a tuple folded by the flow
  // graph took from a code object's name tuple, which the cache held for its operand. Equal
  // to any other string of its text in every comparison.
  void mark_interned_object() { interned_object_ = true; }
  void clear_interned_object() { interned_object_ = false; }
  bool is_interned_object() const { return interned_object_; }
  // The marks of a key-equal value's strings, at any depth of tuples, become this value's: the
  // two are one object, as its later state shows it.
  void copy_interned_objects(const ConstantValue& same);
  static ConstantValue tuple(ConstantVector elements);
  // The members must already be Python-distinct (see set_members_from_values).
  static ConstantValue frozenset(ConstantVector members);
  static ConstantValue slice(ConstantValue start, ConstantValue stop, ConstantValue step);
  static ConstantValue code(std::shared_ptr<const code_object::CodeObject> code);

  ConstantKind kind() const { return static_cast<ConstantKind>(payload_.index()); }
  bool is(ConstantKind k) const { return kind() == k; }
  // SmallInt, NegativeInt or LargeInt.
  bool is_integer() const;
  // Str, RawStr, Bytes or Tuple.
  bool is_sequence() const;

  // Typed views; asking for the wrong kind is an invariant failure.
  bool as_bool() const;
  uint64_t as_small_int() const {
    if (kind() != ConstantKind::SmallInt) [[unlikely]] wrong_kind(kind(), "SmallInt");
    return *std::get_if<3>(&payload_);
  }
  int64_t as_negative_int() const;
  const BigInt& as_large_int() const;
  double as_float() const;
  ComplexParts as_complex() const;
  const NanBox& nan_box() const;
  // The bytes of a Str (UTF-8), RawStr (surrogate-preserving UTF-8) or Bytes. Inline, as are
  // as_small_int, elements and the code object: every pass over constants reads them.
  const std::string& text() const {
    switch (kind()) {
      case ConstantKind::Str: return *std::get_if<9>(&payload_);
      case ConstantKind::RawStr: return *std::get_if<10>(&payload_);
      case ConstantKind::Bytes: return *std::get_if<11>(&payload_);
      default: wrong_kind(kind(), "Str, RawStr or Bytes");
    }
  }
  std::string& mutable_text();
  // The elements of a Tuple or the members of a FrozenSet.
  const ConstantVector& elements() const {
    switch (kind()) {
      case ConstantKind::Tuple: return *std::get_if<12>(&payload_);
      case ConstantKind::FrozenSet: return *std::get_if<13>(&payload_);
      default: wrong_kind(kind(), "Tuple or FrozenSet");
    }
  }
  ConstantVector& mutable_elements();
  const SliceBounds& slice_bounds() const;
  const code_object::CodeObject& code_object() const { return *code_ptr(); }
  const std::shared_ptr<const code_object::CodeObject>& code_ptr() const {
    if (kind() != ConstantKind::Code) [[unlikely]] wrong_kind(kind(), "Code");
    return *std::get_if<15>(&payload_);
  }

  // Any integer variant (not Bool) as a BigInt.
  BigInt to_big_int() const;

  // Python's truth value.
  bool truthiness() const;

  static bool equal(EqualityMode mode, const ConstantValue& a, const ConstantValue& b);

  // Members of a frozenset built from the values in order: a value is kept unless it is
  // Python-equal to one kept before. Linear in the number of values (by python_hash).
  static ConstantVector set_members_from_values(ConstantVector values);
  static ConstantVector set_members_from_slice(std::span<const ConstantValue> values);

  // A hash shared by Python-equal values: a number's by its value whatever its kind (False, 0,
  // 0.0, -0.0 and 0j alike; a complex number with a zero imaginary part like its real part), a
  // boxed NaN's by its identity, a tuple's by its elements in order, a frozenset's by its
  // members in any order, every other value's as deep_key_fingerprint (where Python equality
  // is key equality).
  uint64_t python_hash() const;

  // A Float NaN or a Complex with a NaN part becomes a DistinctNan with an Origin identity;
  // every other value is returned unchanged.
  static ConstantValue make_nan_distinct(ConstantValue value, uint64_t identity);
  // A DistinctNan becomes the Float or Complex it holds; every other value is unchanged.
  static ConstantValue plain_nan(ConstantValue value);

  // A hash shared by key-equal values; none for a frozenset with key-equal members and for a
  // container holding such a frozenset.
  std::optional<uint64_t> structural_hash() const;
  // A word shared by key-equal values, made from the kind and a few facts of the value (a
  // text's length and end bytes, a number's bits, a NaN box's identity, the words of a tuple's
  // elements or of a slice's bounds, a set's size): values whose words differ are not
  // key-equal. Constant time for all but tuples and slices (linear in their parts).
  uint64_t key_fingerprint() const;
  // key_fingerprint of the Str, RawStr or Bytes constant of the kind with these bytes.
  static uint64_t text_key_fingerprint(ConstantKind kind, std::string_view text);
  // key_fingerprint of the Bool (`word` 0 or 1) or SmallInt constant with this value.
  static uint64_t word_key_fingerprint(ConstantKind kind, uint64_t word);
  // A word like key_fingerprint, also shared by key-equal values, that reads all of a text,
  // of a large integer's digits, of a tuple's or slice's parts and of a frozenset's members (in
  // any order), and a code object's content hash (code_content_hash): for the tables in which
  // many values share their key_fingerprint. Linear in the value's size.
  uint64_t deep_key_fingerprint() const;
  // deep_key_fingerprint of the Str, RawStr or Bytes constant of the kind with these bytes.
  static uint64_t deep_text_fingerprint(ConstantKind kind, std::string_view text);

 private:
  using Payload = std::variant<std::monostate,                               // None
                               bool,                                         // Bool
                               std::monostate,                               // Ellipsis
                               uint64_t,                                     // SmallInt
                               int64_t,                                      // NegativeInt
                               BigInt,                                       // LargeInt
                               double,                                       // Float
                               ComplexParts,                                 // Complex
                               Box<NanBox>,                                  // DistinctNan
                               std::string,                                  // Str
                               std::string,                                  // RawStr
                               std::string,                                  // Bytes
                               ConstantVector,                               // Tuple
                               ConstantVector,                               // FrozenSet
                               Box<SliceBounds>,                             // Slice
                               std::shared_ptr<const code_object::CodeObject>  // Code
                               >;
  // The payload of a Str, RawStr or Bytes constant.
  static Payload text_payload(ConstantKind kind, std::string_view bytes);
  template <ConstantKind K, typename... Args>
  static ConstantValue make(Args&&... args) {
    ConstantValue v;
    v.payload_.template emplace<static_cast<size_t>(K)>(std::forward<Args>(args)...);
    return v;
  }

  // Asking for a view of another kind: an invariant failure.
  [[noreturn, gnu::cold]] static void wrong_kind(ConstantKind actual, std::string_view wanted);

  Payload payload_;
  bool fresh_ = false;            // see fresh_empty_bytes and mark_fresh
  bool interned_object_ = false;  // see mark_interned_object
};

struct SliceBounds {
  ConstantValue start;
  ConstantValue stop;
  ConstantValue step;
};

inline ConstantValue::ConstantValue(const ConstantValue&) = default;
inline ConstantValue::ConstantValue(ConstantValue&&) noexcept = default;
inline ConstantValue& ConstantValue::operator=(const ConstantValue&) = default;
inline ConstantValue& ConstantValue::operator=(ConstantValue&&) noexcept = default;
inline ConstantValue::~ConstantValue() = default;

// The canonical integer of a magnitude and a sign: SmallInt for 0 .. 2^64 - 1, NegativeInt for
// -2^63 .. -1, LargeInt otherwise; zero digits on top are dropped and zero is never negative.
ConstantValue int_constant_from_digits(Digits digits, bool negative);

// Supporting operations of Python equality.
std::optional<NumericKey> numeric_key(const ConstantValue& value);
bool numeric_keys_equal(const NumericKey& a, const NumericKey& b);
bool code_objects_equal(const code_object::CodeObject& a, const code_object::CodeObject& b);
// A hash shared by code objects that code_objects_equal finds equal, which tells apart the code
// objects of one line: their line tables (the columns) and constants in full, the other fields
// by facts that cost constant time. Linear in the line table and the constants.
uint64_t code_content_hash(const code_object::CodeObject& code);

// Unary minus of a numeric constant: Bool as the integer 0 or -1, integers in canonical form,
// floats and complex numbers with their signs flipped, a DistinctNan negated inside and given a
// new identity of its own; nothing for any other value.
std::optional<ConstantValue> negate_constant(ConstantValue value);

// A compact, unambiguous description for tests and diagnostics, e.g. "int 5", "float 0x...",
// "tuple(int 1, str 'a')". Floats show their bit patterns.
std::string describe_constant(const ConstantValue& value);

}  // namespace tulo::constant
