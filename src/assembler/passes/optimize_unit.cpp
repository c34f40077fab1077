// The flow-graph stage of the back end: sequence -> graph -> the target's steps -> the final
// instruction list handed to the final layout.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "assembler/passes/cfg_passes.h"
#include "common/str_cat.h"
#include "target/changes.h"

namespace tulo::assembler {

namespace passes {

static_assert(std::is_standard_layout_v<FinalInstruction> && std::is_standard_layout_v<Instr> &&
                  offsetof(FinalInstruction, opcode) == offsetof(Instr, opcode) &&
                  offsetof(FinalInstruction, oparg) == offsetof(Instr, oparg) &&
                  offsetof(FinalInstruction, location) == offsetof(Instr, location) &&
                  offsetof(FinalInstruction, handler) == offsetof(Instr, location) + sizeof(Location),
              "a final instruction starts as a graph instruction does");

CodeUnit::CodeUnit(FlowGraph graph_in, const UnitMetadata& metadata_in, PythonVersion target_in)
    : CodeUnit(target_in, metadata_in, metadata_in.consts) {
  graph = std::move(graph_in);
}

CodeUnit::CodeUnit(PythonVersion target_in, const UnitMetadata& metadata_in, std::vector<ConstantValue> consts_in)
    : target(target_in),
      graph(target_in),
      consts(std::move(consts_in)),
      metadata(metadata_in),
      nlocals(static_cast<int32_t>(metadata_in.varnames.size())),
      nparams(static_cast<int32_t>(parameter_count(metadata_in))),
      firstlineno(metadata_in.firstlineno),
      flags(metadata_in.flags) {}

namespace {

// Each block's position in the flattened list (the position of the next instruction for an
// empty block).
std::vector<int32_t> block_positions(const FlowGraph& g) {
  std::vector<int32_t> positions(g.arena_size(), -1);
  int32_t position = 0;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    positions[b.position()] = position;
    position += g[b].size();
  }
  return positions;
}

// The graph's instructions in layout order, written to `final` with their labels and handlers
// (`with_handlers`: whether any instruction may have a handler).
template <bool with_handlers>
void flatten_instructions(const FlowGraph& g, PythonVersion target, const int32_t* label_of,
                          const int32_t* label_positions, FinalInstruction* final) {
  const uint8_t* classes = target::opcode_classes(target);
  int32_t position = 0;
  BlockId handler_of = kNoBlock;
  HandlerInfo handler_info{};
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    for (const Instr& instr : g[b]) {
      // Opcode, operand and location lie alike in both records: one block of bytes.
      std::memcpy(static_cast<void*>(final), &instr, offsetof(FinalInstruction, handler));
      if constexpr (with_handlers) {
        // Runs of instructions share a handler: its record is made when the handler changes.
        if (instr.except != handler_of) [[unlikely]] {
          handler_of = instr.except;
          handler_info = HandlerInfo{};
          if (handler_of != kNoBlock) {
            const BasicBlock& handler = g[handler_of];
            TULO_CHECK(label_of[handler_of.position()] >= 0, "handler outside the layout");
            handler_info = HandlerInfo{label_of[handler_of.position()], handler.startdepth, handler.preserve_lasti};
          }
        }
        final->handler = handler_info;
      } else {
        final->handler = HandlerInfo{};
      }
      final->first_oparg = FinalInstruction::kLabelOperand;
      if ((classes[target::raw(instr.opcode)] & (target::kClassJump | target::kClassBlockPush)) != 0) {
        const int32_t label = label_of[instr.target.position()];
        TULO_CHECK(label >= 0, "jump to a block outside the layout");
        final->oparg = label;
        // 3.12 sizes its first layout from the operand the jump still holds: the label number
        // the graph gave it, not the block it now names.
        if (target::sizes_first_layout_from_labels(target)) final->first_oparg = instr.oparg;
        // From 3.13 the assembler gives unconditional jumps their direction by position.
        if (instr.opcode == Opcode::JUMP || instr.opcode == Opcode::JUMP_NO_INTERRUPT) {
          const bool is_forward = label_positions[label] > position;
          if (instr.opcode == Opcode::JUMP) {
            final->opcode = is_forward ? Opcode::JUMP_FORWARD : Opcode::JUMP_BACKWARD;
          } else {
            final->opcode = is_forward ? Opcode::JUMP_FORWARD : Opcode::JUMP_BACKWARD_NO_INTERRUPT;
          }
        }
      }
      ++final;
      ++position;
    }
  }
}

// What a finished unit hands the final layout besides its instructions: constants, stack
// depth, local-plus slots and flags.
void hand_over_rest(CodeUnit& unit, OptimizedUnit& out, std::vector<code_object::NameRef>* taken_varnames) {
  out.consts = unit.consts.take();
  out.drop_unused_consts = unit.layout_drops_unused_consts;
  out.stackdepth = unit.stackdepth;
  localsplus_info(unit.metadata, out.localsplus_names, out.localsplus_kinds, unit.target, taken_varnames);
  out.flags = unit.flags;
}

}  // namespace

OptimizedUnit flatten_unit(CodeUnit& unit, std::vector<code_object::NameRef>* taken_varnames) {
  const FlowGraph& g = unit.graph;
  const PythonVersion target = unit.target;
  OptimizedUnit out;
  // One label per block, numbered in layout order (a final list's own numbers), bound to the
  // block's first position (the position of the next instruction for an empty block). Blocks
  // outside the layout keep -1 (the walk below refuses a jump or handler naming one).
  thread_local std::vector<int32_t> label_of;  // kept from unit to unit
  label_of.assign(g.arena_size(), -1);
  int32_t count = 0;
  out.label_positions.reserve(g.arena_size());
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    label_of[b.position()] = static_cast<int32_t>(out.label_positions.size());
    out.label_positions.push_back(count);
    count += g[b].size();
  }
  // Every field of every instruction is written below.
  FinalInstruction* final = out.instructions.resize_for_overwrite(static_cast<size_t>(count));
  // No handler set-up, no handler: the builder leaves every instruction without one and no
  // pass gives one to an instruction without a set-up to read it from.
  out.may_have_handlers = g.may_hold_handler_setups();
  if (out.may_have_handlers) {
    flatten_instructions<true>(g, target, label_of.data(), out.label_positions.data(), final);
  } else {
    flatten_instructions<false>(g, target, label_of.data(), out.label_positions.data(), final);
  }
  hand_over_rest(unit, out, taken_varnames);
  return out;
}

OptimizedUnit layout_input(CodeUnit& unit, assemble::LayoutInput& input,
                           std::vector<code_object::NameRef>* taken_varnames) {
  FlowGraph& g = unit.graph;
  input.clear();
  // One anchor per block: blocks outside the layout keep kOutside (the layout refuses a jump
  // or handler naming one); the others are numbered in layout order and bound to their first
  // position (the position of the next instruction for an empty block).
  input.anchors.assign(g.arena_size(), assemble::LayoutAnchor{});
  input.runs.reserve(g.arena_size());
  int32_t position = 0;
  int32_t label = 0;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    BasicBlock& block = g[b];
    input.anchors[b.position()] = assemble::LayoutAnchor{position, label++, block.startdepth, block.preserve_lasti};
    if (block.used != 0) input.runs.push_back(assemble::InstructionRun{block.begin(), static_cast<uint32_t>(block.used)});
    position += block.used;
  }
  input.count = static_cast<size_t>(position);
  // No handler set-up, no handler: the builder leaves every instruction without one and no
  // pass gives one to an instruction without a set-up to read it from.
  input.may_have_handlers = g.may_hold_handler_setups();
  input.directs_jumps = true;
  input.jumps_end_runs = g.facts.jumps_end_blocks;
  OptimizedUnit out;
  out.may_have_handlers = input.may_have_handlers;
  hand_over_rest(unit, out, taken_varnames);
  return out;
}

std::vector<cfg::TextInstruction> graph_text(const CodeUnit& unit) {
  const FlowGraph& g = unit.graph;
  std::vector<int32_t> positions = block_positions(g);
  std::vector<cfg::TextInstruction> out;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    for (int32_t i = 0; i < g[b].size(); ++i) {
      const Instr& instr = g[b][i];
      cfg::TextInstruction text;
      text.opcode = std::string(target::opcode_name(instr.opcode));
      text.oparg = instr.oparg;
      if (target::has_target(instr.opcode, unit.target)) text.oparg = positions[instr.target.position()];
      text.location = instr.location;
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::vector<cfg::TextInstruction> final_text(const OptimizedUnit& unit, PythonVersion target) {
  std::vector<cfg::TextInstruction> out;
  for (const FinalInstruction& instr : unit.instructions) {
    cfg::TextInstruction text;
    text.opcode = std::string(target::opcode_name(instr.opcode));
    text.oparg = instr.oparg;
    if (target::has_target(instr.opcode, target)) {
      text.oparg = unit.label_positions[static_cast<size_t>(instr.oparg)];
      // END_ASYNC_FOR names the SEND of its loop; the code object encodes the distance to the
      // end of the SEND, YIELD_VALUE, RESUME, JUMP_BACKWARD_NO_INTERRUPT window after it, which
      // is what CPython's tools show as its target.
      if (instr.opcode == Opcode::END_ASYNC_FOR) text.oparg += 4;
    }
    text.location = instr.location;
    if (instr.handler.label >= 0) {
      text.handler = unit.label_positions[static_cast<size_t>(instr.handler.label)];
      // The exception table's depth: the handler's start depth without the exception (and
      // the offset of the raising instruction, when it is pushed too).
      text.handler_depth = instr.handler.startdepth - 1 - (instr.handler.preserve_lasti ? 1 : 0);
      text.handler_lasti = instr.handler.preserve_lasti;
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace passes

namespace {

// The flow graph of the sequence after the target's steps, handed to `finish` (its result is
// returned).
// `to_layout`: the unit goes straight to the final layout, which drops its unused constants.
template <typename Finish>
auto optimize_then(InstructionSequence& sequence, UnitMetadata& unit, PythonVersion target, const FormatLimits& limits,
                   bool to_layout, Finish finish) -> decltype(finish(std::declval<passes::CodeUnit&>())) {
  // A module's `__annotate__` set-up goes where its placeholder was left.
  if (sequence.annotations_code) sequence.apply_annotations_placeholder(target);
  // The graph numbers positions and labels in 32 bits. (Only `finally` bodies copied at every
  // exit of nested try statements make units of millions of instructions; this many would not
  // fit in memory.)
  if (sequence.size() >= INT32_MAX || sequence.label_count() >= INT32_MAX) {
    return Err(compiler::CompileError::unsupported(str_cat("code unit `", unit.qualname, "` has ", sequence.size(),
                                                           " instructions and ", sequence.label_count(),
                                                           " labels, more than 32-bit positions hold")));
  }
  passes::CodeUnit code_unit(target, unit, std::move(unit.consts));
  code_unit.layout_drops_unused_consts = to_layout;
  TULO_CHECK_OK(cfg::build_flow_graph(std::move(sequence), code_unit.graph));
  TULO_CHECK_OK(passes::run_steps(code_unit));
  // Every instruction takes at least one code unit: a longer list has no code object.
  uint64_t count = 0;
  for (cfg::BlockId b = code_unit.graph.entry; b != cfg::kNoBlock; b = code_unit.graph[b].next) {
    count += static_cast<uint64_t>(code_unit.graph[b].size());
  }
  if (count > limits.max_code_units) {
    return Err(compiler::CompileError::unsupported(
        str_cat("code unit `", unit.qualname, "` has ", count, " instructions, more than the ",
                limits.max_code_units, " code units CPython's exception table can address")));
  }
  return finish(code_unit);
}

}  // namespace

compiler::CompileResult<OptimizedUnit> optimize_code_unit(InstructionSequence&& sequence, UnitMetadata& unit,
                                                          PythonVersion target, const FormatLimits& limits) {
  return optimize_then(sequence, unit, target, limits, false, [&](passes::CodeUnit& code_unit) {
    // The last reader of the local names: they become the local-plus names.
    return compiler::CompileResult<OptimizedUnit>(passes::flatten_unit(code_unit, &unit.varnames));
  });
}

compiler::CompileResult<std::shared_ptr<code_object::CodeObject>> compile_code_unit(
    InstructionSequence&& sequence, UnitMetadata&& unit, PythonVersion target, const code_object::SharedText& file_name,
    const FormatLimits& limits) {
  return optimize_then(sequence, unit, target, limits, true, [&](passes::CodeUnit& code_unit) {
    // The graph's blocks are read where they lie; the input's arrays are kept from unit to unit.
    // The layout is the last reader of the local names: they become the local-plus names.
    thread_local assemble::LayoutInput input;
    OptimizedUnit rest = passes::layout_input(code_unit, input, &unit.varnames);
    return assemble::assemble_input(input, rest, std::move(unit), target, file_name, limits);
  });
}

}  // namespace tulo::assembler
