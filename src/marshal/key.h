// Object identity of a module's marshal object graph, and the order of frozenset members.
//
// An ObjectKey names one object of the target interpreter: two occurrences with equal keys
// are the same object, so only the first is written in full and the others become
// back-references. A key borrows the storage of the constants and code objects it describes
// and must not outlive them.
//
// A frozenset is written with its members in the order of their stand-alone marshal bytes
// (each member serialised alone, with an empty reference table); the sort keys reproduce
// those bytes, either provisionally (every object flagged, strings interned by shape) or
// with the reference flags and interned strings of an earlier complete plan.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "code_object/name_ref.h"
#include "common/fx_hash.h"
#include "common/python_version.h"
#include "constant/constant_value.h"

namespace tulo::code_object {
struct CodeObject;
}

namespace tulo::marshal {

struct MarshalPlan;

using constant::ConstantKind;
using constant::ConstantValue;
using constant::ConstantVector;
using constant::SliceBounds;

enum class KeyTag : uint8_t {
  None = 0,
  Bool = 1,
  Ellipsis = 2,
  Int = 3,       // a non-negative integer held in 64 bits
  NegInt = 4,    // a negative integer held in 64 bits
  BigInt = 5,    // an integer held as base-2^15 digits
  NanObject = 6,  // a NaN held as an object of its own
  Float = 7,
  Complex = 8,
  Text = 9,            // a string that is not interned, identified by its text
  Str = 10,            // a string constant held as text
  FileName = 11,       // the 3.12 file name of a code object, by its text
  FileNameBytes = 12,  // a file name held as raw bytes
  CodeOwnString = 13,  // a string object that belongs to one code object alone
  RawStr = 14,         // a string held as raw bytes (lone surrogates)
  Bytes = 15,
  Tuple = 16,      // a non-empty tuple with an element that is not a string held as text
  FrozenSet = 17,
  StrTuple = 18,   // a non-empty tuple of strings (constants, or a code object's names)
  CodeOwnLocals = 19,  // the local-names tuple that a code object owns alone
  EmptyTuple = 20,
  Slice = 21,
  // A name that 3.12 allocates statically without interning it: the name of a module, lambda,
  // generator expression or comprehension code object, one object for all code objects.
  StaticString = 22,
  Code = 24,
  EmptyBytes = 27,  // the empty bytes when a module gives it a node of its own
};

// How the strings of a StrTuple key are stored.
enum class StrTupleRepresentation : uint8_t {
  Constants = 0,  // ConstantValues, all Str
  Owned = 1,      // std::strings of a module record
  Names = 2,      // the names of a code object
};

struct ObjectKey {
  KeyTag tag = KeyTag::None;
  // Bool: the value; BigInt: 1 for negative; NanObject: 1 for a shared identity; StrTuple:
  // the representation.
  uint8_t small = 0;
  // Int, NegInt (two's complement), Float and Complex real bits, NanObject identity,
  // CodeOwnString, CodeOwnLocals and Code identities.
  uint64_t word0 = 0;
  uint64_t word1 = 0;  // Complex imaginary bits
  // Text and byte payloads (chars), BigInt digits (uint16_t), Tuple and FrozenSet elements and
  // StrTuple constants (ConstantValue), StrTuple names (std::string_view) or owned texts
  // (std::string), Slice (SliceBounds).
  const void* data = nullptr;
  size_t size = 0;

  static ObjectKey of_text(KeyTag tag, std::string_view text) {
    return ObjectKey{tag, 0, 0, 0, text.data(), text.size()};
  }
  static ObjectKey of_identity(KeyTag tag, const void* identity) {
    return ObjectKey{tag, 0, reinterpret_cast<uintptr_t>(identity), 0, nullptr, 0};
  }
  static ObjectKey of_tag(KeyTag tag) { return ObjectKey{tag, 0, 0, 0, nullptr, 0}; }
  // The tuple key of a name list: EmptyTuple or StrTuple.
  static ObjectKey of_names(std::span<const code_object::NameRef> names, StrTupleRepresentation representation);
  // The tuple key of a module record's string list: EmptyTuple or StrTuple (Owned).
  static ObjectKey of_owned_texts(std::span<const std::string> texts);

  std::string_view bytes() const { return {static_cast<const char*>(data), size}; }
  std::span<const uint16_t> digits() const { return {static_cast<const uint16_t*>(data), size}; }
  std::span<const ConstantValue> elements() const { return {static_cast<const ConstantValue*>(data), size}; }
  std::span<const code_object::NameRef> names() const {
    return {static_cast<const code_object::NameRef*>(data), size};
  }
  const SliceBounds& slice() const { return *static_cast<const SliceBounds*>(data); }
  // The i-th string of a StrTuple, whatever its representation.
  std::string_view str_tuple_item(size_t i) const;
};

// Hashes objects by their address (identity sets of constants and code objects).
struct IdentityHash {
  size_t operator()(const void* p) const { return fx_hash_u64(reinterpret_cast<uintptr_t>(p)); }
};

template <typename T>
using IdentitySet = FxHashSet<const T*, IdentityHash>;
template <typename T, typename V>
using IdentityMap = FxHashMap<const T*, V, IdentityHash>;

// A key with its finished hash, for the plan's and the sort keys' hash maps: the stored hash
// is compared before the keys.
struct HashedObjectKey {
  ObjectKey key;
  uint64_t hash = 0;
};

struct HashedObjectKeyHash {
  size_t operator()(const HashedObjectKey& k) const { return k.hash; }
};

struct HashedObjectKeyEq {
  bool operator()(const HashedObjectKey& a, const HashedObjectKey& b) const;
};

using ObjectKeySet = FxHashSet<HashedObjectKey, HashedObjectKeyHash, HashedObjectKeyEq>;

// The form of a constant in which frozenset members have a canonical order, for sets that
// hold sets.
struct CanonicalConstant {
  enum class Kind : uint8_t { Leaf, Tuple, FrozenSet, Slice };
  Kind kind = Kind::Leaf;
  std::vector<CanonicalConstant> children;
  ObjectKey key;
  const ConstantValue* value = nullptr;
};

namespace key {

// The hash of one text, never 0: what the plan's table of interned strings stores, and what a
// string tuple's hash combines for each of its strings. Most texts are short names, so it reads
// whole words (the last one overlapping the one before it) and mixes each in a few steps. The
// words read cover every byte, so the hash carries whether the text is ASCII as well (bit 1,
// see text_hash_ascii): the writer of a name needs no pass of its own over the bytes.
inline uint64_t text_hash(std::string_view text) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  auto load64 = [](const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  };
  auto load32 = [](const char* p) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
  };
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = (n + 1) * kMultiplier;
  uint64_t seen = 0;  // every byte read, ORed together
  auto mix = [&h, &seen](uint64_t word) {
    seen |= word;
    h = (std::rotl(h, 23) ^ word) * kMultiplier;
  };
  if (n >= 8) {
    while (n > 8) {
      mix(load64(p));
      p += 8;
      n -= 8;
    }
    mix(load64(p + n - 8));
  } else if (n >= 4) {
    mix((uint64_t{load32(p + n - 4)} << 32) | load32(p));
  } else if (n > 0) {
    auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
    mix(byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16));
  }
  h ^= h >> 29;
  const uint64_t ascii = (seen & 0x8080808080808080ull) == 0;
  return (h & ~uint64_t{2}) | (ascii << 1) | 1;
}

// Whether the text of a text_hash is ASCII.
inline bool text_hash_ascii(uint64_t text_hash) { return (text_hash >> 1) & 1; }

}  // namespace key

namespace plan {
// Feeds the key into the hasher (the plan finishes the hash and stores it with the node).
void hash_value(const ObjectKey& key, FxHasher& hasher);
// Feeds the key of a constant into the hasher, as hash_value(key::object_key(value)) does.
void hash_constant(const ConstantValue& value, FxHasher& hasher);
}  // namespace plan

namespace key {

ObjectKey object_key(const ConstantValue& value);

bool object_key_eq(const ObjectKey& a, const ObjectKey& b);
std::strong_ordering object_key_cmp(const ObjectKey& a, const ObjectKey& b);
inline bool object_key_less(const ObjectKey& a, const ObjectKey& b) { return object_key_cmp(a, b) < 0; }
uint64_t hash_key(const ObjectKey& key);
// hash_key of a constant's key.
uint64_t hash_constant_key(const ConstantValue& value);
// hash_key of a text key (Text, Str, Bytes, ...) from the text_hash of its bytes.
inline uint64_t hash_text_key(KeyTag tag, uint64_t text_hash) {
  FxHasher hasher;
  hasher.write_u64(static_cast<uint64_t>(tag));
  hasher.write_u64(text_hash);
  return hasher.finish();
}
// A sequence key's hash built item by item, as hash_tuple and hash_str_tuple build it: the tag,
// the length, then each item's hash in order.
class ItemHasher {
 public:
  ItemHasher(KeyTag tag, size_t count) {
    hasher_.write_u64(static_cast<uint64_t>(tag));
    hasher_.write_u64(count);
  }
  void add(uint64_t item_hash) { hasher_.write_u64(item_hash); }
  uint64_t finish() const { return hasher_.finish(); }

 private:
  FxHasher hasher_;
};

// hash_key of a Tuple key from the hash_key of each element's key.
uint64_t hash_tuple(std::span<const uint64_t> element_hashes);

// The hash of a code object's name tuple, as the code-object builder stores it: equal to
// hash_key of the tuple's key.
uint64_t hash_name_tuple(std::span<const code_object::NameRef> names);
// The hash of a non-empty string tuple's key from the text_hash of each string: equal to
// hash_key of the key, whatever its representation.
uint64_t hash_str_tuple(std::span<const uint64_t> text_hashes);
// Empty, one character from U+0000 to U+00FF, or only ASCII letters, digits and "_".
bool is_identifier_like(std::string_view text);
// Whether every byte is an ASCII letter, digit or "_" (true for the empty text).
bool all_name_chars(std::string_view text);
// Whether every name of the list is identifier-like (one call for a whole name tuple).
bool all_identifier_like(std::span<const std::string_view> names);

// Structural equality of constants (tuple elements): agrees with key equality.
bool constant_eq(const ConstantValue& a, const ConstantValue& b);
std::strong_ordering compare_constant_slices(std::span<const ConstantValue> a, std::span<const ConstantValue> b);
bool contains_frozenset(const ConstantValue& value);

CanonicalConstant canonical_constant(const ConstantValue& value);
std::strong_ordering canonical_cmp(const CanonicalConstant& a, const CanonicalConstant& b);

// The member keys of a frozenset sorted in key order, and the canonical forms sorted.
std::vector<ObjectKey> sorted_member_keys(std::span<const ConstantValue> members);
std::vector<CanonicalConstant> sorted_canonical_members(std::span<const ConstantValue> members);

// One stand-alone marshal serialisation of a frozenset member.
using SortKey = std::string;

struct SortEntry {
  SortKey key;
  const ConstantValue* member = nullptr;
};

// The provisional sort key of one value serialised alone (see order_frozenset_members).
SortKey provisional_sort_key(const ConstantValue& value);

// Frozenset member order without knowledge of reference counts: every object that can carry
// the reference flag carries it, and a string counts as interned by its shape.
std::vector<const ConstantValue*> order_frozenset_members(std::span<const ConstantValue> members);

// Frozenset member order with the reference flags and interned strings of an earlier plan.
std::vector<SortEntry> order_frozenset_members_with_plan(std::span<const ConstantValue> members, PythonVersion target,
                                                         const MarshalPlan& plan);

}  // namespace key

}  // namespace tulo::marshal
