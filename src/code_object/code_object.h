// A finished code object: the CPython code-object fields of one compiled unit, and the
// bookkeeping that the marshal stage needs to write it as the interpreter would.
//
// The CPython fields come first (constant equality compares them, in this order). Behind
// them: what the compile pipeline records about which strings the interpreter interns while
// it builds the code objects, and (module code object only) the module-wide record. Nested
// code objects are reached through co_consts only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/hash_map.h"
#include "errors/compile_error.h"
#include "constant/constant_value.h"

namespace tulo::code_object {

using TextSet = FxHashSet<std::string>;
// A few distinct texts of one code object: almost always none, so a list, which costs next to
// nothing to move with the code object (a hash set's move resets the source).
using TextList = std::vector<std::string>;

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

// What only the module's code object carries.
struct ModuleMarshalRecord {
  // The string tuples the module builds at run time (their equal constants are the same
  // objects, so their strings count as interned by identity).
  std::vector<std::vector<std::string>> runtime_string_tuples;
  bool needs_no_name_tuple_keys = false;
  // Classify the module's constants for the intern-state resolution (frozenset members).
  bool classify_constants = false;
  // The one-character string "%" is an object of its own, not the shared singleton.
  bool percent_is_fresh = false;
  // The empty bytes object gets a node of its own, not the shared singleton.
  bool empty_bytes_keyed = false;

  std::vector<InternEvent> intern_events;
  // Names that were not interned before the first code object was built.
  TextSet compiler_names;
  // Texts whose constant object is already the interned object when the module's code
  // objects start to be built.
  TextSet canonical_strings;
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
};

// A record that few objects carry, kept behind a pointer so that the objects without one stay
// small: used like std::optional (emplace, test, dereference), copied by value.
template <typename T>
class RareRecord {
 public:
  RareRecord() = default;
  RareRecord(const RareRecord& other) : record_(other.record_ ? std::make_unique<T>(*other.record_) : nullptr) {}
  RareRecord(RareRecord&&) noexcept = default;
  RareRecord& operator=(const RareRecord& other) {
    if (this != &other) record_ = other.record_ ? std::make_unique<T>(*other.record_) : nullptr;
    return *this;
  }
  RareRecord& operator=(RareRecord&&) noexcept = default;
  ~RareRecord() = default;

  T& emplace() {
    record_ = std::make_unique<T>();
    return *record_;
  }
  void reset() { record_.reset(); }
  bool has_value() const { return record_ != nullptr; }
  explicit operator bool() const { return record_ != nullptr; }
  T& operator*() { return *record_; }
  const T& operator*() const { return *record_; }
  T* operator->() { return record_.get(); }
  const T* operator->() const { return record_.get(); }

 private:
  std::unique_ptr<T> record_;
};

// A text that every code object of a module holds alike (the file name): copies share one
// string instead of each owning its own.
class SharedText {
 public:
  SharedText() = default;
  // A text converts where one is expected.
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator std::string_view() const { return str(); }
  bool empty() const { return str().empty(); }
  size_t size() const { return str().size(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& empty_text() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

struct CodeObject {
  // Compared by constant equality, in this order.
  uint32_t first_line = 0;
  std::string name;
  std::string qualified_name;
  uint32_t arg_count = 0;
  uint32_t posonly_arg_count = 0;
  uint32_t kwonly_arg_count = 0;
  uint32_t stack_size = 0;
  uint32_t flags = 0;
  std::string code;  // co_code
  std::vector<constant::ConstantValue> constants;
  // Views of texts that `name_storage` keeps alive.
  std::vector<std::string_view> names;
  std::vector<std::string_view> localsplus_names;
  std::string localsplus_kinds;
  // UTF-8 text, or the surrogate-preserving bytes when file_name_is_raw.
  SharedText file_name;
  std::string line_table;
  std::string exception_table;
  bool is_annotation_function = false;

  // The unit added a frozenset constant (its parent adds the flag to its own table).
  bool has_frozenset = false;

  // Marshal bookkeeping.
  bool file_name_is_raw = false;
  // The co_localsplusnames tuple is an object of this code object alone.
  bool owns_localsplus_tuple = false;
  // `names` and `localsplus_names` are views of the module's name table, each text right
  // after its id (see name_ids.h).
  bool names_carry_ids = false;
  // 3.13 and later, a nested class body: a code object built before it had the same qualified
  // name, which building it interned, whether or not that code object is still among the
  // module's (the flow graph drops the code objects of dead code after they were built).
  bool qualname_interned_earlier = false;
  // The index in co_consts of the docstring.
  std::optional<uint32_t> docstring_index;
  // 3.12: how a qualified name that differs from co_name was made (0: an object of this code
  // object alone; 1: a shared, not interned string; 2: shared only when the docstring rule
  // says so). 3.13 and later: how the docstring is interned (0: never; 1: by its start-up
  // membership; 2: by membership unless an equal string constant comes first).
  uint8_t string_mode = 0;

  // Intern bookkeeping of the compile pipeline.
  // The position of this unit's creation in the module's intern events.
  std::optional<uint64_t> unit_number;
  // Strings the unit interns before its code object is built, each once.
  TextList early_interned;
  // Strings of the unit that count as interned before any code object is built, besides
  // its names, each once.
  TextList identifier_strings;
  // Present on the module's code object only.
  RareRecord<ModuleMarshalRecord> module_record;

  // Keeps the texts of `names` and `localsplus_names` alive: the module's name table, which
  // the compile pipeline shares with every code object, or texts of the object's own.
  std::shared_ptr<const void> name_storage;
  // Copies of `texts` that the code object keeps alive (added to name_storage), as views: for
  // code objects whose names live nowhere else (read from a file, made by tools and tests).
  std::vector<std::string_view> keep_names(std::vector<std::string> texts);
  std::vector<std::string_view> keep_names(const std::vector<std::string_view>& texts) {
    return keep_names(std::vector<std::string>(texts.begin(), texts.end()));
  }

  // Checks the fields that CPython stores in fixed-width fields and the consistency of the
  // local-variable metadata: an Internal error "invalid code object `{qualname}`: {detail}".
  compiler::CompileResult<void> validate() const;
};

// Unary minus of a numeric constant (see constant::negate_constant).
using constant::negate_constant;

}  // namespace tulo::code_object
