// The deepest the value stack gets (co_stacksize), and each block's depth on entry (the
// handlers' depths go into the exception table).
#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"
#include "target/stack_effects.h"

namespace tulo::assembler::passes {

namespace {

compiler::CompileError invalid(std::string_view what) {
  return compiler::CompileError::internal(std::string("Invalid CFG, ") + std::string(what));
}

// The most the instruction adds to the stack while it runs. 3.13 counts the steps of a
// composite instruction: RETURN_CONST loads its constant, then returns it.
int32_t peak_effect(Opcode opcode, int32_t net, PythonVersion target) {
  if (target::return_const_peaks_at_one(target) && opcode == Opcode::RETURN_CONST) return 1;
  return net;
}

// What the walk needs of each kind on one target: the net effect (a constant, or a constant
// plus multiples of the operand and of its low bit), or that the kind needs the full treatment
// (it names a block, ends the flow, or peaks above its net effect). Most instructions move the
// depth by their net effect and that is the new peak.
struct DepthEntry {
  // How the walk takes the kind: its net effect is `net`, or a formula (see NetRow), or it is
  // counted the general way; or the kind is special (whatever its counts).
  enum Mode : uint8_t { kFixed, kFormula, kGeneral, kSpecial };
  Mode mode = kGeneral;
  int8_t net = 0;
};

// A kSpecial kind whose counts are fixed, taken whole: the depth after it on the way through
// (`through`, 0 for a handler set-up), its peak, and the depth at its target (`at_target`), all
// relative to the depth before it; `edge` when it sends the walk to its target, `ends` when the
// rest of the block is dead. `fixed` is false for every other kind.
struct SpecialRow {
  int8_t through = 0;
  int8_t peak = 0;
  int8_t at_target = 0;
  bool edge = false;
  bool ends = false;
  bool fixed = false;
};

// The net effect of every kind that moves the depth by a fixed amount or by a formula of the
// operand, in one row of four bytes: base + per_oparg * oparg + per_low_bit * (oparg & 1), in
// the operand's 32-bit wrapping arithmetic. `other` is set for every other kind. One row per
// kind lets the walk take both forms without telling them apart.
struct NetRow {
  int8_t base = 0;
  int8_t per_oparg = 0;
  int8_t per_low_bit = 0;
  uint8_t other = 1;

  int32_t of(int32_t oparg) const {
    const auto arg = static_cast<uint32_t>(oparg);
    return static_cast<int32_t>(static_cast<uint32_t>(int32_t{base}) + static_cast<uint32_t>(int32_t{per_oparg}) * arg +
                                static_cast<uint32_t>(int32_t{per_low_bit}) * (arg & 1));
  }
};

// Whether a 32-bit count fits a row's signed byte.
constexpr bool fits_byte(uint32_t count) {
  const auto value = static_cast<int32_t>(count);
  return value >= INT8_MIN && value <= INT8_MAX;
}

struct DepthTables {
  DepthEntry entries[kPythonVersionCount][256];
  NetRow net_rows[kPythonVersionCount][256];
  SpecialRow special_rows[kPythonVersionCount][256];

  // Read from the effect tables, which are filled before main().
  DepthTables() {
    using target::detail::FormulaEffect;
    for (int v = 0; v < kPythonVersionCount; ++v) {
      const auto target = static_cast<PythonVersion>(v);
      const uint8_t* classes = target::opcode_classes(target);
      for (int raw = 0; raw < 256; ++raw) {
        const auto opcode = static_cast<Opcode>(raw);
        DepthEntry& entry = entries[v][raw];
        const target::detail::FixedEffect fixed = target::detail::kFixedEffects[v][raw];
        const FormulaEffect& formula = target::detail::kFormulaEffects[v][raw];
        if (fixed.pops >= 0) {
          entry.mode = DepthEntry::kFixed;
          entry.net = static_cast<int8_t>(fixed.pushes - fixed.pops);
        } else if (formula.pops >= 0) {
          entry.mode = DepthEntry::kFormula;
          entry.net = static_cast<int8_t>(formula.pushes - formula.pops);
        }
        const bool special = (classes[raw] & (target::kClassJump | target::kClassBlockPush |
                                              target::kClassUnconditionalJump | target::kClassScopeExit)) != 0 ||
                             peak_effect(opcode, 0, target) != 0;
        if (special) entry.mode = DepthEntry::kSpecial;
        if (entry.mode == DepthEntry::kFixed) net_rows[v][raw] = {entry.net, 0, 0, 0};
        if (special && fixed.pops >= 0) {
          const uint8_t kind = classes[raw];
          const int32_t net = fixed.pushes - fixed.pops;
          const int32_t through = (kind & target::kClassBlockPush) ? 0 : net;
          special_rows[v][raw] = {static_cast<int8_t>(through), static_cast<int8_t>(peak_effect(opcode, through, target)),
                                  static_cast<int8_t>(net),
                                  (kind & (target::kClassJump | target::kClassBlockPush)) != 0 &&
                                      opcode != Opcode::END_ASYNC_FOR,
                                  (kind & (target::kClassUnconditionalJump | target::kClassScopeExit)) != 0, true};
        }
        if (entry.mode == DepthEntry::kFormula) {
          const target::detail::OperandFormula net =
              target::detail::OperandFormula::of_form(formula.pushes, formula.pushes_form) -
              target::detail::OperandFormula::of_form(formula.pops, formula.pops_form);
          if (fits_byte(net.base) && fits_byte(net.per_oparg) && fits_byte(net.per_low_bit)) {
            net_rows[v][raw] = {static_cast<int8_t>(net.base), static_cast<int8_t>(net.per_oparg),
                                static_cast<int8_t>(net.per_low_bit), 0};
          }
        }
      }
    }
  }
};

const DepthTables& depth_tables() {
  static const DepthTables tables;
  return tables;
}

}  // namespace

StepResult calculate_stackdepth(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  const PythonVersion target = unit.target;
  const uint8_t* classes = target::opcode_classes(target);
  const DepthTables& tables = depth_tables();
  const DepthEntry* entries = tables.entries[index_of(target)];
  const NetRow* net_rows = tables.net_rows[index_of(target)];
  const SpecialRow* special_rows = tables.special_rows[index_of(target)];
  if (!g.facts.depths_unknown) {
    for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) g[b].startdepth = cfg::kUnknownDepth;
  }
  g.facts.depths_unknown = false;
  thread_local std::vector<BlockId> stack;  // kept from unit to unit
  stack.clear();
  bool consistent = true;
  auto push = [&](BlockId b, int32_t depth) __attribute__((always_inline)) {
    if (!(g[b].startdepth < 0 || g[b].startdepth == depth)) {
      consistent = false;
      return;
    }
    if (g[b].startdepth < depth && g[b].startdepth < 100) {
      g[b].startdepth = depth;
      stack.push_back(b);
    }
  };
  int32_t maxdepth = 0;
  // 3.12 counts RETURN_GENERATOR as taking nothing and pushing nothing, so the generator
  // prologue's POP_TOP pops a value that the entry is deemed to start with.
  constexpr uint32_t kGeneratorFlags = 0x20 | 0x80 | 0x200;  // CO_GENERATOR, CO_COROUTINE, CO_ASYNC_GENERATOR
  push(g.entry, target::generator_entry_holds_a_value(target) && (unit.flags & kGeneratorFlags) ? 1 : 0);
  while (!stack.empty() && consistent) {
    BlockId b = stack.back();
    stack.pop_back();
    int32_t depth = g[b].startdepth;
    BlockId next = g[b].next;
    // push() may only change start depths: the block's instructions stay where they are.
    const BasicBlock& block = g[b];
    for (const Instr& instr : block) {
      // Most kinds move the depth by a fixed amount or by a formula of the operand (CALL,
      // LOAD_ATTR, BUILD_*, ...): one row says so, and by how much.
      const NetRow row = net_rows[target::raw(instr.opcode)];
      if (row.other == 0) [[likely]] {
        depth += row.of(instr.oparg);
        if (depth < 0) return Err(invalid("stack underflow"));
        maxdepth = std::max(maxdepth, depth);
        continue;
      }
      // Jumps, handler set-ups and scope exits, mostly with fixed counts.
      const SpecialRow& special = special_rows[target::raw(instr.opcode)];
      if (special.fixed) {
        const int32_t new_depth = depth + special.through;
        if (new_depth < 0) return Err(invalid("stack underflow"));
        maxdepth = std::max(maxdepth, depth + special.peak);
        if (special.edge) {
          const int32_t target_depth = depth + special.at_target;
          maxdepth = std::max(maxdepth, target_depth);
          push(instr.target, target_depth);
        }
        depth = new_depth;
        if (special.ends) {
          next = kNoBlock;  // the rest is dead code
          break;
        }
        continue;
      }
      // The rarer forms of counts, taken the general way.
      if (entries[target::raw(instr.opcode)].mode != DepthEntry::kSpecial) {
        depth += target::stack_effect_of_any(instr.opcode, instr.oparg, target).net();
        if (depth < 0) return Err(invalid("stack underflow"));
        maxdepth = std::max(maxdepth, depth);
        continue;
      }
      // The special kinds whose counts depend on the operand. The kind's class bits, read once
      // for the four tests below (the per-target table agrees with the common one on every bit
      // but END_ASYNC_FOR's jump, which is excluded).
      const uint8_t kind = classes[target::raw(instr.opcode)];
      target::Effect effect = target::stack_effect_of(instr.opcode, instr.oparg, target);
      // A handler set-up changes nothing on the way through, only where it jumps.
      int32_t net = (kind & target::kClassBlockPush) ? 0 : effect.net();
      int32_t new_depth = depth + net;
      if (new_depth < 0) return Err(invalid("stack underflow"));
      maxdepth = std::max(maxdepth, depth + peak_effect(instr.opcode, net, target));
      if ((kind & (target::kClassJump | target::kClassBlockPush)) && instr.opcode != Opcode::END_ASYNC_FOR) {
        int32_t target_depth = depth + effect.net();
        maxdepth = std::max(maxdepth, target_depth);
        push(instr.target, target_depth);
      }
      depth = new_depth;
      if (kind & (target::kClassUnconditionalJump | target::kClassScopeExit)) {
        next = kNoBlock;  // the rest is dead code
        break;
      }
    }
    if (next != kNoBlock) push(next, depth);
  }
  if (!consistent) return Err(invalid("inconsistent stackdepth"));
  unit.stackdepth = static_cast<uint32_t>(maxdepth);
  return {};
}

}  // namespace tulo::assembler::passes
