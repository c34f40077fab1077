// The marshal plan of one module: which objects of the stream are one and the same object of
// the target interpreter, which carry the reference flag and which strings are interned.
//
// The interpreter's marshal writer flags an object when its reference count is above 1 when
// it is written, or when it is an interned string, and writes later appearances of a flagged
// object as back-references. None of this can be read off a code object, so the plan walks
// the module's code-object tree in exactly the interpreter's write order, decides for every
// object which node (emulated object) it is, records one occurrence per write step, and marks
// each node as reached again (repeated), held elsewhere by the interpreter (held) or interned.
// It writes the stream's bytes on the way through the writer (writer.h), which then sets the
// reference flags and back-reference indices from these marks alone.
#pragma once

#include <bit>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "code_object/code_object.h"
#include "common/hash_map.h"
#include "common/python_version.h"
#include "marshal/interning/start_up.h"
#include "marshal/key.h"
#include "marshal/stream.h"

namespace tulo::marshal {

// One emulated object.
struct MarshalNode {
  uint32_t ref_slot = 0;  // 0 until writer::finish gives it a reference index, then index + 1
  bool repeated = false;  // the walk reached it again after creating it
  bool held = false;      // the interpreter holds another reference to it
  bool interned = false;  // an interned string
  bool forced = false;    // flagged where it is first written, whatever its other marks

  // Whether any of the four marks is set (one load for all of them).
  bool marked() const {
    uint32_t marks;
    std::memcpy(&marks, reinterpret_cast<const char*>(this) + offsetof(MarshalNode, repeated), sizeof marks);
    return marks != 0;
  }
};
static_assert(offsetof(MarshalNode, held) == offsetof(MarshalNode, repeated) + 1 &&
              offsetof(MarshalNode, interned) == offsetof(MarshalNode, repeated) + 2 &&
              offsetof(MarshalNode, forced) == offsetof(MarshalNode, repeated) + 3);

enum class OccurrenceKind : uint8_t {
  Bytes = 0,           // co_linetable or co_exceptiontable
  Code = 1,            // a code object
  CodeBytes = 2,       // co_code
  Constant = 3,        // a scalar, string, bytes, frozenset or slice constant
  Constants = 4,       // co_consts, and every tuple constant at any depth
  LocalKinds = 5,      // co_localspluskinds
  Locals = 6,          // the co_localsplusnames tuple
  MetadataString = 7,  // a name, co_filename, co_name or co_qualname
  SliceMember = 8,     // a slice member written by the slice-member rule
  Strings = 9,         // the co_names tuple
};

// The most nodes a plan holds: an occurrence keeps its kind above the node number.
inline constexpr uint32_t kMaxNodes = (uint32_t{1} << 28) - 1;

// Eight bytes: the writer's finishing pass reads one per object written.
struct Occurrence {
  uint32_t node_and_kind = 0;  // the 1-based node number, with the kind in the top four bits
  uint32_t offset = 0;         // where its type byte or back-reference starts in the stream

  static Occurrence of(uint32_t node, uint32_t offset, OccurrenceKind kind) {
    return {node | static_cast<uint32_t>(kind) << 28, offset};
  }
  uint32_t node() const { return node_and_kind & kMaxNodes; }
  OccurrenceKind kind() const { return static_cast<OccurrenceKind>(node_and_kind >> 28); }
};

// The write order of one frozenset of two or more members.
struct FrozenSetOrder {
  const ConstantVector* set = nullptr;  // the member storage, compared by identity
  std::vector<const ConstantValue*> members;
};

struct IdentitySets {
  // String constants interned because of their identity.
  IdentitySet<ConstantValue> interned_strings;

  // Whether a string constant is interned because of its identity: found so, or made so by
  // the fold that took it from a name tuple (ConstantValue::is_interned_object).
  bool interns(const ConstantValue& value) const {
    return value.is_interned_object() || (!interned_strings.empty() && interned_strings.contains(&value));
  }
};

// The power-of-two slot array of an open-addressing table. Each slot carries the round it was
// filled in: a slot of an earlier round is empty, its other fields unread. Starting a round
// keeps the storage, so a worker plans module after module in the same memory without
// emptying any slot.
template <typename Slot>
class SlotArray {
 public:
  SlotArray() = default;
  SlotArray(SlotArray&& other) noexcept { *this = std::move(other); }
  SlotArray& operator=(SlotArray&& other) noexcept {
    storage_ = std::move(other.storage_);
    capacity_ = std::exchange(other.capacity_, 0);
    count_ = std::exchange(other.count_, 0);
    round_ = std::exchange(other.round_, 0);
    return *this;
  }

  size_t size() const { return count_; }
  Slot& operator[](size_t i) { return storage_[i]; }
  const Slot& operator[](size_t i) const { return storage_[i]; }
  bool used(const Slot& slot) const { return slot.round == round_; }
  void mark_used(Slot& slot) const { slot.round = round_; }
  // Starts a round with `count` empty slots.
  void reset(size_t count) {
    static_assert(std::is_trivial_v<Slot>);
    if (count > capacity_) {
      storage_ = std::make_unique_for_overwrite<Slot[]>(count);
      capacity_ = count;
      round_ = 0;
      forget_rounds();
    }
    if (++round_ == 0) forget_rounds();
    count_ = count;
  }
  // No slots, keeping storage of at most `kept_capacity` slots.
  void clear(size_t kept_capacity) {
    count_ = 0;
    if (capacity_ > kept_capacity) {
      storage_.reset();
      capacity_ = 0;
    }
  }

 private:
  // Marks every slot as of round 0, and starts round 1 (at the first use of the storage, and
  // when the round count wraps).
  void forget_rounds() {
    for (size_t i = 0; i < capacity_; ++i) storage_[i].round = 0;
    round_ = 1;
  }

  std::unique_ptr<Slot[]> storage_;
  size_t capacity_ = 0;
  size_t count_ = 0;
  uint32_t round_ = 0;
};

// The interned strings of a plan by their text: open addressing with linear probing over a
// power-of-two array of slots that hold the text's hash, its bytes (borrowed from the module's
// code objects) and its node. Most look-ups are short names, each looked up once per code
// object that holds it, so the hash reads whole words and a slot compares its stored hash
// before the bytes. Never iterated: its order reaches nothing.
class TextNodeTable {
 public:
  // Room for `count` texts without growing.
  void reserve(size_t count);
  // The node slot of `text` (0 when it was absent and has just been added) and whether it was
  // added, with `hash` its hash(). Inline (forced: the compiler keeps it out of line otherwise,
  // and the call's register saves cost as much as the probe): every name of every new name
  // tuple comes through here.
  [[gnu::always_inline]] std::pair<uint32_t*, bool> find_or_add(std::string_view text, uint64_t hash) {
    if (2 * (count_ + 1) > slots_.size()) [[unlikely]] grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = index_of(hash);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slots_.used(slot)) {
        slot = Slot{hash, text.data(), text.size(), 0, 0};
        slots_.mark_used(slot);
        ++count_;
        return {&slot.node, true};
      }
      if (slot.hash == hash && slot.size == text.size() && same_bytes(slot.data, text)) return {&slot.node, false};
    }
  }
  std::pair<uint32_t*, bool> find_or_add(std::string_view text) { return find_or_add(text, hash(text)); }
  bool contains(std::string_view text) const;
  size_t size() const { return count_; }
  // Empty, keeping its storage for the next module (up to a bound).
  void clear();

  // The stored hash of a text: never 0.
  static uint64_t hash(std::string_view text) { return key::text_hash(text); }

 private:
  struct Slot {  // trivial: see SlotArray
    uint64_t hash;
    const char* data;
    size_t size;
    uint32_t node;
    uint32_t round;
  };
  static uint64_t load64(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
  }
  static uint32_t load32(const char* p) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    return word;
  }
  // Equal bytes of texts of equal length; short ones (most are names) by overlapping words.
  static bool same_bytes(const char* data, std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    if (n >= 8 && n <= 16) {
      return ((load64(data) ^ load64(p)) | (load64(data + n - 8) ^ load64(p + n - 8))) == 0;
    }
    if (n >= 4 && n < 8) return ((load32(data) ^ load32(p)) | (load32(data + n - 4) ^ load32(p + n - 4))) == 0;
    return n == 0 || std::memcmp(data, p, n) == 0;
  }
  size_t index_of(uint64_t stored_hash) const { return static_cast<size_t>(stored_hash >> shift_); }
  void grow();

  SlotArray<Slot> slots_;
  size_t count_ = 0;
  unsigned shift_ = 64;  // 64 - log2(slot count)
};

// The nodes of keyed objects, laid out like TextNodeTable: each slot the key's hash and the
// index of its entry, the entries (key and node) kept apart in the order they were added (a
// slot of 16 bytes keeps the table small). Never iterated.
//
// The table ignores the lowest bit of a hash (it stores and compares `hash | 1`). That bit is
// the planning walk's own, not the interpreter's: a tuple that hashed its elements hands each
// one's hash down with the bit set (plan::visit_constant), so that a handed-down hash is never
// 0, which means "none, hash it yourself". A key reached with a handed-down hash and the same
// key hashed afresh (the bit clear) must find the same slot, so the bit is set on both before
// anything is stored or compared.
class KeyedNodeTable {
 public:
  void reserve(size_t count);
  // The node slot of `key` with hash `hash` (0 when it was absent and has just been added; valid
  // until the next key is added) and whether it was added. Inline (forced, like TextNodeTable's): every keyed object comes
  // through here.
  [[gnu::always_inline]] std::pair<uint32_t*, bool> find_or_add(const ObjectKey& key, uint64_t hash) {
    if (2 * (count_ + 1) > slots_.size()) [[unlikely]] grow();
    const uint64_t stored = hash | 1;  // with or without the handed-down bit alike (see above)
    const size_t mask = slots_.size() - 1;
    for (size_t i = index_of(stored);; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slots_.used(slot)) {
        slot.hash = stored;
        slot.entry = static_cast<uint32_t>(entries_.size());
        slots_.mark_used(slot);
        entries_.push_back(Entry{key, 0});
        ++count_;
        return {&entries_.back().node, true};
      }
      if (slot.hash == stored) {
        Entry& entry = entries_[slot.entry];
        if (key::object_key_eq(entry.key, key)) return {&entry.node, false};
      }
    }
  }
  const uint32_t* find(const ObjectKey& key, uint64_t hash) const;
  size_t size() const { return count_; }
  // Empty, keeping its storage for the next module (up to a bound).
  void clear();

 private:
  struct Slot {  // trivial: see SlotArray
    uint64_t hash;
    uint32_t entry;  // index in entries_
    uint32_t round;
  };
  struct Entry {
    ObjectKey key;
    uint32_t node = 0;
  };
  size_t index_of(uint64_t stored_hash) const {
    return static_cast<size_t>((stored_hash * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow();

  SlotArray<Slot> slots_;
  std::vector<Entry> entries_;
  size_t count_ = 0;
  unsigned shift_ = 64;  // 64 - log2(slot count)
};

// What the plan knows of each name by the module-wide id its code objects carry (see
// code_object/name_ref.h): the name's TextNodeTable hash, and its node once it has one. The ids
// of one name table number its texts, so a name met again costs a load instead of a hash and a
// probe of the texts. Slots are stamped with the plan's round, so a new plan starts without
// clearing them. Never iterated.
class NameIdTable {
 public:
  struct Slot {
    uint64_t hash;
    uint32_t node;  // 0: none yet
    uint32_t round;
  };
  // Starts a plan: no name table yet, every slot empty.
  void start() {
    owner_ = nullptr;
    if (++round_ == 0) {
      for (Slot& slot : slots_) slot.round = 0;
      round_ = 1;
    }
  }
  // Whether the ids of the name table kept alive by `owner` can be looked up: the first table
  // a plan meets is taken, the ids of any other go by their texts.
  bool takes(const void* owner) {
    if (owner_ == nullptr) owner_ = owner;
    return owner == owner_ && owner != nullptr;
  }
  // No name table's ids are looked up in this plan.
  void take_none() { owner_ = &owner_; }
  // The slots, with room for the ids up to `id`.
  Slot* slots_through(uint32_t id) {
    if (id >= slots_.size()) [[unlikely]] grow(id);
    return slots_.data();
  }
  // The slots, as slots_through last made room for.
  Slot* slots() { return slots_.data(); }
  uint32_t round() const { return round_; }
  // Empty, keeping its storage for the next module (up to a bound).
  void clear();

 private:
  void grow(uint32_t id);

  std::vector<Slot> slots_;  // by id; a slot of another round is empty
  uint32_t round_ = 1;
  const void* owner_ = nullptr;
};

struct MarshalPlan {
  std::vector<MarshalNode> nodes;  // node n at index n - 1
  std::vector<Occurrence> occurrences;
  MarshalStream out;  // the bytes, flags and back-reference indices still open
  std::vector<FrozenSetOrder> frozen_set_orders;
  KeyedNodeTable keyed_nodes;
  TextNodeTable text_nodes;                          // interned strings by text
  std::vector<uint32_t> singleton_nodes;             // shared small objects, created lazily
  std::vector<uint64_t> name_hashes;                 // scratch: the text hashes of one name tuple
  NameIdTable name_ids;
  // Scratch: the hashes of the elements of the keyed tuples being visited, innermost last (see
  // plan::visit_constant).
  std::vector<uint64_t> element_hashes;
  IdentitySets identity_sets;
  uint32_t empty_bytes_node = 0;
  // The file name of the code objects planned so far and its node (0: none yet).
  std::string_view file_name;
  bool file_name_is_raw = false;
  uint32_t file_name_node = 0;
  uint32_t empty_tuple_node = 0;
  // 3.12: the texts whose constants are the interned string, an object apart from the names'
  // own (interning::is_static_name_apart), and the keys of the name tuples that hold the
  // constants' strings (interning::ModuleFacts::constant_name_tuples); none when there are no
  // such texts.
  const FxHashSet<std::string>* interned_apart_texts = nullptr;
  const ObjectKeySet* constant_name_tuples = nullptr;
  // The one-character strings U+0000 .. U+00FF that are interned when the module is written,
  // a bit per code point: all of them from 3.13 on; for 3.12 those start-up interned and those
  // the module's compilation interns.
  uint64_t small_interned[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  bool use_singleton_table = false;
  // The one-character strings (by code point) and one-byte bytes objects (by byte) whose
  // constants are one fresh object of the module (interning/facts.h); any_fresh_small: some are.
  std::bitset<256> fresh_one_char;
  std::bitset<256> fresh_one_byte;
  bool any_fresh_small = false;
  bool empty_bytes_keyed = false;
  bool needs_second_pass = false;
  // The deepest level of any object of the stream, counted as target::max_marshal_depth counts.
  uint32_t deepest = 0;
  PythonVersion target = kDefaultPythonVersion;

  // Looked up for most occurrences the planner records: inline, with
  // the failure out of line.
  MarshalNode& node(uint32_t number) {
    if (number == 0 || number > nodes.size()) [[unlikely]] node_out_of_range(number);
    return nodes[number - 1];
  }
  const MarshalNode& node(uint32_t number) const {
    if (number == 0 || number > nodes.size()) [[unlikely]] node_out_of_range(number);
    return nodes[number - 1];
  }
  [[noreturn]] void node_out_of_range(uint32_t number) const;
  // Whether a small string (empty, or one code point up to U+00FF) is interned.
  bool small_string_interned(std::string_view text) const;
  // Whether the constants of a small string (not empty) are a fresh object of the module.
  bool fresh_small_string(std::string_view text) const;
  // The node of a key, if the plan made one.
  const MarshalNode* find_keyed(const ObjectKey& key) const;
};

// Everything one planning walk passes down.
struct PlanContext {
  MarshalPlan* plan = nullptr;
  const FxHashSet<std::string>* interned_texts = nullptr;                   // none when empty
  const IdentitySet<ConstantVector>* rebuilt_frozensets = nullptr;     // none when empty
  const MarshalPlan* previous = nullptr;                                    // the first pass's plan
  bool module_consts_pending = true;  // the next tuple planned is the module's co_consts
  uint32_t level = 1;                 // the level of the next object planned (the module's is 1)
};

// The shared small objects of the singleton table.
enum class SingletonClass : uint8_t {
  EmptyBytes = 0,
  EmptyTuple = 1,
  SmallInt = 2,     // 0 .. L
  SmallNegInt = 3,  // -5 .. -1
  OneByte = 4,      // one-byte bytes objects
  OneChar = 5,      // one-character strings U+0000 .. U+00FF
};

namespace plan {

// The largest small integer the target interpreter shares (256, or 1024 for 3.15).
uint64_t small_int_limit(PythonVersion target);

// An empty plan whose lists and tables take the storage that the calling thread's last plan
// gave back: a worker's modules reuse the same memory, and each zeroes only the table slots it
// uses.
MarshalPlan new_plan();
// Keeps a finished plan's storage for the calling thread's next new_plan (a bounded amount:
// the lists and tables of a very large module are freed).
void give_back(MarshalPlan&& plan);

// Plans and writes a code object; `force` flags it (the module's, before 3.15).
void build(const code_object::CodeObject& code, PlanContext& context, bool force = false);
// Plans and writes a constant; `force` flags it where it is first written (frozenset members).
// `hash`, when not 0, is what the tuple holding the value computed for it: the text_hash of a
// string, else its key's hash_key with the lowest bit set (the node tables ignore that bit).
void visit_constant(const ConstantValue& value, PlanContext& context, bool force = false, uint64_t hash = 0);
// Records and writes the Constant occurrence of a scalar, string, bytes, frozenset or slice;
// true when its members must follow. `hash` as for visit_constant.
bool record_constant(PlanContext& context, const ConstantValue& value, bool force, uint64_t hash = 0);
// Plans and writes a tuple constant (co_consts, or a tuple at any depth inside it) and its
// elements.
void visit_tuple(PlanContext& context, const ConstantVector& elements, bool force);

// Settles which strings of the module the target interpreter holds interned and plans the
// module's marshal stream. When the plan says it needs a second pass, call again with it as
// `previous` and use the second plan.
MarshalPlan resolve_module(const code_object::CodeObject& module, PythonVersion target, const InternState& state,
                           const MarshalPlan* previous);
// Both passes as write_module needs them: the plan to write, from one settling of the module.
MarshalPlan plan_module(const code_object::CodeObject& module, PythonVersion target, const InternState& state);

}  // namespace plan

namespace graph {

struct NodeLookup {
  uint32_t node = 0;
  bool is_new = false;
};

// Records and writes an occurrence of a shared small object (the value: the integer, byte or
// code point); true when its node is new.
bool record_singleton(MarshalPlan& plan, OccurrenceKind kind, SingletonClass cls, int64_t value);
NodeLookup keyed_node(MarshalPlan& plan, const ObjectKey& key, bool held_when_new = false);
NodeLookup keyed_node_with_hash(MarshalPlan& plan, const ObjectKey& key, uint64_t hash, bool held_when_new);
NodeLookup interned_text_node(MarshalPlan& plan, std::string_view text, uint64_t text_hash);
// Whether the target interpreter makes a new object for this constant rather than reusing a
// shared one (scalars only; containers are planned by their own rules).
bool is_fresh_object(const ConstantValue& value, PythonVersion target);
// A string of at most one code point from U+0000 to U+00FF (a shared singleton).
bool is_small_string(std::string_view text);
// The code point of a one-character small string.
uint32_t small_code_point(std::string_view text);

}  // namespace graph

}  // namespace tulo::marshal
