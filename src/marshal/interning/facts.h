// The facts of a compilation that the interning rules need (interning.h): what the code
// generator and the compile pipeline saw of the interpreter's objects, which no finished code
// object shows. They record facts here and decide nothing; the marshal stage decides from them.
//
// Code objects carry these records (a CodeFacts each, the module's code object a ModuleFacts),
// so this header sits with the code-object records, below the code generator and the marshal
// stage alike, and includes nothing of either.
#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/hash_map.h"
#include "constant/constant_value.h"

namespace tulo::code_object {
struct CodeObject;
}

namespace tulo::marshal::interning {

// The module-wide constant cache, as the flow graph's folds meet it (from 3.14, whose flow
// graph folds tuples and strings): each constant a fold makes enters the cache as it is made,
// and is the object the cache holds for its value from then on. The code generator keeps the
// cache's model (which string objects a cached tuple holds, which texts entered first); the
// flow graph hands it each folded tuple and string, which takes the cached object's identity
// (constant::ConstantValue::mark_interned_object). True where the model took the value in
// (else it holds no identity of the value's strings).
class ConstantCache {
 public:
  virtual bool enter_folded(constant::ConstantValue& value) = 0;

 protected:
  ~ConstantCache() = default;
};

using TextSet = FxHashSet<std::string>;
// A few distinct texts of one code object: almost always none, so a list, which costs next to
// nothing to move with the code object (a hash set's move resets the source).
using TextList = std::vector<std::string>;

// 3.12: the object that co_qualname is when it differs from co_name. It is an object of the
// code object alone, except for a class body whose constant of its qualified name was the
// module's first string constant of that text: co_qualname is then that very string. (3.13
// and later intern co_qualname instead: the value means nothing there, and nothing reads it
// there.)
enum class ClassQualname312 : uint8_t {
  OwnObject,       // an object of this code object alone
  SharedConstant,  // the class body's string constant, not interned
};

// One step of a module's compilation that matters for the interpreter's interning, in the
// order the interpreter performs them.
struct StringTupleCached {
  // A tuple constant made only of strings, entered into the module-wide constant cache.
  std::vector<std::string> strings;
};

struct CodeCreated {
  std::string filename;
  bool filename_is_raw = false;  // the file name holds lone surrogates (kept as raw bytes)
  std::vector<std::string> names;
  std::vector<std::string> localsplus_names;
  // The unit's string constants in the order the interpreter interns them.
  std::vector<std::string> string_constants;
  std::string name;
  std::string qualified_name;
  // The unit's constant tuple, when it holds only strings.
  std::optional<std::vector<std::string>> consts_tuple;
  TextSet early_interned;
};

using InternEvent = std::variant<StringTupleCached, CodeCreated>;

// What one code object carries for the interning rules.
struct CodeFacts {
  // 3.13 and later, a nested class body: a code object built before it had the same qualified
  // name, which building it interned, whether or not that code object is still among the
  // module's (the flow graph drops the code objects of dead code after they were built).
  bool qualname_interned_earlier = false;
  // 3.12: inferred by the marshal stage for the class bodies (marshal/bookkeeping.h).
  ClassQualname312 class_qualname_312 = ClassQualname312::OwnObject;
  // The position of this unit's creation in the module's intern events.
  std::optional<uint64_t> unit_number;
  // The order in which the module's code objects were built: 1 for the first, each one after
  // those nested in it, those of dead code among them (0: not known, as for a module read back
  // from a stream).
  uint32_t build_number = 0;
  // Strings the unit interns before its code object is built, each once.
  TextList early_interned;
  // Strings of the unit that count as interned before any code object is built, besides
  // its names, each once.
  TextList identifier_strings;
  // The code generator had issued a warning before this code object was built: the names its
  // imports intern count for it (InternState::interns_warning_name). On the module's code
  // object, built last: whether the code generator warned at all.
  bool built_after_warning = false;
};

// What only the module's code object carries.
struct ModuleFacts {
  // The string tuples the module builds at run time (their equal constants are the same
  // objects, so their strings count as interned by identity).
  std::vector<std::vector<std::string>> runtime_string_tuples;
  bool needs_no_name_tuple_keys = false;
  // Classify the module's constants for the intern-state resolution (frozenset members).
  bool classify_constants = false;
  // The one-character strings (by code point, up to U+00FF) and the one-byte bytes objects
  // (by byte) whose constants are an object of their own, not the interpreter's shared one:
  // the module's first constant of the value was a fresh object, which the module-wide
  // constant cache then hands out for every equal constant. Fresh objects are a "%" made by
  // unescaping "%%" and, from 3.14 on, one element taken by a folded slice with a step. (A
  // fresh one-character name string is interned when a code object is built, which hands back
  // the shared one: those are never set.)
  std::bitset<256> fresh_one_char_strings;
  std::bitset<256> fresh_one_byte_bytes;
  // 3.12: the names of one character from U+0080 to U+00FF that the source spells (bit
  // c - 0x80): the parser interned every name it read, and start-up had not interned these
  // characters' shared strings, so wherever one shows (a keyword's name, a constant) it is
  // interned, though no code object's names need hold it.
  uint64_t latin1_char_names[2] = {0, 0};
  // The empty bytes object gets a node of its own, not the shared singleton.
  bool empty_bytes_keyed = false;

  std::vector<InternEvent> intern_events;
  // Texts whose constant object is already the interned object when the module's code
  // objects start to be built.
  TextSet canonical_strings;
  // The member texts of the module's constant frozensets held by two or more code objects, the
  // only ones whose rebuilding shows (frozenset_rebuilds.h, collect_repeated_frozenset_name_texts),
  // that the source spells as names: the parser interned each before any code object was built,
  // wherever the name stands (a keyword's name, a part of a dotted name, an unused `global`, an
  // annotation never evaluated, dead code, ...) and whether or not a code object holds it
  // (python/spelled_names.h); none where start-up interned every such text. Unset for a module
  // read back from a stream, whose source is not known: its code objects' names stand for the
  // parser's.
  std::optional<TextSet> parser_names;
  // Qualified names of nested classes whose class body's constant is an earlier string
  // constant rather than co_qualname, as the compile pipeline saw them entered (the earlier
  // one may be gone from the code objects).
  TextSet qualnames_met_earlier;
  // The dotted module names of the source's imports and their dotted prefixes, which the parser
  // interned (those of code objects that dead code dropped included).
  TextSet import_dotted_names;
  // Qualified names whose first class body dead code dropped after it was built: interning
  // its co_qualname made its constant, the module's object of that text, the interned string,
  // unless start-up, the file name or an import's dotted name had interned the text before.
  TextSet dropped_class_qualnames;
  // Those of them whose class body was built after the code generator's first warning.
  TextList dropped_after_warning;
  // Texts that no name the parser read may have (non-ASCII ones, names the compiler makes, the
  // ASCII names of frozenset members that mangling can give) whose first interning interned
  // the module's string of the constant cache in place: a code object's name tuple was a tuple
  // entered before it with that string (a keyword-only default's key tuple, a tuple literal, a
  // folded tuple, from 3.14 an earlier unit's tuple of constants), and no name tuple held the
  // text before. Each is interned in every constant of the module unless the parser (the
  // source spells it as a name: the pipeline asks) or start-up interned it first, as the names
  // the compiler mangles or makes are not.
  TextList interned_through_name_tuples;
  // The name tuples holding a name the compiler makes that were a tuple constant entered
  // before them: they hold that constant's strings, not the compiler's names (which differ on
  // 3.12, interning::is_static_name_apart).
  std::vector<std::vector<std::string>> constant_name_tuples;
  // The code objects that the interpreter builds for dead code and drops afterwards (each one
  // whose parent's flow graph dropped it; those nested in it are its constants; one for the
  // copies of a `finally` body, which build equal ones), in the order they were built.
  // Building them went through the module's constant cache and the intern state as for any
  // other, so their name tuples are the objects of equal tuple constants.
  std::vector<std::shared_ptr<const code_object::CodeObject>> dropped_code;
};

}  // namespace tulo::marshal::interning
