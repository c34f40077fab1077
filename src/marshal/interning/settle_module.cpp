// Settling which strings of a module the target interpreter holds interned (interning.h), once
// per module, and planning the module's marshal stream from it (plan::resolve_module and
// plan::plan_module, plan.h).
#include <algorithm>
#include <optional>

#include "common/stack_guard.h"
#include "marshal/bookkeeping.h"
#include "marshal/interning/frozenset_rebuilds.h"
#include "marshal/interning/interning.h"
#include "marshal/plan.h"
#include "target/changes.h"

namespace tulo::marshal::plan {

namespace {

using code_object::CodeObject;
using interning::ModuleFacts;
using interning::TextSet;
using constant::ConstantKind;
using constant::ConstantValue;

using KeySet = ObjectKeySet;

const ModuleFacts kNoModuleRecord;

void insert_key(KeySet& keys, const ObjectKey& key) { keys.insert(HashedObjectKey{key, key::hash_key(key)}); }

void mark_small(uint64_t (&bits)[4], std::string_view text) {
  if (text.empty() || !graph::is_small_string(text)) return;
  uint32_t cp = graph::small_code_point(text);
  bits[cp >> 6] |= uint64_t{1} << (cp & 63);
}

// A list of constants that collect_interned_by_identity would look up: only strings, one of
// them not identifier-like.
bool is_identity_candidate(const ConstantVector& list) {
  bool any_to_mark = false;
  for (const ConstantValue& e : list) {
    if (!e.is(ConstantKind::Str)) return false;
    if (!any_to_mark && !key::is_identifier_like(e.text())) any_to_mark = true;
  }
  return any_to_mark;
}

struct Resolution {
  const CodeObject& module;
  const ModuleFacts& record;
  PythonVersion target;
  KeySet name_tuple_keys;
  TextSet interned_texts;
  TextSet interned_apart_texts;
  InternLevel level = InternLevel::Unaffected;
  // Sizes of the module's tree, to reserve the plan's tables once instead of growing them.
  size_t code_count = 0;
  size_t name_count = 0;
  size_t constant_count = 0;
  // Every code object of the tree, each before those nested in it.
  std::vector<const CodeObject*> codes;

  // The lists of constants that collect_interned_by_identity looks up, by key, and a bit per
  // length (63 and more share the last bit). Only a name tuple equal to one of them can mark
  // strings, and such a tuple holds a name that is not identifier-like.
  KeySet candidate_keys;
  uint64_t candidate_lengths = 0;
  // The one-character strings U+0000 .. U+00FF interned when the module is written (see
  // MarshalPlan::small_interned): those start-up interned, and on 3.12 those the module's
  // compilation interns, marked while the tree is walked.
  uint64_t small_interned[4] = {0, 0, 0, 0};
  // The intern bookkeeping the module asks for (ModuleFacts::classify_constants),
  // inferred as the walk finishes each code object.
  bookkeeping::Inference* inference = nullptr;
  // The local-plus names tuples that annotation functions were built with (the keys of
  // name_tuple_keys point into their elements, which moving a list keeps in place).
  std::vector<std::vector<std::string>> built_localsplus_tuples;

  // 3.12: the one-character names of a code object (the parser interned every identifier).
  void mark_small_names(const CodeObject& code) {
    // Small strings have one or two bytes: longer names are passed over without a call.
    for (std::string_view n : code.names) {
      if (n.size() <= 2) mark_small(small_interned, n);
    }
    for (std::string_view n : code.localsplus_names) {
      if (n.size() <= 2) mark_small(small_interned, n);
    }
    mark_small(small_interned, code.name);
    for (const std::string& t : code.intern_facts.identifier_strings) mark_small(small_interned, t);
    for (const std::string& t : code.intern_facts.early_interned) mark_small(small_interned, t);
  }

  // 3.12: a string constant of one letter, digit or "_" is interned by the compilation.
  void mark_small_constant(std::string_view text) {
    if (text.size() != 1) return;
    char c = text[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      mark_small(small_interned, text);
    }
  }

  // Each code object before the nested code objects of its co_consts; the bookkeeping of each
  // after them (the order in which the interpreter builds them).
  void walk_code(const CodeObject& code) {
    check_stack();
    ++code_count;
    codes.push_back(&code);
    name_count += code.names.size() + code.localsplus_names.size();
    constant_count += code.constants.size();
    note_candidate_list(code.constants);
    if (target::marks_small_strings_interned(target)) mark_small_names(code);
    // One pass over the constants: the candidates among them, their intern level and the
    // nested code objects (all three gather into sets or a maximum, so their order is free).
    // The level is the highest of the whole tree: a nested code object's constants are
    // classified when the walk reaches it, not once more for every code object around it.
    const bool classify = record.classify_constants;
    // The kinds note_candidates_in has anything to note in, a bit each.
    auto bit = [](ConstantKind kind) { return uint32_t{1} << static_cast<unsigned>(kind); };
    const uint32_t noted = bit(ConstantKind::Tuple) | bit(ConstantKind::FrozenSet) | bit(ConstantKind::Slice) |
                           (target::marks_small_strings_interned(target) ? bit(ConstantKind::Str) : 0);
    for (const ConstantValue& c : code.constants) {
      if (c.is(ConstantKind::Code)) {
        walk_code(c.code_object());
        continue;
      }
      if (noted & bit(c.kind())) note_candidates_in(c);
      if (classify && level != InternLevel::ModuleDependent) {
        level = std::max(level, interning::constant_intern_level(c, target));
      }
    }
    // The inference adds to early_interned (3.13 and later only: the 3.12 marks above read
    // what the compile pipeline recorded) and sets class_qualname_312 (3.12 only). The module
    // asked for it, so the code objects are its to fill in.
    if (inference) inference->finish_unit(const_cast<CodeObject&>(code), &code == &module);
    interned_texts.insert(code.intern_facts.early_interned.begin(), code.intern_facts.early_interned.end());
  }

  // The candidate lists among a list of constants and the tuples at any depth inside them,
  // outside nested code objects (walk_code reaches those); on 3.12, the one-character string
  // constants among them as well.
  void note_candidates(const ConstantVector& list) {
    note_candidate_list(list);
    for (const ConstantValue& c : list) note_candidates_in(c);
  }
  // The list itself, without the tuples inside it.
  void note_candidate_list(const ConstantVector& list) {
    if (is_identity_candidate(list)) {
      candidate_lengths |= uint64_t{1} << std::min<size_t>(list.size(), 63);
      insert_key(candidate_keys, ObjectKey{KeyTag::StrTuple, static_cast<uint8_t>(StrTupleRepresentation::Constants),
                                           0, 0, list.data(), list.size()});
    }
  }

  void note_candidates_in(const ConstantValue& value) {
    check_stack();
    switch (value.kind()) {
      case ConstantKind::Str:
        if (target::marks_small_strings_interned(target)) mark_small_constant(value.text());
        return;
      case ConstantKind::Tuple:
        note_candidates(value.elements());
        return;
      case ConstantKind::FrozenSet:
        for (const ConstantValue& m : value.elements()) note_candidates_in(m);
        return;
      case ConstantKind::Slice:
        note_candidates_in(value.slice_bounds().start);
        note_candidates_in(value.slice_bounds().stop);
        note_candidates_in(value.slice_bounds().step);
        return;
      default:
        return;
    }
  }

  // The keys of the name tuples equal to a candidate list.
  void note_name_tuple(std::span<const code_object::NameRef> names) {
    if (((candidate_lengths >> std::min<size_t>(names.size(), 63)) & 1) == 0) return;
    note_name_tuple_key(ObjectKey::of_names(names, StrTupleRepresentation::Names));
  }
  void note_owned_tuple(std::span<const std::string> texts) {
    if (((candidate_lengths >> std::min<size_t>(texts.size(), 63)) & 1) == 0) return;
    note_name_tuple_key(ObjectKey::of_owned_texts(texts));
  }
  void note_name_tuple_key(const ObjectKey& k) {
    HashedObjectKey hashed{k, key::hash_key(k)};
    if (candidate_keys.contains(hashed)) name_tuple_keys.insert(hashed);
  }

  void collect_name_tuple_keys() {
    for (const CodeObject* code : codes) note_built_name_tuples(*code);
    for (const auto& dropped : record.dropped_code) note_dropped_name_tuples(*dropped);
  }
  // The name tuples a code object was built with, which the module's constant cache holds. An
  // annotation function shows its parameter `.format` as `format`, in a tuple of its own made
  // after the code object was built with the tuple that has `.format`: the tuple shown enters
  // no cache, so no constant is that tuple.
  void note_built_name_tuples(const CodeObject& code) {
    note_name_tuple(code.names);
    if (!code.owns_localsplus_tuple) [[likely]] {
      note_name_tuple(code.localsplus_names);
      return;
    }
    if (code.localsplus_names.empty() || code.localsplus_names[0].text() != "format") return;
    std::vector<std::string>& built =
        built_localsplus_tuples.emplace_back(code.localsplus_names.begin(), code.localsplus_names.end());
    built[0] = ".format";
    note_owned_tuple(built);
  }
  // The name tuples of a code object of dead code and of those nested in it: built, they are
  // the objects of equal tuple constants as any other code object's are.
  void note_dropped_name_tuples(const CodeObject& code) {
    check_stack();
    note_built_name_tuples(code);
    for (const ConstantValue& c : code.constants) {
      if (c.is(ConstantKind::Code)) note_dropped_name_tuples(c.code_object());
    }
  }

  // 3.12, where some texts' names are objects apart: the keys of the name tuples that were a
  // tuple constant entered before them (ModuleFacts::constant_name_tuples) and hold such a text.
  KeySet constant_name_tuple_keys;
  void collect_constant_name_tuple_keys() {
    for (const std::vector<std::string>& tuple : record.constant_name_tuples) {
      if (std::any_of(tuple.begin(), tuple.end(), [&](const std::string& t) { return interned_apart_texts.contains(t); })) {
        insert_key(constant_name_tuple_keys, ObjectKey::of_owned_texts(tuple));
      }
    }
  }

  // Strings of constant lists equal to a name tuple that the module builds or that holds a
  // name that is not identifier-like: such a list is that tuple, so its strings are interned.
  void collect_interned_by_identity(IdentitySets& sets) {
    if (name_tuple_keys.empty()) return;
    // The keys are name tuples: only a list of strings can equal one, and only a list holding
    // a string that is not identifier-like has anything to mark, so other lists are not hashed.
    auto match_list = [&](const ConstantVector& list) {
      if (!is_identity_candidate(list)) return;
      ObjectKey k{KeyTag::StrTuple, static_cast<uint8_t>(StrTupleRepresentation::Constants), 0, 0, list.data(),
                  list.size()};
      const HashedObjectKey hashed{k, key::hash_key(k)};
      if (!name_tuple_keys.contains(hashed)) return;
      // (3.12: a tuple constant that a name tuple was, entered before it, holds the constants'
      // strings of the texts whose names are objects apart.)
      const bool apart = !constant_name_tuple_keys.empty() && constant_name_tuple_keys.contains(hashed);
      for (const ConstantValue& e : list) {
        if (e.is(ConstantKind::Str) && !key::is_identifier_like(e.text()) &&
            !(apart && interned_apart_texts.contains(e.text()))) {
          sets.interned_strings.insert(&e);
        }
      }
    };
    auto visit = [&](auto& self, const ConstantValue& v) -> void {
      check_stack();
      switch (v.kind()) {
        case ConstantKind::Tuple:
          match_list(v.elements());
          for (const ConstantValue& e : v.elements()) self(self, e);
          return;
        case ConstantKind::FrozenSet:
          for (const ConstantValue& e : v.elements()) self(self, e);
          return;
        case ConstantKind::Slice:
          self(self, v.slice_bounds().start);
          self(self, v.slice_bounds().stop);
          self(self, v.slice_bounds().step);
          return;
        case ConstantKind::Code:
          match_list(v.code_object().constants);
          for (const ConstantValue& c : v.code_object().constants) self(self, c);
          return;
        default:
          return;
      }
    };
    match_list(module.constants);
    for (const ConstantValue& c : module.constants) visit(visit, c);
  }
};


// What every planning pass of a module starts from: which strings are interned, which
// frozensets are rebuilt, and the sizes of the module's tree. Settled once per module.
// The list of code objects of the calling thread's last settled module, kept for the next.
thread_local std::vector<const CodeObject*> spare_codes;

struct Settled {
  Resolution r;
  RebuiltFrozenSets rebuilt;

  Settled(const Settled&) = delete;
  Settled& operator=(const Settled&) = delete;
  ~Settled() {
    r.codes.clear();
    if (r.codes.capacity() <= (size_t{1} << 16)) spare_codes = std::move(r.codes);
  }

  Settled(const CodeObject& module, PythonVersion target, const InternState& state)
      : r{module, module.module_record ? *module.module_record : kNoModuleRecord, target, {}, {}, {},
          InternLevel::Unaffected, 0, 0, 0, std::move(spare_codes), {}, 0, {}, nullptr, {}, {}} {
    r.codes.clear();
    const ModuleFacts& record = r.record;
    // (A name-character string is written interned whatever object it is.)
    for (const std::string& t : record.canonical_strings) {
      if (interning::is_name_chars(t)) continue;
      (interning::is_static_name_apart(target, t) ? r.interned_apart_texts : r.interned_texts).insert(t);
    }
    // The constant of a class body that dead code dropped is the interned string unless the
    // text was interned before that class body was built (as Inference::finish_class_body
    // decides for the class bodies that are written).
    const FxHashSet<std::string_view> after_warning(record.dropped_after_warning.begin(),
                                                    record.dropped_after_warning.end());
    for (const std::string& qualname : record.dropped_class_qualnames) {
      if (!interning::is_initially_interned(target, qualname) &&
          !state.interns_warning_name(target, qualname, after_warning.contains(qualname)) &&
          (module.file_name_is_raw || module.file_name != qualname) && !record.import_dotted_names.contains(qualname)) {
        r.interned_texts.insert(qualname);
      }
    }
    if (!r.interned_apart_texts.empty()) r.collect_constant_name_tuple_keys();
    const uint64_t(&initially)[4] = interning::one_char_initially_interned_bits(target);
    std::copy(std::begin(initially), std::end(initially), r.small_interned);
    if (target::marks_small_strings_interned(target)) {
      for (const std::string& t : record.canonical_strings) mark_small(r.small_interned, t);
      r.small_interned[2] |= record.latin1_char_names[0];
      r.small_interned[3] |= record.latin1_char_names[1];
    }
    std::optional<bookkeeping::Inference> inference;
    if (record.classify_constants) r.inference = &inference.emplace(module, target, state);
    r.walk_code(module);
    r.inference = nullptr;
    if (!record.needs_no_name_tuple_keys && !r.candidate_keys.empty()) {
      for (const auto& tuple : record.runtime_string_tuples) r.note_owned_tuple(tuple);
      r.collect_name_tuple_keys();
    }
    (void)interning::resolve_frozenset_rebuilds(module, r.level, target, state, rebuilt);
  }
};

// Plans the module's stream from what is settled. The plan's identity sets and interned small
// strings come from `previous` when there is one (they do not depend on the pass).
MarshalPlan plan_pass(Settled& settled, const MarshalPlan* previous) {
  Resolution& r = settled.r;
  const CodeObject& module = r.module;
  const ModuleFacts& record = r.record;
  const PythonVersion target = r.target;
  MarshalPlan plan = plan::new_plan();
  plan.target = target;
  if (previous) {
    plan.identity_sets = previous->identity_sets;
    std::copy(std::begin(previous->small_interned), std::end(previous->small_interned), plan.small_interned);
  } else {
    r.collect_interned_by_identity(plan.identity_sets);
    std::copy(std::begin(r.small_interned), std::end(r.small_interned), plan.small_interned);
  }
  // Every code object records about a dozen occurrences of its own, one per name and one or
  // more per constant; distinct interned texts are fewer than the names.
  size_t occurrence_estimate = 12 * r.code_count + r.name_count + 2 * r.constant_count;
  plan.occurrences.reserve(occurrence_estimate);
  plan.nodes.reserve(occurrence_estimate / 2);
  // Distinct interned texts come to a fifth to a quarter of the names and constants on the
  // standard libraries: the table (zero-filled when reserved) is reserved for a third of them
  // and grows in the rare module with more.
  plan.text_nodes.reserve(r.name_count / 3 + r.constant_count / 3 + r.code_count);
  plan.keyed_nodes.reserve(r.constant_count / 2 + 4 * r.code_count);
  plan.use_singleton_table = module.constants.size() > 31;
  plan.fresh_one_char = record.fresh_one_char_strings;
  plan.fresh_one_byte = record.fresh_one_byte_bytes;
  plan.any_fresh_small = record.fresh_one_char_strings.any() || record.fresh_one_byte_bytes.any();
  plan.empty_bytes_keyed = record.empty_bytes_keyed;

  PlanContext context;
  context.plan = &plan;
  context.interned_texts = r.interned_texts.empty() ? nullptr : &r.interned_texts;
  if (!r.interned_apart_texts.empty()) {
    plan.interned_apart_texts = &r.interned_apart_texts;
    if (!r.constant_name_tuple_keys.empty()) {
      plan.constant_name_tuples = &r.constant_name_tuple_keys;
      // (plan_name_tuple looks for those tuples where it looks names up by their texts.)
      plan.name_ids.take_none();
    }
  }
  context.rebuilt_frozensets = settled.rebuilt.empty() ? nullptr : &settled.rebuilt;
  context.previous = previous;
  plan.out.open();
  // The module's code object is flagged, except by 3.15.
  plan::build(module, context, !target::leaves_module_code_unflagged(target));
  return plan;
}

}  // namespace

MarshalPlan resolve_module(const CodeObject& module, PythonVersion target, const InternState& state,
                           const MarshalPlan* previous) {
  Settled settled(module, target, state);
  return plan_pass(settled, previous);
}

namespace {

// Whether every frozenset order of a first pass is the order that its own plan gives: then a
// second pass would walk the same objects in the same order and make the same plan.
bool orders_hold(const MarshalPlan& first) {
  for (const FrozenSetOrder& order : first.frozen_set_orders) {
    std::vector<key::SortEntry> planned = key::order_frozenset_members_with_plan(*order.set, first.target, first);
    for (size_t i = 0; i < planned.size(); ++i) {
      if (planned[i].member != order.members[i]) return false;
    }
  }
  return true;
}

}  // namespace

MarshalPlan plan_module(const CodeObject& module, PythonVersion target, const InternState& state) {
  Settled settled(module, target, state);
  MarshalPlan first = plan_pass(settled, nullptr);
  if (!first.needs_second_pass || orders_hold(first)) return first;
  return plan_pass(settled, &first);
}

}  // namespace tulo::marshal::plan
