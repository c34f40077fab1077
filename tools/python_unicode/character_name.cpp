// Reads character names, one a line, and writes for each what `\N{name}` gives on 3.12, 3.13,
// 3.14 and 3.15: four fields, the code point in hex or "-" where the target refuses the name.
#include <cstdio>
#include <iostream>
#include <string>

#include "common/python_version.h"
#include "python/unicode.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    out.clear();
    for (int v = 0; v < tulo::kPythonVersionCount; ++v) {
      auto cp = tulo::python::lookup_character_name(line, static_cast<tulo::PythonVersion>(v));
      char field[16];
      if (cp) {
        std::snprintf(field, sizeof field, "%X", *cp);
      } else {
        field[0] = '-';
        field[1] = '\0';
      }
      if (v > 0) out.push_back(' ');
      out += field;
    }
    out.push_back('\n');
    std::cout << out;
  }
  return 0;
}
