// From 3.14: LOAD_FAST (and LOAD_FAST_LOAD_FAST) push a borrowed reference where that is safe:
// the value must leave the stack, within its block, before anything kills the local it came
// from, and must not be stored into another local. Each block is interpreted on a stack of
// abstract references (which instruction pushed a value, from which local); values already
// on the stack at the block's start are unknown.
#include "assembler/passes/cfg_passes.h"

namespace tulo::assembler::passes {

namespace {

constexpr int32_t kNotLocal = -1;
constexpr int32_t kDummyInstr = -1;

// Why a load cannot borrow.
constexpr uint8_t kSupportKilled = 1;   // its local was overwritten while the value lived
constexpr uint8_t kStoredAsLocal = 2;   // the value went into a local
constexpr uint8_t kRefUnconsumed = 4;   // the value outlives the block

struct Ref {
  int32_t instr = kDummyInstr;
  int32_t local = kNotLocal;
};

class RefStack {
 public:
  // The buffer only grows (it is kept from unit to unit); pushes within it stay inline.
  void push(int32_t instr, int32_t local) {
    if (size_ == refs_.size()) [[unlikely]] refs_.resize(2 * refs_.size() + 16);
    refs_[size_++] = Ref{instr, local};
  }
  Ref pop() {
    // Code that pops more than its block holds is not ours to judge: treat it as unknown.
    if (size_ == 0) return Ref{};
    return refs_[--size_];
  }
  Ref at(int64_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= size_) return Ref{};
    return refs_[static_cast<size_t>(index)];
  }
  void swap_top(int32_t depth) {
    if (depth < 1 || static_cast<size_t>(depth) > size_) return;
    std::swap(refs_[size_ - 1], refs_[size_ - static_cast<size_t>(depth)]);
  }
  int64_t size() const { return static_cast<int64_t>(size_); }
  void clear() { size_ = 0; }

 private:
  std::vector<Ref> refs_;
  size_t size_ = 0;
};

void mark(std::vector<uint8_t>& flags, int32_t instr, uint8_t flag) {
  if (instr >= 0 && static_cast<size_t>(instr) < flags.size()) flags[static_cast<size_t>(instr)] |= flag;
}

void kill_local(std::vector<uint8_t>& flags, const RefStack& refs, int32_t local) {
  for (int64_t i = 0; i < refs.size(); ++i) {
    Ref r = refs.at(i);
    if (r.local == local) mark(flags, r.instr, kSupportKilled);
  }
}

void store_local(std::vector<uint8_t>& flags, const RefStack& refs, int32_t local, Ref r) {
  kill_local(flags, refs, local);
  mark(flags, r.instr, kStoredAsLocal);
}

}  // namespace

StepResult optimize_load_fast(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  const PythonVersion target = unit.target;
  const uint8_t* classes = cfg::detail::opcode_classes(target);
  g.reset_visited();
  // Per-thread buffers, kept from unit to unit.
  thread_local std::vector<BlockId> stack;
  thread_local std::vector<uint8_t> flags;
  thread_local RefStack refs;
  stack.clear();
  auto push_block = [&](BlockId b) {
    if (!g[b].visited) {
      g[b].visited = true;
      stack.push_back(b);
    }
  };
  // The fallthrough successor. 3.14 stops at an empty block; 3.15 goes on through it.
  auto push_fallthrough = [&](const BasicBlock& block) {
    const Instr* term = block.last();
    if (target == PythonVersion::Py314) {
      if (term != nullptr && block.next != kNoBlock && !cfg::ends_flow(term->opcode)) {
        push_block(block.next);
      }
    } else if (block.next != kNoBlock && cfg::has_fallthrough(block)) {
      push_block(block.next);
    }
  };
  stack.push_back(g.entry);
  g[g.entry].startdepth = 0;
  g[g.entry].visited = true;
  while (!stack.empty()) {
    BlockId b = stack.back();
    stack.pop_back();
    BasicBlock& block = g[b];
    // A block without loads of locals has nothing to mark: only its successors matter (every
    // instruction with a target sends the walk there, as the interpretation below does).
    bool has_loads = false;
    for (const Instr& instr : block) {
      if (instr.opcode == Opcode::LOAD_FAST || instr.opcode == Opcode::LOAD_FAST_LOAD_FAST) {
        has_loads = true;
        break;
      }
    }
    if (!has_loads) {
      for (const Instr& instr : block) {
        if ((classes[target::raw(instr.opcode)] & (cfg::detail::kClassJump | cfg::detail::kClassBlockPush)) != 0) {
          push_block(instr.target);
        }
      }
      push_fallthrough(block);
      continue;
    }
    flags.assign(static_cast<size_t>(block.size()), 0);
    refs.clear();
    for (int32_t i = 0; i < block.startdepth; ++i) refs.push(kDummyInstr, kNotLocal);
    for (int32_t i = 0; i < block.size(); ++i) {
      Instr& instr = block[i];
      const Opcode opcode = instr.opcode;
      const int32_t oparg = instr.oparg;
      switch (opcode) {
        // Loads and stores of locals.
        case Opcode::DELETE_FAST: kill_local(flags, refs, oparg); break;
        case Opcode::LOAD_FAST: refs.push(i, oparg); break;
        case Opcode::LOAD_FAST_AND_CLEAR:
          kill_local(flags, refs, oparg);
          refs.push(i, oparg);
          break;
        case Opcode::LOAD_FAST_LOAD_FAST:
          refs.push(i, oparg >> 4);
          refs.push(i, oparg & 15);
          break;
        case Opcode::STORE_FAST: store_local(flags, refs, oparg, refs.pop()); break;
        case Opcode::STORE_FAST_LOAD_FAST:
          store_local(flags, refs, oparg >> 4, refs.pop());
          refs.push(i, oparg & 15);
          break;
        case Opcode::STORE_FAST_STORE_FAST: {
          store_local(flags, refs, oparg >> 4, refs.pop());
          store_local(flags, refs, oparg & 15, refs.pop());
          break;
        }
        // Stack shuffles.
        case Opcode::COPY: {
          Ref r = refs.at(refs.size() - oparg);
          refs.push(r.instr, r.local);
          break;
        }
        case Opcode::SWAP: refs.swap_top(oparg); break;
        // Instructions that leave their inputs in place and push more. (3.14 numbers the
        // pushed references by a loop counter, not the instruction, so they can pin the
        // block's first loads; 3.15 gives them the instruction's own number.)
        case Opcode::GET_ITER:
          if (target == PythonVersion::Py314) goto consumes_all;
          [[fallthrough]];
        case Opcode::FORMAT_SIMPLE:
        case Opcode::GET_ANEXT:
        case Opcode::GET_LEN:
        case Opcode::GET_YIELD_FROM_ITER:
        case Opcode::IMPORT_FROM:
        case Opcode::MATCH_KEYS:
        case Opcode::MATCH_MAPPING:
        case Opcode::MATCH_SEQUENCE:
        case Opcode::WITH_EXCEPT_START: {
          cfg::Effect effect = cfg::stack_effect_of(opcode, oparg, target);
          for (int32_t j = 0; j < effect.net(); ++j) refs.push(target == PythonVersion::Py314 ? j : i, kNotLocal);
          break;
        }
        // Instructions that consume some inputs and push nothing new.
        case Opcode::DICT_MERGE:
        case Opcode::DICT_UPDATE:
        case Opcode::LIST_APPEND:
        case Opcode::LIST_EXTEND:
        case Opcode::MAP_ADD:
        case Opcode::RERAISE:
        case Opcode::SET_ADD:
        case Opcode::SET_UPDATE: {
          cfg::Effect effect = cfg::stack_effect_of(opcode, oparg, target);
          for (int32_t j = 0; j < -effect.net(); ++j) refs.pop();
          break;
        }
        case Opcode::END_SEND:
        case Opcode::SET_FUNCTION_ATTRIBUTE: {
          Ref tos = refs.pop();
          refs.pop();
          refs.push(tos.instr, tos.local);
          break;
        }
        // Instructions that consume some inputs and push new values.
        case Opcode::CHECK_EXC_MATCH:
          refs.pop();
          refs.push(i, kNotLocal);
          break;
        case Opcode::FOR_ITER:
          push_block(instr.target);
          refs.push(i, kNotLocal);
          break;
        case Opcode::LOAD_ATTR:
        case Opcode::LOAD_SUPER_ATTR: {
          Ref self = refs.pop();
          if (opcode == Opcode::LOAD_SUPER_ATTR) {
            refs.pop();
            refs.pop();
          }
          refs.push(i, kNotLocal);
          // A method load may push `self` back.
          if (oparg & 1) refs.push(self.instr, self.local);
          break;
        }
        case Opcode::LOAD_SPECIAL:
        case Opcode::PUSH_EXC_INFO: {
          Ref tos = refs.pop();
          refs.push(i, kNotLocal);
          refs.push(tos.instr, tos.local);
          break;
        }
        case Opcode::SEND:
          push_block(instr.target);
          refs.pop();
          refs.push(i, kNotLocal);
          break;
        // Everything else consumes all its inputs.
        default:
        consumes_all: {
          cfg::Effect effect = cfg::stack_effect_of(opcode, oparg, target);
          if (cfg::has_target(opcode, target)) push_block(instr.target);
          if (!cfg::is_block_push(opcode)) {
            for (int32_t j = 0; j < effect.pops; ++j) refs.pop();
            for (int32_t j = 0; j < effect.pushes; ++j) refs.push(i, kNotLocal);
          }
          break;
        }
      }
    }
    push_fallthrough(block);
    // Values still on the stack at the end outlive the block.
    for (int64_t i = 0; i < refs.size(); ++i) {
      Ref r = refs.at(i);
      mark(flags, r.instr, kRefUnconsumed);
    }
    for (int32_t i = 0; i < block.size(); ++i) {
      if (flags[static_cast<size_t>(i)] != 0) continue;
      Instr& instr = block[i];
      if (instr.opcode == Opcode::LOAD_FAST) {
        instr.opcode = Opcode::LOAD_FAST_BORROW;
      } else if (instr.opcode == Opcode::LOAD_FAST_LOAD_FAST) {
        instr.opcode = Opcode::LOAD_FAST_BORROW_LOAD_FAST_BORROW;
      }
    }
  }
  return {};
}

}  // namespace tulo::assembler::passes
