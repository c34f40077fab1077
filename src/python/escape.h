// Python's repr() of str and bytes values, as CPython of each target writes it.
//
// Text is "generalized UTF-8": UTF-8 in which a lone surrogate (U+D800..U+DFFF) may stand as
// its own 3-byte sequence ED A0..BF 80..BF (the exact values the parser keeps). Such a
// surrogate is not printable and comes out as a `\udxxx` escape, as in CPython. A U+FFFD in the
// text is an ordinary printable character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/python_version.h"

namespace tulo::python {

// Whether repr() of a str shows `code_point` as it is, per the target's Unicode database
// (not printable: categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than the space).
bool is_printable(char32_t code_point, PythonVersion target);

// The quote repr() picks: `'`, unless the text holds a `'` and no `"`.
char repr_quote(std::string_view text);

// Appends what repr(text) holds between its quotes, with `quote` as the quote (0: none, so no
// quote character is escaped): every line break and control character escaped, so the result
// is one line of printable text.
void append_repr_body(std::string& out, std::string_view text, PythonVersion target, char quote);

// The same escapes of the non-printable characters only: backslashes and quotes stay as they
// are. For messages that quote source text, which must stay on one line and send nothing but
// printable text to a terminal.
void append_nonprintable_escaped(std::string& out, std::string_view text, PythonVersion target);

// Appends repr(text) (quotes included): `\\`, the quote, `\t`, `\n`, `\r` escaped; other
// non-printable characters as `\xhh`, `\uhhhh` or `\Uhhhhhhhh` in lowercase hexadecimal.
void append_string_repr(std::string& out, std::string_view text, PythonVersion target);
std::string string_repr(std::string_view text, PythonVersion target);

// Appends repr(bytes), the `b` prefix included: `\\`, the quote, `\t`, `\n`, `\r` escaped, other
// bytes below 0x20 or from 0x7f up as `\xhh`.
void append_bytes_repr(std::string& out, std::string_view bytes);
std::string bytes_repr(std::string_view bytes);

}  // namespace tulo::python
