// The clean-up CPython applies to a docstring before storing it as a constant (3.13+).
#pragma once

#include <string>
#include <string_view>

namespace tulo::compiler::definition {

// Tabs expanded to stops of 8, the common indentation of the lines after the first removed,
// and the first line's leading spaces.
std::string clean_docstring(std::string_view text);

}  // namespace tulo::compiler::definition
