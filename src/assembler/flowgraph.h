// The flow graph of one code unit: basic blocks of instructions linked in layout order, as
// CPython's compiler keeps them between its code generator and its assembler. A label starts
// a block, and a jump or a scope exit ends one. The passes (assembler/passes/cfg_passes.h)
// rewrite the graph in place, in CPython's order, so the graph keeps the state those passes
// read and write: labels, predecessor counts, start depths, visit marks, handler flags. Apart
// from that state, the graph and its blocks cache facts that only let a pass skip work
// (GraphFacts, BlockFacts): each could be recomputed from the blocks, and verify_facts does.
//
// Blocks live in an arena and refer to each other by number; `next` gives the layout order
// starting at `entry`. The arena is a plain vector (a block is found by one indexed load, which
// the passes do for nearly every step), so a new block may move the others: hold block
// numbers, not references, across new_block(). Instruction pointers stay valid, as a block's
// instructions live in their own buffer or in the sequence's, which the graph keeps. An
// instruction with a target (a jump or a handler set-up) names its target block; `except`
// names the handler block that covers it. The opcode classes the graph and the passes ask about
// are the target's (target/opcode_classes.h).
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "assembler/sequence.h"
#include "assembler/unit_metadata.h"
#include "common/python_version.h"
#include "common/trivial_array.h"
#include "common/typed_index.h"
#include "errors/compile_error.h"
#include "target/changes.h"
#include "target/opcode.h"
#include "target/opcode_classes.h"

namespace tulo::assembler::cfg {

// BlockId and kNoBlock: see sequence.h.
inline constexpr int32_t kNoLabel = -1;
// The start depth of a block that the stack-depth walk has not reached.
inline constexpr int32_t kUnknownDepth = INT_MIN;

// A block's instruction: the sequence's own record (see Instruction), whose target and handler
// the graph sets.
using Instr = Instruction;

static_assert(std::is_trivially_copyable_v<Instr> && std::is_trivially_destructible_v<Instr>,
              "instructions are copied as bytes");

// The slots of a block, with an inline append. The builder lets a block's slots view its run
// of the sequence's instructions, which the graph keeps (FlowGraph::adopt_instructions), rather
// than copy them; a block that needs more slots than its view moves them into its own buffer,
// which it keeps for the next graph when it is reset. size() counts the slots ever made since
// the last clear(). Counts are 32-bit (a sequence holds fewer than 2^31 instructions): with
// the block's own fields in the slots' tail, a block takes 64 bytes.
class InstrSlots {
 public:
  InstrSlots() = default;
  InstrSlots(const InstrSlots& other) { *this = other; }
  InstrSlots(InstrSlots&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        own_(std::exchange(other.own_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        own_capacity_(std::exchange(other.own_capacity_, 0)) {}
  // A copy holds its slots in its own buffer.
  InstrSlots& operator=(const InstrSlots& other) {
    if (this != &other) {
      clear();
      reserve(other.size_);
      std::copy(other.data_, other.data_ + other.size_, data_);
      size_ = other.size_;
    }
    return *this;
  }
  InstrSlots& operator=(InstrSlots&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      own_ = std::exchange(other.own_, nullptr);
      own_capacity_ = std::exchange(other.own_capacity_, 0);
    }
    return *this;
  }
  ~InstrSlots() { release(); }

  size_t size() const { return size_; }
  Instr* data() { return data_; }
  const Instr* data() const { return data_; }
  Instr& operator[](size_t i) { return data_[i]; }
  const Instr& operator[](size_t i) const { return data_[i]; }
  // Room for `capacity` slots in all.
  void reserve(size_t capacity) {
    if (capacity > capacity_) grow(capacity);
  }
  // No slots, in the block's own buffer (kept).
  void clear() {
    data_ = own_;
    size_ = 0;
    capacity_ = own_capacity_;
  }
  // A fresh slot at the end.
  Instr& emplace_back() {
    if (size_ == capacity_) [[unlikely]] grow(size_ + 1);
    return *new (data_ + size_++) Instr{};
  }
  // `count` instructions the graph keeps elsewhere, after the slots: viewed where they lie when
  // there are no slots yet or they follow the viewed ones, else copied.
  void append_run(Instr* first, uint32_t count) {
    if (size_ == 0) {
      data_ = first;
      size_ = count;
      capacity_ = count;
    } else if (data_ != own_ && data_ + size_ == first) {
      size_ += count;
      capacity_ = size_;
    } else {
      reserve(size_ + count);
      std::copy(first, first + count, data_ + size_);
      size_ += count;
    }
  }

 private:
  // Room for at least `needed` slots in the own buffer, the slots moved there.
  [[gnu::noinline]] void grow(size_t needed);
  void release();

  Instr* data_ = nullptr;
  // The block's own buffer; data_ is either it or a view.
  Instr* own_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t own_capacity_ = 0;
};

// What a block's marks cache about its instructions so that a pass may skip work. Each could be
// recomputed from the instructions, and verify_facts does so (after every step, in the builds
// that check the facts): a mark that says "may" may be set when the instructions do not bear it
// out, never clear when they do; one that says "none" is never set while there is one.
struct BlockFacts {
  // The block holds no NOP: set by the NOP removal when it leaves none, cleared by whatever
  // adds or writes one (add, append, insert and make_nop do it themselves; a pass that
  // writes NOPs through helpers without the block clears it for the block it works on). The
  // removal skips such a block, which the passes run again and again. (A byte of its own: the
  // removal writes it for every block it looks at.)
  bool nop_free = false;
  // The block may hold a handler set-up: set by the builder and by whatever puts one in
  // (add, append, insert), never cleared. The walks over the edges read every instruction of
  // such a block, and only the last one of the others (see FlowGraph::first_possible_target).
  bool holds_setup : 1 = false;
  // The block may hold an instruction without a line (lineno -1), for the second line-number
  // run, which walks only such blocks and those added since the first run: set by a run for a
  // block it left one in (or an empty one: the first run marks the blocks it walks, the second
  // those added since the first), and after the first run by a pass that puts one in an
  // existing block (passes::note_line_missing): the folds that leave NOPs without a location,
  // the SWAP rewrite, the jump threading that appends a jump taking such a location, the
  // prologue. Read only after a first run that marks (see passes::UnitFacts).
  bool lines_missing : 1 = false;

  bool operator==(const BlockFacts&) const = default;
};

struct BasicBlock {
  // The block's instructions are slots[0, used). Slots past `used` keep what was last stored
  // there: CPython's block arrays only shrink their count, and an instruction added later
  // lands in such a slot with the handler that slot held (a fresh slot holds none).
  [[no_unique_address]] InstrSlots slots;
  int32_t used = 0;
  int32_t label = kNoLabel;
  BlockId next = kNoBlock;
  int32_t predecessors = 0;
  int32_t startdepth = kUnknownDepth;
  // Locals that may be unbound on entry (bit i: local i), for LOAD_FAST_CHECK.
  uint64_t unsafe_locals_mask = 0;
  bool visited = false;
  bool except_handler = false;
  bool preserve_lasti = false;
  bool cold = false;
  bool warm = false;
  // 3.15 clears the handler of an added instruction; earlier releases leave the slot's.
  bool add_clears_handler = false;
  // (Two bytes: a block takes 64 bytes.)
  BlockFacts facts;

  int32_t size() const { return used; }
  bool empty() const { return used == 0; }
  // The instructions as a range (invalidated by anything that adds one).
  Instr* begin() { return slots.data(); }
  Instr* end() { return slots.data() + used; }
  const Instr* begin() const { return slots.data(); }
  const Instr* end() const { return slots.data() + used; }
  Instr& operator[](int32_t i) { return slots[static_cast<size_t>(i)]; }
  const Instr& operator[](int32_t i) const { return slots[static_cast<size_t>(i)]; }
  Instr* last() { return used > 0 ? &slots[static_cast<size_t>(used - 1)] : nullptr; }
  const Instr* last() const { return used > 0 ? &slots[static_cast<size_t>(used - 1)] : nullptr; }

  // The next free slot, made valid (CPython's basicblock_next_instr).
  Instr& grow() {
    if (static_cast<size_t>(used) == slots.size()) slots.emplace_back();
    ++used;
    return slots[static_cast<size_t>(used - 1)];
  }
  // Appends an instruction as CPython's basicblock_addop does: opcode, operand, location and
  // target are set; the slot's handler stays (up to 3.14).
  Instr& add(Opcode opcode, int32_t oparg, Location location, BlockId target = kNoBlock) {
    Instr& slot = grow();
    slot.opcode = opcode;
    slot.oparg = oparg;
    slot.location = location;
    slot.target = target;
    if (add_clears_handler) slot.except = kNoBlock;
    if (opcode == Opcode::NOP) facts.nop_free = false;
    note_setup(opcode);
    return slot;
  }
  // Turns `instr`, one of this block's instructions, into a NOP in place (its location and
  // handler stay), and marks the block as holding one.
  void make_nop(Instr& instr) {
    instr.opcode = Opcode::NOP;
    instr.oparg = 0;
    facts.nop_free = false;
  }
  // Appends a whole copy of an instruction (handler included).
  void append(const Instr& instr) {
    Instr copy = instr;  // `instr` may live in this block's own slots
    if (copy.opcode == Opcode::NOP) facts.nop_free = false;
    note_setup(copy.opcode);
    grow() = copy;
  }
  // Inserts a whole instruction at `position`, moving the later ones up.
  void insert(int32_t position, const Instr& instr);
  // Keeps the first `count` instructions.
  void truncate(int32_t count) { used = count; }
  // Fresh again as a default block, keeping the instruction buffer (emptied, so its slots
  // are fresh too) for the instructions to come.
  void reset() {
    slots.clear();
    static_assert(sizeof(BasicBlock) == 64, "reset() sets every field (and a block takes 64 bytes)");
    used = 0;
    label = kNoLabel;
    next = kNoBlock;
    predecessors = 0;
    startdepth = kUnknownDepth;
    unsafe_locals_mask = 0;
    visited = false;
    except_handler = false;
    preserve_lasti = false;
    cold = false;
    warm = false;
    add_clears_handler = false;
    facts = {};
  }
  // Sets holds_setup when `opcode` is a handler set-up.
  void note_setup(Opcode opcode) {
    if (opcode == Opcode::SETUP_FINALLY || opcode == Opcode::SETUP_CLEANUP || opcode == Opcode::SETUP_WITH) {
      facts.holds_setup = true;
    }
  }
};

namespace detail {

// The kinds whose presence the graph notes for the passes (see GraphFacts::kinds), one bit
// each; 0 for the kinds it does not note.
struct KindNoteTable {
  uint32_t bits[256] = {};
};

constexpr KindNoteTable make_kind_notes() {
  KindNoteTable table;
  uint32_t bit = 1;
  for (Opcode op : {Opcode::SETUP_FINALLY, Opcode::SETUP_CLEANUP, Opcode::SETUP_WITH, Opcode::POP_BLOCK,
                    Opcode::YIELD_VALUE, Opcode::JUMP_IF_FALSE, Opcode::JUMP_IF_TRUE, Opcode::STORE_FAST_MAYBE_NULL,
                    Opcode::LOAD_CLOSURE, Opcode::GET_ITER, Opcode::MAKE_CELL, Opcode::LOAD_DEREF, Opcode::STORE_DEREF,
                    Opcode::DELETE_DEREF, Opcode::LOAD_FROM_DICT_OR_DEREF, Opcode::DELETE_FAST,
                    Opcode::LOAD_FAST_AND_CLEAR, Opcode::LOAD_FAST, Opcode::STORE_FAST}) {
    table.bits[target::raw(op)] = bit;
    bit <<= 1;
  }
  return table;
}

inline constexpr KindNoteTable kKindNotes = make_kind_notes();

}  // namespace detail

// What the graph caches for the passes about its blocks, so that a pass may skip work (each
// could be recomputed from the blocks, and verify_facts does so: see BlockFacts). A copy of the
// graph keeps them.
struct GraphFacts {
  // The kKindNotes bits of the kinds the graph may hold: those of the sequence the builder
  // made it from, and those a pass makes of other kinds (LOAD_FAST of LOAD_CLOSURE, STORE_FAST
  // of STORE_FAST_MAYBE_NULL, the prologue's MAKE_CELL). Every kind in a graph put together by
  // hand.
  uint32_t kinds = ~uint32_t{0};
  // Every jump is the last instruction of its block, as the builder cut them (cleared by the
  // one pass that puts an instruction after a jump, 3.14's NOT_TAKEN). With the blocks' holds_setup marks, the
  // walks over the edges then read only the last instruction of a block without handler
  // set-ups. Clear in a graph put together by hand.
  bool jumps_end_blocks = false;
  // Every block's start depth is still unknown, as blocks start (cleared by whatever sets
  // one): the stack-depth walk has nothing to clear first.
  bool depths_unknown = true;
  // Every target of a handler set-up is marked as a handler: set by the builder, which marks
  // them itself (no pass adds a set-up), so mark_except_handlers has nothing to do.
  bool handlers_marked = false;
  // No jump or scope exit stands before the end of its block: set by the builder, whose
  // blocks end at their first one, and cleared by the first check_cfg, which has nothing to
  // check then (the steps before it add no such instruction), and with jumps_end_blocks.
  bool fresh_from_builder = false;

  bool operator==(const GraphFacts&) const = default;
};

class FlowGraph {
 public:
  // The arena's buffers (the vector of blocks and each block's instructions) come from a
  // per-thread pool that a destroyed graph returns them to, so that unit after unit reuses
  // them rather than allocating block by block.
  explicit FlowGraph(PythonVersion target);
  // A copy holds the graph's blocks, each with its instructions in its own buffer.
  FlowGraph(const FlowGraph& other);
  FlowGraph& operator=(const FlowGraph& other);
  FlowGraph(FlowGraph&& other) noexcept;
  FlowGraph& operator=(FlowGraph&& other) noexcept;
  ~FlowGraph();

  PythonVersion target() const { return target_; }

  // A new empty block in the arena, not linked into the layout. References to blocks are
  // invalidated (see above).
  // Inline: the builder makes one per run; a block left from an earlier graph is made fresh
  // again in place (see blocks_).
  BlockId new_block() {
    if (count_ < blocks_.size()) [[likely]] {
      BasicBlock& block = blocks_[count_];
      block.reset();
      block.add_clears_handler = target::added_instructions_clear_handler(target_);
      return BlockId::from_position(count_++);
    }
    return append_block();
  }
  // Room for `count` blocks in all.
  void reserve_blocks(size_t count) { blocks_.reserve(count); }
  BasicBlock& operator[](BlockId id) { return blocks_[id.position()]; }
  const BasicBlock& operator[](BlockId id) const { return blocks_[id.position()]; }
  size_t arena_size() const { return count_; }

  BlockId entry = kNoBlock;

  // Keeps `instructions` for the blocks' views (see InstrSlots) for the graph's life and
  // returns where they lie (which moving the graph does not change).
  Instr* adopt_instructions(InstructionList&& instructions) {
    adopted_ = std::move(instructions);
    return adopted_.data();
  }

  // The facts the graph caches for the passes (see GraphFacts).
  GraphFacts facts;

  // Whether the graph may hold an instruction of this kind (GraphFacts::kinds; true for a kind
  // the builder does not note). A pass that only rewrites kinds the steps before it do not make
  // skips a graph that holds none.
  bool may_hold(Opcode op) const {
    const uint32_t bit = detail::kKindNotes.bits[target::raw(op)];
    return bit == 0 || (facts.kinds & bit) != 0;
  }
  bool may_hold_any(std::initializer_list<Opcode> ops) const {
    for (Opcode op : ops) {
      if (may_hold(op)) return true;
    }
    return false;
  }
  // Whether the graph may hold a handler set-up (only the builder puts them in).
  bool may_hold_handler_setups() const {
    return may_hold_any({Opcode::SETUP_FINALLY, Opcode::SETUP_CLEANUP, Opcode::SETUP_WITH});
  }
  // Notes that a pass made an instruction of this kind (out of another kind).
  void note_made(Opcode op) { facts.kinds |= detail::kKindNotes.bits[target::raw(op)]; }
  // Where the instructions of `block` that may name another block start: its last one when
  // `ends_only` (GraphFacts::jumps_end_blocks, asked once per walk) and the block holds no
  // handler set-up, else its first.
  static Instr* first_possible_target(BasicBlock& block, bool ends_only) {
    return ends_only && !block.facts.holds_setup && block.used > 0 ? block.end() - 1 : block.begin();
  }
  static const Instr* first_possible_target(const BasicBlock& block, bool ends_only) {
    return ends_only && !block.facts.holds_setup && block.used > 0 ? block.end() - 1 : block.begin();
  }
  // Where the jumps of `block` start: its last instruction when `ends_only` (jumps_end_blocks,
  // asked once per walk), else its first.
  static const Instr* first_possible_jump(const BasicBlock& block, bool ends_only) {
    return ends_only && block.used > 0 ? block.end() - 1 : block.begin();
  }

  // The blocks in layout order.
  std::vector<BlockId> layout() const;
  // Clears the visit marks of the blocks in layout order and returns how many there are
  // (CPython's make_cfg_traversal_stack). Inline: the passes call it on hot paths.
  size_t reset_visited() {
    size_t count = 0;
    for (BlockId b = entry; b != kNoBlock; b = blocks_[b.position()].next) {
      blocks_[b.position()].visited = false;
      ++count;
    }
    return count;
  }
  // The largest label of a block in layout order, -1 if none.
  int32_t max_label() const;
  // The first block with instructions from `id` on in layout order, kNoBlock if none.
  BlockId next_nonempty(BlockId id) const {
    while (id != kNoBlock && blocks_[id.position()].empty()) id = blocks_[id.position()].next;
    return id;
  }

 private:
  // new_block() when the arena has no block left from an earlier graph.
  [[gnu::noinline]] BlockId append_block();

  PythonVersion target_;
  // Blocks [0, count_) are the graph's; those after them are left from an earlier graph and
  // only keep their instruction buffers for new_block() (their slots may still view that
  // graph's instructions, which are gone: nothing reads them).
  std::vector<BasicBlock> blocks_;
  size_t count_ = 0;
  // The sequence's instructions that blocks may view.
  InstructionList adopted_;
};

// An instruction that pushes a constant (target::loads_const).
inline bool loads_const(const Instr& instr, PythonVersion target) {
  return target::loads_const(instr.opcode, instr.oparg, target);
}

// A block falls through to the next one unless it ends with an unconditional jump or a scope
// exit (an empty block falls through).
inline bool has_fallthrough(const BasicBlock& block) {
  const Instr* last = block.last();
  return last == nullptr || !target::ends_flow(last->opcode);
}
// The last instruction is a scope exit.
inline bool exits_scope(const BasicBlock& block) {
  const Instr* last = block.last();
  return last != nullptr && target::is_scope_exit(last->opcode);
}
// No instruction has a line number.
bool has_no_lineno(const BasicBlock& block);

// ---- checking the cached facts ----

// A cached fact that the graph does not bear out: its name and the block it was found wrong at
// (kNoBlock for a fact of a unit's own).
struct StaleFact {
  std::string_view fact;
  BlockId block = kNoBlock;

  // "nop_free at block 3"
  std::string text() const;
};
// The first fact of the graph, or of a block in layout order, that the blocks do not bear out
// (none when all hold). The blocks' lines_missing marks hold only between the unit's
// line-number runs: passes::verify_facts checks them with the unit's own facts.
std::optional<StaleFact> verify_facts(const FlowGraph& graph);

// ---- building ----

// The graph of an instruction sequence as CPython builds it: 3.12 starts a block at every
// bound label, later releases at every instruction a jump or a handler set-up targets; a
// terminator ends a block. Targets are resolved to blocks; 3.14's annotation placeholders
// are dropped (the code generator splices the annotation code in place of its own).
// The graph takes the sequence's instructions over where they lie (the sequence is left without
// instructions); the overload on a sequence kept by the caller works on a copy of them.
compiler::CompileResult<FlowGraph> build_flow_graph(InstructionSequence&& sequence, PythonVersion target);
compiler::CompileResult<FlowGraph> build_flow_graph(const InstructionSequence& sequence, PythonVersion target);
// The same into `graph`, a fresh graph of the target (the compiler's, which builds the graph
// where its passes keep it).
compiler::CompileResult<void> build_flow_graph(InstructionSequence&& sequence, FlowGraph& graph);

}  // namespace tulo::assembler::cfg
