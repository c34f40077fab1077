// How failure messages show paths and the text they quote: always on one line, as printable
// text. The pipeline's messages and the command line's use these.
#pragma once

#include <string>
#include <string_view>

namespace tulo::pipeline {

// A path as failure messages show it, always on one line: what repr() of the name that the
// interpreter decodes from it (os.fsdecode) shows between its quotes. Backslashes, line breaks
// and other control or non-printable characters are escaped ("\n", "\x1b", "\u2028"), and
// each byte of invalid UTF-8 shows as the surrogate that stands for it ("\udcff").
std::string shown_path(std::string_view path);
// The same inside double quotation marks, a quotation mark in the path escaped.
std::string quoted_path(std::string_view path);
// The reason text of a failure, which may quote the source, as one line of printable text: the
// characters shown_path escapes are escaped the same way, but backslashes and quotation marks
// stay as they are (the reason is not a name to be read back).
std::string shown_text(std::string_view text);

}  // namespace tulo::pipeline
