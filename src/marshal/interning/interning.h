// Interning: which strings of a module the target interpreter holds interned when it writes the
// module's cache file, and which equal constants are one object. The marshal writer writes an
// interned string with the interned type byte and flags it for back-references, so both decide
// bytes; this module holds the rules, and the facts they need.
//
// The rules, per target:
// - Start-up (all targets). Before it compiles anything the interpreter has interned its
//   statically allocated strings, the names of everything its start-up set up and the
//   syntax-tree field names that its first compile() interned (start_up.h, tables derived from
//   the real interpreters). A source read through a codec adds the names that loading the
//   codec module interned, and the codec's name; one whose reading loads the Unicode database
//   module (a `\N{...}` escape, a name with a non-ASCII character) adds that module's names
//   (start_up.h, with_codec_names).
// - The parser (all targets) interns the text of every name token of the source (its NFKC
//   form), whatever it reads the token as: a soft keyword, a part of a dotted name, a name
//   declared `global` or `nonlocal` and never used, an annotation that is never evaluated or
//   only kept as a string, a name in dead code; and the dotted module name of each import and
//   each of its dotted prefixes ("a.b" of `import a.b.c`). It does so before any code object is
//   built, whether or not a code object holds the name (facts.h, parser_names and
//   latin1_char_names; python/spelled_names.h). Nothing else of the source is interned by it:
//   string literals, comments, the literal text of format specs.
// - Building a code object interns, in this order, its names, its string constants made only of
//   ASCII letters, digits and "_" (is_name_chars), and its local names; 3.13 and later also its
//   file name, co_name and co_qualname. Interning a text met before hands back the earlier
//   object: the first object of a text interned becomes the interned one.
// - 3.12 only: co_filename and co_qualname are not interned. co_qualname is an object of its
//   code object alone, or for a class body the module's string constant of that text
//   (facts.h, ClassQualname312); the names that 3.12 gives anonymous code objects are static
//   strings that are never interned (is_static_code_name_312). Of the shared one-character
//   strings U+0000 .. U+00FF only those start-up interned and those the compilation interns
//   (one-character identifiers and name-character constants) are; from 3.13 on all are.
// - 3.14 and later: an annotation function's co_localsplusnames is a tuple of its own.
// - Equal constants are one object (all targets): the compiler merges equal constants across
//   the module's code objects through one module-wide cache that keeps the first object of
//   each value, name tuples included, and from 3.14 on each unit's whole tuple of constants
//   (which can then be strings alone). So a string constant is interned when it is one object
//   with an interned name (an identifier came first, or its tuple equals a name tuple, also
//   one of a code object that dead code dropped after it was built), and a text no name the
//   parser read has (a mangled name, a name the compiler makes that start-up did not intern)
//   interned first through a tuple of the cache that a name tuple equals is interned in every
//   constant of it (facts.h, interned_through_name_tuples); a
//   fresh "%" made by unescaping "%%", or a fresh empty bytes object, stands for every equal
//   constant when it came first (facts.h). Interning that replaces a member of a frozenset
//   constant by an earlier interned object rebuilds the set: a new object held by that code
//   object alone (frozenset_rebuilds.h), in the order the code objects were built, those of
//   dead code among them.
// - The names the compiler makes (`.0`, an annotation function's `.format`, a generic scope's
//   `.defaults`, `.kwdefaults`, `.type_params`, `.generic_base`) are interned at start-up from
//   3.13 on (`.0` on every target): a tuple that a name tuple holding one is holds the interned
//   string, other constants of the text a string of their own. An annotation function is built
//   with `.format` (its tuple enters the cache), then shows `format` in a tuple of its own.
//   3.12: a generic scope's names are static strings marked as interned that the interned
//   strings' table does not hold (start_up.h, is_static_name_apart): the compiler's name tuples
//   hold them, and a string interned through an equal tuple constant entered before is the
//   interned one, an object apart (facts.h, constant_name_tuples).
// - 3.14 and later: the flow graph folds tuples and strings as each unit is finished, and each
//   enters the cache then. A folded tuple holds its operand's elements, and an operand equal
//   to a name tuple built before is that tuple: its strings are the interned ones, where the
//   cache's constants of those texts are other objects. The code generator keeps that part of
//   the cache, for tuples of the texts a name tuple can hold that nothing but a name interns
//   (non-ASCII names, dotted module names, the names the compiler makes; from the first
//   constant of one of the last on) (facts.h, ConstantCache), and marks such strings
//   (constant::ConstantValue::is_interned_object); a folded string is the cache's of its text,
//   which later equal constants are.
//
// Where each rule lives: the facts that only the compile pipeline sees (facts.h, recorded by
// the code generator and the pipeline); the start-up state (start_up.h); the frozensets that
// interning rebuilds (frozenset_rebuilds.h); the module-wide settling of the interned strings,
// the small strings and the strings interned by identity before a plan (settle_module.cpp);
// the class bodies' qualified names, inferred as that settling walks the code objects
// (../bookkeeping.h); and the per-object application of all of it while the stream is
// written (../plan.cpp).
#pragma once

#include <string_view>

#include "marshal/interning/facts.h"
#include "marshal/interning/frozenset_rebuilds.h"
#include "marshal/interning/start_up.h"
#include "marshal/key.h"

namespace tulo::marshal::interning {

// A string constant that building a code object interns: made only of ASCII letters, digits
// and "_" (and not empty).
inline bool is_name_chars(std::string_view text) { return !text.empty() && key::all_name_chars(text); }

// 3.12: the names it gives anonymous code objects, statically allocated and never interned.
inline bool is_static_code_name_312(std::string_view name) {
  return name == "<module>" || name == "<lambda>" || name == "<genexpr>" || name == "<listcomp>" ||
         name == "<setcomp>" || name == "<dictcomp>";
}

}  // namespace tulo::marshal::interning
