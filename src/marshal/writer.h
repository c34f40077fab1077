// The marshal writer: appends a module's code-object tree to the output in CPython's marshal
// format, with the type codes, reference flags, back-references, interned-string codes and
// frozenset member order that the target release writes.
//
// The writer decides none of these itself: it walks the tree in the plan's order, takes one
// planned occurrence per object and checks at every step that the walk and the plan agree.
// A disagreement, or a length that the format's 32-bit fields cannot hold, is a broken
// invariant that stops the process; the writer has no user-facing error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "marshal/plan.h"

namespace tulo::marshal {

struct MarshalWriter {
  std::vector<Occurrence> occurrences;  // moved out of the plan
  size_t cursor = 0;
  MarshalPlan* plan = nullptr;
  std::string* out = nullptr;
  uint64_t next_ref = 0;
  size_t frozen_set_cursor = 0;
  // Between open() and close(), bytes go through a raw cursor into the worker thread's
  // scratch buffer, which is never cleared (only the bytes written are read), and close()
  // appends them to the output: one store per byte instead of an append that checks capacity
  // and moves the terminator each time, and no zero-fill of room that is never used.
  char* begin = nullptr;
  char* pos = nullptr;
  char* end = nullptr;

  MarshalWriter(MarshalPlan& plan, std::string& out);

  // Takes the next occurrence, which must be of the requested kind; returns its node.
  uint32_t take(OccurrenceKind kind) {
    if (cursor >= occurrences.size() || occurrences[cursor].kind != kind) [[unlikely]] take_failed(kind);
    return occurrences[cursor++].node;
  }

  // Makes room for `reserve` bytes.
  void open(size_t reserve);
  // Appends the bytes written to the output.
  void close();
  // Where the next `n` bytes go; the caller advances `pos` past them.
  char* room(size_t n) {
    if (static_cast<size_t>(end - pos) < n) grow(n);
    return pos;
  }

 private:
  void grow(size_t n);
  [[noreturn]] void take_failed(OccurrenceKind kind) const;
};

namespace writer {

void write_code(const code_object::CodeObject& code, bool force, MarshalWriter& w);
// Writes one constant that is not a tuple or code object; false when a back-reference was
// written (for a frozenset or slice, true means that the members follow).
bool write_value(MarshalWriter& w, const ConstantValue& value, bool force, OccurrenceKind kind);
// For an occurrence the caller consumed: true when the elements must follow.
bool write_tuple_header(MarshalWriter& w, uint32_t node, size_t count, bool force);
void write_bytes(MarshalWriter& w, uint32_t node, std::string_view data, bool force);
void write_str(MarshalWriter& w, uint32_t node, std::string_view utf8, bool force);
void write_wtf8_str(MarshalWriter& w, uint32_t node, std::string_view bytes, bool force);

}  // namespace writer

namespace graph {
void write_node(const ConstantValue& value, bool force, MarshalWriter& w);
}  // namespace graph

// Plans and writes the module's code object after the output's current contents (the .pyc
// header), as the per-file driver does: a second planning pass when the first asks for one,
// and the check that the writer consumed everything the plan recorded.
void write_module(const code_object::CodeObject& module, PythonVersion target, const InternState& state,
                  std::string& out);

}  // namespace tulo::marshal
