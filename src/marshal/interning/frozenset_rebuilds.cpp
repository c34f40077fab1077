#include "marshal/interning/frozenset_rebuilds.h"

#include <algorithm>

#include "common/stack_guard.h"
#include "marshal/interning/interning.h"
#include "marshal/plan.h"
#include "common/text_filter.h"
#include "target/changes.h"

namespace tulo::marshal::interning {

namespace {

using interning::CodeCreated;
using code_object::CodeObject;
using interning::ModuleFacts;
using interning::StringTupleCached;
using interning::TextSet;
using constant::ConstantKind;
using constant::ConstantValue;

const ModuleFacts kNoModuleRecord;

const ModuleFacts& record_of(const CodeObject& module) {
  return module.module_record ? *module.module_record : kNoModuleRecord;
}

InternLevel max_level(InternLevel a, InternLevel b) { return a < b ? b : a; }

// The string-tuple cache entry's origin: a names tuple, or a constant tuple.
enum class TupleOrigin : uint8_t { NamesTuple = 0, ConstantTuple = 1 };

struct TextListHash {
  size_t operator()(const std::vector<std::string>& texts) const {
    FxHasher h;
    h.write_u64(texts.size());
    for (const std::string& t : texts) h.write_str(t);
    return h.finish();
  }
};

// Replays the interning of the module's strings. Whether interning replaces a string depends
// only on what happened to strings of the same text before, and only a frozenset member's
// replacement makes a difference: the replay keeps the state of the texts of frozenset
// members alone and passes over every other text.
class InternReplay {
 public:
  InternReplay(const CodeObject& module, const InternState& state, PythonVersion version, RebuiltFrozenSets& rebuilt,
               const TextFilter& member_texts)
      : module_(module), state_(state), version_(version), rebuilt_(rebuilt), member_texts_(member_texts) {
    const ModuleFacts& record = record_of(module);
    for (const std::string& text : record.canonical_strings) {
      if (member_texts_.contains(text)) canonical_texts_.insert(text);
    }
    // The parser interned these before any code object was built.
    if (record.parser_names) {
      for (const std::string& text : *record.parser_names) {
        if (member_texts_.contains(text)) interned_texts_.insert(text);
      }
    }
  }

  // For a module whose source is not known (one read back from a stream): the parser interned
  // every name it read before any code object was built, and the code objects' names stand for
  // those.
  void prefill_module_identifiers(const CodeObject& code) {
    check_stack();
    for (const std::string& text : code.intern_facts.identifier_strings) note_interned(text);
    auto add = [&](std::string_view name) {
      if (member_texts_.contains(name) && (graph::is_small_string(name) || is_name_chars(name))) {
        interned_texts_.insert(name);
      }
    };
    for (std::string_view n : code.names) add(n);
    for (std::string_view n : code.localsplus_names) add(n);
    add(code.name);
    for (const ConstantValue& c : code.constants) {
      if (c.is(ConstantKind::Code)) prefill_module_identifiers(c.code_object());
    }
  }

  // Creation order is post-order: nested code objects before their parent.
  void replay_code_tree(const CodeObject& code) {
    check_stack();
    for (const ConstantValue& c : code.constants) {
      if (c.is(ConstantKind::Code)) replay_code_tree(c.code_object());
    }
    replay_code_creation(code, false, false);
  }

  // The module's code objects and those the interpreter built for dead code and dropped, in
  // the order they were built (each code object's build number).
  void replay_built_code(const std::vector<std::shared_ptr<const CodeObject>>& dropped) {
    std::vector<const CodeObject*> built;
    auto gather = [&built](auto& self, const CodeObject& code) -> void {
      check_stack();
      built.push_back(&code);
      for (const ConstantValue& c : code.constants) {
        if (c.is(ConstantKind::Code)) self(self, c.code_object());
      }
    };
    gather(gather, module_);
    for (const auto& code : dropped) gather(gather, *code);
    std::sort(built.begin(), built.end(), [](const CodeObject* a, const CodeObject* b) {
      return a->intern_facts.build_number < b->intern_facts.build_number;
    });
    // The copies of a `finally` body share one object for equal code objects: built once more,
    // it interns nothing new.
    built.erase(std::unique(built.begin(), built.end()), built.end());
    for (const CodeObject* code : built) replay_code_creation(*code, false, false);
  }

  void replay_events(const std::vector<interning::InternEvent>& events) {
    FxHashMap<uint64_t, const CodeObject*> units;
    index_unit_numbers(module_, units);
    for (uint64_t position = 0; position < events.size(); ++position) {
      if (const auto* cached = std::get_if<StringTupleCached>(&events[position])) {
        tuple_cache_.try_emplace(cached->strings, TupleOrigin::ConstantTuple);
        continue;
      }
      const CodeCreated& created = std::get<CodeCreated>(events[position]);
      auto names_entry = tuple_cache_.try_emplace(created.names, TupleOrigin::NamesTuple).first;
      bool names_flag = names_entry->second == TupleOrigin::ConstantTuple;
      if (created.consts_tuple) tuple_cache_.try_emplace(*created.consts_tuple, TupleOrigin::ConstantTuple);
      auto locals_entry = tuple_cache_.try_emplace(created.localsplus_names, TupleOrigin::NamesTuple).first;
      bool locals_flag = locals_entry->second == TupleOrigin::ConstantTuple;
      auto unit = units.find(position);
      if (unit != units.end()) {
        replay_code_creation(*unit->second, names_flag, locals_flag);
        continue;
      }
      replay_early_interned(created.early_interned);
      replay_names(created.names, names_flag);
      for (const std::string& s : created.string_constants) intern_string(s);
      replay_names(created.localsplus_names, locals_flag);
      if (target::interns_code_metadata(version_)) {
        if (!created.filename_is_raw) note_interned(created.filename);
        note_interned(created.name);
        note_interned(created.qualified_name);
      }
    }
  }

  void replay_code_creation(const CodeObject& code, bool names_flag, bool locals_flag) {
    built_after_warning_ = code.intern_facts.built_after_warning;
    replay_early_interned(code.intern_facts.early_interned);
    replay_names(code.names, names_flag);
    for (auto it = code.constants.rbegin(); it != code.constants.rend(); ++it) intern_constant(*it);
    replay_names(code.localsplus_names, locals_flag);
    if (target::interns_code_metadata(version_)) {
      if (!code.file_name_is_raw) note_interned(code.file_name.str());
      note_interned(code.name);
      note_interned(code.qualified_name);
    }
  }

  // The outcome for a text that no frozenset holds is never asked: Unchanged.
  InternOutcome intern_string(std::string_view text) {
    if (!member_texts_.contains(text)) return InternOutcome::Unchanged;
    if (!text.empty() && graph::is_small_string(text) &&
        is_one_char_replaced_on_intern(version_, graph::small_code_point(text))) {
      interned_texts_.emplace(text);
      return InternOutcome::Replaced;  // the interpreter's own interned object stands in
    }
    if (graph::is_small_string(text)) {
      interned_texts_.emplace(text);
      canonical_texts_.emplace(text);
      return InternOutcome::Unchanged;
    }
    if (!is_name_chars(text)) return InternOutcome::Unchanged;
    if (canonical_texts_.contains(text)) return InternOutcome::Unchanged;
    InternOutcome outcome = InternOutcome::Unchanged;
    if (interned_texts_.contains(text) || state_.is_interned_when_built(version_, text, built_after_warning_)) {
      outcome = InternOutcome::Replaced;
    } else {
      canonical_texts_.emplace(text);  // this object becomes the interned one
    }
    interned_texts_.emplace(text);
    return outcome;
  }

  InternOutcome intern_constant(const ConstantValue& value) {
    check_stack();
    switch (value.kind()) {
      case ConstantKind::Str:
        return intern_string(value.text());
      case ConstantKind::Tuple: {
        const auto& elements = value.elements();
        for (auto it = elements.rbegin(); it != elements.rend(); ++it) intern_constant(*it);
        return InternOutcome::Unchanged;  // a tuple is changed in place
      }
      case ConstantKind::FrozenSet: {
        bool replaced = false;
        for (const ConstantValue& m : value.elements()) {
          if (intern_constant(m) == InternOutcome::Replaced) replaced = true;
        }
        if (!replaced) return InternOutcome::Unchanged;
        rebuilt_.insert(&value.elements());
        return InternOutcome::Replaced;
      }
      default:
        return InternOutcome::Unchanged;
    }
  }

 private:
  static void index_unit_numbers(const CodeObject& code, FxHashMap<uint64_t, const CodeObject*>& units) {
    check_stack();
    if (code.intern_facts.unit_number) units.try_emplace(*code.intern_facts.unit_number, &code);
    for (const ConstantValue& c : code.constants) {
      if (c.is(ConstantKind::Code)) index_unit_numbers(c.code_object(), units);
    }
  }

  template <typename Texts>
  void replay_early_interned(const Texts& early) {
    const interning::TextList& module_identifiers = module_.intern_facts.identifier_strings;
    const std::optional<TextSet>& parser_names = record_of(module_).parser_names;
    for (const std::string& s : early) {
      if (!member_texts_.contains(s)) continue;
      interned_texts_.insert(s);
      if (std::find(module_identifiers.begin(), module_identifiers.end(), s) == module_identifiers.end() &&
          !(parser_names && parser_names->contains(s))) {
        canonical_texts_.insert(s);
      }
    }
  }

  template <typename NameList>
  void replay_names(const NameList& names, bool through_interning) {
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
      if (through_interning) {
        intern_string(*it);
      } else {
        note_interned(*it);
      }
    }
  }

  void note_interned(std::string_view text) {
    if (member_texts_.contains(text)) interned_texts_.insert(text);
  }

  const CodeObject& module_;
  const InternState& state_;
  PythonVersion version_;
  RebuiltFrozenSets& rebuilt_;
  const TextFilter& member_texts_;
  // The code object being built was built after the code generator's first warning.
  bool built_after_warning_ = false;
  // Views of texts held by the module's code objects and record, which outlive the replay.
  FxHashSet<std::string_view> interned_texts_;
  FxHashSet<std::string_view> canonical_texts_;
  FxHashMap<std::vector<std::string>, TupleOrigin, TextListHash> tuple_cache_;
};

// The fast path: only start-up strings can replace members. Returns whether the value counts
// as replaced for a frozenset that contains it.
bool mark_rebuilt_by_start_up(const ConstantValue& value, PythonVersion version, const InternState& state,
                              RebuiltFrozenSets& rebuilt) {
  check_stack();
  auto examined = [](const ConstantValue& v) {
    return v.is(ConstantKind::Tuple) || v.is(ConstantKind::FrozenSet) || v.is(ConstantKind::Code);
  };
  switch (value.kind()) {
    case ConstantKind::Str:
      if (!is_frozenset_relevant(version, value.text())) return false;
      return graph::is_small_string(value.text()) || state.is_interned(version, value.text());
    case ConstantKind::FrozenSet:
      for (const ConstantValue& m : value.elements()) {
        if (!m.is(ConstantKind::Str) && !examined(m)) continue;
        if (mark_rebuilt_by_start_up(m, version, state, rebuilt)) {
          rebuilt.insert(&value.elements());
          return true;
        }
      }
      return false;
    case ConstantKind::Tuple: {
      const auto& elements = value.elements();
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
        if (examined(*it)) mark_rebuilt_by_start_up(*it, version, state, rebuilt);
      }
      return false;
    }
    case ConstantKind::Code:
      for (const ConstantValue& c : value.code_object().constants) {
        if (examined(c)) mark_rebuilt_by_start_up(c, version, state, rebuilt);
      }
      return false;
    default:
      return false;
  }
}

// The texts of the strings held by frozensets (at any depth inside them) anywhere in the
// constants of `value`.
void collect_member_texts(const ConstantValue& value, bool in_frozenset, TextFilter& texts) {
  check_stack();
  switch (value.kind()) {
    case ConstantKind::Str:
      if (in_frozenset) texts.add(value.text());
      return;
    case ConstantKind::Tuple:
      for (const ConstantValue& e : value.elements()) collect_member_texts(e, in_frozenset, texts);
      return;
    case ConstantKind::FrozenSet:
      for (const ConstantValue& m : value.elements()) collect_member_texts(m, true, texts);
      return;
    case ConstantKind::Slice:
      collect_member_texts(value.slice_bounds().start, in_frozenset, texts);
      collect_member_texts(value.slice_bounds().stop, in_frozenset, texts);
      collect_member_texts(value.slice_bounds().step, in_frozenset, texts);
      return;
    case ConstantKind::Code:
      for (const ConstantValue& c : value.code_object().constants) collect_member_texts(c, false, texts);
      return;
    default:
      return;
  }
}

bool has_early_interned(const CodeObject& code) {
  if (!code.intern_facts.early_interned.empty()) return true;
  return std::any_of(code.constants.begin(), code.constants.end(), [](const ConstantValue& c) {
    return c.is(ConstantKind::Code) && has_early_interned(c.code_object());
  });
}

// Whether some code object of the tree interns one of the texts by name: as an identifier
// string, an early-interned string, in co_names or co_localsplusnames, as co_name, or (3.13 and
// later) as its file name.
bool code_tree_interns_any(const CodeObject& code, const TextFilter& texts, PythonVersion version) {
  check_stack();
  auto any_in = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](std::string_view t) { return texts.contains(t); });
  };
  if (any_in(code.intern_facts.identifier_strings) || any_in(code.intern_facts.early_interned) || any_in(code.names) ||
      any_in(code.localsplus_names) || texts.contains(code.name) ||
      (target::interns_code_metadata(version) && !code.file_name_is_raw && texts.contains(code.file_name))) {
    return true;
  }
  return std::any_of(code.constants.begin(), code.constants.end(), [&](const ConstantValue& c) {
    return c.is(ConstantKind::Code) && code_tree_interns_any(c.code_object(), texts, version);
  });
}

// Whether some code object of the tree holds a name-character string constant of one of the
// texts, at any depth of its tuples and frozensets: building it interns the string.
bool code_tree_holds_constant(const CodeObject& code, const TextFilter& texts) {
  auto holds = [&](auto& self, const ConstantValue& c) -> bool {
    check_stack();
    switch (c.kind()) {
      case ConstantKind::Str:
        return texts.contains(c.text());
      case ConstantKind::Tuple:
      case ConstantKind::FrozenSet:
        return std::any_of(c.elements().begin(), c.elements().end(), [&](const ConstantValue& e) { return self(self, e); });
      case ConstantKind::Code:
        return code_tree_holds_constant(c.code_object(), texts);
      default:
        return false;
    }
  };
  return std::any_of(code.constants.begin(), code.constants.end(), [&](const ConstantValue& c) { return holds(holds, c); });
}

// The member texts (through nested tuples, frozensets and slices) that start-up did not
// intern and whose interning by the module would replace them.
void collect_module_dependent_members(const ConstantValue& member, PythonVersion version, TextFilter& texts) {
  check_stack();
  switch (member.kind()) {
    case ConstantKind::Str:
      if (is_frozenset_relevant(version, member.text()) && !graph::is_small_string(member.text()) &&
          !is_initially_interned(version, member.text())) {
        texts.add(member.text());
      }
      return;
    case ConstantKind::Tuple:
    case ConstantKind::FrozenSet:
      for (const ConstantValue& m : member.elements()) collect_module_dependent_members(m, version, texts);
      return;
    case ConstantKind::Slice:
      collect_module_dependent_members(member.slice_bounds().start, version, texts);
      collect_module_dependent_members(member.slice_bounds().stop, version, texts);
      collect_module_dependent_members(member.slice_bounds().step, version, texts);
      return;
    default:
      return;
  }
}

// Those of the members of frozensets anywhere in the constants of code objects of `value`.
void collect_frozenset_members(const ConstantValue& value, PythonVersion version, TextFilter& texts) {
  check_stack();
  switch (value.kind()) {
    case ConstantKind::FrozenSet:
      for (const ConstantValue& m : value.elements()) collect_module_dependent_members(m, version, texts);
      return;
    case ConstantKind::Tuple:
      for (const ConstantValue& m : value.elements()) collect_frozenset_members(m, version, texts);
      return;
    case ConstantKind::Slice:
      collect_frozenset_members(value.slice_bounds().start, version, texts);
      collect_frozenset_members(value.slice_bounds().stop, version, texts);
      collect_frozenset_members(value.slice_bounds().step, version, texts);
      return;
    case ConstantKind::Code:
      for (const ConstantValue& c : value.code_object().constants) collect_frozenset_members(c, version, texts);
      return;
    default:
      return;
  }
}

// Whether a frozenset member that start-up did not intern is interned by some code object of
// the module or by the parser as a name the source spells: the members are few, so they are
// gathered first and the names tested against them.
bool module_frozensets_need_replay(const CodeObject& module, PythonVersion version) {
  TextFilter members;
  for (const ConstantValue& c : module.constants) collect_frozenset_members(c, version, members);
  if (members.empty()) return false;
  const ModuleFacts& record = record_of(module);
  const std::optional<TextSet>& names = record.parser_names;
  const auto member = [&](const std::string& t) { return members.contains(t); };
  if ((names && std::any_of(names->begin(), names->end(), member)) || code_tree_interns_any(module, members, version)) {
    return true;
  }
  // The code objects of dead code were built, and interned their names and constants.
  return std::any_of(record.dropped_code.begin(), record.dropped_code.end(), [&](const auto& code) {
    return code_tree_interns_any(*code, members, version) || code_tree_holds_constant(*code, members);
  });
}

}  // namespace

namespace {

struct RepeatedMembers {
  PythonVersion version;
  TextFilter& texts;
  // Frozensets by their members' fingerprint: one that collides with another's only adds texts.
  FxHashSet<uint64_t> seen;
  bool any_module_dependent = false;

  // The name texts of a frozenset's members, those inside its tuples too.
  void add_member_texts(const ConstantValue& value) {
    check_stack();
    for (const ConstantValue& m : value.elements()) {
      if (m.is(ConstantKind::Str)) {
        if (m.text().size() >= 2 && is_name_chars(m.text())) {
          texts.add(m.text());
          any_module_dependent = any_module_dependent || !is_initially_interned(version, m.text());
        }
      } else if (m.is(ConstantKind::Tuple) || m.is(ConstantKind::FrozenSet)) {
        add_member_texts(m);
      }
    }
  }

  void visit(const CodeObject& code) {
    check_stack();
    for (const ConstantValue& c : code.constants) {
      if (c.is(ConstantKind::FrozenSet)) {
        if (!seen.insert(c.deep_key_fingerprint()).second) add_member_texts(c);
      } else if (c.is(ConstantKind::Code)) {
        visit(c.code_object());
      }
    }
  }
};

}  // namespace

bool collect_repeated_frozenset_name_texts(const CodeObject& module, PythonVersion version, TextFilter& texts) {
  RepeatedMembers members{version, texts, {}, false};
  members.visit(module);
  return members.any_module_dependent;
}

bool is_frozenset_relevant(PythonVersion version, std::string_view text) {
  if (!graph::is_small_string(text)) return is_name_chars(text);
  return !text.empty() && is_one_char_replaced_on_intern(version, graph::small_code_point(text));
}

InternLevel member_intern_level(const ConstantValue& member, PythonVersion target) {
  check_stack();
  switch (member.kind()) {
    case ConstantKind::Str:
      if (!is_frozenset_relevant(target, member.text())) return InternLevel::Unaffected;
      if (graph::is_small_string(member.text())) return InternLevel::StartUpOnly;
      return is_initially_interned(target, member.text()) ? InternLevel::StartUpOnly : InternLevel::ModuleDependent;
    case ConstantKind::Tuple:
    case ConstantKind::FrozenSet: {
      InternLevel level = InternLevel::Unaffected;
      for (const ConstantValue& m : member.elements()) {
        level = max_level(level, member_intern_level(m, target));
        if (level == InternLevel::ModuleDependent) break;
      }
      return level;
    }
    case ConstantKind::Slice: {
      const auto& b = member.slice_bounds();
      InternLevel level = member_intern_level(b.start, target);
      if (level != InternLevel::ModuleDependent) level = max_level(level, member_intern_level(b.stop, target));
      if (level != InternLevel::ModuleDependent) level = max_level(level, member_intern_level(b.step, target));
      return level;
    }
    default:
      return InternLevel::Unaffected;
  }
}

InternLevel constant_intern_level(const ConstantValue& value, PythonVersion target) {
  auto over = [&](const auto& list, auto level_of) {
    check_stack();
    InternLevel level = InternLevel::Unaffected;
    for (const ConstantValue& c : list) {
      level = max_level(level, level_of(c));
      if (level == InternLevel::ModuleDependent) break;
    }
    return level;
  };
  auto constant_level = [&](const ConstantValue& c) { return constant_intern_level(c, target); };
  switch (value.kind()) {
    case ConstantKind::Tuple:
      return over(value.elements(), constant_level);
    case ConstantKind::Code:
      return over(value.code_object().constants, constant_level);
    case ConstantKind::Slice: {
      check_stack();
      const auto& b = value.slice_bounds();
      InternLevel level = constant_intern_level(b.start, target);
      if (level != InternLevel::ModuleDependent) level = max_level(level, constant_intern_level(b.stop, target));
      if (level != InternLevel::ModuleDependent) level = max_level(level, constant_intern_level(b.step, target));
      return level;
    }
    case ConstantKind::FrozenSet:
      return over(value.elements(), [&](const ConstantValue& m) { return member_intern_level(m, target); });
    default:
      return InternLevel::Unaffected;
  }
}

compiler::CompileResult<void> resolve_frozenset_rebuilds(const CodeObject& module, InternLevel level,
                                                         PythonVersion target, const InternState& state,
                                                         RebuiltFrozenSets& rebuilt) {
  if (level == InternLevel::Unaffected) return {};
  const ModuleFacts& record = record_of(module);
  bool has_events = !record.intern_events.empty();
  // The texts of frozenset members, gathered when asked for.
  TextFilter member_texts;
  bool members_collected = false;
  auto members = [&]() -> const TextFilter& {
    if (!members_collected) {
      for (const ConstantValue& c : module.constants) collect_member_texts(c, false, member_texts);
      members_collected = true;
    }
    return member_texts;
  };
  // A member whose constant object is the interned one is never replaced.
  bool has_canonical = std::any_of(record.canonical_strings.begin(), record.canonical_strings.end(),
                                   [&](const std::string& t) { return members().contains(t); });
  // Where the code generator warned, the warning's names count for some code objects only:
  // the replay follows their creation.
  bool full = level == InternLevel::StartUpOnly
                  ? has_events || has_canonical || has_early_interned(module)
                  : has_events || has_canonical ||
                        state.warning_names() == WarningNames::AfterCodeGeneratorWarning ||
                        module_frozensets_need_replay(module, target);
  if (!full) {
    for (const ConstantValue& c : module.constants) {
      if (c.is(ConstantKind::Tuple) || c.is(ConstantKind::FrozenSet) || c.is(ConstantKind::Code)) {
        mark_rebuilt_by_start_up(c, target, state, rebuilt);
      }
    }
    return {};
  }
  members();
  InternReplay replay(module, state, target, rebuilt, member_texts);
  if (level == InternLevel::ModuleDependent && !record.parser_names) replay.prefill_module_identifiers(module);
  if (has_events) {
    replay.replay_events(record.intern_events);
  } else if (!record.dropped_code.empty() && module.intern_facts.build_number != 0) {
    replay.replay_built_code(record.dropped_code);
  } else {
    replay.replay_code_tree(module);
  }
  return {};
}

}  // namespace tulo::marshal::interning
