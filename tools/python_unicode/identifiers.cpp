// identifiers nfkc|bind VERSION: reads strings, one a line as code points in hex between
// spaces, and writes for each, the same way, on the target VERSION (3.12 .. 3.15):
//   nfkc  the string's NFKC form;
//   bind  the name that the module "STRING = 0" binds as the parser reads it, or "-" where the
//         target refuses the module.
// For check_identifiers.py, which compares the answers with CPython's.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "common/python_version.h"
#include "python/ast.h"
#include "python/parser.h"
#include "python/unicode.h"
#include "source/source.h"

namespace {

using namespace tulo;

std::string as_hex(std::string_view utf8) {
  std::string out;
  for (const char *p = utf8.data(), *end = p + utf8.size(); p < end;) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%s%X", out.empty() ? "" : " ", python::decode_utf8(p, end));
    out += hex;
  }
  return out;
}

std::string bound_name(const std::string& text, PythonVersion target) {
  std::string module = text + " = 0\n";  // the tree's names point into it
  python::ParseResult result = python::parse_module(module, target);
  if (!result.ok() || !result.unsupported.empty() || result.module->body.size() != 1) return "-";
  const auto* assign = result.module->body[0]->if_is<python::Assign>();
  if (assign == nullptr || assign->targets.size() != 1) return "-";
  const auto* name = assign->targets[0]->if_is<python::Name>();
  return name == nullptr ? "-" : as_hex(name->id);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc == 3 ? argv[1] : "";
  auto target = argc == 3 ? parse_python_version(argv[2]) : std::nullopt;
  if (!target || (mode != "nfkc" && mode != "bind")) {
    std::fprintf(stderr, "usage: identifiers nfkc|bind 3.12|3.13|3.14|3.15 <strings\n");
    return 2;
  }
  std::ios::sync_with_stdio(false);
  std::string line, text, normalized;
  while (std::getline(std::cin, line)) {
    text.clear();
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) source::append_utf8(text, static_cast<uint32_t>(std::stoul(field, nullptr, 16)));
    if (mode == "bind") {
      std::cout << bound_name(text, *target) << '\n';
    } else {
      bool changed = python::nfkc_normalize(text, *target, normalized);
      std::cout << as_hex(changed ? normalized : text) << '\n';
    }
  }
  return 0;
}
