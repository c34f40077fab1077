// Jump operands and EXTENDED_ARG prefixes of the final layout, and its input for a list made by
// hand.
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "assembler/assemble.h"
#include "assembler/assemble_entries.h"
#include "assembler/flowgraph.h"
#include "common/invariant.h"
#include "common/str_cat.h"
#include "target/changes.h"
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
        entry.loads_const = entry.plain && target::has_const(opcode, target);
        entry.as_is = entry.plain && !entry.loads_const;
        // opcode_byte's own conditions, so that a kind it refuses still stops there.
        entry.has_byte = target == PythonVersion::Py314 ? raw < 129 : target::has_opcode(target, opcode);
        if (entry.has_byte) entry.byte = target::opcode_byte(opcode, target);
        if (entry.valid) most_units[v] = std::max<uint32_t>(most_units[v], entry.units);
        TULO_CHECK(!entry.valid || 2 * size_t{entry.caches} <= kCacheBytes, target::opcode_name(opcode), " has ",
                   entry.caches, " inline caches");
        // The walk that sizes in passing writes a plain instruction's byte without a look.
        TULO_CHECK(!entry.valid || entry.has_byte, target::opcode_name(opcode), " has no opcode byte");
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
    case Opcode::END_ASYNC_FOR: return target::end_async_for_names_its_send(target);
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

namespace {

// A jump of the input, in layout order.
struct Jump {
  uint32_t index;          // the jump's instruction index
  uint32_t target_index;   // its target's
  uint32_t first_prefixes; // the prefixes its first sizing gave it
  uint32_t jumps_before_target;  // jumps at indices before its target's
  Opcode opcode;
  uint8_t caches;  // its inline caches
  bool backward;   // is_backward_jump
};

// A per-thread buffer with room for `count` jumps, kept from unit to unit. One that an
// unusually large unit grew past kKeptJumps is dropped at the next unit that needs less.
constexpr size_t kKeptJumps = size_t{1} << 16;
[[gnu::noinline]] Jump* jump_room(size_t count) {
  thread_local ScratchArray<Jump> jumps(kKeptJumps);
  return jumps.room(count);
}

// What the sizing walk hands a jump or an instruction it cannot take as it stands.
struct JumpContext {
  LayoutInput* input;
  const LayoutEntry* entries;
  Jump* jump_end;  // where the next jump goes, in a buffer with room for one per instruction
  size_t n;
  PythonVersion target;
};

// A jump's first operand (low half) and units without prefixes (high half), or kNoJump for
// anything the layout refuses (jump_fault says why). Out of the sizing walk's loop: most
// instructions are no jump, and the loop keeps its registers.
constexpr uint64_t kNoJump = ~uint64_t{0};

[[gnu::noinline]] uint64_t first_jump(JumpContext& context, Instruction* p, size_t i) {
  const int32_t position = directed_jump_target(*context.input, context.entries, p, i, context.n);
  if (position < 0) return kNoJump;
  const LayoutEntry* entry = &context.entries[target::raw(p->opcode)];
  const uint32_t oparg = first_jump_operand(*p, position, context.target);
  *context.jump_end++ =
      Jump{static_cast<uint32_t>(i), static_cast<uint32_t>(position), extended_arg_count(oparg), 0, p->opcode,
           entry->caches, entry->backward};
  return uint64_t{entry->units} << 32 | oparg;
}

// Why first_jump refused instruction `i`.
[[gnu::cold]] compiler::CompileError jump_fault(const JumpContext& context, const Instruction* p, size_t i) {
  const LayoutEntry& entry = context.entries[target::raw(p->opcode)];
  if (!entry.jump && !(entry.directed && context.input->directs_jumps)) {
    return layout_error(str_cat("instruction ", i, " is ", target::opcode_name(p->opcode),
                                ", not an instruction of CPython ", version_text(context.target)));
  }
  if (p->target.position() >= context.input->anchors.size()) return layout_error(str_cat("jump ", i, " names no target"));
  const LayoutAnchor& anchor = context.input->anchors[p->target.position()];
  if (anchor.position == LayoutAnchor::kUnknown) {
    return layout_error(str_cat("jump ", i, " to unknown label ", anchor.label));
  }
  return layout_error(str_cat("jump ", i, " to label ", anchor.label, " bound at ", anchor.position, " of ", context.n));
}

}  // namespace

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
  const LayoutEntry* const entries = layout_entries(target);
  // The jumps in order (written through a pointer: the buffer has room for one per
  // instruction).
  Jump* const jump_data = jump_room(n);
  JumpContext context{&input, entries, jump_data, n, target};
  uint32_t* const opargs = layout.opargs.data();
  uint32_t* const offsets = layout.offsets.data();
  // The first sizing's offsets are laid out in the same walk that reads the operands. An
  // operand past one byte, a negative one among them (the first fault in the input is the one
  // reported), is looked at apart.
  uint64_t offset = 0;
  ConstLoad* const loads = const_load_room(n);
  ConstLoad* load_end = loads;
  size_t i = 0;
  for (const InstructionRun& run : input.runs) {
    Instruction* const run_end = run.first + run.count;
    for (Instruction* p = run.first; p != run_end; ++p, ++i) {
      const LayoutEntry entry = entries[target::raw(p->opcode)];
      auto oparg = static_cast<uint32_t>(p->oparg);
      uint32_t units = entry.units;
      if (!entry.as_is) [[unlikely]] {
        if (entry.loads_const) {
          *load_end++ = ConstLoad{static_cast<uint32_t>(i), oparg};
        } else {
          const uint64_t jump = first_jump(context, p, i);
          if (jump == kNoJump) [[unlikely]] return Err(jump_fault(context, p, i));
          oparg = static_cast<uint32_t>(jump);
          units = static_cast<uint32_t>(jump >> 32);
        }
      }
      opargs[i] = oparg;
      offsets[i] = static_cast<uint32_t>(offset);
      offset += units;
      // Most operands fit their own byte.
      if (oparg > 0xFF) [[unlikely]] {
        if (static_cast<int32_t>(oparg) < 0) {
          return Err(layout_error(str_cat("instruction ", i, " has operand ", static_cast<int32_t>(oparg))));
        }
        offset += extended_arg_count(oparg);
      }
    }
  }
  // Renumbered loads may take fewer prefixes: the first sizing's offsets are then laid out again.
  if (consts != nullptr) {
    const auto load_count = static_cast<size_t>(load_end - loads);
    if (const int32_t* renumbered = drop_unused_consts(*consts, loads, load_count)) {
      // The operands the layout writes (the input's instructions keep theirs).
      bool relaid = false;
      for (const ConstLoad* load = loads; load != load_end; ++load) {
        const auto after = static_cast<uint32_t>(renumbered[load->oparg]);
        opargs[load->at] = after;
        relaid |= extended_arg_count(after) != extended_arg_count(load->oparg);
      }
      if (relaid) {
        offset = 0;
        size_t k = 0;
        for (const InstructionRun& run : input.runs) {
          for (const Instruction* p = run.first; p != run.first + run.count; ++p, ++k) {
            offsets[k] = static_cast<uint32_t>(offset);
            offset += entries[target::raw(p->opcode)].units + extended_arg_count(opargs[k]);
          }
        }
      }
    }
  }
  // A pass may size jumps larger than the final layout does (3.13+ start from instruction
  // indices), so only the final length meets the limit; offsets stay within 32 bits, which
  // every list within the limit keeps to (at most three prefixes per instruction).
  if (offset > UINT32_MAX) return Err(too_long(offset, max_code_units));
  layout.code_units = static_cast<uint32_t>(offset);

  const auto jump_count = static_cast<size_t>(context.jump_end - jump_data);
  if (jump_count != 0) {
    // Only jumps change size: the offsets of a later pass are the first sizing's moved by the
    // prefixes the jumps before them gained or lost since, per jump in `shift` (shift[m]: the
    // jumps before jump m; shift[jumps]: the whole). A jump's target finds the jumps before it
    // once.
    thread_local std::vector<int64_t> shift;
    shift.assign(jump_count + 1, 0);
    bool shifted = false;
    const uint32_t end_send = target::end_async_for_names_its_send(target) ? end_send_offset(target) : 0;
    for (int pass = 0;; ++pass) {
      if (pass == kMaxSizingPasses) return Err(layout_error("EXTENDED_ARG sizing does not settle"));
      if (pass > 0) {
        if (!shifted) {
          shifted = true;
          for (Jump& jump : std::span(jump_data, jump_count)) {
            jump.jumps_before_target = static_cast<uint32_t>(
                std::lower_bound(jump_data, jump_data + jump_count, jump.target_index,
                                 [](const Jump& j, uint32_t index) { return j.index < index; }) -
                jump_data);
          }
        }
        int64_t moved = 0;
        for (size_t m = 0; m < jump_count; ++m) {
          const Jump& jump = jump_data[m];
          moved += static_cast<int64_t>(extended_arg_count(opargs[jump.index])) - jump.first_prefixes;
          shift[m + 1] = moved;
        }
        const int64_t length = static_cast<int64_t>(offset) + moved;
        if (length > UINT32_MAX) return Err(too_long(static_cast<uint64_t>(length), max_code_units));
        layout.code_units = static_cast<uint32_t>(length);
      }
      bool resized = false;
      for (size_t m = 0; m < jump_count; ++m) {
        // Sizes of this pass: the operand is rewritten below, the offsets stay as the pass
        // started with them.
        const Jump& jump = jump_data[m];
        const uint32_t index = jump.index;
        const Opcode opcode = jump.opcode;
        const uint32_t size = 1 + extended_arg_count(opargs[index]) + jump.caches;
        const auto end = static_cast<uint32_t>(offsets[index] + shift[m] + size);
        const auto to = static_cast<uint32_t>(offsets[jump.target_index] + shift[jump.jumps_before_target]);
        uint32_t oparg;
        if (to < end) {
          if (!jump.backward) {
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
          if (jump.backward) {
            return Err(layout_error(str_cat(target::opcode_name(opcode), " at ", index, " jumps forwards")));
          }
          oparg = to - end;
        }
        if (extended_arg_count(oparg) != extended_arg_count(opargs[index])) resized = true;
        opargs[index] = oparg;
      }
      if (!resized) break;
    }
    // The offsets after each jump move by what the jumps up to it gained or lost.
    if (shifted) {
      for (size_t m = 0; m < jump_count; ++m) {
        const int64_t moved = shift[m + 1];
        if (moved == 0) continue;
        const size_t stop = m + 1 < jump_count ? jump_data[m + 1].index + size_t{1} : n;
        for (size_t k = jump_data[m].index + size_t{1}; k < stop; ++k) {
          offsets[k] = static_cast<uint32_t>(offsets[k] + moved);
        }
      }
    }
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
