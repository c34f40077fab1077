// Finishing a code unit: what emission left open, the final stack check, the pass driver and
// the code object.
#include <algorithm>

#include "assembler/compiler.h"
#include "assembler/passes/mod.h"
#include "common/invariant.h"
#include "common/str_cat.h"

namespace tulo::assembler {

namespace {

using compiler::CompileError;
using compiler::CompileResult;
using compiler::constant::ConstantValue;

constexpr std::string_view kNegativeDepth = "compiler produced a negative stack depth";

CompileResult<uint32_t> enter_constant(Compiler& c, ConstantValue value) { return c.constants.insert(std::move(value)); }

std::optional<CompileError> resolve_patch(Compiler& c, OperandPatchId id, uint32_t value) {
  std::vector<OperandPatch>& patches = c.assembler.operand_patches;
  if (id.raw() == 0 || id.raw() - 1 >= patches.size()) {
    return CompileError::internal(str_cat("unknown operand patch ", id.raw()));
  }
  OperandPatch& patch = patches[id.raw() - 1];
  if (patch.resolution) return CompileError::internal(str_cat("operand patch ", id.raw(), " was resolved more than once"));
  patch.resolution = value;
  return std::nullopt;
}

// Moves the stack depth by `delta` and returns the depth after, or the Internal error.
CompileResult<uint32_t> move_depth(Compiler& c, int64_t delta) {
  int64_t depth = int64_t{c.stack_depth} + delta;
  if (depth < 0) return Err(CompileError::internal(std::string(kNegativeDepth)));
  c.stack_depth = static_cast<int32_t>(depth);
  c.max_stack_depth = std::max(c.max_stack_depth, static_cast<uint32_t>(depth));
  return static_cast<uint32_t>(depth);
}

std::optional<CompileError> emit_implicit_return(Compiler& c) {
  auto none = enter_constant(c, ConstantValue::none());
  if (!none) return std::move(none).error();
  auto after_load = move_depth(c, 1);
  if (!after_load) return std::move(after_load).error();
  c.assembler.emit(Opcode::LOAD_CONST, none.value(), after_load.value(), 0);
  auto after_return = move_depth(c, -1);
  if (!after_return) return std::move(after_return).error();
  c.assembler.emit(Opcode::RETURN_VALUE, 0, after_return.value(), 0);
  return std::nullopt;
}

// CPython's StopIteration handler around the body of a generator-like unit.
std::optional<CompileError> emit_stop_iteration_wrapper(Compiler& c) {
  Assembler& a = c.assembler;
  Label start = Label::from_raw(c.wrapper_start_label);
  a.records->setup_markers.push_back(SetupMarker{start, 0, SourceLocation{}});
  Label handler = a.new_label();
  a.bind_label(handler);
  auto add_region = [&](Label from, Label to) {
    ExceptionRegion region;
    region.start = region.original_start = from;
    region.end = region.original_end = to;
    region.handler = handler;
    region.depth = c.wrapper_depth;
    region.reworked = 1;
    region.lasti = 1;
    a.exception_regions.push_back(region);
  };
  Label current = start;
  for (const LabelPair& gap : c.wrapper_gaps) {
    add_region(current, gap.first);
    current = gap.second;
  }
  add_region(current, handler);
  a.location = SourceLocation::none();
  c.stack_depth = 1;
  c.max_stack_depth = std::max(c.max_stack_depth, 1u);
  a.emit(Opcode::CALL_INTRINSIC_1, 3, 1, 0);  // INTRINSIC_STOPITERATION_ERROR
  auto after = move_depth(c, -1);
  if (!after) return std::move(after).error();
  a.emit(Opcode::RERAISE, 1, after.value(), 0);
  return std::nullopt;
}

std::optional<CompileError> enter_late_constants(Compiler& c) {
  c.late_constant_base = c.constants.values.size();
  std::vector<compiler::constant::DeferredConstant> late = std::move(c.constants.deferred_constants);
  c.constants.deferred_constants.clear();
  for (compiler::constant::DeferredConstant& entry : late) {
    auto index = enter_constant(c, std::move(entry.value));
    if (!index) return std::move(index).error();
    switch (entry.state) {
      case compiler::constant::kDeferredAwaitingPatch:
        if (auto error = resolve_patch(c, OperandPatchId::from_raw(entry.datum), index.value())) return error;
        break;
      case compiler::constant::kDeferredInLabelGroup:
        c.assembler.late_constant_groups[entry.datum].push_back(index.value());
        break;
      case compiler::constant::kDeferredNoDestination:
        break;
      default: {
        TULO_CHECK(entry.datum >= 1 && entry.datum - 1 < c.assembler.fold_admissions.size(), "fold record ",
                   entry.datum, " exists");
        c.assembler.fold_admissions[entry.datum - 1].push_back(index.value());
        break;
      }
    }
  }
  return std::nullopt;
}

std::optional<CompileError> resolve_deferred_names(Compiler& c) {
  auto deferred = std::move(c.deferred_names);
  c.deferred_names.clear();
  for (auto& [id, name] : deferred) {
    auto found = std::find(c.names.begin(), c.names.end(), name);
    size_t index = static_cast<size_t>(found - c.names.begin());
    if (found == c.names.end()) {
      if (c.names.size() >= 0xFFFFFFFFu) return CompileError::unsupported("name count exceeds CPython's u32 limit");
      c.names.push_back(std::move(name));
      c.name_ids.push_back(0);
    }
    if (auto error = resolve_patch(c, id, static_cast<uint32_t>(index))) return error;
  }
  return std::nullopt;
}

uint32_t stack_size(const Compiler& c, PythonVersion target, const passes::FinalLayout& layout) {
  uint32_t size = layout.max_recorded_depth;
  if (at_least(target, PythonVersion::Py314)) {
    size = c.max_stack_depth;
    if (layout.removed_depth && *layout.removed_depth == c.max_stack_depth && layout.max_recorded_depth < size) {
      size = layout.max_recorded_depth;
    }
  }
  uint32_t generator_like = kCodeGenerator | kCodeCoroutine | kCodeAsyncGenerator;
  if ((c.unit.flags & generator_like) && c.wrapper_start_label != 0) return std::max(size, c.wrapper_depth + 2);
  if (target == PythonVersion::Py312) return size;
  return std::max(size, 1u);
}

std::string bytes_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool identifier_like(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

bool is_string(const ConstantValue& value) {
  return value.is(compiler::constant::ConstantKind::Str) || value.is(compiler::constant::ConstantKind::RawStr);
}

// Collects the strings of a constant list that are not identifier-like.
void collect_non_name_strings(std::span<const ConstantValue> list, FxHashSet<std::string>& out) {
  using compiler::constant::ConstantKind;
  bool all_strings = std::all_of(list.begin(), list.end(), is_string);
  if (all_strings) {
    for (const ConstantValue& value : list) {
      if (!identifier_like(value.text())) out.insert(value.text());
    }
    return;
  }
  for (const ConstantValue& value : list) {
    switch (value.kind()) {
      case ConstantKind::Tuple:
        collect_non_name_strings(value.elements(), out);
        break;
      case ConstantKind::FrozenSet:
        for (const ConstantValue& member : value.elements()) collect_non_name_strings(std::span(&member, 1), out);
        break;
      case ConstantKind::Slice: {
        const auto& bounds = value.slice_bounds();
        ConstantValue parts[] = {bounds.start, bounds.stop, bounds.step};
        collect_non_name_strings(parts, out);
        break;
      }
      case ConstantKind::Code:
        collect_non_name_strings(value.code_object().constants, out);
        break;
      default:
        break;
    }
  }
}

bool any_name_in(const code_object::CodeObject& code, const FxHashSet<std::string>& strings);

bool constants_reach_name_in(std::span<const ConstantValue> list, const FxHashSet<std::string>& strings) {
  using compiler::constant::ConstantKind;
  for (const ConstantValue& value : list) {
    switch (value.kind()) {
      case ConstantKind::Tuple:
      case ConstantKind::FrozenSet:
        if (constants_reach_name_in(value.elements(), strings)) return true;
        break;
      case ConstantKind::Slice: {
        const auto& bounds = value.slice_bounds();
        ConstantValue parts[] = {bounds.start, bounds.stop, bounds.step};
        if (constants_reach_name_in(parts, strings)) return true;
        break;
      }
      case ConstantKind::Code:
        if (any_name_in(value.code_object(), strings)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool any_name_in(const code_object::CodeObject& code, const FxHashSet<std::string>& strings) {
  auto contains = [&](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return strings.contains(n); });
  };
  return contains(code.names) || contains(code.localsplus_names) || constants_reach_name_in(code.constants, strings);
}

}  // namespace

bool names_avoid_non_name_constants(const code_object::CodeObject& module,
                                    const std::vector<std::string>& module_strings) {
  FxHashSet<std::string> strings;
  collect_non_name_strings(module.constants, strings);
  if (strings.empty()) return true;
  if (std::any_of(module_strings.begin(), module_strings.end(), [&](const std::string& s) { return strings.contains(s); })) {
    return false;
  }
  return !any_name_in(module, strings);
}

std::string compute_local_kinds(const UnitLocals& locals, const CodeUnitInfo& unit, PythonVersion target) {
  auto alias = [](uint32_t id, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    for (const auto& [from, to] : pairs) {
      if (from == id) return to;
    }
    return id;
  };
  size_t slots = locals.name_ids.size();
  std::string kinds(slots, '\0');
  uint64_t keyword_end = uint64_t{unit.argcount} + unit.kwonlyargcount;
  bool varargs = unit.flags & kCodeVarargs;
  bool varkeywords = unit.flags & kCodeVarkeywords;
  for (size_t j = 0; j < slots; ++j) {
    uint8_t argument = 0;
    if (at_least(target, PythonVersion::Py314)) {
      if (j < unit.posonlyargcount) {
        argument = 0x02;
      } else if (j < unit.argcount) {
        argument = 0x06;
      } else if (j < keyword_end) {
        argument = 0x04;
      } else if (j == keyword_end && varargs) {
        argument = 0x0A;
      } else if (varkeywords && j == keyword_end + (varargs ? 1 : 0)) {
        argument = 0x0C;
      }
    }
    uint32_t id = locals.name_ids[j];
    bool free = j + locals.free_count >= slots;
    uint8_t storage = 0x20;
    bool cell_beyond_locals = false;
    if (free) {
      storage = 0x80;
    } else if (locals.cell_ids.contains(alias(id, locals.cell_aliases))) {
      storage = j < locals.local_slot_count ? 0x60 : 0x40;
      cell_beyond_locals = j >= locals.local_slot_count;
    }
    uint8_t hidden = 0;
    if (!free && !cell_beyond_locals && locals.hidden_ids.contains(alias(id, locals.hidden_aliases))) hidden = 0x10;
    kinds[j] = static_cast<char>(storage | argument | hidden);
  }
  return kinds;
}

CompileResult<code_object::CodeObject> finish_code_unit(Compiler&& moved, bool implicit_return) {
  Compiler c = std::move(moved);
  Assembler& a = c.assembler;
  const PythonVersion target = a.target();

  auto deferred = std::move(c.deferred_constants);
  c.deferred_constants.clear();
  for (auto& [id, value] : deferred) {
    auto index = enter_constant(c, std::move(value));
    if (!index) return Err(std::move(index).error());
    if (auto error = resolve_patch(c, id, index.value())) return Err(std::move(*error));
  }
  if (c.needs_none_constant & 1) {
    auto index = enter_constant(c, ConstantValue::none());
    if (!index) return Err(std::move(index).error());
    a.none_constant_index = index.value();
  }
  if (implicit_return) {
    if (auto error = emit_implicit_return(c)) return Err(std::move(*error));
  }
  if (c.unit.has_enclosing) {
    a.last_instruction_mut("allowing an unlocated terminal block to be inlined").block_flags |= ir::kBlockInlineAllowed;
  }
  bool generator_lambda = c.unit.name == "<lambda>" && (c.unit.flags & kCodeGenerator);
  if (c.constants.values.empty() && !generator_lambda) {
    auto index = enter_constant(c, ConstantValue::none());
    if (!index) return Err(std::move(index).error());
  }
  if (c.wrapper_start_label != 0) {
    if (auto error = emit_stop_iteration_wrapper(c)) return Err(std::move(*error));
  }
  if (c.stack_depth != 0) {
    return Err(CompileError::internal(str_cat("compiler finished with stack depth ", c.stack_depth)));
  }
  if (auto error = enter_late_constants(c)) return Err(std::move(*error));
  if (auto error = resolve_deferred_names(c)) return Err(std::move(*error));
  if (auto error = a.check_operand_patches()) return Err(CompileError::internal(*error));
  a.close_linear_stream();
  if (at_least(target, PythonVersion::Py314)) analyze_constant_reachability(c);

  std::string local_kinds = compute_local_kinds(c.locals, c.unit, target);
  uint32_t parameter_slots = c.unit.argcount + c.unit.kwonlyargcount + ((c.unit.flags & kCodeVarargs) ? 1 : 0) +
                             ((c.unit.flags & kCodeVarkeywords) ? 1 : 0);
  auto layout = passes::assemble_code_object(std::move(c.assembler), c.unit.first_line, c.locals.local_slot_count,
                                             parameter_slots, c.constants);
  if (!layout) return Err(std::move(layout).error());
  const passes::FinalLayout& final_layout = layout.value();

  code_object::CodeObject code;
  code.first_line = c.unit.first_line;
  code.name = std::move(c.unit.name);
  code.qualified_name = std::move(c.unit.qualname);
  code.arg_count = c.unit.argcount;
  code.posonly_arg_count = c.unit.posonlyargcount;
  code.kwonly_arg_count = c.unit.kwonlyargcount;
  code.stack_size = stack_size(c, target, final_layout);
  code.flags = c.unit.flags;
  code.code = bytes_of(final_layout.code);
  code.constants = std::move(c.constants.values);
  code.names = std::move(c.names);
  code.localsplus_names = std::move(c.locals.names);
  code.localsplus_kinds = std::move(local_kinds);
  code.file_name = std::move(c.unit.file_name);
  code.line_table = bytes_of(final_layout.location_table);
  code.exception_table = bytes_of(final_layout.exception_table);
  code.has_frozenset = c.constants.has_frozenset;
  if (auto valid = code.validate(); !valid) return Err(std::move(valid).error());
  return code;
}

}  // namespace tulo::assembler
