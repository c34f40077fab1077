// The names a source spells, which CPython's parser interns before any code object is built.
//
// CPython's parser makes an identifier of every name token it reads, whatever it reads the
// token as (a soft keyword such as `case` or `lazy` too), interns it, and keeps it to the end of
// the compilation: the parts of a dotted name, a name declared `global` or `nonlocal` and never
// used, an annotation that is never evaluated or only kept as a string, a name in dead code.
// The identifier's text is the token's NFKC form. Text that is no name token (a string, a
// comment, a format spec's literal text) is not interned by the parser.
//
// Only a few of those texts can show in the output: the members of a module's constant
// frozensets held by two or more code objects (building a code object replaces a member
// interned before, which rebuilds the set as an object of its own, so they no longer share it)
// and, on 3.12, the one-character strings from U+0080 to U+00FF, which its start-up left
// uninterned. So the tokens are read for those texts only, and only in a module that has them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/hash_map.h"
#include "common/python_version.h"
#include "common/text_filter.h"
#include "python/token.h"

namespace tulo::python {

struct SpelledNames {
  // The texts among the candidates that the source spells as names.
  FxHashSet<std::string> candidates;
  // With `latin1_char_names` asked: the names of one character from U+0080 to U+00FF (bit
  // c - 0x80).
  uint64_t latin1_char_names[2] = {0, 0};
};

// Reads the name tokens of a parsed source (`text` is the parsed text): which of `candidates`
// they spell, and with `latin1_char_names` which one-character names from U+0080 to U+00FF.
// `non_ascii_names`: the source holds a name with a non-ASCII character (whose NFKC form is its
// text).
SpelledNames find_spelled_names(std::span<const Token> tokens, std::string_view text, PythonVersion target,
                                const TextFilter& candidates, bool non_ascii_names, bool latin1_char_names);

}  // namespace tulo::python
