#include "marshal/plan.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/invariant.h"
#include "common/stack_guard.h"
#include "marshal/interning/interning.h"
#include "marshal/writer.h"
#include "target/changes.h"

namespace tulo::marshal {

using code_object::CodeObject;

void MarshalPlan::node_out_of_range(uint32_t number) const {
  invariant_failure(str_cat("marshal node ", number, " is outside the node table of ", nodes.size()));
}

bool MarshalPlan::small_string_interned(std::string_view text) const {
  if (text.empty()) return true;
  uint32_t cp = graph::small_code_point(text);
  return (small_interned[cp >> 6] >> (cp & 63)) & 1;
}

bool MarshalPlan::fresh_small_string(std::string_view text) const {
  return any_fresh_small && fresh_one_char.test(graph::small_code_point(text));
}

namespace {

// Grows the slot array of an open-addressing table holding `entries` entries to room for
// `count` entries at half load at most, moving the entries over (the array keeps its storage
// when that is large enough); `index_of` maps a stored hash to its first slot once `shift` is
// updated.
template <typename Slot, typename IndexOf>
void grow_slots(SlotArray<Slot>& slots, unsigned& shift, size_t entries, size_t count, IndexOf index_of) {
  size_t want = 16;
  while (want < 2 * count) want *= 2;
  if (want <= slots.size()) return;
  shift = 64 - static_cast<unsigned>(std::countr_zero(want));
  std::vector<Slot> moved;
  moved.reserve(entries);
  for (size_t k = 0; k < slots.size() && moved.size() < entries; ++k) {
    if (slots.used(slots[k])) moved.push_back(slots[k]);
  }
  slots.reset(want);
  const size_t mask = want - 1;
  for (const Slot& slot : moved) {
    size_t i = index_of(slot.hash);
    while (slots.used(slots[i])) i = (i + 1) & mask;
    slots[i] = slot;
    slots.mark_used(slots[i]);
  }
}

// The most slots and keys a table keeps between modules: a larger module's are given back.
constexpr size_t kKeptSlots = size_t{1} << 15;

}  // namespace

void TextNodeTable::reserve(size_t count) {
  grow_slots(slots_, shift_, count_, count, [this](uint64_t stored) { return index_of(stored); });
}

void TextNodeTable::clear() {
  slots_.clear(kKeptSlots);
  count_ = 0;
  shift_ = 64;
}

void TextNodeTable::grow() { reserve(slots_.size() == 0 ? 8 : slots_.size()); }

bool TextNodeTable::contains(std::string_view text) const {
  if (count_ == 0) return false;
  const uint64_t h = hash(text);
  const size_t mask = slots_.size() - 1;
  for (size_t i = index_of(h);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slots_.used(slot)) return false;
    if (slot.hash == h && slot.size == text.size() && same_bytes(slot.data, text)) {
      return true;
    }
  }
}

void KeyedNodeTable::reserve(size_t count) {
  grow_slots(slots_, shift_, count_, count, [this](uint64_t stored) { return index_of(stored); });
  entries_.reserve(count);
}

void KeyedNodeTable::clear() {
  slots_.clear(kKeptSlots);
  entries_.clear();
  if (entries_.capacity() > kKeptSlots) entries_.shrink_to_fit();
  count_ = 0;
  shift_ = 64;
}

void KeyedNodeTable::grow() { reserve(slots_.size() == 0 ? 8 : slots_.size()); }

void NameIdTable::grow(uint32_t id) {
  slots_.resize(std::max<size_t>(size_t{id} + 1, 2 * slots_.size()), Slot{0, 0, 0});
}

void NameIdTable::clear() {
  if (slots_.size() > kKeptSlots) {
    slots_.clear();
    slots_.shrink_to_fit();
  }
}

const uint32_t* KeyedNodeTable::find(const ObjectKey& key, uint64_t hash) const {
  if (count_ == 0) return nullptr;
  const uint64_t stored = hash | 1;  // as find_or_add stores it
  const size_t mask = slots_.size() - 1;
  for (size_t i = index_of(stored);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slots_.used(slot)) return nullptr;
    if (slot.hash == stored && key::object_key_eq(entries_[slot.entry].key, key)) return &entries_[slot.entry].node;
  }
}

const MarshalNode* MarshalPlan::find_keyed(const ObjectKey& key) const {
  const uint32_t* found = keyed_nodes.find(key, key::hash_key(key));
  return found ? &node(*found) : nullptr;
}

namespace {

// Notes that the stream has an object at `level`.
void reach(MarshalPlan& plan, uint32_t level) { plan.deepest = std::max(plan.deepest, level); }

// While it lives, the walk plans the parts of an object written whole (a code object's fields,
// the elements of a tuple, the members of a set, the bounds of a slice), one level below it.
class PartsBelow {
 public:
  explicit PartsBelow(PlanContext& context) : context_(context) { reach(*context.plan, ++context.level); }
  ~PartsBelow() { --context_.level; }
  PartsBelow(const PartsBelow&) = delete;
  PartsBelow& operator=(const PartsBelow&) = delete;

 private:
  PlanContext& context_;
};

[[noreturn, gnu::cold, gnu::noinline]] void too_many_nodes() {
  invariant_failure(str_cat("marshal plan exceeds ", kMaxNodes, " nodes"));
}

// Called for every object the plan makes: small enough to inline, the failure out of line.
[[gnu::always_inline]] inline uint32_t new_node(MarshalPlan& plan, bool held = false, bool interned = false) {
  if (plan.nodes.size() >= kMaxNodes) [[unlikely]] too_many_nodes();
  plan.nodes.push_back(MarshalNode{0, false, held, interned});
  return static_cast<uint32_t>(plan.nodes.size());
}

// Records an occurrence of `node` where the stream ends. A node met before is written as a
// back-reference there (false); for a new node the caller writes the object (true), flagged
// whatever its other marks when `force` is set.
[[gnu::always_inline]] inline bool record(MarshalPlan& plan, uint32_t node, OccurrenceKind kind, bool is_new,
                                          bool force = false) {
  plan.occurrences.push_back(Occurrence::of(node, static_cast<uint32_t>(plan.out.size()), kind));
  if (!is_new) {
    writer::back_reference(plan.out);
    return false;
  }
  if (force) plan.nodes[node - 1].forced = true;
  return true;
}

// Records the occurrence of a new node; the caller writes the object.
uint32_t record_fresh(MarshalPlan& plan, OccurrenceKind kind, bool force = false) {
  uint32_t node = new_node(plan);
  record(plan, node, kind, true, force);
  return node;
}

void record_str(MarshalPlan& plan, graph::NodeLookup found, OccurrenceKind kind, std::string_view text,
                bool force = false) {
  if (record(plan, found.node, kind, found.is_new, force)) writer::str(plan.out, text, plan.node(found.node).interned);
}

// The same for a text whose text_hash is at hand: the hash tells whether the text is ASCII.
void record_hashed_str(MarshalPlan& plan, graph::NodeLookup found, OccurrenceKind kind, std::string_view text,
                       uint64_t text_hash, bool force) {
  if (record(plan, found.node, kind, found.is_new, force)) {
    writer::str(plan.out, text, plan.node(found.node).interned, key::text_hash_ascii(text_hash));
  }
}

void record_bytes(MarshalPlan& plan, graph::NodeLookup found, OccurrenceKind kind, std::string_view data,
                  bool force) {
  if (record(plan, found.node, kind, found.is_new, force)) writer::bytes(plan.out, data);
}

// The singleton table: one slot per object that the target interpreter allocates once, at
// start-up, and hands out wherever a module's value equals it (the small integers -5 .. L, the
// one-byte bytes objects and the one-character strings U+0000 .. U+00FF). Every occurrence of
// such a value in a module is that one object, so each value has exactly one slot, holding its
// node once the walk met it: met again, the value is a back-reference to the first write, as
// the interpreter's writer makes it for an object it saw before. The classes lie one after the
// other, each as long as its range: [0, L] the integers 0 .. L (L = small_int_limit), then the
// five integers -5 .. -1, the 256 bytes objects, the 256 strings. The empty bytes object and
// the empty tuple, singletons as well, have slots of their own in the plan.
uint32_t singleton_table_size(PythonVersion target) {
  return static_cast<uint32_t>(plan::small_int_limit(target)) + 1 + 5 + 256 + 256;
}

uint32_t singleton_slot(PythonVersion target, SingletonClass cls, int64_t value) {
  const auto non_negative = static_cast<int64_t>(plan::small_int_limit(target)) + 1;  // 0 .. L
  const int64_t negative_base = non_negative;                                         // -5 .. -1
  const int64_t one_byte_base = negative_base + 5;
  const int64_t one_char_base = one_byte_base + 256;
  switch (cls) {
    case SingletonClass::SmallInt:
      return static_cast<uint32_t>(value);
    case SingletonClass::SmallNegInt:
      return static_cast<uint32_t>(negative_base + (value + 5));
    case SingletonClass::OneByte:
      return static_cast<uint32_t>(one_byte_base + value);
    case SingletonClass::OneChar:
      return static_cast<uint32_t>(one_char_base + value);
    default:
      invariant_failure("the empty bytes and the empty tuple have no singleton slot");
  }
}

// A name's node reached again (by its text, or through its id's slot).
[[gnu::always_inline]] inline void plan_name_node_again(MarshalPlan& plan, uint32_t node) {
  plan.node(node).repeated = true;
  record(plan, node, OccurrenceKind::MetadataString, false);
}

// A name of co_names or co_localsplusnames, or a metadata string planned like one, with `hash`
// its TextNodeTable hash. Inline: every name of every new name tuple comes through here.
// Returns the name's node in the table of interned strings (0: a shared singleton).
[[gnu::always_inline]] inline uint32_t plan_hashed_name(MarshalPlan& plan, std::string_view text, uint64_t hash) {
  if (text.size() <= 2 && plan.use_singleton_table && !text.empty() && graph::is_small_string(text)) {
    graph::record_singleton(plan, OccurrenceKind::MetadataString, SingletonClass::OneChar,
                            graph::small_code_point(text));
    return 0;
  }
  auto [slot, added] = plan.text_nodes.find_or_add(text, hash);
  if (!added) {
    plan_name_node_again(plan, *slot);
    return *slot;
  }
  const bool interned = !graph::is_small_string(text) || plan.small_string_interned(text);
  const uint32_t node = new_node(plan, true, interned);
  *slot = node;
  record(plan, node, OccurrenceKind::MetadataString, true);
  writer::str(plan.out, text, interned, key::text_hash_ascii(hash));
  return node;
}

void plan_name(MarshalPlan& plan, std::string_view text) { plan_hashed_name(plan, text, TextNodeTable::hash(text)); }

void plan_names(MarshalPlan& plan, const std::vector<code_object::NameRef>& names) {
  for (std::string_view name : names) plan_hashed_name(plan, name, TextNodeTable::hash(name));
}

// 3.12, where some texts' constants are the interned string, an object apart from the one the
// names hold (interning::is_static_name_apart): a string constant that is the module's object
// of its text, with `text_hash` its text_hash.
void plan_apart_string(MarshalPlan& plan, std::string_view text, uint64_t text_hash, OccurrenceKind kind, bool force) {
  graph::NodeLookup found = graph::keyed_node_with_hash(plan, ObjectKey::of_text(KeyTag::Text, text),
                                                        key::hash_text_key(KeyTag::Text, text_hash), false);
  if (found.is_new && plan.interned_apart_texts->contains(text)) plan.node(found.node).interned = true;
  record_hashed_str(plan, found, kind, text, text_hash, force);
}

// co_names or co_localsplusnames: the empty tuple, or a tuple keyed by its names. Each name is
// hashed once: the tuple's hash combines the names' hashes (as key::hash_str_tuple does, in the
// same loop that finds them), and a new tuple's names are looked up with them. True when the
// names were written (a tuple of one or more met for the first time).
bool plan_name_tuple(MarshalPlan& plan, const std::vector<code_object::NameRef>& names, OccurrenceKind kind,
                     const void* id_owner) {
  if (names.empty()) {
    graph::record_singleton(plan, kind, SingletonClass::EmptyTuple, 0);
    return false;
  }
  const size_t count = names.size();
  const code_object::NameRef* texts = names.data();
  std::vector<uint64_t>& hash_list = plan.name_hashes;
  if (hash_list.size() < count) hash_list.resize(std::max<size_t>(count, 64));
  uint64_t* hashes = hash_list.data();
  const bool by_id = id_owner != nullptr && plan.name_ids.takes(id_owner);
  key::ItemHasher tuple_hasher(KeyTag::StrTuple, count);
  if (by_id) {
    // A name of an id met before has its hash in the id's slot (slot 0, of the names without
    // an id, is never filled).
    const uint32_t round = plan.name_ids.round();
    for (size_t i = 0; i < count; ++i) {
      const uint32_t id = texts[i].id().raw();
      NameIdTable::Slot& slot = plan.name_ids.slots_through(id)[id];
      if (slot.round != round || id == 0) [[unlikely]] {
        slot = NameIdTable::Slot{TextNodeTable::hash(texts[i]), 0, id == 0 ? 0 : round};
      }
      hashes[i] = slot.hash;
      tuple_hasher.add(slot.hash);
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      hashes[i] = TextNodeTable::hash(texts[i]);
      tuple_hasher.add(hashes[i]);
    }
  }
  ObjectKey key = ObjectKey::of_names(names, StrTupleRepresentation::Names);
  const uint64_t tuple_hash = tuple_hasher.finish();
  graph::NodeLookup found = graph::keyed_node_with_hash(plan, key, tuple_hash, false);
  if (!record(plan, found.node, kind, found.is_new)) return false;
  writer::tuple_header(plan.out, count);
  if (!by_id) {
    // (3.12: a tuple constant entered before, whose strings are the constants' of their texts,
    // see MarshalPlan::constant_name_tuples; the plans that have such tuples look names up by
    // their texts.)
    const bool constant_tuple =
        plan.constant_name_tuples && plan.constant_name_tuples->contains(HashedObjectKey{key, tuple_hash});
    for (size_t i = 0; i < count; ++i) {
      if (constant_tuple && plan.interned_apart_texts->contains(texts[i])) [[unlikely]] {
        plan_apart_string(plan, texts[i], hashes[i], OccurrenceKind::MetadataString, false);
      } else {
        plan_hashed_name(plan, texts[i], hashes[i]);
      }
    }
    return true;
  }
  NameIdTable::Slot* slots = plan.name_ids.slots();
  for (size_t i = 0; i < count; ++i) {
    NameIdTable::Slot& slot = slots[texts[i].id().raw()];
    if (slot.node != 0) {
      plan_name_node_again(plan, slot.node);
    } else {
      const uint32_t node = plan_hashed_name(plan, texts[i], hashes[i]);
      if (slot.round != 0) slot.node = node;
    }
  }
  return true;
}

// Bytes objects: co_linetable, co_exceptiontable and bytes constants (with `hash` as for
// plan::visit_constant).
void plan_bytes(MarshalPlan& plan, std::string_view bytes, OccurrenceKind kind, bool force = false,
                uint64_t hash = 0) {
  if (bytes.empty()) {
    if (plan.empty_bytes_keyed) {
      record_bytes(plan, graph::keyed_node(plan, ObjectKey::of_tag(KeyTag::EmptyBytes)), kind, bytes, force);
    } else {
      graph::record_singleton(plan, kind, SingletonClass::EmptyBytes, 0);
    }
    return;
  }
  // A one-byte bytes object is the interpreter's shared one unless the module's is fresh.
  const bool shared = bytes.size() == 1 && !(plan.any_fresh_small && plan.fresh_one_byte.test(static_cast<unsigned char>(bytes[0])));
  if (shared && plan.use_singleton_table) {
    graph::record_singleton(plan, kind, SingletonClass::OneByte, static_cast<unsigned char>(bytes[0]));
    return;
  }
  const ObjectKey key = ObjectKey::of_text(KeyTag::Bytes, bytes);
  graph::NodeLookup found = hash != 0 ? graph::keyed_node_with_hash(plan, key, hash, shared)
                                      : graph::keyed_node(plan, key, shared);
  record_bytes(plan, found, kind, bytes, force);
}

void plan_code_own_string(MarshalPlan& plan, const std::string* place) {
  graph::NodeLookup found = graph::keyed_node(plan, ObjectKey::of_identity(KeyTag::CodeOwnString, place));
  record_str(plan, found, OccurrenceKind::MetadataString, *place);
}

void plan_text_string(MarshalPlan& plan, KeyTag tag, std::string_view text, OccurrenceKind kind, bool force = false) {
  graph::NodeLookup found = graph::keyed_node(plan, ObjectKey::of_text(tag, text));
  record_str(plan, found, kind, text, force);
}

// The same with the text's text_hash.
void plan_hashed_text_string(MarshalPlan& plan, KeyTag tag, std::string_view text, uint64_t text_hash,
                             OccurrenceKind kind, bool force) {
  graph::NodeLookup found =
      graph::keyed_node_with_hash(plan, ObjectKey::of_text(tag, text), key::hash_text_key(tag, text_hash), false);
  record_hashed_str(plan, found, kind, text, text_hash, force);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

constexpr std::string_view kGenericParametersPrefix = "<generic parameters of ";

void plan_static_string(MarshalPlan& plan, std::string_view text) {
  record_str(plan, graph::keyed_node(plan, ObjectKey::of_text(KeyTag::StaticString, text), true),
             OccurrenceKind::MetadataString, text);
}

void plan_code_name(MarshalPlan& plan, const CodeObject& code) {
  if (!target::interns_code_metadata(plan.target)) {
    if (starts_with(code.name, kGenericParametersPrefix)) {
      plan_code_own_string(plan, &code.name);
      return;
    }
    if (interning::is_static_code_name_312(code.name)) {
      plan_static_string(plan, code.name);
      return;
    }
  }
  plan_name(plan, code.name);
}

// co_qualname, written right after co_name: when the two are equal every rule plans them as
// one object, so the qualified name is co_name's node reached again.
void plan_qualified_name(MarshalPlan& plan, const CodeObject& code) {
  if (code.qualified_name == code.name) {
    const uint32_t name_node = plan.occurrences.back().node();
    plan.node(name_node).repeated = true;
    record(plan, name_node, OccurrenceKind::MetadataString, false);
    return;
  }
  if (target::interns_code_metadata(plan.target)) {
    plan_name(plan, code.qualified_name);
    return;
  }
  if (code.intern_facts.class_qualname_312 == interning::ClassQualname312::SharedConstant) {
    plan_text_string(plan, KeyTag::Text, code.qualified_name, OccurrenceKind::MetadataString);
  } else {
    plan_code_own_string(plan, &code.qualified_name);
  }
}

void plan_file_name_first(MarshalPlan& plan, const CodeObject& code);

// Every code object of a module names the same file: after the first, whichever rule planned
// it (each finds the node again by the text alone), the next code object's file name is that
// node reached again.
void plan_file_name(MarshalPlan& plan, const CodeObject& code) {
  if (plan.file_name_node != 0 && code.file_name_is_raw == plan.file_name_is_raw &&
      code.file_name == plan.file_name) {
    plan.node(plan.file_name_node).repeated = true;
    record(plan, plan.file_name_node, OccurrenceKind::MetadataString, false);
    return;
  }
  plan_file_name_first(plan, code);
  plan.file_name = code.file_name;
  plan.file_name_is_raw = code.file_name_is_raw;
  plan.file_name_node = plan.occurrences.back().node();
}

// 3.12 flags the file name where it is first written (a name planned like the others is
// flagged anyway).
void plan_file_name_first(MarshalPlan& plan, const CodeObject& code) {
  const bool force = !target::interns_code_metadata(plan.target);
  if (code.file_name_is_raw) {
    graph::NodeLookup found = graph::keyed_node(plan, ObjectKey::of_text(KeyTag::FileNameBytes, code.file_name));
    if (target::interns_code_metadata(plan.target)) {
      plan.node(found.node).held = true;
      plan.node(found.node).interned = true;
    }
    if (record(plan, found.node, OccurrenceKind::MetadataString, found.is_new, force)) {
      writer::wtf8_str(plan.out, code.file_name, plan.node(found.node).interned);
    }
    return;
  }
  if (!target::interns_code_metadata(plan.target) && !code.file_name.empty() &&
      !graph::is_small_string(code.file_name)) {
    plan_text_string(plan, KeyTag::FileName, code.file_name, OccurrenceKind::MetadataString, force);
    return;
  }
  plan_name(plan, code.file_name);
}

bool interned_by_context(const PlanContext& context, const ConstantValue& value) {
  if (context.plan->identity_sets.interns(value)) return true;
  return context.interned_texts && context.interned_texts->find(value.text()) != context.interned_texts->end();
}

// A string constant, with `text_hash` its text_hash when the tuple holding it computed it (else 0).
void plan_string_constant(PlanContext& context, const ConstantValue& value, bool force, uint64_t text_hash) {
  MarshalPlan& plan = *context.plan;
  std::string_view text = value.text();
  bool small = graph::is_small_string(text);
  if (small && !text.empty() && plan.fresh_small_string(text)) {
    plan_text_string(plan, KeyTag::Text, text, OccurrenceKind::Constant, force);
    return;
  }
  if (plan.use_singleton_table && small && !text.empty()) {
    graph::record_singleton(plan, OccurrenceKind::Constant, SingletonClass::OneChar, graph::small_code_point(text));
    return;
  }
  if (text_hash == 0) text_hash = key::text_hash(text);
  if (small || interning::is_name_chars(text) || interned_by_context(context, value)) {
    record_hashed_str(plan, graph::interned_text_node(plan, text, text_hash), OccurrenceKind::Constant, text,
                      text_hash, force);
    return;
  }
  if (plan.interned_apart_texts) [[unlikely]] {
    plan_apart_string(plan, text, text_hash, OccurrenceKind::Constant, force);
    return;
  }
  plan_hashed_text_string(plan, KeyTag::Text, text, text_hash, OccurrenceKind::Constant, force);
}

bool is_container(const ConstantValue& v) { return v.is(ConstantKind::Tuple) || v.is(ConstantKind::FrozenSet); }

void update_second_pass(PlanContext& context, const ConstantVector& members) {
  MarshalPlan& plan = *context.plan;
  if (target::plans_containers_twice(plan.target) && members.size() >= 2) {
    plan.needs_second_pass = true;
    return;
  }
  if (members.size() <= 1) {
    for (const ConstantValue& m : members) {
      if (is_container(m) || (m.is(ConstantKind::Str) && !m.text().empty() && graph::is_small_string(m.text()) &&
                              plan.fresh_small_string(m.text()))) {
        plan.needs_second_pass = true;
      }
    }
    return;
  }
  for (const ConstantValue& m : members) {
    // A container member's bytes depend on which of its parts end up flagged for reference,
    // which only the second pass knows; the members are sorted by those bytes.
    if (is_container(m)) plan.needs_second_pass = true;
    if (m.is(ConstantKind::Str) && !graph::is_small_string(m.text()) && !interning::is_name_chars(m.text()) &&
        (interned_by_context(context, m) ||
         (plan.interned_apart_texts && plan.interned_apart_texts->contains(m.text())))) {
      plan.needs_second_pass = true;
    }
  }
}

// A slice member, by the rule the writer applies to it.
void plan_slice_member(PlanContext& context, const ConstantValue& member) {
  MarshalPlan& plan = *context.plan;
  bool empty_bytes = member.is(ConstantKind::Bytes) && member.text().empty();
  if (graph::is_fresh_object(member, plan.target) || empty_bytes) {
    if (empty_bytes && target::empty_bytes_is_singleton(plan.target)) {
      graph::record_singleton(plan, OccurrenceKind::SliceMember, SingletonClass::EmptyBytes, 0);
      return;
    }
    record_fresh(plan, OccurrenceKind::SliceMember);
    switch (member.kind()) {
      case ConstantKind::Str:
        writer::str(plan.out, member.text(), false);
        return;
      case ConstantKind::RawStr:
        writer::wtf8_str(plan.out, member.text(), false);
        return;
      case ConstantKind::Bytes:
        writer::bytes(plan.out, member.text());
        return;
      default:
        writer::number(plan.out, member);
        return;
    }
  }
  if (member.is(ConstantKind::Str)) {
    if (!member.text().empty() && graph::is_small_string(member.text()) && plan.fresh_small_string(member.text())) {
      graph::record_singleton(plan, OccurrenceKind::Constant, SingletonClass::OneChar,
                              graph::small_code_point(member.text()));
    } else {
      plan::record_constant(context, member, false);
    }
    return;
  }
  // A slice holds its bounds as they are: the shared object, where the module's constants
  // of the value are a fresh one.
  if (member.is(ConstantKind::Bytes) && member.text().size() == 1 && plan.any_fresh_small &&
      plan.fresh_one_byte.test(static_cast<unsigned char>(member.text()[0]))) {
    graph::record_singleton(plan, OccurrenceKind::Constant, SingletonClass::OneByte,
                            static_cast<unsigned char>(member.text()[0]));
    return;
  }
  plan::visit_constant(member, context);
}

}  // namespace

namespace graph {

bool is_small_string(std::string_view text) {
  if (text.empty()) return true;
  auto b0 = static_cast<unsigned char>(text[0]);
  if (text.size() == 1) return b0 < 0x80;
  return text.size() == 2 && (b0 == 0xC2 || b0 == 0xC3);
}

uint32_t small_code_point(std::string_view text) {
  auto b0 = static_cast<unsigned char>(text[0]);
  if (text.size() == 1) return b0;
  return ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(text[1]) & 0x3F);
}

bool record_singleton(MarshalPlan& plan, OccurrenceKind kind, SingletonClass cls, int64_t value) {
  uint32_t* slot = nullptr;
  if (cls == SingletonClass::EmptyBytes) {
    slot = &plan.empty_bytes_node;
  } else if (cls == SingletonClass::EmptyTuple) {
    slot = &plan.empty_tuple_node;
  } else {
    if (plan.singleton_nodes.empty()) {
      plan.singleton_nodes.assign(singleton_table_size(plan.target), 0);
    }
    uint32_t index = singleton_slot(plan.target, cls, value);
    TULO_CHECK(index < plan.singleton_nodes.size(), "singleton slot ", index, " is outside the table");
    slot = &plan.singleton_nodes[index];
  }
  if (*slot != 0) {
    plan.node(*slot).repeated = true;
    record(plan, *slot, kind, false);
    return false;
  }
  bool interned = cls == SingletonClass::OneChar && ((plan.small_interned[value >> 6] >> (value & 63)) & 1);
  *slot = new_node(plan, true, interned);
  record(plan, *slot, kind, true);
  writer::singleton(plan.out, cls, value, interned);
  return true;
}

NodeLookup keyed_node_with_hash(MarshalPlan& plan, const ObjectKey& key, uint64_t hash, bool held_when_new) {
  auto [slot, added] = plan.keyed_nodes.find_or_add(key, hash);
  if (!added) {
    plan.node(*slot).repeated = true;
    return {*slot, false};
  }
  uint32_t node = new_node(plan, held_when_new);
  *slot = node;
  return {node, true};
}

NodeLookup keyed_node(MarshalPlan& plan, const ObjectKey& key, bool held_when_new) {
  return keyed_node_with_hash(plan, key, key::hash_key(key), held_when_new);
}

NodeLookup interned_text_node(MarshalPlan& plan, std::string_view text, uint64_t text_hash) {
  auto [slot, added] = plan.text_nodes.find_or_add(text, text_hash);
  if (!added) {
    plan.node(*slot).repeated = true;
    return {*slot, false};
  }
  uint32_t node = new_node(plan, true, !is_small_string(text) || plan.small_string_interned(text));
  *slot = node;
  return {node, true};
}

bool is_fresh_object(const ConstantValue& value, PythonVersion target) {
  switch (value.kind()) {
    case ConstantKind::SmallInt:
      return value.as_small_int() > plan::small_int_limit(target);
    case ConstantKind::NegativeInt:
      return value.as_negative_int() < -5;
    case ConstantKind::LargeInt:
    case ConstantKind::Float:
    case ConstantKind::Complex:
    case ConstantKind::DistinctNan:
    case ConstantKind::RawStr:
      return true;
    case ConstantKind::Str:
      return !is_small_string(value.text());
    case ConstantKind::Bytes:
      return value.text().size() > 1;
    default:
      return false;
  }
}

}  // namespace graph

namespace {

// The storage of the calling thread's last finished plan.
struct SpareStorage {
  std::vector<MarshalNode> nodes;
  std::vector<Occurrence> occurrences;
  KeyedNodeTable keyed_nodes;
  TextNodeTable text_nodes;
  std::vector<uint32_t> singleton_nodes;
  std::vector<uint64_t> name_hashes;
  NameIdTable name_ids;
  std::vector<uint64_t> element_hashes;
};

thread_local SpareStorage spare;

// The most entries a list keeps between modules.
constexpr size_t kKeptEntries = size_t{1} << 16;

template <typename T>
void take(std::vector<T>& into, std::vector<T>& from) {
  into = std::move(from);
  into.clear();
  from.clear();
}

template <typename T>
void keep(std::vector<T>& into, std::vector<T>& from) {
  if (from.capacity() <= kKeptEntries) take(into, from);
}

}  // namespace

namespace plan {

MarshalPlan new_plan() {
  MarshalPlan plan;
  take(plan.nodes, spare.nodes);
  take(plan.occurrences, spare.occurrences);
  plan.keyed_nodes = std::move(spare.keyed_nodes);
  plan.text_nodes = std::move(spare.text_nodes);
  take(plan.singleton_nodes, spare.singleton_nodes);
  take(plan.name_hashes, spare.name_hashes);
  plan.name_ids = std::move(spare.name_ids);
  plan.name_ids.start();
  take(plan.element_hashes, spare.element_hashes);
  return plan;
}

void give_back(MarshalPlan&& plan) {
  keep(spare.nodes, plan.nodes);
  keep(spare.occurrences, plan.occurrences);
  plan.keyed_nodes.clear();
  spare.keyed_nodes = std::move(plan.keyed_nodes);
  plan.text_nodes.clear();
  spare.text_nodes = std::move(plan.text_nodes);
  keep(spare.singleton_nodes, plan.singleton_nodes);
  keep(spare.name_hashes, plan.name_hashes);
  plan.name_ids.clear();
  spare.name_ids = std::move(plan.name_ids);
  keep(spare.element_hashes, plan.element_hashes);
}

uint64_t small_int_limit(PythonVersion target) { return target::small_ints_up_to_1024(target) ? 1024 : 256; }

void build(const CodeObject& code, PlanContext& context, bool force) {
  check_stack();
  MarshalPlan& plan = *context.plan;
  if (code.shared_by_units) {
    // The constant of several units (the compiler's constant cache handed it to a later unit
    // that built an equal one, in a `finally` body compiled twice): one object, so the later
    // places are back-references.
    graph::NodeLookup found = graph::keyed_node(plan, ObjectKey::of_identity(KeyTag::Code, &code));
    if (!record(plan, found.node, OccurrenceKind::Code, found.is_new, force)) return;
  } else {
    record_fresh(plan, OccurrenceKind::Code, force);
  }
  writer::code_header(plan.out, code);
  PartsBelow fields(context);
  record_fresh(plan, OccurrenceKind::CodeBytes, true);
  writer::bytes(plan.out, code.code);

  visit_tuple(context, code.constants, false);

  // The ids that the names carry, and the name table they number.
  const void* id_owner = code.names_carry_ids ? code.name_storage.get() : nullptr;
  // The names of the two name tuples sit below the fields.
  if (plan_name_tuple(plan, code.names, OccurrenceKind::Strings, id_owner)) reach(plan, context.level + 1);
  if (code.owns_localsplus_tuple && !code.localsplus_names.empty()) {
    record_fresh(plan, OccurrenceKind::Locals);
    writer::tuple_header(plan.out, code.localsplus_names.size());
    plan_names(plan, code.localsplus_names);
    reach(plan, context.level + 1);
  } else if (plan_name_tuple(plan, code.localsplus_names, OccurrenceKind::Locals, id_owner)) {
    reach(plan, context.level + 1);
  }

  if (code.localsplus_kinds.empty()) {
    graph::record_singleton(plan, OccurrenceKind::LocalKinds, SingletonClass::EmptyBytes, 0);
  } else {
    record_fresh(plan, OccurrenceKind::LocalKinds);
    writer::bytes(plan.out, code.localsplus_kinds);
  }

  plan_file_name(plan, code);
  plan_code_name(plan, code);
  plan_qualified_name(plan, code);
  writer::put_u32(plan.out, code.first_line);
  plan_bytes(plan, code.line_table, OccurrenceKind::Bytes);
  plan_bytes(plan, code.exception_table, OccurrenceKind::Bytes);
}

void visit_tuple(PlanContext& context, const ConstantVector& elements, bool force) {
  check_stack();
  MarshalPlan& plan = *context.plan;
  bool module_consts = context.module_consts_pending;
  context.module_consts_pending = false;
  if (elements.empty()) {
    graph::record_singleton(plan, OccurrenceKind::Constants, SingletonClass::EmptyTuple, 0);
    return;
  }
  // Both facts from one pass without an early exit (no branch on each element's kind).
  bool all_str = true;
  bool holds_code = false;
  for (const ConstantValue& e : elements) {
    all_str &= e.is(ConstantKind::Str);
    holds_code |= e.is(ConstantKind::Code);
  }
  if (!all_str && (module_consts || holds_code)) {
    record_fresh(plan, OccurrenceKind::Constants, force);
    writer::tuple_header(plan.out, elements.size());
    PartsBelow below(context);
    for (const ConstantValue& e : elements) visit_constant(e, context);
    return;
  }
  // Each element is hashed once: the tuple's key hash combines the elements' hashes, and a new
  // tuple's elements are looked up with them (nested tuples push theirs above these).
  std::vector<uint64_t>& hashes = plan.element_hashes;
  const size_t base = hashes.size();
  uint64_t tuple_hash = 0;
  ObjectKey key;
  if (all_str) {
    for (const ConstantValue& e : elements) hashes.push_back(key::text_hash(e.text()));
    tuple_hash = key::hash_str_tuple(std::span<const uint64_t>(hashes.data() + base, elements.size()));
    key = ObjectKey{KeyTag::StrTuple, static_cast<uint8_t>(StrTupleRepresentation::Constants), 0, 0, elements.data(),
                    elements.size()};
  } else {
    // As key::hash_tuple combines them; a string keeps its text hash for its own look-up.
    FxHasher hasher;
    hasher.write_u64(static_cast<uint64_t>(KeyTag::Tuple));
    hasher.write_u64(elements.size());
    for (const ConstantValue& e : elements) {
      if (e.is(ConstantKind::Str)) {
        const uint64_t text_hash = key::text_hash(e.text());
        hashes.push_back(text_hash);
        hasher.write_u64(key::hash_text_key(KeyTag::Str, text_hash));
      } else {
        const uint64_t hash = key::hash_constant_key(e);
        hashes.push_back(hash | 1);  // never 0, which would mean "not hashed" (see KeyedNodeTable)
        hasher.write_u64(hash);
      }
    }
    tuple_hash = hasher.finish();
    key = ObjectKey{KeyTag::Tuple, 0, 0, 0, elements.data(), elements.size()};
  }
  graph::NodeLookup found = graph::keyed_node_with_hash(plan, key, tuple_hash, false);
  if (record(plan, found.node, OccurrenceKind::Constants, found.is_new, force)) {
    writer::tuple_header(plan.out, elements.size());
    PartsBelow below(context);
    // By index: the nested tuples' pushes may move the hashes.
    for (size_t i = 0; i < elements.size(); ++i) visit_constant(elements[i], context, false, hashes[base + i]);
  }
  hashes.resize(base);
}

bool record_constant(PlanContext& context, const ConstantValue& value, bool force, uint64_t hash) {
  MarshalPlan& plan = *context.plan;
  auto keyed = [&](bool held) {
    graph::NodeLookup found = hash != 0 ? graph::keyed_node_with_hash(plan, key::object_key(value), hash, held)
                                        : graph::keyed_node(plan, key::object_key(value), held);
    return record(plan, found.node, OccurrenceKind::Constant, found.is_new, force);
  };
  auto keyed_number = [&](bool held) {
    if (keyed(held)) writer::number(plan.out, value);
    return false;
  };
  switch (value.kind()) {
    case ConstantKind::None:
    case ConstantKind::Bool:
    case ConstantKind::Ellipsis:
      writer::unshared_value(plan.out, value);
      return false;
    case ConstantKind::SmallInt: {
      bool small = value.as_small_int() <= small_int_limit(plan.target);
      if (small && plan.use_singleton_table) {
        return graph::record_singleton(plan, OccurrenceKind::Constant, SingletonClass::SmallInt,
                                       static_cast<int64_t>(value.as_small_int()));
      }
      return keyed_number(small);
    }
    case ConstantKind::NegativeInt: {
      bool small = value.as_negative_int() >= -5;
      if (small && plan.use_singleton_table) {
        return graph::record_singleton(plan, OccurrenceKind::Constant, SingletonClass::SmallNegInt,
                                       value.as_negative_int());
      }
      return keyed_number(small);
    }
    case ConstantKind::LargeInt:
    case ConstantKind::Float:
    case ConstantKind::Complex:
    case ConstantKind::DistinctNan:
      return keyed_number(false);
    case ConstantKind::RawStr:
      if (keyed(false)) writer::wtf8_str(plan.out, value.text(), false);
      return false;
    case ConstantKind::Bytes:
      plan_bytes(plan, value.text(), OccurrenceKind::Constant, force, hash);
      return false;
    case ConstantKind::Str:
      plan_string_constant(context, value, force, hash);
      return false;
    case ConstantKind::FrozenSet: {
      // Equal frozensets of a module are one object (the compiler merges equal constants
      // across its code objects), keyed like every merged constant. Building a code object
      // interns the strings among its frozensets' members, and where that replaces a member
      // by another string of its text interned before (at start-up, or earlier in the
      // module's compilation: its identifiers, the metadata of code objects built before),
      // the code object holds a new set of its own, held by its co_consts alone and so not
      // flagged for sharing. The merged set keeps the replaced member, so every later code
      // object with an equal set gets a new one too; code objects whose co_consts are one
      // merged tuple share the set rebuilt in it once. Which sets are rebuilt depends on
      // what the writing process interned before the module (frozenset_rebuilds.h): a
      // process that imported more than a normal start-up rebuilds more.
      update_second_pass(context, value.elements());
      if (context.rebuilt_frozensets && context.rebuilt_frozensets->contains(&value.elements())) {
        record_fresh(plan, OccurrenceKind::Constant, force);
      } else if (!keyed(false)) {
        return false;
      }
      writer::frozenset_header(plan.out, value.elements().size());
      return true;
    }
    case ConstantKind::Slice:
      TULO_CHECK(target::folds_constant_slices(plan.target), "slice constants require marshal v5 or later");
      if (!keyed(false)) return false;
      writer::put_u8(plan.out, ':');
      return true;
    case ConstantKind::Tuple:
    case ConstantKind::Code:
      break;
  }
  invariant_failure("a tuple or code constant reached the planner of single values (they have planners of their own)");
}

void visit_constant(const ConstantValue& value, PlanContext& context, bool force, uint64_t hash) {
  switch (value.kind()) {
    case ConstantKind::Tuple:
      visit_tuple(context, value.elements(), force);
      return;
    case ConstantKind::Code:
      build(value.code_object(), context);
      return;
    case ConstantKind::FrozenSet: {
      // The interpreter flags the members of a set wherever they are first written.
      if (!record_constant(context, value, force, hash)) return;
      const ConstantVector& members = value.elements();
      if (members.empty()) return;
      PartsBelow below(context);
      if (members.size() < 2) {
        for (const ConstantValue& m : members) visit_constant(m, context, true);
        return;
      }
      FrozenSetOrder order{&members, {}};
      if (context.previous) {
        for (const key::SortEntry& e :
             key::order_frozenset_members_with_plan(members, context.previous->target, *context.previous)) {
          order.members.push_back(e.member);
        }
      } else {
        order.members = key::order_frozenset_members(members);
      }
      // Recorded in both passes: a first pass whose orders all hold under its own plan is
      // the plan that a second pass would make.
      MarshalPlan& plan = *context.plan;
      plan.frozen_set_orders.push_back(std::move(order));
      const size_t index = plan.frozen_set_orders.size() - 1;
      for (size_t i = 0; i < plan.frozen_set_orders[index].members.size(); ++i) {
        visit_constant(*plan.frozen_set_orders[index].members[i], context, true);
      }
      return;
    }
    case ConstantKind::Slice: {
      if (!record_constant(context, value, force, hash)) return;
      PartsBelow below(context);
      const SliceBounds& bounds = value.slice_bounds();
      plan_slice_member(context, bounds.start);
      plan_slice_member(context, bounds.stop);
      plan_slice_member(context, bounds.step);
      return;
    }
    default:
      record_constant(context, value, force, hash);
      return;
  }
}

}  // namespace plan

}  // namespace tulo::marshal
