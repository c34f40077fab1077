/*
 * Turns constants, name lists and text lists into small tagged keys and gives those keys equality,
 * a total order and a hash. A key borrows the storage of what it was made from, so that storage
 * must stay alive and unmoved while the key is in use. The three operations must agree: keys that
 * compare equal have to feed the same words to the hasher, whichever route made them. Tuples and
 * slices are walked in order. Frozensets are first brought into a sorted member order, so that the
 * order in which members are stored has no effect.
 */
#include "marshal/key.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "code_object/code_object.h"
#include "common/invariant.h"
#include "common/stack_guard.h"

namespace tulo::marshal {

namespace {

// Reached when a key says its items are constants but one of them is not a string; object_key
// checks every element before it picks that representation.
[[noreturn]] void non_string_in_string_tuple() {
  invariant_failure("a tuple keyed as made of strings holds a constant that is no string");
}

// Orders by unsigned byte value, with a prefix before its extensions: "ab" comes before "abc". The
// zero-length case skips memcmp because the data pointer of an empty view may be null.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

// A shortcut only: true proves two frozensets equal, while false says nothing, since equal sets
// can live in separate storage.
bool same_member_storage(const ObjectKey& a, const ObjectKey& b) { return a.data == b.data && a.size == b.size; }

bool any_member_contains_frozenset(std::span<const ConstantValue> members) {
  return std::any_of(members.begin(), members.end(), [](const ConstantValue& m) { return key::contains_frozenset(m); });
}

// Compares the sorted members one by one and then the counts, so {1, 2} comes before {1, 2, 3} and
// {1, 3} comes after both.
std::strong_ordering frozenset_key_cmp(const ObjectKey& a, const ObjectKey& b) {
  if (same_member_storage(a, b)) return std::strong_ordering::equal;
  // With nested frozensets, plain keys would sort an inner set again at every comparison that
  // reaches it. The canonical forms sort each inner set once, up front. If either side needs them
  // both sides use them, so that like is compared with like.
  if (any_member_contains_frozenset(a.elements()) || any_member_contains_frozenset(b.elements())) {
    std::vector<CanonicalConstant> x = key::sorted_canonical_members(a.elements());
    std::vector<CanonicalConstant> y = key::sorted_canonical_members(b.elements());
    size_t n = std::min(x.size(), y.size());
    for (size_t i = 0; i < n; ++i) {
      if (auto c = key::canonical_cmp(x[i], y[i]); c != 0) return c;
    }
    return x.size() <=> y.size();
  }
  std::vector<ObjectKey> x = key::sorted_member_keys(a.elements());
  std::vector<ObjectKey> y = key::sorted_member_keys(b.elements());
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = key::object_key_cmp(x[i], y[i]); c != 0) return c;
  }
  return x.size() <=> y.size();
}

bool frozenset_key_eq(const ObjectKey& a, const ObjectKey& b) {
  // The loops below index both sorted lists by the length of the first, so unequal sizes have to
  // be ruled out here.
  if (a.size != b.size) return false;
  if (same_member_storage(a, b)) return true;
  if (any_member_contains_frozenset(a.elements()) || any_member_contains_frozenset(b.elements())) {
    std::vector<CanonicalConstant> x = key::sorted_canonical_members(a.elements());
    std::vector<CanonicalConstant> y = key::sorted_canonical_members(b.elements());
    for (size_t i = 0; i < x.size(); ++i) {
      if (key::canonical_cmp(x[i], y[i]) != 0) return false;
    }
    return true;
  }
  std::vector<ObjectKey> x = key::sorted_member_keys(a.elements());
  std::vector<ObjectKey> y = key::sorted_member_keys(b.elements());
  for (size_t i = 0; i < x.size(); ++i) {
    if (!key::object_key_eq(x[i], y[i])) return false;
  }
  return true;
}

void hash_canonical(const CanonicalConstant& c, FxHasher& hasher);

// Feeds the members in sorted order, so {1, 2} and {2, 1} hash alike. The two branches feed nested
// values differently, which is harmless: equal sets agree on whether a member contains a frozenset
// and so take the same branch.
void hash_frozenset_members(std::span<const ConstantValue> members, FxHasher& hasher) {
  hasher.write_u64(members.size());
  if (any_member_contains_frozenset(members)) {
    for (const CanonicalConstant& c : key::sorted_canonical_members(members)) hash_canonical(c, hasher);
  } else {
    for (const ObjectKey& k : key::sorted_member_keys(members)) plan::hash_value(k, hasher);
  }
}

// Walks the children that are already sorted instead of going through hash_value, which would sort
// an inner frozenset again. Tag and child count come first, so that nested groups of different
// shape feed different sequences.
void hash_canonical(const CanonicalConstant& c, FxHasher& hasher) {
  if (c.kind == CanonicalConstant::Kind::Leaf) {
    plan::hash_value(c.key, hasher);
    return;
  }
  check_stack();
  hasher.write_u64(static_cast<uint64_t>(c.key.tag));
  hasher.write_u64(c.children.size());
  for (const CanonicalConstant& child : c.children) hash_canonical(child, hasher);
}

}  // namespace

// An empty list becomes EmptyTuple, as object_key does for an empty tuple constant, so the two are
// equal. Otherwise the key points into names and records the representation by which
// str_tuple_item later casts that pointer back.
ObjectKey ObjectKey::of_names(std::span<const code_object::NameRef> names, StrTupleRepresentation representation) {
  if (names.empty()) return of_tag(KeyTag::EmptyTuple);
  return ObjectKey{KeyTag::StrTuple, static_cast<uint8_t>(representation), 0, 0, names.data(), names.size()};
}

ObjectKey ObjectKey::of_owned_texts(std::span<const std::string> texts) {
  if (texts.empty()) return of_tag(KeyTag::EmptyTuple);
  return ObjectKey{KeyTag::StrTuple, static_cast<uint8_t>(StrTupleRepresentation::Owned), 0, 0, texts.data(),
                   texts.size()};
}

// Gives the text of one item whatever array lies behind the key, which lets a tuple of names equal
// a tuple of string constants. The index is not checked against size, and the view borrows from
// the underlying item.
std::string_view ObjectKey::str_tuple_item(size_t i) const {
  switch (static_cast<StrTupleRepresentation>(small)) {
    case StrTupleRepresentation::Constants: {
      const ConstantValue& v = elements()[i];
      if (!v.is(ConstantKind::Str)) non_string_in_string_tuple();
      return v.text();
    }
    case StrTupleRepresentation::Owned:
      return static_cast<const std::string*>(data)[i];
    case StrTupleRepresentation::Names:
      break;
  }
  return names()[i];
}

bool HashedObjectKeyEq::operator()(const HashedObjectKey& a, const HashedObjectKey& b) const {
  // The stored hashes are compared first because they reject most unequal pairs without touching
  // the data. Equal hashes prove nothing, so the keys are still compared.
  return a.hash == b.hash && key::object_key_eq(a.key, b.key);
}

namespace plan {

// What hash_value feeds for the key of a constant, without making the key first for the kinds
// that tuple constants mostly hold.
void hash_constant(const ConstantValue& value, FxHasher& hasher) {
  switch (value.kind()) {
    case ConstantKind::None:
      hasher.write_u64(static_cast<uint64_t>(KeyTag::None));
      return;
    case ConstantKind::SmallInt:
      hasher.write_u64(static_cast<uint64_t>(KeyTag::Int));
      // This must be the word that object_key stores in word0 for the same integer; otherwise a
      // constant hashed here would not be found under its key.
      hasher.write_u64(value.as_small_int());
      return;
    case ConstantKind::Str:
      hasher.write_u64(static_cast<uint64_t>(KeyTag::Str));
      hasher.write_u64(key::text_hash(value.text()));
      return;
    default:
      hash_value(key::object_key(value), hasher);
      return;
  }
}

// The tag goes in first, so values with equal payloads stay apart: True feeds the Bool tag and 1,
// while the integer 1 feeds the Int tag and 1.
void hash_value(const ObjectKey& k, FxHasher& hasher) {
  hasher.write_u64(static_cast<uint64_t>(k.tag));
  switch (k.tag) {
    case KeyTag::None:
    case KeyTag::Ellipsis:
    case KeyTag::EmptyTuple:
    case KeyTag::EmptyBytes:
      return;
    case KeyTag::Bool:
      hasher.write_u64(k.small);
      return;
    case KeyTag::Int:
    case KeyTag::NegInt:
    case KeyTag::Float:
    case KeyTag::CodeOwnString:
    case KeyTag::CodeOwnLocals:
    case KeyTag::Code:
      hasher.write_u64(k.word0);
      return;
    case KeyTag::Complex:
      hasher.write_u64(k.word0);
      hasher.write_u64(k.word1);
      return;
    case KeyTag::NanObject:
      hasher.write_u64(k.small);
      hasher.write_u64(k.word0);
      return;
    case KeyTag::BigInt:
      hasher.write_u64(k.small);
      hasher.write_u64(k.size);
      // The digits are 16 bits wide, so the byte length is twice the digit count: three digits
      // feed six bytes. The sign and count were fed before them.
      hasher.write_bytes(std::string_view(static_cast<const char*>(k.data), k.size * sizeof(uint16_t)));
      return;
    case KeyTag::Text:
    case KeyTag::Str:
    case KeyTag::FileName:
    case KeyTag::StaticString:
    case KeyTag::FileNameBytes:
    case KeyTag::RawStr:
    case KeyTag::Bytes:
      // One text hash, as the plan's table of interned strings keys the same text.
      hasher.write_u64(key::text_hash(k.bytes()));
      return;
    case KeyTag::Tuple:
      // As hash_tuple combines them: the elements' own key hashes, which the plan computes
      // once per element and looks each element up with.
      check_stack();
      // The tag is already in the hasher, so the whole sequence is tag, length, element hashes.
      // Each element is hashed to a finished value of its own instead of being streamed in, and
      // hash_tuple depends on exactly that.
      hasher.write_u64(k.size);
      for (const ConstantValue& e : k.elements()) hasher.write_u64(key::hash_constant_key(e));
      return;
    case KeyTag::StrTuple:
      // As hash_str_tuple combines them: the strings' own hashes, which the plan computes
      // once per name and uses for the table of interned strings as well.
      hasher.write_u64(k.size);
      // Only the texts count, not the representation, because object_key_eq also treats name,
      // owned and constant string tuples with the same texts as equal.
      for (size_t i = 0; i < k.size; ++i) hasher.write_u64(key::text_hash(k.str_tuple_item(i)));
      return;
    case KeyTag::Slice:
      hash_constant(k.slice().start, hasher);
      hash_constant(k.slice().stop, hasher);
      hash_constant(k.slice().step, hasher);
      return;
    case KeyTag::FrozenSet:
      check_stack();
      hash_frozenset_members(k.elements(), hasher);
      return;
  }
  invariant_failure(str_cat("unknown object key tag ", static_cast<int>(k.tag)));
}

}  // namespace plan

namespace key {

// Makes the key without copying elements, digits or slice bounds: it holds pointers into value.
// The tag follows from the content alone, so equal constants get the same tag.
ObjectKey object_key(const ConstantValue& value) {
  switch (value.kind()) {
    case ConstantKind::None:
      return ObjectKey::of_tag(KeyTag::None);
    case ConstantKind::Bool: {
      ObjectKey k = ObjectKey::of_tag(KeyTag::Bool);
      k.small = value.as_bool() ? 1 : 0;
      return k;
    }
    case ConstantKind::Ellipsis:
      return ObjectKey::of_tag(KeyTag::Ellipsis);
    case ConstantKind::SmallInt: {
      ObjectKey k = ObjectKey::of_tag(KeyTag::Int);
      k.word0 = value.as_small_int();
      return k;
    }
    case ConstantKind::NegativeInt: {
      ObjectKey k = ObjectKey::of_tag(KeyTag::NegInt);
      // The conversion keeps the two's complement bits, so -1 becomes 0xFFFFFFFFFFFFFFFF. The
      // NegInt tag keeps it apart from a non-negative integer with the same word.
      k.word0 = static_cast<uint64_t>(value.as_negative_int());
      return k;
    }
    case ConstantKind::LargeInt: {
      const auto& big = value.as_large_int();
      return ObjectKey{KeyTag::BigInt, static_cast<uint8_t>(big.negative ? 1 : 0), 0, 0, big.digits.data(),
                       big.digits.size()};
    }
    case ConstantKind::DistinctNan: {
      const auto& identity = value.nan_box().identity;
      ObjectKey k = ObjectKey::of_tag(KeyTag::NanObject);
      // A shared NaN is identified by the address of its token, another one by its origin number.
      // The flag in small keeps an address from matching an origin that happens to have the same
      // value.
      bool shared = identity.kind == constant::NanIdentity::Kind::Shared;
      k.small = shared ? 1 : 0;
      k.word0 = shared ? reinterpret_cast<uintptr_t>(identity.token.get()) : identity.origin;
      return k;
    }
    case ConstantKind::Float: {
      ObjectKey k = ObjectKey::of_tag(KeyTag::Float);
      // Keying on the bit pattern keeps 0.0 (all bits zero) apart from -0.0 (only the top bit
      // set), which == would merge, and lets a NaN equal one with the same bits, which == would
      // not.
      k.word0 = std::bit_cast<uint64_t>(value.as_float());
      return k;
    }
    case ConstantKind::Complex: {
      ObjectKey k = ObjectKey::of_tag(KeyTag::Complex);
      k.word0 = std::bit_cast<uint64_t>(value.as_complex().real);
      k.word1 = std::bit_cast<uint64_t>(value.as_complex().imag);
      return k;
    }
    case ConstantKind::Str:
      return ObjectKey::of_text(KeyTag::Str, value.text());
    case ConstantKind::RawStr:
      return ObjectKey::of_text(KeyTag::RawStr, value.text());
    case ConstantKind::Bytes:
      return ObjectKey::of_text(KeyTag::Bytes, value.text());
    case ConstantKind::Tuple: {
      const ConstantVector& elements = value.elements();
      // This has to come before the all-string test, because all_of is true for an empty range and
      // would give the empty tuple the StrTuple tag.
      if (elements.empty()) return ObjectKey::of_tag(KeyTag::EmptyTuple);
      bool all_str = std::all_of(elements.begin(), elements.end(),
                                 [](const ConstantValue& e) { return e.is(ConstantKind::Str); });
      // ("a", "b") becomes StrTuple and can match a tuple of names, while ("a", 1) stays Tuple.
      // Code that hashes a tuple from its parts must make the same choice.
      if (all_str) {
        return ObjectKey{KeyTag::StrTuple, static_cast<uint8_t>(StrTupleRepresentation::Constants), 0, 0,
                         elements.data(), elements.size()};
      }
      return ObjectKey{KeyTag::Tuple, 0, 0, 0, elements.data(), elements.size()};
    }
    case ConstantKind::FrozenSet:
      return ObjectKey{KeyTag::FrozenSet, 0, 0, 0, value.elements().data(), value.elements().size()};
    case ConstantKind::Slice:
      return ObjectKey{KeyTag::Slice, 0, 0, 0, &value.slice_bounds(), 0};
    case ConstantKind::Code:
      // Code objects are keyed by address, so two separate ones with the same contents are
      // different keys.
      return ObjectKey::of_identity(KeyTag::Code, &value.code_object());
  }
  invariant_failure("unknown constant kind");
}

bool object_key_eq(const ObjectKey& a, const ObjectKey& b) {
  // Different tags are never equal, so 1, 1.0 and True are three keys even though Python's ==
  // treats them as equal.
  if (a.tag != b.tag) return false;
  check_stack();
  switch (a.tag) {
    case KeyTag::None:
    case KeyTag::Ellipsis:
    case KeyTag::EmptyTuple:
    case KeyTag::EmptyBytes:
      return true;
    case KeyTag::Bool:
      return a.small == b.small;
    case KeyTag::Int:
    case KeyTag::NegInt:
    case KeyTag::Float:
    case KeyTag::CodeOwnString:
    case KeyTag::CodeOwnLocals:
    case KeyTag::Code:
      return a.word0 == b.word0;
    case KeyTag::Complex:
      return a.word0 == b.word0 && a.word1 == b.word1;
    case KeyTag::NanObject:
      return a.small == b.small && a.word0 == b.word0;
    case KeyTag::BigInt:
      // The sizes are compared before the digits because std::equal is given no end for the second
      // range and would read past a shorter one.
      return a.small == b.small && a.size == b.size &&
             std::equal(a.digits().begin(), a.digits().end(), b.digits().begin());
    case KeyTag::Text:
    case KeyTag::Str:
    case KeyTag::FileName:
    case KeyTag::StaticString:
    case KeyTag::FileNameBytes:
    case KeyTag::RawStr:
    case KeyTag::Bytes:
      return a.bytes() == b.bytes();
    case KeyTag::Tuple:
      if (a.size != b.size) return false;
      for (size_t i = 0; i < a.size; ++i) {
        if (!constant_eq(a.elements()[i], b.elements()[i])) return false;
      }
      return true;
    case KeyTag::StrTuple:
      if (a.size != b.size) return false;
      if (a.small == b.small && a.small == static_cast<uint8_t>(StrTupleRepresentation::Names)) {
        // Two name tuples: names of one module's name table are equal when they are one text.
        const std::span<const code_object::NameRef> x = a.names();
        const std::span<const code_object::NameRef> y = b.names();
        for (size_t i = 0; i < a.size; ++i) {
          // Lengths come first: with equal lengths, one shared data pointer already proves the
          // texts equal, so the bytes are read only when the pointers differ.
          if (x[i].size() != y[i].size()) return false;
          if (x[i].data() != y[i].data() && x[i].text() != y[i].text()) return false;
        }
        return true;
      }
      for (size_t i = 0; i < a.size; ++i) {
        if (a.str_tuple_item(i) != b.str_tuple_item(i)) return false;
      }
      return true;
    case KeyTag::Slice:
      // Each bound is keyed on the spot; the temporary keys point into the slice's own bounds,
      // which outlive the comparison.
      return object_key_eq(object_key(a.slice().start), object_key(b.slice().start)) &&
             object_key_eq(object_key(a.slice().stop), object_key(b.slice().stop)) &&
             object_key_eq(object_key(a.slice().step), object_key(b.slice().step));
    case KeyTag::FrozenSet:
      return frozenset_key_eq(a, b);
  }
  invariant_failure(str_cat("unknown object key tag ", static_cast<int>(a.tag)));
}

// A total order that yields equal exactly when object_key_eq holds. It serves to sort members
// consistently and is not Python's order: different tags are ordered by their enum values, so
// renumbering KeyTag would change how frozenset members are sorted.
std::strong_ordering object_key_cmp(const ObjectKey& a, const ObjectKey& b) {
  if (a.tag != b.tag) return static_cast<uint8_t>(a.tag) <=> static_cast<uint8_t>(b.tag);
  check_stack();
  switch (a.tag) {
    case KeyTag::None:
    case KeyTag::Ellipsis:
    case KeyTag::EmptyTuple:
    case KeyTag::EmptyBytes:
      return std::strong_ordering::equal;
    case KeyTag::Bool:
      return a.small <=> b.small;
    case KeyTag::Int:
    case KeyTag::Float:
    case KeyTag::CodeOwnString:
    case KeyTag::CodeOwnLocals:
    case KeyTag::Code:
      // Floats are ordered here by their bits as unsigned numbers, not by value: 1.0 is
      // 0x3FF0000000000000 and -1.0 is 0xBFF0000000000000, so -1.0 comes after 1.0.
      return a.word0 <=> b.word0;
    case KeyTag::NegInt:
      return static_cast<int64_t>(a.word0) <=> static_cast<int64_t>(b.word0);
    case KeyTag::Complex:
      if (auto c = a.word0 <=> b.word0; c != 0) return c;
      return a.word1 <=> b.word1;
    case KeyTag::NanObject:
      if (auto c = a.small <=> b.small; c != 0) return c;
      return a.word0 <=> b.word0;
    case KeyTag::BigInt: {
      if (auto c = a.small <=> b.small; c != 0) return c;
      size_t n = std::min(a.size, b.size);
      // Digits are compared from index 0 and the count last, so [9] comes after [5, 1]. This is a
      // consistent order, not one by magnitude.
      for (size_t i = 0; i < n; ++i) {
        if (auto c = a.digits()[i] <=> b.digits()[i]; c != 0) return c;
      }
      return a.size <=> b.size;
    }
    case KeyTag::Text:
    case KeyTag::Str:
    case KeyTag::FileName:
    case KeyTag::StaticString:
    case KeyTag::FileNameBytes:
    case KeyTag::RawStr:
    case KeyTag::Bytes:
      return compare_bytes(a.bytes(), b.bytes());
    case KeyTag::Tuple:
      return compare_constant_slices(a.elements(), b.elements());
    case KeyTag::StrTuple: {
      size_t n = std::min(a.size, b.size);
      for (size_t i = 0; i < n; ++i) {
        if (auto c = compare_bytes(a.str_tuple_item(i), b.str_tuple_item(i)); c != 0) return c;
      }
      return a.size <=> b.size;
    }
    case KeyTag::Slice: {
      if (auto c = object_key_cmp(object_key(a.slice().start), object_key(b.slice().start)); c != 0) return c;
      if (auto c = object_key_cmp(object_key(a.slice().stop), object_key(b.slice().stop)); c != 0) return c;
      return object_key_cmp(object_key(a.slice().step), object_key(b.slice().step));
    }
    case KeyTag::FrozenSet:
      return frozenset_key_cmp(a, b);
  }
  invariant_failure(str_cat("unknown object key tag ", static_cast<int>(a.tag)));
}

uint64_t hash_key(const ObjectKey& k) {
  FxHasher hasher;
  plan::hash_value(k, hasher);
  return hasher.finish();
}

// Gives the same result as hash_key(object_key(value)), but skips making the key for None, small
// integers and strings.
uint64_t hash_constant_key(const ConstantValue& value) {
  FxHasher hasher;
  plan::hash_constant(value, hasher);
  return hasher.finish();
}

namespace {

// A sequence key's hash from its tag, its length and its items' hashes.
uint64_t hash_of_item_hashes(KeyTag tag, std::span<const uint64_t> item_hashes) {
  // Tag, count and item hashes must enter in the order hash_value uses for Tuple and StrTuple, or
  // a hash combined from parts would miss the entry stored under the full key.
  ItemHasher hasher(tag, item_hashes.size());
  for (uint64_t h : item_hashes) hasher.add(h);
  return hasher.finish();
}

}  // namespace

// Expects hash_constant_key of each element. It matches hash_key only for a tuple that object_key
// tags as Tuple, so not for an empty one or one made wholly of strings.
uint64_t hash_tuple(std::span<const uint64_t> element_hashes) {
  return hash_of_item_hashes(KeyTag::Tuple, element_hashes);
}

// Goes through of_names, so an empty list gets the hash of the EmptyTuple key.
uint64_t hash_name_tuple(std::span<const code_object::NameRef> names) {
  return hash_key(ObjectKey::of_names(names, StrTupleRepresentation::Names));
}

// Expects text_hash of each string, and at least one: an empty tuple is keyed as EmptyTuple, which
// feeds a different tag.
uint64_t hash_str_tuple(std::span<const uint64_t> text_hashes) {
  return hash_of_item_hashes(KeyTag::StrTuple, text_hashes);
}

namespace {

// Multiplying a value below 256 by this repeats it in all eight bytes: 0x20 becomes
// 0x2020202020202020.
constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Whether all eight bytes of a word are ASCII letters, digits or "_": per byte, range tests
// on 7-bit values (x + 0x80 - lo sets the high bit when x >= lo, x + 0x7F - hi when x > hi;
// neither carries into the next byte).
bool word_of_name_chars(uint64_t w) {
  // Non-ASCII bytes must be gone before the sums below, which avoid carries only while each byte
  // is at most 0x7F.
  if (w & kHighBits) return false;
  auto in_range = [](uint64_t x, uint64_t lo, uint64_t hi) {
    // For 'a' to 'z' the addends are 0x1F and 0x05. 'c' (0x63) gives 0x82 and 0x68: the high bit
    // is set in the first sum only, so it is in range. '{' (0x7B) gives 0x9A and 0x80: both are
    // set, so it is out.
    return (x + kEveryByte * (0x80 - lo)) & ~(x + kEveryByte * (0x7F - hi));
  };
  // Setting bit 0x20 folds 'A' (0x41) to 'a' (0x61), so one test covers both cases. No other
  // character slips in: '@' becomes 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'.
  const uint64_t letters = in_range(w | kEveryByte * 0x20, 'a', 'z');
  const uint64_t digits = in_range(w, '0', '9');
  // The XOR leaves zero only for "_". Adding 0x7F sets the high bit of every nonzero byte, so
  // after the complement it remains set just where the underscores are.
  const uint64_t underscores = ~((w ^ kEveryByte * '_') + kEveryByte * 0x7F);
  // Only the high bit of each byte carries an answer; the lower bits are leftovers of the sums and
  // have to be masked off.
  return ((letters | digits | underscores) & kHighBits) == kHighBits;
}

// The body of all_name_chars, inlined where whole name lists are checked.
[[gnu::always_inline]] inline bool name_chars_only(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  if (n >= 8) {
    // Whole words, the last one overlapping the one before it.
    for (; n > 8; p += 8, n -= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (!word_of_name_chars(word)) return false;
    }
    uint64_t word;
    // Between 1 and 8 bytes remain, and the load is placed to end at the last one. For 11 bytes
    // the loop checks 0 to 7 and this load checks 3 to 10. It cannot start before the text, which
    // has at least 8 bytes.
    std::memcpy(&word, p + n - 8, 8);
    return word_of_name_chars(word);
  }
  if (n >= 4) {
    uint32_t low;
    uint32_t high;
    // Two four-byte loads cover 4 to 7 bytes, overlapping where needed: for 5 bytes they read 0 to
    // 3 and 1 to 4. Since each byte is judged alone, neither overlap nor byte order affects the
    // result.
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return word_of_name_chars((uint64_t{high} << 32) | low);
  }
  // Up to three bytes, the rest of the word filled with a letter.
  uint64_t word = kEveryByte * 'a';
  // Each step pushes out one filler byte, so "_x" ends as six fillers, 0x5F and 0x78. Zero bytes
  // would fail the test, hence the letter. Empty text leaves only fillers and passes.
  for (size_t i = 0; i < n; ++i) {
    word = (word << 8) | static_cast<unsigned char>(p[i]);
  }
  return word_of_name_chars(word);
}

// Wider than the character test: any single character up to U+00FF passes, so "+" does, and so
// does "é", which is the bytes C3 A9 in UTF-8. The lead bytes C2 and C3 cover U+0080 to U+00FF.
// Longer texts need name characters throughout, but a leading digit is accepted.
[[gnu::always_inline]] inline bool identifier_like(std::string_view text) {
  if (text.empty()) return true;
  auto b0 = static_cast<unsigned char>(text[0]);
  if (text.size() == 1 && b0 < 0x80) return true;
  if (text.size() == 2 && (b0 == 0xC2 || b0 == 0xC3)) return true;
  return name_chars_only(text);
}

}  // namespace

bool all_name_chars(std::string_view text) { return name_chars_only(text); }

bool is_identifier_like(std::string_view text) { return identifier_like(text); }

bool all_identifier_like(std::span<const std::string_view> names) {
  return std::all_of(names.begin(), names.end(), [](std::string_view name) { return identifier_like(name); });
}

// Gives the answer of comparing the two object keys, but descends into tuples and slices directly,
// which saves object_key's scan for all-string tuples at each level.
bool constant_eq(const ConstantValue& a, const ConstantValue& b) {
  if (a.kind() != b.kind()) return false;
  check_stack();
  switch (a.kind()) {
    case ConstantKind::Tuple: {
      const ConstantVector& x = a.elements();
      const ConstantVector& y = b.elements();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!constant_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case ConstantKind::Slice:
      return constant_eq(a.slice_bounds().start, b.slice_bounds().start) &&
             constant_eq(a.slice_bounds().stop, b.slice_bounds().stop) &&
             constant_eq(a.slice_bounds().step, b.slice_bounds().step);
    default:
      // Frozensets also come this way, and are compared by their sorted members in
      // frozenset_key_eq.
      return object_key_eq(object_key(a), object_key(b));
  }
}

// The first differing element decides, then the length: (1, 2) comes before (1, 2, 3), and (1, 3)
// after both.
std::strong_ordering compare_constant_slices(std::span<const ConstantValue> a, std::span<const ConstantValue> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = object_key_cmp(object_key(a[i]), object_key(b[i])); c != 0) return c;
  }
  return a.size() <=> b.size();
}

// Looks through tuples and slices at any depth, since a frozenset inside a tuple member also makes
// comparison by plain keys sort repeatedly. The contents of code objects are not searched.
bool contains_frozenset(const ConstantValue& value) {
  check_stack();
  switch (value.kind()) {
    case ConstantKind::FrozenSet:
      return true;
    case ConstantKind::Tuple:
      return std::any_of(value.elements().begin(), value.elements().end(),
                         [](const ConstantValue& e) { return contains_frozenset(e); });
    case ConstantKind::Slice:
      return contains_frozenset(value.slice_bounds().start) || contains_frozenset(value.slice_bounds().stop) ||
             contains_frozenset(value.slice_bounds().step);
    default:
      return false;
  }
}

// Builds a tree in which every frozenset below value is already sorted. Both key and value point
// into the constant, which must outlive the result.
CanonicalConstant canonical_constant(const ConstantValue& value) {
  check_stack();
  CanonicalConstant c;
  c.key = object_key(value);
  c.value = &value;
  // The switch is on the key's tag, not the constant's kind, so empty and all-string tuples get no
  // children: they cannot hold a frozenset, and their key alone is enough to compare them.
  switch (c.key.tag) {
    case KeyTag::Tuple:
      c.kind = CanonicalConstant::Kind::Tuple;
      for (const ConstantValue& e : value.elements()) c.children.push_back(canonical_constant(e));
      break;
    case KeyTag::FrozenSet:
      c.kind = CanonicalConstant::Kind::FrozenSet;
      c.children = sorted_canonical_members(value.elements());
      break;
    case KeyTag::Slice:
      c.kind = CanonicalConstant::Kind::Slice;
      c.children.push_back(canonical_constant(value.slice_bounds().start));
      c.children.push_back(canonical_constant(value.slice_bounds().stop));
      c.children.push_back(canonical_constant(value.slice_bounds().step));
      break;
    default:
      break;
  }
  return c;
}

std::strong_ordering canonical_cmp(const CanonicalConstant& a, const CanonicalConstant& b) {
  using Kind = CanonicalConstant::Kind;
  bool same_compound = a.kind == b.kind && a.kind != Kind::Leaf;
  // Forms of different kinds are decided by their tags, and leaves by their keys. Two frozensets
  // must not be compared by key here, as that would sort their members again.
  if (!same_compound) return object_key_cmp(a.key, b.key);
  check_stack();
  size_t n = std::min(a.children.size(), b.children.size());
  for (size_t i = 0; i < n; ++i) {
    if (auto c = canonical_cmp(a.children[i], b.children[i]); c != 0) return c;
  }
  return a.children.size() <=> b.children.size();
}

// Puts members in an order that depends on their keys alone, so sets stored as 2, 1 and as 1, 2
// both give 1, 2. Duplicates are kept, and the keys point into members.
std::vector<ObjectKey> sorted_member_keys(std::span<const ConstantValue> members) {
  std::vector<ObjectKey> keys;
  keys.reserve(members.size());
  for (const ConstantValue& m : members) keys.push_back(object_key(m));
  std::stable_sort(keys.begin(), keys.end(), object_key_less);
  return keys;
}

std::vector<CanonicalConstant> sorted_canonical_members(std::span<const ConstantValue> members) {
  std::vector<CanonicalConstant> forms;
  forms.reserve(members.size());
  for (const ConstantValue& m : members) forms.push_back(canonical_constant(m));
  // Each form's children were sorted when it was built, so a comparison here only walks them.
  // Forms that compare equal keep their stored order, which matters to a caller that reads their
  // value pointers.
  std::stable_sort(forms.begin(), forms.end(),
                   [](const CanonicalConstant& a, const CanonicalConstant& b) { return canonical_cmp(a, b) < 0; });
  return forms;
}

}  // namespace key

}  // namespace tulo::marshal
