#include "compiler/orchestration.h"

#include <cstring>

#include "compiler/delimiter_nesting.h"
#include "python/parser.h"

namespace tulo::compiler {

CompileResult<std::shared_ptr<const SourceFileName>> SourceFileName::from_path(std::string_view path) {
  if (std::memchr(path.data(), '\0', path.size()) != nullptr) return Err(CompileError::invalid_filename());
  auto name = std::make_shared<SourceFileName>();
  name->text.reserve(path.size());
  while (!path.empty()) {
    std::optional<source::Utf8Error> error = source::validate_utf8(path);
    if (!error) {
      name->text.append(path);
      break;
    }
    name->text.append(path.substr(0, error->valid_up_to));
    size_t bad = error->error_len ? *error->error_len : path.size() - error->valid_up_to;
    for (size_t i = 0; i < bad; ++i) {
      auto b = static_cast<unsigned char>(path[error->valid_up_to + i]);
      name->text.push_back(static_cast<char>(0xED));
      name->text.push_back(static_cast<char>(0xB0 | (b >> 6)));
      name->text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    name->has_surrogates = true;
    path.remove_prefix(error->valid_up_to + bad);
  }
  return std::shared_ptr<const SourceFileName>(std::move(name));
}

namespace orchestration {

CompileResult<CompiledModule> compile_module(std::string_view text, std::shared_ptr<const SourceFileName> file_name,
                                             const CompileOptions& options) {
  (void)file_name;
  const PythonVersion target = options.python_version;
  // Brackets nested deeper than CPython's tokenizer allows: checked first, as CPython reports
  // it before any later syntax error.
  if (delimiter_nesting::needs_bracket_check(text)) {
    if (std::optional<python::TextRange> bracket = delimiter_nesting::check_bracket_depth(text, target)) {
      return Err(CompileError::invalid_syntax("too many nested parentheses", *bracket));
    }
  }
  python::ParseResult parsed = python::parse(text, python::ParseOptions{python::ParseMode::Module, target});
  if (!parsed.errors.empty()) return Err(CompileError::parse(std::move(parsed.errors.front())));
  if (parsed.module == nullptr) return Err(CompileError::internal("parser did not return a module"));
  if (!parsed.unsupported.empty()) {
    const python::UnsupportedSyntaxError& first = parsed.unsupported.front();
    return Err(CompileError::invalid_syntax(first.message(), first.range));
  }
  // The code generator is not part of the program yet.
  return Err(CompileError::unsupported_feature("module compilation", target));
}

}  // namespace orchestration

}  // namespace tulo::compiler
