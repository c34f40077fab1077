// The kinds of text the code generator's model of the interpreter's objects tells apart: the
// texts an identifier or a nested class's qualified name can have.
#pragma once

#include <algorithm>
#include <string_view>

#include "source/source.h"

namespace tulo::compiler::codegen::texts {

// An ASCII letter, digit or "_".
inline bool is_name_byte(unsigned char b) {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// A text that an identifier can have and that is neither an ASCII name nor one character from
// U+0000 to U+00FF: a non-ASCII byte, and ASCII letters, digits and "_" besides.
inline bool is_unicode_name_text(std::string_view text) {
  // Most texts are ASCII: settled by a word-wise scan.
  if (source::is_ascii(text)) return false;
  bool non_ascii = false;
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) {
      non_ascii = true;
    } else if (!is_name_byte(b)) {
      return false;
    }
  }
  if (!non_ascii) return false;
  const auto b0 = static_cast<unsigned char>(text[0]);
  return !(text.size() == 2 && (b0 == 0xC2 || b0 == 0xC3));
}

// A text that the qualified name of a nested class can have: names joined by ".", among them
// "<locals>" and the like.
inline bool is_dotted_name_text(std::string_view text) {
  // Most texts hold no dot: found by a library search rather than byte by byte.
  if (text.find('.') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0x80 || is_name_byte(b) || b == '.' || b == '<' || b == '>';
  });
}

// A text of a name the code generator makes: a comprehension's iterator `.0`, an annotation
// function's `.format`, the parameters and cells of a generic definition's scope (`.defaults`,
// `.kwdefaults`, `.type_params`, `.generic_base`). The source spells none of them.
inline bool is_made_name_text(std::string_view text) {
  // Most texts are settled by their first byte.
  if (text.size() < 2 || text[0] != '.') return false;
  return text == ".0" || text == ".format" || text == ".defaults" || text == ".kwdefaults" || text == ".type_params" ||
         text == ".generic_base";
}

// A text that mangling a private name can give: "_", the class name without its leading "_"
// (so no "_" next), then the name, which starts with "__".
inline bool may_be_mangled_name(std::string_view text) {
  return text.size() >= 4 && text[0] == '_' && text[1] != '_' && text.find("__", 2) != std::string_view::npos;
}

// A text that a name tuple can hold and that nothing but a name interns: a non-ASCII name
// (one the compiler mangles too), a dotted module name, a name the compiler makes (each starts
// with ".", so the dotted test takes it in, as it does every text of a nested class's qualified
// name, which no name tuple holds).
inline bool is_name_tuple_text(std::string_view text) {
  return is_unicode_name_text(text) || is_dotted_name_text(text);
}

}  // namespace tulo::compiler::codegen::texts
