// LOAD_FAST_CHECK for every LOAD_FAST of a local that may be unbound there: locals other than
// the parameters start unbound, and DELETE_FAST, LOAD_FAST_AND_CLEAR and
// STORE_FAST_MAYBE_NULL unbind one. The first 64 locals are tracked across blocks; the others
// only within a block.
#include "assembler/passes/cfg_passes.h"

namespace tulo::assembler::passes {

namespace {

constexpr int32_t kTrackedLocals = 64;

// What an instruction does to its local, by opcode (one load per instruction where a switch
// would test most of them several times).
enum LocalOp : uint8_t {
  kOtherOp,
  kUnbinds,  // DELETE_FAST, LOAD_FAST_AND_CLEAR, STORE_FAST_MAYBE_NULL
  kBinds,    // STORE_FAST, and LOAD_FAST_CHECK (once it did not raise, the local is bound)
  kLoads,    // LOAD_FAST: checked when the local may be unbound, bound after it
};

struct LocalOpTable {
  uint8_t kinds[256] = {};
};

constexpr LocalOpTable make_local_ops() {
  LocalOpTable table;
  for (Opcode op : {Opcode::DELETE_FAST, Opcode::LOAD_FAST_AND_CLEAR, Opcode::STORE_FAST_MAYBE_NULL}) {
    table.kinds[target::raw(op)] = kUnbinds;
  }
  table.kinds[target::raw(Opcode::STORE_FAST)] = kBinds;
  table.kinds[target::raw(Opcode::LOAD_FAST_CHECK)] = kBinds;
  table.kinds[target::raw(Opcode::LOAD_FAST)] = kLoads;
  return table;
}

constexpr LocalOpTable kLocalOps = make_local_ops();

// Pushes `b` when the mask tells it something new; `visited` marks blocks on the stack.
[[gnu::always_inline]] inline void maybe_push(FlowGraph& g, BlockId b, uint64_t unsafe_mask, std::vector<BlockId>& stack) {
  uint64_t both = g[b].unsafe_locals_mask | unsafe_mask;
  if (g[b].unsafe_locals_mask != both) {
    g[b].unsafe_locals_mask = both;
    if (!g[b].visited) {
      stack.push_back(b);
      g[b].visited = true;
    }
  }
}

// `handlers`: whether an instruction may be covered by a handler (none is in a graph built
// without handler set-ups, which no pass adds).
template <bool handlers>
void scan_block_for_locals(CodeUnit& unit, BlockId b, std::vector<BlockId>& stack, std::vector<uint64_t>& scanned) {
  FlowGraph& g = unit.graph;
  uint64_t unsafe_mask = g[b].unsafe_locals_mask;
  scanned[b.position()] = unsafe_mask;
  // The handler last told and what it was told: telling it the same mask again changes
  // nothing (masks only grow), and runs of instructions share their handler.
  BlockId told_handler = kNoBlock;
  uint64_t told_mask = 0;
  // maybe_push() only changes masks and marks: the block's instructions stay put.
  for (Instr& instr : g[b]) {
    if (handlers && instr.except != kNoBlock && (instr.except != told_handler || unsafe_mask != told_mask)) {
      maybe_push(g, instr.except, unsafe_mask, stack);
      told_handler = instr.except;
      told_mask = unsafe_mask;
    }
    const uint8_t kind = kLocalOps.kinds[target::raw(instr.opcode)];
    if (kind == kOtherOp || instr.oparg < 0 || instr.oparg >= kTrackedLocals) continue;
    const uint64_t bit = uint64_t{1} << instr.oparg;
    if (kind == kUnbinds) {
      unsafe_mask |= bit;
    } else {
      if (kind == kLoads && (unsafe_mask & bit) != 0) instr.opcode = Opcode::LOAD_FAST_CHECK;
      unsafe_mask &= ~bit;
    }
  }
  BlockId next = g[b].next;
  if (next != kNoBlock && cfg::has_fallthrough(g[b])) maybe_push(g, next, unsafe_mask, stack);
  const Instr* last = g[b].last();
  if (last != nullptr && target::is_jump_opcode(last->opcode, unit.target)) {
    maybe_push(g, last->target, unsafe_mask, stack);
  }
}

// Every block is scanned once at least, in layout order (for its own DELETE_FAST and the
// like), then the blocks queued with something new until none is left. Without instructions
// that unbind a local (`unbinds` false), a block the layout walk reaches with no local unbound
// is passed over there: its scan would check no load and hand on no mask (a
// mask only shrinks along it), and the mask it was last scanned with stays 0. If it is told
// of an unbound local later, it is queued then.
template <bool handlers>
void scan_blocks(CodeUnit& unit, std::vector<BlockId>& stack, std::vector<uint64_t>& scanned, bool unbinds) {
  FlowGraph& g = unit.graph;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    if (!unbinds && g[b].unsafe_locals_mask == 0) continue;
    scan_block_for_locals<handlers>(unit, b, stack, scanned);
  }
  while (!stack.empty()) {
    BlockId b = stack.back();
    stack.pop_back();
    g[b].visited = false;
    if (g[b].unsafe_locals_mask == scanned[b.position()]) continue;
    scan_block_for_locals<handlers>(unit, b, stack, scanned);
  }
}

void fast_scan_many_locals(CodeUnit& unit, int32_t nlocals) {
  FlowGraph& g = unit.graph;
  // states[i - 64] == block number: local i is bound in that block by now.
  std::vector<int64_t> states(static_cast<size_t>(nlocals - kTrackedLocals), 0);
  int64_t blocknum = 0;
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    ++blocknum;
    for (Instr& instr : g[b]) {
      int32_t arg = instr.oparg;
      if (arg < kTrackedLocals) continue;
      auto& state = states[static_cast<size_t>(arg - kTrackedLocals)];
      switch (instr.opcode) {
        case Opcode::DELETE_FAST:
        case Opcode::LOAD_FAST_AND_CLEAR:
        case Opcode::STORE_FAST_MAYBE_NULL: state = blocknum - 1; break;
        case Opcode::STORE_FAST: state = blocknum; break;
        case Opcode::LOAD_FAST:
          if (state != blocknum) instr.opcode = Opcode::LOAD_FAST_CHECK;
          state = blocknum;
          break;
        default: break;
      }
    }
  }
}

}  // namespace

StepResult add_checks_for_loads_of_uninitialized_variables(CodeUnit& unit) {
  int32_t nlocals = unit.nlocals;
  if (nlocals == 0) return {};
  if (nlocals > kTrackedLocals) {
    fast_scan_many_locals(unit, nlocals);
    nlocals = kTrackedLocals;
  }
  FlowGraph& g = unit.graph;
  // The locals that are not parameters start unbound.
  uint64_t start_mask = 0;
  for (int32_t i = unit.nparams; i < nlocals; ++i) start_mask |= uint64_t{1} << i;
  // With every tracked local a parameter and nothing that unbinds one (no pass creates such
  // an instruction), no local may be unbound anywhere.
  const bool unbinds =
      g.may_hold_any({Opcode::DELETE_FAST, Opcode::LOAD_FAST_AND_CLEAR, Opcode::STORE_FAST_MAYBE_NULL});
  if (start_mask == 0 && !unbinds) return {};
  // Only a LOAD_FAST is checked (no step before this one makes one).
  if (!g.may_hold(Opcode::LOAD_FAST)) return {};
  g.reset_visited();
  thread_local std::vector<BlockId> stack;  // kept from unit to unit
  stack.clear();
  // The mask each block was last scanned with. A scan depends on nothing else, and the
  // masks it hands on only grow what they meet: a block popped with the mask it was last
  // scanned with (as the blocks the walk in layout order reached after they were pushed
  // are) has nothing new to tell. Every block is scanned in that walk before any is popped.
  thread_local std::vector<uint64_t> scanned;
  scanned.assign(g.arena_size(), 0);
  maybe_push(g, g.entry, start_mask, stack);
  if (g.may_hold_handler_setups()) {
    scan_blocks<true>(unit, stack, scanned, unbinds);
  } else {
    scan_blocks<false>(unit, stack, scanned, unbinds);
  }
  return {};
}

}  // namespace tulo::assembler::passes
