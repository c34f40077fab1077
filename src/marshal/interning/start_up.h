// The strings that the target interpreter holds interned before it compiles a module, and
// the intern state a compilation runs against.
//
// An interpreter that writes a cache file has already interned a fixed set of strings: the
// ones it allocates statically, the names of everything its start-up set up, and the
// syntax-tree field names that its first compile() interns. Whether a string of the module
// is one of them decides how the interpreter's compiler and marshal writer treat it (see
// frozenset_rebuilds.h and plan.h). The tables are derived from the real interpreters by
// tools/intern_tables.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/hash_map.h"
#include "common/python_version.h"
#include "marshal/interning/start_up_data.h"
#include "source/source.h"

namespace tulo::marshal {

enum class InternMembership : uint8_t { NotInterned = 0, Interned = 1 };

// A shared, read-only set of texts.
using AddedNames = std::shared_ptr<const FxHashSet<std::string>>;

// Where the names that the first warning of a compilation makes the interpreter intern count
// (interning::is_warning_name: from 3.13 on the first warning imports the warnings machinery,
// `re`, `enum`, `collections` and more, whatever its category and the filters).
enum class WarningNames : uint8_t {
  None = 0,       // nothing warned
  FromStart = 1,  // decoding, the parser or a pass before code generation warned: before any
                  // code object was built
  AfterCodeGeneratorWarning = 2,  // the code generator warned: for the code objects built
                                  // after it (CodeFacts::built_after_warning)
};

// The start-up intern state of the target release, extended for one compilation by two
// optional sets of added names (a run's own set, and the names that loading a source codec
// interns) and by the names of the first warning. Cheap to copy; read-only.
class InternState {
 public:
  InternState() = default;
  InternState(AddedNames first, AddedNames second) : first_(std::move(first)), second_(std::move(second)) {}

  // Whether the text is interned before any code object is built.
  InternMembership membership(PythonVersion version, std::string_view text) const;
  bool is_interned(PythonVersion version, std::string_view text) const {
    return membership(version, text) == InternMembership::Interned;
  }
  // Whether the text is interned when a code object is built, after the code generator's
  // first warning or before it.
  bool is_interned_when_built(PythonVersion version, std::string_view text, bool built_after_warning) const;

  const AddedNames& first_added() const { return first_; }
  const AddedNames& second_added() const { return second_; }
  WarningNames warning_names() const { return warning_; }
  void set_warning_names(WarningNames names) { warning_ = names; }
  // Whether the first warning's imports interned the text before a code object was built,
  // after the code generator's first warning (`built_after_warning`) or before it.
  bool interns_warning_name(PythonVersion version, std::string_view text, bool built_after_warning) const;

 private:
  AddedNames first_;
  AddedNames second_;
  WarningNames warning_ = WarningNames::None;
};

namespace interning {

// Whether the target interpreter holds the text interned once it has started and compiled
// once. Pure, lock-free and hash-free; callable from any thread.
bool is_initially_interned(PythonVersion version, std::string_view text);

// 3.12: the names the code generator makes for a generic definition's scope (`.defaults`,
// `.kwdefaults`, `.type_params`, `.generic_base`) are statically allocated strings marked as
// interned that the interned strings' table does not hold: every name tuple the compiler builds
// holds that object, and interning another string of the text (a tuple constant's, which an
// equal name tuple is) makes that other one the interned string, an object apart.
bool is_static_name_apart(PythonVersion version, std::string_view text);

// Whether the shared one-character string of a code point U+0000 .. U+00FF is interned once
// the interpreter has started and compiled once (3.12 interns only some of them).
bool is_one_char_initially_interned(PythonVersion version, uint32_t code_point);
// The same for all 256 code points at once: bit (cp & 63) of word (cp >> 6).
const uint64_t (&one_char_initially_interned_bits(PythonVersion version))[4];

// Whether interning the shared one-character string of a code point replaces it by another
// object: the interpreter holds a different interned string of that character (3.12 does
// for a few letters and "_").
bool is_one_char_replaced_on_intern(PythonVersion version, uint32_t code_point);

// The list an initially interned text comes from, or none.
std::optional<InternList> initial_list_of(PythonVersion version, std::string_view text);

// The entries of one list of a target, sorted by bytes.
std::vector<std::string_view> initial_list(PythonVersion version, InternList list);

// The names that loading a codec module interns on the target (empty for CodecModule::None).
std::span<const std::string_view> codec_intern_names(PythonVersion version, source::CodecModule module);

// Whether the first warning of a compilation makes the target's interpreter intern the text
// (none on 3.12, which imports nothing for a warning): the names of the modules it imports,
// measured on each target's interpreter (tools/intern_tables/derive.py, "warning").
bool is_warning_name(PythonVersion version, std::string_view text);

// What made the interpreter load its Unicode database module while it read the source (any of
// them, or none): a `\N{...}` escape's name looked up, by the codec unicode_escape or in a
// string, and a name holding a non-ASCII character NFKC-normalised by the parser. Loading the
// module interns its names; the normalisation on 3.12 also the name of the form.
struct UnicodeDataLoads {
  bool character_names = false;
  bool name_normalization = false;

  bool any() const { return character_names || name_normalization; }
};

// The state of one compilation of a source: the run's state with a second added-name set
// holding the run's own second set, the names that loading the source's codec module interns,
// the codec name, and the names that `unicode_data` interned. Without any of them, the run's
// state unchanged (its warning names kept).
InternState with_codec_names(const InternState& run_state, PythonVersion version, source::CodecModule module,
                             const std::optional<std::string>& codec_name, UnicodeDataLoads unicode_data = {});

}  // namespace interning

}  // namespace tulo::marshal
