// The code generator leaves the records of the units it closed to the next module compiled on
// the same thread (constant tables with their slots, name indices, frame stacks). A module
// must come out byte for byte as it does on a thread that compiled nothing before, whatever
// was compiled there first: deeper nesting, more constants, a module that was refused.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "marshal/writer.h"
#include "pipeline/orchestration.h"

namespace tulo::compiler {
namespace {

// Many constants of every kind in nested units, so that tables grow past their first slots.
std::string constant_heavy_module() {
  std::string text = "def outer(a):\n    class Inner:\n        def method(self, b):\n            return [";
  for (int i = 0; i < 700; ++i) text += "'s" + std::to_string(i) + "', " + std::to_string(i * 7) + ", b'x" + std::to_string(i) + "', ";
  text += "a, b]\n        x = (1.5, 2j, None, ...)\n    return Inner\n";
  return text;
}

const char* const kSmallModule =
    "'''doc'''\n"
    "import os\n"
    "def f(x, *, y=3):\n"
    "    'f doc'\n"
    "    def g():\n"
    "        return x + y, 'text', b'', 1.0\n"
    "    return g\n"
    "class C:\n"
    "    z = f(1)\n"
    "    def m(self):\n"
    "        return __class__, self.z, 'm'\n";

// A module refused for an error inside nested definitions, compiled between the others.
const char* const kFailingModule =
    "def f():\n"
    "    class C:\n"
    "        def g(self, x):\n"
    "            y = ('a', 'b', 1, 2.0)\n"
    "            match x:\n"
    "                case _:\n"
    "                    pass\n"
    "                case 1:\n"
    "                    pass\n";

std::string compile_bytes(const std::string& text, PythonVersion version) {
  CompileOptions options;
  options.python_version = version;
  auto file_name = SourceFileName::from_path("m.py");
  if (!file_name) return "file name: " + file_name.error().message();
  auto compiled = orchestration::compile_module(text, file_name.value(), options);
  if (!compiled) return "error: " + compiled.error().message();
  return std::string(marshal::write_module(*compiled.value().code, version, compiled.value().intern_state));
}

std::string on_fresh_thread(const std::string& text, PythonVersion version) {
  std::string bytes;
  std::thread([&] { bytes = compile_bytes(text, version); }).join();
  return bytes;
}

TEST(UnitReuse, ModulesCompileAsOnAFreshThread) {
  const std::vector<std::string> modules = {constant_heavy_module(), kSmallModule, kFailingModule};
  for (PythonVersion version : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    std::vector<std::string> fresh;
    for (const std::string& text : modules) fresh.push_back(on_fresh_thread(text, version));
    ASSERT_NE(fresh[2].find("wildcard makes remaining patterns unreachable"), std::string::npos) << fresh[2];
    // Every order of the modules on one thread, each module twice.
    std::thread([&] {
      const std::vector<std::vector<size_t>> orders = {{0, 1, 2, 1, 0, 2}, {2, 1, 0, 0, 1, 2}, {1, 2, 0, 2, 1, 0}};
      for (const std::vector<size_t>& order : orders) {
        for (size_t i : order) EXPECT_EQ(compile_bytes(modules[i], version), fresh[i]) << "module " << i;
      }
    }).join();
  }
}

}  // namespace
}  // namespace tulo::compiler
