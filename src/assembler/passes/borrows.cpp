// From 3.14: LOAD_FAST (and LOAD_FAST_LOAD_FAST) push a borrowed reference where that is safe:
// the value must leave the stack, within its block, before anything kills the local it came
// from, and must not be stored into another local. Each block is interpreted on a stack of
// abstract references (which instruction pushed a value, from which local); values already
// on the stack at the block's start are unknown.
#include <algorithm>
#include <span>

#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"
#include "target/stack_effects.h"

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

// The stack of one walk, held by the walk itself (its fields stay in registers) over a buffer
// kept from unit to unit, which only grows.
class RefStack {
 public:
  explicit RefStack(std::vector<Ref>& buffer)
      : buffer_(&buffer), data_(buffer.data()), capacity_(buffer.size()) {}
  void push(int32_t instr, int32_t local) {
    if (size_ == capacity_) [[unlikely]] grow(1);
    data_[size_++] = Ref{instr, local};
  }
  // `count` references of one instruction that loads no local.
  void push_many(int32_t instr, int32_t count) {
    if (count <= 0) return;
    const auto n = static_cast<size_t>(count);
    if (capacity_ - size_ < n) [[unlikely]] grow(n);
    Ref* out = data_ + size_;
    for (size_t j = 0; j < n; ++j) out[j] = Ref{instr, kNotLocal};
    size_ += n;
  }
  Ref pop() {
    // Code that pops more than its block holds is not ours to judge: treat it as unknown.
    if (size_ == 0) return Ref{};
    return data_[--size_];
  }
  // Pops `count` references (no more than there are).
  void drop(int32_t count) {
    if (count <= 0) return;
    size_ = static_cast<size_t>(count) >= size_ ? 0 : size_ - static_cast<size_t>(count);
  }
  Ref at(int64_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= size_) return Ref{};
    return data_[static_cast<size_t>(index)];
  }
  void swap_top(int32_t depth) {
    if (depth < 1 || static_cast<size_t>(depth) > size_) return;
    std::swap(data_[size_ - 1], data_[size_ - static_cast<size_t>(depth)]);
  }
  const Ref* begin() const { return data_; }
  const Ref* end() const { return data_ + size_; }
  int64_t size() const { return static_cast<int64_t>(size_); }
  void clear() { size_ = 0; }

 private:
  // Room for `more` references past the top (a call that does not see the stack, so that its
  // fields need not live in memory).
  void grow(size_t more) {
    data_ = grow_buffer(*buffer_, size_ + more);
    capacity_ = buffer_->size();
  }
  [[gnu::noinline]] static Ref* grow_buffer(std::vector<Ref>& buffer, size_t needed) {
    buffer.resize(2 * needed + 16);
    return buffer.data();
  }
  std::vector<Ref>* buffer_;
  Ref* data_;
  size_t capacity_;
  size_t size_ = 0;
};

// Why each instruction of the block being walked cannot borrow. A reason is stamped with the
// number of the block's walk, so that a new block starts with none without clearing a slot
// (a slot with an older stamp holds no reason). The buffer is kept from unit to unit.
class LoadFlags {
 public:
  void start_block(int32_t size) {
    size_ = static_cast<size_t>(size);
    if (slots_.size() < size_) slots_.resize(size_, 0);
    if (++stamp_ > kMaxStamp) {
      // Every stamp was used: start over with cleared slots.
      std::fill(slots_.begin(), slots_.end(), 0);
      stamp_ = 1;
    }
  }
  // Marks within the block only (a reference may carry another number, see kPushesMore).
  void mark(int32_t instr, uint8_t flag) {
    if (instr < 0 || static_cast<size_t>(instr) >= size_) return;
    uint32_t& slot = slots_[static_cast<size_t>(instr)];
    if ((slot >> 8) != stamp_) slot = stamp_ << 8;
    slot |= flag;
  }
  bool any(int32_t instr) const {
    const uint32_t slot = slots_[static_cast<size_t>(instr)];
    return (slot >> 8) == stamp_ && (slot & 0xFF) != 0;
  }

 private:
  static constexpr uint32_t kMaxStamp = (uint32_t{1} << 24) - 1;
  std::vector<uint32_t> slots_;
  size_t size_ = 0;
  uint32_t stamp_ = 0;  // 0 is no block's: fresh slots hold no reason
};

void mark(LoadFlags& flags, int32_t instr, uint8_t flag) { flags.mark(instr, flag); }

void kill_local(LoadFlags& flags, const RefStack& refs, int32_t local) {
  for (const Ref& r : refs) {
    if (r.local == local) mark(flags, r.instr, kSupportKilled);
  }
}

void store_local(LoadFlags& flags, const RefStack& refs, int32_t local, Ref r) {
  kill_local(flags, refs, local);
  mark(flags, r.instr, kStoredAsLocal);
}

// What the interpretation does with each kind, per target, in one load: the kinds with a case
// of their own, and for the others ("consume all inputs, push new values") their counts when
// they do not depend on the operand.
enum Action : uint8_t {
  kConsumesAll,
  kLoadFast,
  kLoadFastLoadFast,
  kDeleteFast,
  kLoadFastAndClear,
  kStoreFast,
  kStoreFastLoadFast,
  kStoreFastStoreFast,
  kCopy,
  kSwap,
  kPushesMore,     // leaves its inputs in place and pushes more
  kConsumesSome,   // consumes some inputs and pushes nothing new
  kKeepsTos,       // END_SEND, SET_FUNCTION_ATTRIBUTE: the top replaces the one under it
  kCheckExcMatch,
  kForIter,
  kLoadAttr,
  kLoadSuperAttr,
  kPushesUnderTos,  // LOAD_SPECIAL, PUSH_EXC_INFO
  kSend,
  kFormulaCounts,  // consumes its inputs, pushes new values, counts a formula of the operand
};

constexpr uint8_t kNamesBlock = 1;   // a jump or a handler set-up: the walk goes to its target
constexpr uint8_t kBlockPush = 2;    // a handler set-up: no effect on the way through
constexpr uint8_t kOperandCounts = 4;  // the counts depend on the operand
constexpr uint8_t kLoadsLocal = 8;     // LOAD_FAST, LOAD_FAST_LOAD_FAST: may borrow
constexpr uint8_t kPlain = 16;         // consumes its inputs, pushes new values, counts fixed

struct BorrowEntry {
  Action action = kConsumesAll;
  uint8_t bits = 0;
  int8_t pops = 0;
  int8_t pushes = 0;
};

// The counts of a kind whose counts depend on the operand, when they are a formula of it;
// `formula` is false for the other kinds.
struct CountFormula {
  using Count = target::detail::OperandFormula;
  Count pops;
  Count pushes;
  bool formula = false;
};

struct BorrowTables {
  BorrowEntry entries[kPythonVersionCount][256];
  CountFormula formulas[kPythonVersionCount][256];

  // Read from the effect tables, which are filled before main().
  BorrowTables() {
    for (int v = 0; v < kPythonVersionCount; ++v) {
      const auto target = static_cast<PythonVersion>(v);
      for (int raw = 0; raw < 256; ++raw) {
        const auto opcode = static_cast<Opcode>(raw);
        BorrowEntry& entry = entries[v][raw];
        entry.action = action_of(opcode, target);
        if (target::has_target(opcode, target)) entry.bits |= kNamesBlock;
        if (target::is_block_push(opcode)) entry.bits |= kBlockPush;
        if (opcode == Opcode::LOAD_FAST || opcode == Opcode::LOAD_FAST_LOAD_FAST) entry.bits |= kLoadsLocal;
        const target::detail::FixedEffect fixed = target::detail::kFixedEffects[v][raw];
        if (fixed.pops >= 0) {
          entry.pops = fixed.pops;
          entry.pushes = fixed.pushes;
        } else {
          entry.bits |= kOperandCounts;
          const target::detail::FormulaEffect& formula = target::detail::kFormulaEffects[v][raw];
          if (formula.pops >= 0) formulas[v][raw] = {CountFormula::Count::of_form(formula.pops, formula.pops_form),
                                                     CountFormula::Count::of_form(formula.pushes, formula.pushes_form), true};
          if (formula.pops >= 0 && entry.action == kConsumesAll && (entry.bits & (kNamesBlock | kBlockPush)) == 0) {
            entry.action = kFormulaCounts;
          }
        }
        if (entry.action == kConsumesAll && (entry.bits & (kNamesBlock | kBlockPush | kOperandCounts)) == 0) {
          entry.bits |= kPlain;
        }
      }
    }
  }

  static Action action_of(Opcode opcode, PythonVersion target) {
    switch (opcode) {
      case Opcode::LOAD_FAST: return kLoadFast;
      case Opcode::LOAD_FAST_LOAD_FAST: return kLoadFastLoadFast;
      case Opcode::DELETE_FAST: return kDeleteFast;
      case Opcode::LOAD_FAST_AND_CLEAR: return kLoadFastAndClear;
      case Opcode::STORE_FAST: return kStoreFast;
      case Opcode::STORE_FAST_LOAD_FAST: return kStoreFastLoadFast;
      case Opcode::STORE_FAST_STORE_FAST: return kStoreFastStoreFast;
      case Opcode::COPY: return kCopy;
      case Opcode::SWAP: return kSwap;
      // (3.14 treats GET_ITER as consuming its input.)
      case Opcode::GET_ITER: return target::borrows_see_get_iter_consume(target) ? kConsumesAll : kPushesMore;
      case Opcode::FORMAT_SIMPLE:
      case Opcode::GET_ANEXT:
      case Opcode::GET_LEN:
      case Opcode::GET_YIELD_FROM_ITER:
      case Opcode::IMPORT_FROM:
      case Opcode::MATCH_KEYS:
      case Opcode::MATCH_MAPPING:
      case Opcode::MATCH_SEQUENCE:
      case Opcode::WITH_EXCEPT_START: return kPushesMore;
      case Opcode::DICT_MERGE:
      case Opcode::DICT_UPDATE:
      case Opcode::LIST_APPEND:
      case Opcode::LIST_EXTEND:
      case Opcode::MAP_ADD:
      case Opcode::RERAISE:
      case Opcode::SET_ADD:
      case Opcode::SET_UPDATE: return kConsumesSome;
      case Opcode::END_SEND:
      case Opcode::SET_FUNCTION_ATTRIBUTE: return kKeepsTos;
      case Opcode::CHECK_EXC_MATCH: return kCheckExcMatch;
      case Opcode::FOR_ITER: return kForIter;
      case Opcode::LOAD_ATTR: return kLoadAttr;
      case Opcode::LOAD_SUPER_ATTR: return kLoadSuperAttr;
      case Opcode::LOAD_SPECIAL:
      case Opcode::PUSH_EXC_INFO: return kPushesUnderTos;
      case Opcode::SEND: return kSend;
      default: return kConsumesAll;
    }
  }
};

const BorrowTables& borrow_tables() {
  static const BorrowTables tables;
  return tables;
}

}  // namespace

StepResult optimize_load_fast(CodeUnit& unit) {
  FlowGraph& g = unit.graph;
  // The loads that may borrow come from the code generator's LOAD_FAST and LOAD_CLOSURE (made a
  // LOAD_FAST with the pseudo-instructions): a graph built without them has none.
  if (!g.may_hold(Opcode::LOAD_FAST) && !g.may_hold(Opcode::LOAD_CLOSURE)) return {};
  const PythonVersion target = unit.target;
  const BorrowTables& tables = borrow_tables();
  const BorrowEntry* const entries = tables.entries[index_of(target)];
  const CountFormula* const formulas = tables.formulas[index_of(target)];
  // Per-thread buffers, kept from unit to unit.
  thread_local std::vector<BlockId> stack;
  thread_local ReachedMarks reached;
  uint32_t* const reached_in = reached.start(g.arena_size());
  const uint32_t this_walk = reached.walk;
  thread_local LoadFlags flags;
  thread_local std::vector<int32_t> load_buffer;  // the block's loads that may borrow
  thread_local std::vector<Ref> ref_buffer;
  RefStack refs(ref_buffer);
  stack.clear();
  auto push_block = [&](BlockId b) __attribute__((always_inline)) {
    if (reached_in[b.position()] != this_walk) {
      reached_in[b.position()] = this_walk;
      stack.push_back(b);
    }
  };
  // The fallthrough successor. 3.14 stops at an empty block; 3.15 goes on through it.
  auto push_fallthrough = [&](const BasicBlock& block) __attribute__((always_inline)) {
    const Instr* term = block.last();
    if (target::borrow_walk_stops_at_empty_blocks(target)) {
      if (term != nullptr && block.next != kNoBlock && !target::ends_flow(term->opcode)) {
        push_block(block.next);
      }
    } else if (block.next != kNoBlock && cfg::has_fallthrough(block)) {
      push_block(block.next);
    }
  };
  stack.push_back(g.entry);
  g[g.entry].startdepth = 0;
  g.facts.depths_unknown = false;
  reached_in[g.entry.position()] = this_walk;
  while (!stack.empty()) {
    BlockId b = stack.back();
    stack.pop_back();
    BasicBlock& block = g[b];
    // A block without loads of locals has nothing to mark: only its successors matter. Every
    // instruction with a target sends the walk there, in order, as the interpretation below
    // does: the targets before the first load are sent here (the interpretation finds them
    // visited then).
    const Instr* first_load = block.begin();
    for (const Instr* const end = block.end(); first_load != end; ++first_load) {
      const uint8_t bits = entries[target::raw(first_load->opcode)].bits;
      if (bits & kLoadsLocal) break;
      if (bits & kNamesBlock) push_block(first_load->target);
    }
    if (first_load == block.end()) {
      push_fallthrough(block);
      continue;
    }
    flags.start_block(block.size());
    // Each instruction adds one load at most: the list is written without tests.
    if (load_buffer.size() < static_cast<size_t>(block.size())) load_buffer.resize(static_cast<size_t>(block.size()));
    int32_t* const loads = load_buffer.data();
    int32_t load_count = 0;
    refs.clear();
    refs.push_many(kDummyInstr, block.startdepth);
    // The walk only marks blocks: the block's instructions stay put.
    const Instr* const base = block.begin();
    for (int32_t i = 0, n = block.size(); i < n; ++i) {
      const Instr& instr = base[i];
      const Opcode opcode = instr.opcode;
      const int32_t oparg = instr.oparg;
      const BorrowEntry entry = entries[target::raw(opcode)];
      // Most instructions consume their inputs and push new values, by fixed counts.
      if (entry.bits & kPlain) {
        refs.drop(entry.pops);
        refs.push_many(i, entry.pushes);
        continue;
      }
      switch (entry.action) {
        // Loads and stores of locals.
        case kDeleteFast: kill_local(flags, refs, oparg); break;
        case kLoadFast:
          loads[load_count++] = i;
          refs.push(i, oparg);
          break;
        case kLoadFastAndClear:
          kill_local(flags, refs, oparg);
          refs.push(i, oparg);
          break;
        case kLoadFastLoadFast:
          loads[load_count++] = i;
          refs.push(i, oparg >> 4);
          refs.push(i, oparg & 15);
          break;
        case kStoreFast: store_local(flags, refs, oparg, refs.pop()); break;
        case kStoreFastLoadFast:
          store_local(flags, refs, oparg >> 4, refs.pop());
          refs.push(i, oparg & 15);
          break;
        case kStoreFastStoreFast: {
          store_local(flags, refs, oparg >> 4, refs.pop());
          store_local(flags, refs, oparg & 15, refs.pop());
          break;
        }
        // Stack shuffles.
        case kCopy: {
          Ref r = refs.at(refs.size() - oparg);
          refs.push(r.instr, r.local);
          break;
        }
        case kSwap: refs.swap_top(oparg); break;
        // Instructions that leave their inputs in place and push more. (3.14 numbers the
        // pushed references by a loop counter, not the instruction, so they can pin the
        // block's first loads; 3.15 gives them the instruction's own number.)
        case kPushesMore: {
          target::Effect effect = target::stack_effect_of(opcode, oparg, target);
          for (int32_t j = 0; j < effect.net(); ++j)
            refs.push(target::borrow_refs_numbered_by_counter(target) ? j : i, kNotLocal);
          break;
        }
        // Instructions that consume some inputs and push nothing new.
        case kConsumesSome: refs.drop(-target::stack_effect_of(opcode, oparg, target).net()); break;
        case kKeepsTos: {
          Ref tos = refs.pop();
          refs.pop();
          refs.push(tos.instr, tos.local);
          break;
        }
        // Instructions that consume some inputs and push new values.
        case kCheckExcMatch:
          refs.pop();
          refs.push(i, kNotLocal);
          break;
        case kForIter:
          push_block(instr.target);
          refs.push(i, kNotLocal);
          break;
        case kLoadAttr:
        case kLoadSuperAttr: {
          Ref self = refs.pop();
          if (entry.action == kLoadSuperAttr) refs.drop(2);
          refs.push(i, kNotLocal);
          // A method load may push `self` back.
          if (oparg & 1) refs.push(self.instr, self.local);
          break;
        }
        case kPushesUnderTos: {
          Ref tos = refs.pop();
          refs.push(i, kNotLocal);
          refs.push(tos.instr, tos.local);
          break;
        }
        case kSend:
          push_block(instr.target);
          refs.pop();
          refs.push(i, kNotLocal);
          break;
        // Everything else consumes all its inputs: most by a formula of the operand.
        case kFormulaCounts: {
          const CountFormula& formula = formulas[target::raw(opcode)];
          refs.drop(formula.pops.of(oparg));
          refs.push_many(i, formula.pushes.of(oparg));
          break;
        }
        case kConsumesAll: {
          if (entry.bits & kNamesBlock) push_block(instr.target);
          if (entry.bits & kBlockPush) break;
          if (entry.bits & kOperandCounts) {
            const CountFormula& formula = formulas[target::raw(opcode)];
            if (formula.formula) {
              refs.drop(formula.pops.of(oparg));
              refs.push_many(i, formula.pushes.of(oparg));
            } else {
              const target::Effect effect = target::stack_effect_of(opcode, oparg, target);
              refs.drop(effect.pops);
              refs.push_many(i, effect.pushes);
            }
          } else {
            refs.drop(entry.pops);
            refs.push_many(i, entry.pushes);
          }
          break;
        }
      }
    }
    push_fallthrough(block);
    // Values still on the stack at the end outlive the block.
    for (const Ref& r : refs) mark(flags, r.instr, kRefUnconsumed);
    for (const int32_t i : std::span<const int32_t>(loads, static_cast<size_t>(load_count))) {
      if (flags.any(i)) continue;
      Instr& instr = block[i];
      instr.opcode = instr.opcode == Opcode::LOAD_FAST ? Opcode::LOAD_FAST_BORROW : Opcode::LOAD_FAST_BORROW_LOAD_FAST_BORROW;
    }
  }
  return {};
}

}  // namespace tulo::assembler::passes
