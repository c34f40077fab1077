// The intern bookkeeping that a module's code objects show, inferred while the planning walk
// finishes each code object. The module's record asks for it (infer_bookkeeping); the
// inference itself is internal to the marshal module.
//
// The interpreter builds a code object after the code objects nested in it, in the order of
// the constants: the inference takes the code objects in that order, each once those nested
// in it are done.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "code_object/code_object.h"
#include "common/hash_map.h"
#include "common/python_version.h"
#include "marshal/interning/start_up.h"
#include "target/changes.h"

namespace tulo::marshal {

// Has the planning of the module's stream fill in the intern bookkeeping that the code objects
// show, for the compile pipeline's code objects and for those read back from a stream: the
// module's record (its constants are classified for frozenset rebuilding) and the qualified
// names of nested class bodies, which the class body stores as a constant (3.12: a string
// shared with co_qualname; 3.13 and later: interned when the class's code object is built),
// unless an equal string constant came first (then the constant is that string, and
// co_qualname an object of its own). The planning walk infers these as it finishes each code object
// (Inference below), for the target it plans. Makes the module's record when it has none.
void infer_bookkeeping(code_object::CodeObject& module);

}  // namespace tulo::marshal

namespace tulo::marshal::bookkeeping {

// CO_OPTIMIZED | CO_NEWLOCALS: a class body has neither.
inline constexpr uint32_t kOptimizedNewLocals = 0x3;

inline bool is_class_body(const code_object::CodeObject& code, bool is_module) {
  return !is_module && (code.flags & kOptimizedNewLocals) == 0;
}

class Inference {
 public:
  // `state`: the intern state the module is written against (where a warning's names count).
  Inference(const code_object::CodeObject& module, PythonVersion version, const InternState& state);
  ~Inference();
  Inference(const Inference&) = delete;
  Inference& operator=(const Inference&) = delete;

  // Records, for one code object whose nested code objects are all finished, which of its
  // strings the interpreter interns while it builds it (see infer_bookkeeping).
  void finish_unit(code_object::CodeObject& code, bool is_module) {
    // Class bodies (neither optimized nor with new locals) whose qualified name differs.
    if (is_class_body(code, is_module) && code.qualified_name != code.name) {
      finish_class_body(code);
    }
    if (target::interns_code_metadata(version_)) interned_metadata_.push_back(code.qualified_name);
  }

 private:
  void finish_class_body(code_object::CodeObject& code);
  // Whether co_qualname was interned before: by a code object built earlier that the module
  // still holds, as the file name, or by the parser as the dotted name of an import (or a
  // dotted prefix of one). The compile pipeline says so of code objects that are gone
  // (CodeFacts::qualname_interned_earlier, ModuleFacts::import_dotted_names).
  bool interned_before(std::string_view qualname);
  // The module's first string constants of the nested class bodies' qualified names.
  const FxHashMap<std::string_view, const constant::ConstantValue*>& first_constants();

  const code_object::CodeObject& module_;
  PythonVersion version_;
  const InternState& state_;
  // Gathered only when a class body stores its qualified name as a constant (one walk over
  // every constant of the module, which most modules never need).
  FxHashMap<std::string_view, const constant::ConstantValue*> first_;
  bool first_built_ = false;
  // 3.13 and later: the file name, which building the first code object interned before its
  // qualified name, and the qualified names of the code objects built so far, in build order.
  // Only nested class bodies ask about them: the set takes the names on the first question
  // after they were built, so that modules without such classes hash none.
  std::vector<std::string_view> interned_metadata_;
  size_t metadata_in_set_ = 0;
  FxHashSet<std::string_view> interned_metadata_set_;
  // The dotted module names of the imports of the module's code objects and their dotted
  // prefixes, which the parser interned (gathered when a nested class asks).
  std::optional<FxHashSet<std::string_view>> dotted_names_;
};

}  // namespace tulo::marshal::bookkeeping
