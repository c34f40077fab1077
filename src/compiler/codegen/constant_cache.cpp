// The module's constant cache as the flow graph's folds meet it (3.14 and later fold tuples and
// strings in the flow graph, as each unit is finished; earlier releases fold them in the syntax
// tree, before any code object is built).
//
// The interpreter's cache keeps the first object of each value. A tuple the flow graph makes
// from the unit's constants is the cache's tuple of that value where there is one: a code
// object's name tuple when one of that value was built before, whose strings are the interned
// ones (a name tuple holds them); else an equal tuple entered earlier, or the new tuple itself.
// A fold takes its operand's elements, so a tuple folded from a name tuple holds interned
// strings where the cache's string constants of those texts are other objects. Only texts that
// nothing but a name interns show it (texts::is_name_tuple_text: non-ASCII names, dotted module
// names, the names the compiler makes): the flags are kept for tuples that hold one.
//
// Every fold of a string or bytes object is met, wherever the texts are tracked or not: it may
// be a fresh one-character object (note_finished_unit), or have the text of a name the
// compiler makes, from which on those texts are tracked.
#include "common/stack_guard.h"
#include "compiler/codegen/codegen.h"
#include "compiler/codegen/texts.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

namespace {

using constant::ConstantKind;

// A tuple holding, at any depth, a string of a text of a name that nothing else interns.
bool holds_name_tuple_text(const ConstantValue& tuple) {
  check_stack();
  for (const ConstantValue& e : tuple.elements()) {
    if (e.is(ConstantKind::Str) ? texts::is_name_tuple_text(e.text())
                                : e.is(ConstantKind::Tuple) && holds_name_tuple_text(e)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool Codegen::enter_folded(ConstantValue& value) {
  if (value.is(ConstantKind::Str)) {
    folded_texts_ = true;
    note_made_text(value.text());
    if (!enters_folded_constants_) return false;
    // A fold makes a new string, or takes one of its operands' (an element of a tuple, whose
    // text the unit's constants entered first): the cache's object of the text either way.
    value.clear_interned_object();
    if (tracks_texts_ && tracks_text(value.text())) note_first_entry(value.text(), StringEntry::Literal);
    return true;
  }
  folded_texts_ = folded_texts_ || value.is(ConstantKind::Bytes);
  if (!enters_folded_constants_) return false;
  if (!caches_name_tuple_texts_ || !value.is(ConstantKind::Tuple) || !holds_name_tuple_text(value)) return true;
  if (is_built_name_tuple(value)) {
    for (ConstantValue& e : value.mutable_elements()) e.mark_interned_object();
    return true;
  }
  note_constant_tuple(value.elements());
  const std::optional<uint64_t> hash = value.structural_hash();
  if (hash && !adopt_cached_tuple(value, *hash)) cached_tuples_[*hash].push_back(value);
  return true;
}

void Codegen::enter_constant_tuple(ConstantValue& tuple) {
  check_stack();
  if (!holds_name_tuple_text(tuple)) return;
  const std::optional<uint64_t> hash = tuple.structural_hash();
  if (!hash || adopt_cached_tuple(tuple, *hash)) return;
  // A new tuple's elements enter after it (the cache's object is the tuple with them).
  for (ConstantValue& e : tuple.mutable_elements()) {
    if (e.is(ConstantKind::Tuple)) enter_constant_tuple(e);
  }
  cached_tuples_[*hash].push_back(tuple);
}

bool Codegen::adopt_cached_tuple(ConstantValue& tuple, uint64_t hash) {
  const auto same_hash = cached_tuples_.find(hash);
  if (same_hash == cached_tuples_.end()) return false;
  for (const ConstantValue& earlier : same_hash->second) {
    if (ConstantValue::equal(constant::EqualityMode::Key, earlier, tuple)) {
      tuple = earlier;
      return true;
    }
  }
  return false;
}

bool Codegen::is_built_name_tuple(const ConstantValue& tuple) {
  for (const ConstantValue& e : tuple.elements()) {
    if (!e.is(ConstantKind::Str)) return false;
  }
  if (!records_name_tuples_) {
    // Every code object built so far is a nested code object of an open unit, one that dead
    // code dropped, or a constant of one of those.
    auto visit = [this](auto& self, const code_object::CodeObject& code) -> void {
      check_stack();
      note_name_tuples(code);
      for (const ConstantValue& c : code.constants) {
        if (c.is(ConstantKind::Code)) self(self, c.code_object());
      }
    };
    for (const auto& code : nested_code_) visit(visit, *code);
    for (const auto& code : dropped_code_) visit(visit, *code);
    records_name_tuples_ = true;
  }
  return !name_tuples_.empty() && is_name_tuple(tuple);
}

}  // namespace tulo::compiler::codegen
