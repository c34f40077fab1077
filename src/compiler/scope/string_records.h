// The module's record of identifier texts and string facts: the texts CPython's parser and
// compiler create (and intern) while they process the module (identifiers, import parts,
// private names in their mangled forms), the attribute names stored through `self` (a class's
// `__static_attributes__`), the `finally` bodies of `try` statements, and two facts about
// string and bytes constants. Scope analysis fills it; the code generator and the planning
// of interned strings read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hash_map.h"
#include "common/python_version.h"
#include "compiler/scope/name_interner.h"
#include "python/ast.h"

namespace tulo::compiler::scope {

struct FinallyKey {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const FinallyKey&) const = default;
  size_t fx_hash() const { return fx_hash_u64(uint64_t{start} << 32 | end); }
};

struct StringBookkeeping {
  // Texts with a state byte; scope analysis only inserts absent texts, with state 0.
  FxHashMap<std::string, uint8_t> string_states;
  FxHashSet<std::string> mangled_forms;  // mangled forms that differ from the written name
  FxHashSet<std::string> dunder_names;   // recorded texts that contain "__"
  FxHashSet<std::string> self_attribute_stores;
  std::optional<std::string> private_class;
  std::optional<FxHashSet<std::string>> mangle_filter;  // only these get mangled forms
  bool dunder_under_filter = false;
  bool percent_escape_seen = false;
  bool folded_empty_bytes = false;
  std::vector<uint64_t> recorded_name_ids;  // bit id - 1: recorded through its id
  FxHashMap<FinallyKey, const python::StmtList*> finally_bodies;
  uint8_t target = 0;

  void insert_state(std::string_view text);
  // A text containing "__" is noted and, under a private class, its mangled form kept.
  void record_mangled_form(std::string_view text);
  // Inserts the text and records its mangled form (an identifier of the source).
  void record_identifier(std::string_view text);
  // An annotated name: the text and its mangled form both become identifiers.
  void insert_mangled_parameter(std::string_view text);
  // A name the walk meets through its id: recorded once, its mangled form every time.
  void record_planned_identifier(std::string_view text, NameId id);
};

// Fills the bookkeeping for a module, with the private-name classes in effect where each name
// stands. `interner` gives the ids of names (interning those it does not know).
void collect_string_records(const python::Module& module, PythonVersion target, NameInterner& interner,
                            StringBookkeeping& strings);

// True for a bytes literal, a subscript of such an expression, a tuple with such an element,
// and `+`/`*` with such an operand.
bool mentions_bytes_literal(const python::Expr& expression);

}  // namespace tulo::compiler::scope
