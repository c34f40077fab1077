// Jump operands and EXTENDED_ARG prefixes of the final layout, and its input for a list made by
// hand.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "assembler/assemble.h"
#include "assembler/assemble_entries.h"
#include "assembler/flowgraph.h"
#include "common/invariant.h"
#include "common/str_cat.h"
#include "target/opcodes.h"

namespace tulo::assembler::assemble {

namespace {

compiler::CompileError layout_error(std::string text) {
  return compiler::CompileError::internal(str_cat("final layout: ", text));
}

compiler::CompileError too_long(uint64_t code_units, uint32_t max_code_units) {
  return compiler::CompileError::unsupported(str_cat("bytecode of ", code_units, " code units, more than the ",
                                                     max_code_units, " CPython's exception table can address"));
}

// Generous: the sizes settle in two or three passes; a list that keeps changing is malformed.
constexpr int kMaxSizingPasses = 64;

struct LayoutTables {
  LayoutEntry entries[kPythonVersionCount][256];
  uint32_t most_units[kPythonVersionCount] = {};

  LayoutTables() {
    for (int v = 0; v < kPythonVersionCount; ++v) {
      const auto target = static_cast<PythonVersion>(v);
      for (int raw = 0; raw < 256; ++raw) {
        const auto opcode = static_cast<Opcode>(raw);
        LayoutEntry& entry = entries[v][raw];
        entry.valid = !target::is_pseudo(opcode) && target::has_opcode(target, opcode) &&
                      opcode != Opcode::EXTENDED_ARG && opcode != Opcode::CACHE;
        entry.jump = is_jump(opcode, target);
        entry.backward = is_backward_jump(opcode);
        entry.caches = target::inline_cache_count(opcode, target);
        entry.plain = entry.valid && !entry.jump;
        entry.units = static_cast<uint8_t>(1 + entry.caches);
        entry.directed = opcode == Opcode::JUMP || opcode == Opcode::JUMP_NO_INTERRUPT;
        entry.loads_const = entry.plain && cfg::has_const(opcode, target);
        entry.as_is = entry.plain && !entry.loads_const;
        // opcode_byte's own conditions, so that a kind it refuses still stops there.
        entry.has_byte = target == PythonVersion::Py314 ? raw < 129 : target::has_opcode(target, opcode);
        if (entry.has_byte) entry.byte = target::opcode_byte(opcode, target);
        if (entry.valid) most_units[v] = std::max<uint32_t>(most_units[v], entry.units);
        TULO_CHECK(!entry.valid || 2 * size_t{entry.caches} <= kCacheBytes, target::opcode_name(opcode), " has ",
                   entry.caches, " inline caches");
      }
    }
  }
};

const LayoutTables& layout_tables() {
  static const LayoutTables tables;
  return tables;
}

}  // namespace

const LayoutEntry* layout_entries(PythonVersion target) { return layout_tables().entries[index_of(target)]; }

uint32_t layout_most_units(PythonVersion target) { return layout_tables().most_units[index_of(target)]; }

bool is_jump(Opcode opcode, PythonVersion target) {
  switch (opcode) {
    case Opcode::FOR_ITER:
    case Opcode::JUMP_BACKWARD:
    case Opcode::JUMP_BACKWARD_NO_INTERRUPT:
    case Opcode::JUMP_FORWARD:
    case Opcode::POP_JUMP_IF_FALSE:
    case Opcode::POP_JUMP_IF_NONE:
    case Opcode::POP_JUMP_IF_NOT_NONE:
    case Opcode::POP_JUMP_IF_TRUE:
    case Opcode::SEND:
      return true;
    case Opcode::END_ASYNC_FOR:
      return at_least(target, PythonVersion::Py314);
    default:
      return false;
  }
}

bool is_backward_jump(Opcode opcode) {
  return opcode == Opcode::JUMP_BACKWARD || opcode == Opcode::JUMP_BACKWARD_NO_INTERRUPT ||
         opcode == Opcode::END_ASYNC_FOR;
}

bool is_terminator(Opcode opcode, PythonVersion target) {
  switch (opcode) {
    case Opcode::RETURN_VALUE:
    case Opcode::RETURN_CONST:
    case Opcode::RAISE_VARARGS:
    case Opcode::RERAISE:
      return true;
    default:
      return is_jump(opcode, target);
  }
}

uint32_t end_send_offset(PythonVersion target) {
  // SEND, its cache, YIELD_VALUE, RESUME (with its cache from 3.15 on), and the
  // JUMP_BACKWARD_NO_INTERRUPT back to the SEND.
  return 4 + target::inline_cache_count(Opcode::SEND, target) + target::inline_cache_count(Opcode::RESUME, target);
}

namespace {

// The arrays of the thread's last destroyed layout, for the next one.
struct SpareLayoutArrays {
  std::vector<uint32_t> opargs;
  std::vector<uint32_t> offsets;
};
thread_local SpareLayoutArrays spare_layout_arrays;

}  // namespace

void JumpLayout::give_back_arrays() {
  if (opargs.capacity() > spare_layout_arrays.opargs.capacity()) spare_layout_arrays.opargs = std::move(opargs);
  if (offsets.capacity() > spare_layout_arrays.offsets.capacity()) spare_layout_arrays.offsets = std::move(offsets);
}

compiler::CompileResult<JumpLayout> resolve_jumps(LayoutInput& input, PythonVersion target,
                                                  uint32_t max_code_units,
                                                  std::vector<constant::ConstantValue>* consts) {
  const size_t n = input.count;
  JumpLayout layout;
  // The spare arrays keep their old contents: the first sizing writes every element, so only
  // elements beyond the spare's size are zero-filled.
  layout.opargs = std::move(spare_layout_arrays.opargs);
  layout.offsets = std::move(spare_layout_arrays.offsets);
  layout.opargs.resize(n);
  layout.offsets.resize(n);
  const LayoutEntry* entries = layout_entries(target);
  // The jumps in order, in a per-thread buffer kept from unit to unit.
  struct Jump {
    uint32_t index;         // the jump's instruction index
    uint32_t target_index;  // its target's
    Opcode opcode;
  };
  thread_local std::vector<Jump> jumps;
  jumps.clear();
  uint32_t* const opargs = layout.opargs.data();
  uint32_t* const offsets = layout.offsets.data();
  const LayoutAnchor* const anchors = input.anchors.data();
  const size_t anchor_count = input.anchors.size();
  // The first sizing's offsets are laid out in the same walk that reads the operands. The
  // walk keeps to the common case, an operand that stands as it is: negative ones show in the
  // sign bit of all of them together, and are looked for only then (the first fault in the
  // input is the one reported).
  uint64_t offset = 0;
  uint32_t plain_operands = 0;
  auto negative_operand = [&]() {
    size_t k = 0;
    for (const InstructionRun& run : input.runs) {
      for (const Instruction* p = run.first; p != run.first + run.count; ++p, ++k) {
        if (entries[target::raw(p->opcode)].plain && p->oparg < 0) {
          return layout_error(str_cat("instruction ", k, " has operand ", p->oparg));
        }
      }
    }
    return layout_error("negative operand not found");
  };
  ConstLoad* const loads = const_load_room(n);
  ConstLoad* load_end = loads;
  size_t i = 0;
  for (const InstructionRun& run : input.runs) {
    Instruction* const run_end = run.first + run.count;
    for (Instruction* p = run.first; p != run_end; ++p, ++i) {
      const LayoutEntry* entry = &entries[target::raw(p->opcode)];
      auto oparg = static_cast<uint32_t>(p->oparg);
      if (entry->as_is) [[likely]] {
        plain_operands |= oparg;
      } else if (entry->loads_const) {
        plain_operands |= oparg;
        *load_end++ = ConstLoad{static_cast<uint32_t>(i), oparg};
      } else {
        if (plain_operands >> 31) [[unlikely]] return Err(negative_operand());
        if (!entry->jump && !(entry->directed && input.directs_jumps)) {
          return Err(layout_error(str_cat("instruction ", i, " is ", target::opcode_name(p->opcode),
                                          ", not an instruction of CPython ", version_text(target))));
        }
        if (p->target.position() >= anchor_count) return Err(layout_error(str_cat("jump ", i, " names no target")));
        const LayoutAnchor& anchor = anchors[p->target.position()];
        if (anchor.position == LayoutAnchor::kUnknown) {
          return Err(layout_error(str_cat("jump ", i, " to unknown label ", anchor.label)));
        }
        const int32_t position = anchor.position;
        if (position < 0 || static_cast<size_t>(position) >= n) {
          return Err(layout_error(str_cat("jump ", i, " to label ", anchor.label, " bound at ", position, " of ", n)));
        }
        // The flow graph's unconditional jumps take their direction by position.
        if (entry->directed) {
          const bool is_forward = static_cast<size_t>(position) > i;
          if (p->opcode == Opcode::JUMP) {
            p->opcode = is_forward ? Opcode::JUMP_FORWARD : Opcode::JUMP_BACKWARD;
          } else {
            p->opcode = is_forward ? Opcode::JUMP_FORWARD : Opcode::JUMP_BACKWARD_NO_INTERRUPT;
          }
          entry = &entries[target::raw(p->opcode)];
        }
        jumps.push_back(Jump{static_cast<uint32_t>(i), static_cast<uint32_t>(position), p->opcode});
        // The first sizing reads the operand the jump holds at that point in CPython: from 3.13 on
        // the target's instruction index; in 3.12 still the label number its flow graph gave it
        // (the input's operand; a negative one, which a jump to an unlabelled block holds, takes
        // no prefix).
        oparg = target == PythonVersion::Py312 ? static_cast<uint32_t>(std::max(p->oparg, 0))
                                               : static_cast<uint32_t>(position);
      }
      opargs[i] = oparg;
      offsets[i] = static_cast<uint32_t>(offset);
      offset += entry->units;
      // Most operands fit their own byte.
      if (oparg > 0xFF) [[unlikely]] offset += extended_arg_count(oparg);
    }
  }
  if (plain_operands >> 31) [[unlikely]] return Err(negative_operand());
  // Renumbered loads may take fewer prefixes: the first sizing's offsets are then laid out again.
  bool relaid = false;
  if (consts != nullptr) {
    const auto load_count = static_cast<size_t>(load_end - loads);
    if (const int32_t* renumbered = drop_unused_consts(*consts, loads, load_count)) {
      // The operands the layout writes (the input's instructions keep theirs).
      for (const ConstLoad* load = loads; load != load_end; ++load) {
        const auto after = static_cast<uint32_t>(renumbered[load->oparg]);
        opargs[load->at] = after;
        relaid |= extended_arg_count(after) != extended_arg_count(load->oparg);
      }
    }
  }

  const uint32_t end_send = at_least(target, PythonVersion::Py314) ? end_send_offset(target) : 0;
  for (int pass = 0;; ++pass) {
    if (pass == kMaxSizingPasses) return Err(layout_error("EXTENDED_ARG sizing does not settle"));
    if (pass > 0 || relaid) {
      offset = 0;
      size_t k = 0;
      for (const InstructionRun& run : input.runs) {
        for (const Instruction* p = run.first; p != run.first + run.count; ++p, ++k) {
          offsets[k] = static_cast<uint32_t>(offset);
          offset += entries[target::raw(p->opcode)].units + extended_arg_count(opargs[k]);
        }
      }
    }
    // A pass may size jumps larger than the final layout does (3.13+ start from instruction
    // indices), so only the final length meets the limit; offsets stay within 32 bits, which
    // every list within the limit keeps to (at most three prefixes per instruction).
    if (offset > UINT32_MAX) return Err(too_long(offset, max_code_units));
    layout.code_units = static_cast<uint32_t>(offset);
    if (jumps.empty()) break;
    bool resized = false;
    // Only jumps change size: the other operands are final.
    for (const Jump& jump : jumps) {
      // Sizes of this pass: the operand is rewritten below, the offsets stay as computed above.
      const uint32_t index = jump.index;
      const Opcode opcode = jump.opcode;
      const LayoutEntry& entry = entries[target::raw(opcode)];
      const uint32_t size = 1 + extended_arg_count(opargs[index]) + entry.caches;
      const uint32_t end = offsets[index] + size;
      const uint32_t to = offsets[jump.target_index];
      uint32_t oparg;
      if (to < end) {
        if (!entry.backward) {
          return Err(layout_error(str_cat(target::opcode_name(opcode), " at ", index, " jumps backwards")));
        }
        oparg = end - to;
        if (opcode == Opcode::END_ASYNC_FOR) {
          if (oparg < end_send) {
            return Err(layout_error(str_cat("END_ASYNC_FOR at ", index, " is too close to its SEND")));
          }
          oparg -= end_send;
        }
      } else {
        if (entry.backward) {
          return Err(layout_error(str_cat(target::opcode_name(opcode), " at ", index, " jumps forwards")));
        }
        oparg = to - end;
      }
      if (extended_arg_count(oparg) != extended_arg_count(opargs[index])) resized = true;
      opargs[index] = oparg;
    }
    if (!resized) break;
  }
  if (layout.code_units > max_code_units) return Err(too_long(layout.code_units, max_code_units));
  return layout;
}

compiler::CompileResult<JumpLayout> resolve_jumps(const OptimizedUnit& unit, PythonVersion target,
                                                  uint32_t max_code_units) {
  thread_local LayoutInput input;
  input_of_list(unit, target, input);
  return resolve_jumps(input, target, max_code_units);
}

void input_of_list(const OptimizedUnit& unit, PythonVersion target, LayoutInput& input) {
  input.clear();
  input.may_have_handlers = unit.may_have_handlers;
  const size_t n = unit.instructions.size();
  // An anchor per label, bound where the list binds it; the labels a list lacks and the
  // handlers follow.
  const size_t labels = unit.label_positions.size();
  for (size_t l = 0; l < labels; ++l) {
    LayoutAnchor anchor;
    anchor.position = unit.label_positions[l] < 0 ? LayoutAnchor::kOutside : unit.label_positions[l];
    anchor.label = static_cast<int32_t>(l);
    input.anchors.push_back(anchor);
  }
  auto anchor_of_label = [&](int32_t label) {
    if (label >= 0 && static_cast<size_t>(label) < labels) return cfg::BlockId::from_raw(static_cast<uint32_t>(label));
    LayoutAnchor unknown;
    unknown.position = LayoutAnchor::kUnknown;
    unknown.label = label;
    input.anchors.push_back(unknown);
    return cfg::BlockId::from_raw(static_cast<uint32_t>(input.anchors.size() - 1));
  };
  input.own.resize(n);
  const HandlerInfo* last_handler = nullptr;
  cfg::BlockId handler_anchor = cfg::kNoBlock;
  for (size_t i = 0; i < n; ++i) {
    const FinalInstruction& from = unit.instructions[i];
    Instruction& to = input.own[i];
    to = Instruction{from.opcode, from.oparg, from.location, cfg::kNoBlock, cfg::kNoBlock};
    if (is_jump(from.opcode, target)) {
      to.target = anchor_of_label(from.oparg);
      to.oparg = from.first_oparg == FinalInstruction::kLabelOperand ? from.oparg : from.first_oparg;
    }
    if (from.handler.label >= 0) {
      if (last_handler == nullptr || !(*last_handler == from.handler)) {
        last_handler = &from.handler;
        LayoutAnchor anchor;
        const int32_t label = from.handler.label;
        anchor.position = static_cast<size_t>(label) < labels && unit.label_positions[label] >= 0
                              ? unit.label_positions[label]
                              : LayoutAnchor::kUnknown;
        anchor.label = label;
        anchor.startdepth = from.handler.startdepth;
        anchor.preserve_lasti = from.handler.preserve_lasti;
        input.anchors.push_back(anchor);
        handler_anchor = cfg::BlockId::from_raw(static_cast<uint32_t>(input.anchors.size() - 1));
      }
      to.except = handler_anchor;
    }
  }
  input.runs.push_back(InstructionRun{input.own.data(), static_cast<uint32_t>(n)});
  input.count = n;
}

}  // namespace tulo::assembler::assemble
