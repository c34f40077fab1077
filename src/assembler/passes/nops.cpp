// NOPs are kept only where they carry a line event; a constant or a copy popped at once is no
// work at all.
#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"

namespace tulo::assembler::passes {

namespace {

// What the removal below does at each kind: nothing (most kinds), look at a NOP, or hand the
// instruction to the visitor (the kinds it asks for).
enum NopScan : uint8_t { kPassOver, kNop, kVisit };

struct NopScanTable {
  uint8_t kinds[256] = {};
};

// The scan table of a visitor that looks at the kinds in `visited` (none for the plain removal).
constexpr NopScanTable make_nop_scan(std::initializer_list<Opcode> visited) {
  NopScanTable table;
  for (Opcode op : visited) table.kinds[target::raw(op)] = kVisit;
  table.kinds[target::raw(Opcode::NOP)] = kNop;
  return table;
}

inline constexpr NopScanTable kPlainNopScan = make_nop_scan({});
inline constexpr NopScanTable kPairNopScan = make_nop_scan({Opcode::POP_TOP});

// The NOP removal of one block, calling `visit(i)` for each instruction that stays whose kind
// `scan` marks kVisit, at its new position i, in order, once that instruction has been dealt
// with: a walk that looks at what the removal leaves (the pairs below) rides along rather than
// walking the block again. `visit` may only turn instructions up to position i into NOPs.
template <class Visit>
int32_t remove_nops_visiting(CodeUnit& unit, BlockId b, const NopScanTable& scan, Visit&& visit) {
  FlowGraph& g = unit.graph;
  BasicBlock& block = g[b];
  Instr* const base = block.begin();
  const int32_t size = block.size();
  const uint8_t* const kinds = scan.kinds;
  // Most blocks hold no NOP (the passes call this again and again): nothing to do then.
  if (block.facts.nop_free) {
    for (int32_t i = 0; i < size; ++i) {
      if (kinds[target::raw(base[i].opcode)] == kVisit) visit(i);
    }
    return 0;
  }
  int32_t src = 0;
  for (; src < size; ++src) {
    const uint8_t kind = kinds[target::raw(base[src].opcode)];
    if (kind == kPassOver) continue;
    if (kind == kNop) break;
    visit(src);
  }
  if (src == size) {
    block.facts.nop_free = true;
    return 0;
  }
  // 3.14 folds constants into NOPs without a location, which go too: the line of the next
  // block is that of its first instruction past them.
  const bool skips_unlocated = target::drops_unlocated_folded_nops(unit.target);
  // 3.12 keeps a NOP right after RESUME on a def's first line (a one-line body keeps its line
  // event): RESUME does not count as the instruction before. In a lambda, a type alias's value
  // or a bound it does.
  const bool resume_keeps_line = target::keeps_nop_after_resume(unit.target) && unit.metadata.function_body;
  // The instructions before the first NOP stay where they are. Each later run of instructions
  // of no kind the scan looks at moves down; the NOPs and the visited kinds are dealt with one
  // at a time.
  int32_t dest = src;
  bool kept_nop = false;
  while (true) {
    // Each instruction of the run moves down as it is passed over (one walk over the run); until
    // a NOP has gone, the run stays where it is.
    if (dest == src) {
      while (src < size && kinds[target::raw(base[src].opcode)] == kPassOver) ++src;
      dest = src;
    } else {
      while (src < size && kinds[target::raw(base[src].opcode)] == kPassOver) base[dest++] = base[src++];
    }
    if (src == size) break;
    Instr& instr = base[src];
    const Opcode opcode = instr.opcode;
    if (opcode == Opcode::NOP) {
      const int32_t lineno = instr.location.lineno;
      // A NOP without a line number goes.
      if (lineno < 0) {
        ++src;
        continue;
      }
      // So does one on the line of the instruction before it: the last one kept, RESUME
      // aside where it does not count (see above).
      int32_t prev_lineno = -1;
      for (int32_t k = dest - 1; k >= 0; --k) {
        if (!(resume_keeps_line && base[k].opcode == Opcode::RESUME)) {
          prev_lineno = base[k].location.lineno;
          break;
        }
      }
      if (prev_lineno == lineno) {
        ++src;
        continue;
      }
      bool goes = false;
      if (src < size - 1) {
        // Or one followed by an instruction on its line, or by one without a line (which
        // takes the NOP's location).
        int32_t next_lineno = base[src + 1].location.lineno;
        if (next_lineno == lineno) {
          goes = true;
        } else if (next_lineno < 0) {
          base[src + 1].location = instr.location;
          goes = true;
        }
      } else {
        // Or the last one when the next block starts on its line.
        BlockId next = g.next_nonempty(block.next);
        if (next != kNoBlock) {
          int32_t next_line = -1;
          if (skips_unlocated) {
            for (int32_t i = 0; i < g[next].size(); ++i) {
              const Instr& candidate = g[next][i];
              if (candidate.opcode == Opcode::NOP && candidate.location.lineno == -1) continue;
              next_line = candidate.location.lineno;
              break;
            }
          } else {
            next_line = g[next][0].location.lineno;
          }
          goes = lineno == next_line;
        }
      }
      if (goes) {
        ++src;
        continue;
      }
      kept_nop = true;
    }
    if (dest != src) base[dest] = instr;
    if (kinds[target::raw(opcode)] == kVisit) visit(dest);
    ++dest;
    ++src;
  }
  int32_t removed = size - dest;
  block.truncate(dest);
  block.facts.nop_free = !kept_nop;
  return removed;
}

}  // namespace

int32_t remove_block_redundant_nops(CodeUnit& unit, BlockId b) {
  return remove_nops_visiting(unit, b, kPlainNopScan, [](int32_t) {});
}

int32_t remove_graph_redundant_nops(CodeUnit& unit) {
  int32_t changes = 0;
  for (BlockId b = unit.graph.entry; b != kNoBlock; b = unit.graph[b].next) {
    if (!unit.graph[b].facts.nop_free) changes += remove_block_redundant_nops(unit, b);
  }
  return changes;
}

StepResult remove_redundant_nops(CodeUnit& unit) {
  remove_graph_redundant_nops(unit);
  return {};
}

StepResult remove_redundant_nops_and_pairs(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  const bool small_ints = target::loads_small_ints(unit.target);
  bool done = false;
  while (!done) {
    done = true;
    // The instruction before the block's first one (a pair may span a fallthrough) and its
    // block; null at the start and after a jump or the end of the flow.
    Instr* carried = nullptr;
    BlockId carried_block = kNoBlock;
    for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
      BasicBlock& block = g[b];
      // A jump target starts afresh.
      if (block.label != cfg::kNoLabel) carried = nullptr;
      // The pairs are looked for in what the NOP removal leaves, as it leaves it: only a
      // POP_TOP ends a pair (the removal hands over only those), and the instruction before
      // it is looked at then.
      Instr* const base = block.begin();
      bool made_pair = false;
      remove_nops_visiting(unit, b, kPairNopScan, [&](int32_t i) {
        Instr* const prev_instr = i > 0 ? &base[i - 1] : carried;
        if (prev_instr == nullptr) return;
        const bool is_redundant_pair =
            prev_instr->opcode == Opcode::LOAD_CONST || (small_ints && cfg::loads_const(*prev_instr, unit.target)) ||
            (prev_instr->opcode == Opcode::COPY && prev_instr->oparg == 1);
        if (!is_redundant_pair) return;
        // (This block's NOP mark is settled below, once the removal has set it.)
        g[i > 0 ? b : carried_block].make_nop(*prev_instr);
        block.make_nop(base[i]);
        made_pair = true;
      });
      if (made_pair) {
        block.facts.nop_free = false;
        done = false;
      }
      if (!block.empty()) {
        carried = block.last();
        carried_block = b;
      }
      if ((carried != nullptr && target::is_jump_opcode(carried->opcode, unit.target)) ||
          !cfg::has_fallthrough(block)) {
        carried = nullptr;
      }
    }
  }
  return {};
}

void remove_redundant_jumps_after_nops(CodeUnit& unit, int32_t removed_nops) {
  // One walk over the jumps removes every redundant one: whether a jump is redundant depends
  // on which blocks are empty, and turning a jump into a NOP empties none. So once a round
  // after the first removes no NOP, the graph is as the last jump walk left it, and a jump
  // walk now would find nothing: the loop ends there.
  for (bool first = true;; first = false) {
    if (!first) {
      removed_nops = remove_graph_redundant_nops(unit);
      if (removed_nops == 0) break;
    }
    const int32_t removed_jumps = remove_redundant_jumps_counted(unit);
    unit.facts.jump_rewrites += static_cast<uint32_t>(removed_jumps);
    if (removed_nops + removed_jumps == 0) break;
  }
}

StepResult remove_redundant_nops_and_jumps(CodeUnit& unit) {
  remove_redundant_jumps_after_nops(unit, remove_graph_redundant_nops(unit));
  return {};
}

}  // namespace tulo::assembler::passes
