// Which frozenset constants of a module the interpreter rebuilds while it interns strings.
//
// While the interpreter builds a code object it interns, in this order, the code's names,
// its string constants made only of ASCII letters, digits and "_", its local names, and from
// 3.13 on its file name, name and qualified name. Interning a string that is already interned
// replaces the reference by the interned object; when that happens to a member of a frozenset
// constant, the interpreter builds a new frozenset, an object of its own held by nothing else.
// This replays that interning for one compiled module, the code objects in the order they were
// built (those of dead code, which the flow graph dropped afterwards, among them), and yields
// the rebuilt frozensets.
#pragma once

#include <cstdint>

#include "code_object/code_object.h"
#include "common/hash_map.h"
#include "common/python_version.h"
#include "common/text_filter.h"
#include "errors/compile_error.h"
#include "marshal/interning/start_up.h"
#include "marshal/key.h"

namespace tulo::marshal {

// What the frozensets of a module need from the resolution.
enum class InternLevel : uint8_t {
  Unaffected = 0,       // no frozenset holds a name-character string of two or more characters
  StartUpOnly = 1,      // every such string inside frozensets is interned at start-up
  ModuleDependent = 2,  // at least one is not: the module's own interning decides
};

enum class InternOutcome : uint8_t { Unchanged = 0, Replaced = 1 };

// The rebuilt frozensets, by the identity of their member storage.
using RebuiltFrozenSets = IdentitySet<constant::ConstantVector>;

namespace interning {

InternLevel constant_intern_level(const constant::ConstantValue& value, PythonVersion target);
InternLevel member_intern_level(const constant::ConstantValue& member, PythonVersion target);

compiler::CompileResult<void> resolve_frozenset_rebuilds(const code_object::CodeObject& module, InternLevel level,
                                                         PythonVersion target, const InternState& state,
                                                         RebuiltFrozenSets& rebuilt);

// The texts of name characters, two or more (those whose interning by a code object can replace
// a member), that the module's constant frozensets held by two or more code objects hold, at any
// depth inside them. The module-wide constant cache makes equal frozensets one object: only
// where two code objects hold it does it show in the stream whether building one rebuilt it,
// since a frozenset held once is written once either way. (A frozenset constant stands among a
// code object's constants itself, never inside a tuple constant.) Returns whether start-up left
// any of them uninterned: where it interned them all, the parser's interning changes nothing.
bool collect_repeated_frozenset_name_texts(const code_object::CodeObject& module, PythonVersion version,
                                           TextFilter& texts);

// A string whose interning can replace a frozenset member: a name-character string of two or
// more characters, or a one-character string whose shared singleton interning replaces.
bool is_frozenset_relevant(PythonVersion version, std::string_view text);

}  // namespace interning

}  // namespace tulo::marshal
