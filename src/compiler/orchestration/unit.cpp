/*
 * Backs the state shared by a module's units with lookups and bookkeeping, and gives a single unit
 * its ways to append instructions. Source offsets are clamped to the text and turned into 1-based
 * lines, while string marks and class frames change as units are compiled. Class frames form a
 * stack, so entering and leaving must pair up, with name pushes in between. The emitters return
 * failures as errors, which callers have to pass on.
 */
#include "compiler/orchestration/unit.h"

#include <algorithm>

#include "common/invariant.h"
#include "common/str_cat.h"

namespace tulo::compiler {

namespace {

constexpr uint32_t kMaxLine = 0x7fffffff;

uint32_t clamp_position(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, kMaxLine)); }

}  // namespace

// The bound is inclusive: 4294967295 passes and 4294967296 is an error.
CompileResult<uint32_t> checked_u32(uint64_t count, std::string_view subject) {
  if (count > UINT32_MAX) return Err(CompileError::unsupported(str_cat(subject, " exceeds CPython's u32 limit")));
  return static_cast<uint32_t>(count);
}

NameId CompilationContext::name_id(std::string_view text) const {
  NameId id = analysis->interner.lookup(text);
  TULO_CHECK(id != scope::kNoName, "module analysis did not intern `", text, "`");
  return id;
}

uint32_t CompilationContext::line_of_offset(uint32_t offset) const {
  offset = std::min<uint32_t>(offset, static_cast<uint32_t>(source.size()));
  return clamp_position(uint64_t{lines->line_of(offset)} + 1);
}

SourceLocation CompilationContext::location_of_range(python::TextRange range) const {
  uint32_t start = std::min<uint32_t>(range.start, static_cast<uint32_t>(source.size()));
  uint32_t end = std::min<uint32_t>(range.end, static_cast<uint32_t>(source.size()));
  uint32_t line = lines->line_of(start);
  uint32_t end_line = lines->line_of(end);
  SourceLocation location;
  location.line = clamp_position(uint64_t{line} + 1);
  location.end_line = clamp_position(uint64_t{end_line} + 1);
  location.column = clamp_position(start - lines->line_start(line));
  location.end_column = clamp_position(end - lines->line_start(end_line));
  return location;
}

void CompilationContext::mark_string(std::string_view text, uint8_t state) {
  if (strings == nullptr) return;
  auto it = strings->string_states.find(std::string(text));
  // The first mark wins: a state of 1 or 2 stays, and a text without an entry is not added.
  if (it != strings->string_states.end() && it->second == 0) it.value() = state;
}

void CompilationContext::note_string_key(std::string_view written, std::string_view stored) {
  mark_string(stored, written == stored ? 2 : 1);
}

void CompilationContext::enter_class_body() { class_frames.emplace_back(); }

std::vector<std::string> CompilationContext::leave_class_body() {
  TULO_CHECK(!class_frames.empty(), "a class frame is open");
  // The frame is a hash set, so duplicates are already gone; the sort below keeps the result
  // independent of its iteration order.
  std::vector<std::string> names(class_frames.back().begin(), class_frames.back().end());
  class_frames.pop_back();
  std::sort(names.begin(), names.end());
  return names;
}

void CompilationContext::push_pending_name(std::string_view name, bool below_top) {
  size_t needed = below_top ? 2 : 1;
  // With too few frames open the name is dropped silently. With three open, below_top picks index
  // 1, otherwise index 2.
  if (class_frames.size() < needed) return;
  class_frames[class_frames.size() - needed].insert(std::string(name));
}

Compiler::Compiler(CompilationContext& context_in, UnitKind kind_in)
    : assembler::Compiler(context_in.target), context(&context_in), kind(kind_in) {
  unit.file_name = context_in.file_name;
}

CompileResult<void> Compiler::emit(assembler::Opcode opcode, uint32_t oparg) {
  auto emitted = emit_with_stack_check(opcode, oparg);
  if (!emitted) return Err(std::move(emitted).error());
  return {};
}

CompileResult<void> Compiler::emit_with_effect(assembler::Opcode opcode, uint32_t oparg, int32_t effect) {
  // The depth changes first because the instruction is pushed with the new value; on an error
  // nothing is pushed.
  auto depth = apply_stack_effect(effect);
  if (!depth) return Err(std::move(depth).error());
  assembler.push_instruction(opcode, assembler::Oparg::plain(oparg), depth.value(), false, 0);
  return {};
}

CompileResult<void> Compiler::emit_jump(assembler::Opcode opcode, assembler::Label target, int32_t effect) {
  if (at_least(context->target, PythonVersion::Py314)) assembler::begin_emission_stream(*this);
  auto depth = apply_stack_effect(effect);
  if (!depth) return Err(std::move(depth).error());
  assembler.push_instruction(opcode, assembler::Oparg::forward(target), depth.value(), false, 0);
  return {};
}

}  // namespace tulo::compiler
