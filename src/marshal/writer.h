// The marshal writer: the bytes of a module's code-object tree in CPython's marshal format,
// with the type codes, reference flags, back-references, interned-string codes and frozenset
// member order that the target release writes.
//
// The writer decides none of these itself. The planner (plan.h) walks the tree once, in the
// interpreter's write order, and writes each object through the functions here as it meets
// it: an object met for the first time in full with its type byte unflagged, an object met
// again as a back-reference with its index left open. Whether an object carries the
// reference flag depends on whether the walk reaches it again later, and a back-reference's
// index on the flags of everything written before it, so `finish` settles both from the
// plan's marks in one pass over the recorded occurrences. A length that the format's 32-bit
// fields cannot hold is a broken invariant that stops the process. The one failure a user sees
// is the target's own: a stream nested deeper than its marshal writes (write_module).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "errors/compile_error.h"
#include "marshal/plan.h"

namespace tulo::marshal {

namespace writer {

[[gnu::always_inline]] inline void store_u32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}

inline void put_u8(MarshalStream& out, uint8_t v) {
  char* p = out.room(1);
  *p = static_cast<char>(v);
  out.advance_to(p + 1);
}

inline void put_u32(MarshalStream& out, uint32_t v) {
  char* p = out.room(4);
  store_u32(p, v);
  out.advance_to(p + 4);
}

// A back-reference whose index `finish` fills in.
inline void back_reference(MarshalStream& out) {
  char* p = out.room(5);
  p[0] = 'r';
  out.advance_to(p + 5);
}

// The objects below are written unflagged; `finish` sets the flags.
void code_header(MarshalStream& out, const code_object::CodeObject& code);
void tuple_header(MarshalStream& out, size_t count);
void bytes(MarshalStream& out, std::string_view data);
void str(MarshalStream& out, std::string_view utf8, bool interned);
// The same when whether the text is ASCII is known (key::text_hash_ascii of its text_hash).
void str(MarshalStream& out, std::string_view utf8, bool interned, bool ascii);
void wtf8_str(MarshalStream& out, std::string_view bytes, bool interned);
// A value that is written without a node: None, a bool or the ellipsis.
void unshared_value(MarshalStream& out, const ConstantValue& value);
// An integer, float, complex number or NaN object.
void number(MarshalStream& out, const ConstantValue& value);
void frozenset_header(MarshalStream& out, size_t count);
// A shared small object of the singleton table (see SingletonClass).
void singleton(MarshalStream& out, SingletonClass cls, int64_t value, bool interned);

// Sets the reference flag of every object that carries it and fills in the index of every
// back-reference, from the plan's marks.
void finish(MarshalPlan& plan);

}  // namespace writer

// Plans and writes the module's code object, as the per-file driver does: a second planning
// pass when the first asks for one, then the flags and back-references. The bytes stay valid
// until the calling thread writes its next module. Fails as the target's marshal does on a
// module whose stream holds an object deeper than target::max_marshal_depth: "Python 3.13.15
// cannot compile this module: ValueError: object too deeply nested to marshal" (a small
// result: see ErrorScope).
compiler::CompileResult<std::string_view> write_module(const code_object::CodeObject& module, PythonVersion target,
                                                       const InternState& state);
// The same bytes appended to `out` (after the .pyc header, say); nothing is appended when it
// fails.
compiler::CompileResult<void> write_module(const code_object::CodeObject& module, PythonVersion target,
                                           const InternState& state, std::string& out);

}  // namespace tulo::marshal
