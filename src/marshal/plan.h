// The marshal plan of one module: which objects of the stream are one and the same object of
// the target interpreter, which carry the reference flag and which strings are interned.
//
// The interpreter's marshal writer flags an object when its reference count is above 1 when
// it is written, or when it is an interned string, and writes later appearances of a flagged
// object as back-references. None of this can be read off a code object, so the plan walks
// the module's code-object tree in exactly the writer's order, decides for every object which
// node (emulated object) it is, records one occurrence per write step, and marks each node as
// reached again (repeated), held elsewhere by the interpreter (held) or interned. The writer
// (writer.h) then reproduces flags and back-references from these marks alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "code_object/code_object.h"
#include "common/hash_map.h"
#include "common/python_version.h"
#include "marshal/initial_intern_state.h"
#include "marshal/key.h"

namespace tulo::marshal {

// One emulated object.
struct MarshalNode {
  uint32_t ref_slot = 0;  // 0 until the writer gives it a reference index, then index + 1
  bool repeated = false;  // the walk reached it again after creating it
  bool held = false;      // the interpreter holds another reference to it
  bool interned = false;  // an interned string
};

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

std::string_view occurrence_kind_name(OccurrenceKind kind);

struct Occurrence {
  uint32_t node = 0;  // 1-based node number
  OccurrenceKind kind = OccurrenceKind::Bytes;
};

// The write order of one frozenset of two or more members.
struct FrozenSetOrder {
  const ConstantVector* set = nullptr;  // the member storage, compared by identity
  std::vector<const ConstantValue*> members;
};

struct IdentitySets {
  // String constants interned because of their identity.
  IdentitySet<ConstantValue> interned_strings;
  // 3.12: code objects whose qualified name is shared under the docstring rule.
  IdentitySet<code_object::CodeObject> qualname_codes;
};

struct MarshalPlan {
  std::vector<MarshalNode> nodes;  // node n at index n - 1
  std::vector<Occurrence> occurrences;
  std::vector<FrozenSetOrder> frozen_set_orders;
  FxHashMap<HashedObjectKey, uint32_t, HashedObjectKeyHash, HashedObjectKeyEq> keyed_nodes;
  FxHashMap<std::string_view, uint32_t> text_nodes;  // interned strings by text
  std::vector<uint32_t> id_nodes;                    // by intern number - 1; 0 = none yet
  std::vector<uint32_t> singleton_nodes;             // shared small objects, created lazily
  IdentitySets identity_sets;
  uint32_t empty_bytes_node = 0;
  uint32_t empty_tuple_node = 0;
  uint64_t payload_estimate = 0;  // saturating; only reserves output space
  // The one-character strings U+0000 .. U+00FF that are interned when the module is written,
  // a bit per code point: all of them from 3.13 on; for 3.12 those start-up interned and those
  // the module's compilation interns.
  uint64_t small_interned[4] = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  bool use_singleton_table = false;
  bool percent_fresh = false;
  bool empty_bytes_keyed = false;
  bool needs_second_pass = false;
  PythonVersion target = kDefaultPythonVersion;

  // Looked up for every occurrence the planner records and the writer writes: inline, with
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

void build(const code_object::CodeObject& code, PlanContext& context);
void visit_constant(const ConstantValue& value, PlanContext& context);
// Records the Constant occurrence of a scalar, string, bytes, frozenset or slice; true when
// its members must be visited.
bool record_constant(PlanContext& context, const ConstantValue& value);
// Records a Constants occurrence; true when the elements must be visited.
bool record_tuple(PlanContext& context, const ConstantVector& elements);

}  // namespace plan

namespace graph {

struct NodeLookup {
  uint32_t node = 0;
  bool is_new = false;
};

// Records an occurrence of a shared small object (the value: the integer, byte or code
// point); true when its node is new.
bool record_singleton(MarshalPlan& plan, OccurrenceKind kind, SingletonClass cls, int64_t value);
NodeLookup keyed_node(MarshalPlan& plan, const ObjectKey& key, bool held_when_new = false);
NodeLookup keyed_node_with_hash(MarshalPlan& plan, const ObjectKey& key, uint64_t hash, bool held_when_new);
NodeLookup interned_text_node(MarshalPlan& plan, std::string_view text);
NodeLookup interned_id_node(MarshalPlan& plan, uint32_t intern_number, std::string_view text);
// Whether the target interpreter makes a new object for this constant rather than reusing a
// shared one (scalars only; containers are planned by their own rules).
bool is_fresh_object(const ConstantValue& value, PythonVersion target);
// A string of at most one code point from U+0000 to U+00FF (a shared singleton).
bool is_small_string(std::string_view text);
// The code point of a one-character small string.
uint32_t small_code_point(std::string_view text);

}  // namespace graph

namespace initial_intern_state {

// Settles which strings of the module the target interpreter holds interned and plans the
// module's marshal stream. When the plan says it needs a second pass, call again with it as
// `previous` and use the second plan.
MarshalPlan resolve_module(const code_object::CodeObject& module, PythonVersion target, const InternState& state,
                           const MarshalPlan* previous);

}  // namespace initial_intern_state

}  // namespace tulo::marshal
