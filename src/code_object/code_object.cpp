#include "code_object/code_object.h"

#include "common/str_cat.h"

namespace tulo::code_object {

namespace {

constexpr uint64_t kSigned32Limit = uint64_t{1} << 31;
constexpr uint8_t kLocalVariableKind = 0x20;
constexpr uint32_t kVarargsFlag = 0x04;
constexpr uint32_t kVarkeywordsFlag = 0x08;

}  // namespace

compiler::CompileResult<void> CodeObject::validate() const {
  auto fail = [&](std::string detail) {
    return Err(compiler::CompileError::internal(str_cat("invalid code object `", qualified_name, "`: ", detail)));
  };
  const std::pair<const char*, uint32_t> counts[] = {
      {"argument count", arg_count},
      {"positional-only argument count", posonly_arg_count},
      {"keyword-only argument count", kwonly_arg_count},
      {"stack size", stack_size},
      {"flags", flags},
  };
  for (const auto& [subject, value] : counts) {
    if (value >= kSigned32Limit) return fail(str_cat(subject, " ", value, " exceeds CPython's signed 32-bit limit"));
  }
  if (code.size() >= kSigned32Limit) {
    return fail(str_cat("bytecode length ", code.size(), " exceeds CPython's signed 32-bit limit"));
  }
  if (code.size() % 2 != 0) {
    return fail(str_cat("bytecode length ", code.size(), " is not divisible by CPython's two-byte code unit"));
  }
  if (localsplus_names.size() != localsplus_kinds.size()) {
    return fail(str_cat("locals metadata has ", localsplus_names.size(), " names but ", localsplus_kinds.size(),
                        " kind entries"));
  }
  if (posonly_arg_count > arg_count) {
    return fail(str_cat("declares ", posonly_arg_count, " positional-only arguments but only ", arg_count,
                        " total positional arguments"));
  }
  uint64_t parameter_slots = uint64_t{arg_count} + kwonly_arg_count + ((flags & kVarargsFlag) ? 1 : 0) +
                             ((flags & kVarkeywordsFlag) ? 1 : 0);
  uint64_t local_slots = 0;
  for (char kind : localsplus_kinds) {
    if (static_cast<uint8_t>(kind) & kLocalVariableKind) ++local_slots;
  }
  if (parameter_slots > local_slots) {
    return fail(str_cat("declares ", parameter_slots, " parameter slots but only ", local_slots,
                        " local-variable slots"));
  }
  return {};
}

std::vector<std::string_view> CodeObject::keep_names(std::vector<std::string> texts) {
  // Each call's texts are held together with what the object held before.
  struct Kept {
    std::shared_ptr<const void> earlier;
    std::vector<std::string> texts;
  };
  auto kept = std::make_shared<Kept>(Kept{std::move(name_storage), std::move(texts)});
  std::vector<std::string_view> views(kept->texts.begin(), kept->texts.end());
  name_storage = std::move(kept);
  return views;
}

}  // namespace tulo::code_object
