// The code generator leaves the records of the units it closed to the next module compiled on
// the same thread (constant tables with their slots, name indices, frame stacks). A module
// must come out byte for byte as it does on a thread that compiled nothing before, whatever
// was compiled there first: deeper nesting, more constants, a module that was refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "code_object/code_object.h"
#include "marshal/writer.h"
#include "pipeline/pipeline.h"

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
  pipeline::CompileOptions options;
  options.python_version = version;
  auto file_name = pipeline::SourceFileName::from_path("m.py");
  if (!file_name) return "file name: " + file_name.error().message();
  auto compiled = pipeline::compile_module(text, file_name.value(), options);
  if (!compiled) return "error: " + compiled.error().message();
  auto written = marshal::write_module(*compiled.value().code, version, compiled.value().intern_state);
  if (!written) return "error: " + written.error().message();
  return std::string(written.value());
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

// The code objects view their names in the module's name table: a compiled module written
// after other modules were compiled (and their tables freed) gives the bytes it gave at once.
TEST(UnitReuse, CompiledModulesKeepTheirNamesPastLaterModules) {
  auto module_with_names = [](const std::string& prefix) {
    std::string text;
    for (int i = 0; i < 40; ++i) {
      const std::string n = prefix + "_name_number_" + std::to_string(i);
      text += "def " + n + "_function(" + n + "_parameter):\n    " + n + "_local = " + n + "_parameter." + n +
              "_attribute\n    return lambda: " + n + "_local\n";
    }
    return text;
  };
  for (PythonVersion version : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    std::thread([&] {
      const std::string first_text = module_with_names("first");
      const std::string expected = compile_bytes(first_text, version);
      ASSERT_EQ(expected.find("error"), std::string::npos) << expected;
      auto file_name = pipeline::SourceFileName::from_path("m.py");
      ASSERT_TRUE(file_name);
      pipeline::CompileOptions options;
      options.python_version = version;
      auto kept = pipeline::compile_module(first_text, file_name.value(), options);
      ASSERT_TRUE(kept) << kept.error().message();
      for (int i = 0; i < 8; ++i) compile_bytes(module_with_names("later" + std::to_string(i)), version);
      auto written = marshal::write_module(*kept.value().code, version, kept.value().intern_state);
      ASSERT_TRUE(written) << written.error().message();
      EXPECT_EQ(std::string(written.value()), expected);
      const auto& constants = kept.value().code->constants;
      auto function = std::find_if(constants.begin(), constants.end(),
                                   [](const constant::ConstantValue& c) { return c.is(constant::ConstantKind::Code); });
      ASSERT_NE(function, constants.end());
      EXPECT_EQ(function->code_object().localsplus_names.front(), "first_name_number_0_parameter");
      EXPECT_EQ(function->code_object().names.back(), "first_name_number_0_attribute");
    }).join();
  }
}

}  // namespace
}  // namespace tulo::compiler
