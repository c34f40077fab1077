// Compiling a module for the tests of the facts that the compile pipeline records for the
// marshal stage, and reading the facts' text sets in a fixed order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "code_object/code_object.h"
#include "pipeline/pipeline.h"

namespace tulo::compiler {

inline std::shared_ptr<const code_object::CodeObject> compile(const std::string& source, PythonVersion target) {
  pipeline::CompileOptions options;
  options.python_version = target;
  auto compiled = pipeline::compile_module(source, pipeline::SourceFileName::from_path("m.py").value(), options);
  EXPECT_TRUE(compiled.ok()) << (compiled.ok() ? "" : compiled.error().debug_string());
  return compiled.ok() ? compiled.value().code : nullptr;
}

inline std::vector<std::string> sorted(const marshal::interning::TextSet& texts) {
  std::vector<std::string> out(texts.begin(), texts.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tulo::compiler
