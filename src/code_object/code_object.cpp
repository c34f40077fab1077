/*
 * Checks a code object's limits and consistency, and stores name texts for it. validate tests the
 * conditions in one expression and calls explain_invalid just for a failing object, which repeats
 * them in order and returns the first one broken as an error. Both count slots through the same
 * two helpers. keep_names chains each new batch of texts onto name_storage, so views from earlier
 * calls stay valid as long as that chain is held.
 */
#include "code_object/code_object.h"

#include "common/str_cat.h"

namespace tulo::code_object {

namespace {

constexpr uint64_t kSigned32Limit = uint64_t{1} << 31;
constexpr uint8_t kLocalVariableKind = 0x20;
constexpr uint32_t kVarargsFlag = 0x04;
constexpr uint32_t kVarkeywordsFlag = 0x08;

// The local-variable slots among the kinds.
uint64_t local_slot_count(const std::string& kinds) {
  uint64_t slots = 0;
  for (char kind : kinds) slots += (static_cast<uint8_t>(kind) & kLocalVariableKind) != 0 ? 1 : 0;
  return slots;
}

uint64_t parameter_slot_count(const CodeObject& code) {
  // Positional-only arguments are already part of arg_count, so they are not added again. Widening
  // the first operand keeps the sum from wrapping at 32 bits. With 2 arguments, 1 keyword-only
  // argument and flags 0x0c, the result is 2 + 1 + 1 + 1 = 5.
  return uint64_t{code.arg_count} + code.kwonly_arg_count + ((code.flags & kVarargsFlag) ? 1 : 0) +
         ((code.flags & kVarkeywordsFlag) ? 1 : 0);
}

// What is wrong with an object that failed validate's checks, found by going through them one
// by one.
[[gnu::noinline, gnu::cold]] compiler::CompileResult<void> explain_invalid(const CodeObject& object) {
  auto fail = [&](std::string detail) {
    return Err(
        compiler::CompileError::internal(str_cat("invalid code object `", object.qualified_name, "`: ", detail)));
  };
  const std::pair<const char*, uint32_t> counts[] = {
      {"argument count", object.arg_count},
      {"positional-only argument count", object.posonly_arg_count},
      {"keyword-only argument count", object.kwonly_arg_count},
      {"stack size", object.stack_size},
      {"flags", object.flags},
  };
  for (const auto& [subject, value] : counts) {
    if (value >= kSigned32Limit) return fail(str_cat(subject, " ", value, " exceeds CPython's signed 32-bit limit"));
  }
  if (object.code.size() >= kSigned32Limit) {
    return fail(str_cat("bytecode length ", object.code.size(), " exceeds CPython's signed 32-bit limit"));
  }
  if (object.code.size() % 2 != 0) {
    return fail(
        str_cat("bytecode length ", object.code.size(), " is not divisible by CPython's two-byte code unit"));
  }
  if (object.localsplus_names.size() != object.localsplus_kinds.size()) {
    return fail(str_cat("locals metadata has ", object.localsplus_names.size(), " names but ",
                        object.localsplus_kinds.size(), " kind entries"));
  }
  if (object.posonly_arg_count > object.arg_count) {
    return fail(str_cat("declares ", object.posonly_arg_count, " positional-only arguments but only ",
                        object.arg_count, " total positional arguments"));
  }
  const uint64_t parameter_slots = parameter_slot_count(object);
  const uint64_t local_slots = local_slot_count(object.localsplus_kinds);
  if (parameter_slots > local_slots) {
    return fail(str_cat("declares ", parameter_slots, " parameter slots but only ", local_slots,
                        " local-variable slots"));
  }
  // Reached only if no condition above failed. A condition added to validate alone would end here
  // and report a failing object as valid.
  return {};
}

}  // namespace

// The OR of the five fields is below 2^31 exactly when bit 31 is clear in each, so one comparison
// covers them all.
compiler::CompileResult<void> CodeObject::validate() const {
  // Nearly every object passes: the checks are made at once, and only a failing object goes
  // through them one by one for what is wrong.
  if ((arg_count | posonly_arg_count | kwonly_arg_count | stack_size | flags) < kSigned32Limit &&
      code.size() < kSigned32Limit && code.size() % 2 == 0 && localsplus_names.size() == localsplus_kinds.size() &&
      posonly_arg_count <= arg_count && parameter_slot_count(*this) <= local_slot_count(localsplus_kinds))
      [[likely]] {
    return {};
  }
  return explain_invalid(*this);
}

std::vector<NameRef> CodeObject::keep_names(std::vector<std::string> texts) {
  // Each call's texts are held together with what the object held before.
  struct Kept {
    std::shared_ptr<const void> earlier;
    std::vector<std::string> texts;
  };
  auto kept = std::make_shared<Kept>(Kept{std::move(name_storage), std::move(texts)});
  std::vector<NameRef> views(kept->texts.begin(), kept->texts.end());
  // Only the owning pointer moves; the strings stay where the views point. The previous storage
  // lives on in `earlier`.
  name_storage = std::move(kept);
  return views;
}

}  // namespace tulo::code_object
