#include "compiler/orchestration.h"

#include <cstring>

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
  (void)text;
  (void)file_name;
  (void)options;
  // The parser and code generator are not part of the program yet.
  return Err(CompileError::unsupported_feature("module compilation"));
}

}  // namespace orchestration

}  // namespace tulo::compiler
