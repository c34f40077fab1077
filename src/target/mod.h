// Descriptors of the CPython releases that the program reproduces, one per PythonVersion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/python_version.h"
#include "target/compile_stack.h"

namespace tulo::target {

struct Target {
  std::string_view implementation;  // "cpython"
  std::string_view version_text;    // "v3.12.14" ...
  // 40 hexadecimal digits naming the release's sources; carried for reference, read by nothing.
  std::string_view source_revision;
  // The magic number in the low half, "\r\n" in the high half (the first four .pyc bytes).
  uint32_t magic_word;
  uint8_t major;
  uint8_t minor;
  uint8_t patch;
  // Up to 3.13, the deepest nesting of statements and expressions the compiler walks, counted
  // from the module's first statement (one per statement or expression on the path down);
  // deeper input is refused with "maximum recursion depth exceeded during compilation". 0 from
  // 3.14, where CPython measures its C stack instead (compile_stack).
  uint32_t max_nesting_depth;
  // From 3.14, what each of CPython's compiler passes spends of its stack per node.
  const CompileStack* compile_stack = nullptr;
  // The deepest level at which the release's marshal writes an object (the module's code object
  // at level 1, its fields at level 2, a tuple's elements one level below the tuple; a
  // back-reference is an object of its own level, read no further). A deeper stream is refused
  // with "ValueError: object too deeply nested to marshal", and its reader refuses the same
  // levels ("recursion limit exceeded"). The same on Linux builds of every target; CPython's
  // WebAssembly builds of 3.13 on allow 1500.
  uint32_t max_marshal_depth;
  // The deepest nesting of exception handlers in one code unit that the release's flow graph
  // holds (`try` bodies and handlers, `with` blocks, a generator's StopIteration handler, the
  // handler of each inlined comprehension that saves names, and the one an `await` or an
  // `async for` clause opens for a moment). Deeper code makes its compiler write past its stack
  // of handlers and crash when the unit is assembled; only nested inlined comprehensions get
  // there (statements reach the limit of frame blocks first). 3.14.8 refuses such
  // comprehensions instead (gh-156091), and so does tulo on every target.
  uint32_t max_handler_depth;
  // Whether a list or set display of constants built item by item (over 30 items: BUILD_LIST 0
  // and one LIST_APPEND per item) becomes one tuple or frozenset constant where it is only
  // iterated over or searched (`for`, `in`, `not in`), and whether a constant tuple built the
  // same way folds before its conversion is dropped in front of GET_ITER. Shorter displays fold
  // on every target from 3.14 on; these came in 3.15.0rc2 (and 3.14.8, after 3.14.5).
  bool folds_appended_constant_displays = false;

  uint16_t magic_number() const { return static_cast<uint16_t>(magic_word & 0xFFFF); }
  // "cpython-312": the tag in cache file names.
  std::string cache_tag() const;
};

extern const Target kCpython_3_12_14;
extern const Target kCpython_3_13_15;
extern const Target kCpython_3_14_5;
extern const Target kCpython_3_15_0rc2;

// Inline: the passes ask for their target's facts block by block.
inline const Target& target_for(PythonVersion version) {
  static constexpr const Target* kTargets[kPythonVersionCount] = {&kCpython_3_12_14, &kCpython_3_13_15,
                                                                  &kCpython_3_14_5, &kCpython_3_15_0rc2};
  return *kTargets[index_of(version)];
}
uint32_t magic_word(PythonVersion version);
// The release's number as CPython prints it: "3.13.15", "3.15.0rc2".
inline std::string_view release_text(PythonVersion version) { return target_for(version).version_text.substr(1); }
// The deepest nesting the compiler's walks take (see Target::max_nesting_depth); from 3.14 a
// depth at which some pass surely runs out of stack, below which the stack model decides.
inline uint32_t max_nesting_depth(PythonVersion version) {
  const Target& t = target_for(version);
  return t.compile_stack != nullptr ? t.compile_stack->max_nesting() : t.max_nesting_depth;
}
// What the release's compiler says of a module nested too deeply for it.
inline std::string_view nesting_refusal(PythonVersion version) {
  const Target& t = target_for(version);
  return t.compile_stack != nullptr ? t.compile_stack->message : "maximum recursion depth exceeded during compilation";
}
inline uint32_t max_marshal_depth(PythonVersion version) { return target_for(version).max_marshal_depth; }
inline uint32_t max_handler_depth(PythonVersion version) { return target_for(version).max_handler_depth; }
inline bool folds_appended_constant_displays(PythonVersion version) {
  return target_for(version).folds_appended_constant_displays;
}

}  // namespace tulo::target
