// Blocks and the graph arena.
#include <algorithm>
#include <memory>

#include "assembler/flowgraph.h"
#include "target/changes.h"

namespace tulo::assembler::cfg {

// Makes room for needed slots in the block's own buffer and carries the size_ instructions over.
// data_ may be a view of a run held elsewhere, which is why own_ and own_capacity_ are tracked
// apart from data_ and capacity_.
void InstrSlots::grow(size_t needed) {
  if (data_ != own_ && needed <= own_capacity_) {
    std::copy(data_, data_ + size_, own_);
    data_ = own_;
    capacity_ = own_capacity_;
    return;
  }
  // Doubling keeps repeated appends cheap: capacity 4 with 5 needed gives 8, and an empty block
  // starts with at least 4.
  const auto capacity = static_cast<uint32_t>(std::max<size_t>({needed, size_t{capacity_} * 2, 4}));
  Instr* fresh = std::allocator<Instr>().allocate(capacity);
  // Copied before own_ is freed, since data_ may point into it.
  std::copy(data_, data_ + size_, fresh);
  if (own_ != nullptr) std::allocator<Instr>().deallocate(own_, own_capacity_);
  data_ = own_ = fresh;
  capacity_ = own_capacity_ = capacity;
}

void InstrSlots::release() {
  if (own_ != nullptr) std::allocator<Instr>().deallocate(own_, own_capacity_);
  data_ = own_ = nullptr;
  size_ = capacity_ = own_capacity_ = 0;
}

void BasicBlock::insert(int32_t position, const Instr& instr) {
  // instr may refer to a slot of this very block, which grow() or the shift below could move or
  // overwrite.
  Instr copy = instr;
  if (copy.opcode == Opcode::NOP) facts.nop_free = false;
  note_setup(copy.opcode);
  grow();
  // used already counts the new slot here. With used at 4 and position 1, slot 2 moves to 3, then
  // 1 to 2; the other direction would overwrite slot 2 before it is moved.
  for (int32_t i = used - 1; i > position; --i) (*this)[i] = (*this)[i - 1];
  (*this)[position] = copy;
}

namespace {

// Arenas of destroyed graphs, kept for the next graphs of the thread (a few: graphs live one
// at a time while the compiler runs, a handful in tools and tests).
constexpr size_t kSpareArenas = 4;
thread_local std::vector<std::vector<BasicBlock>> spare_arenas;

}  // namespace

FlowGraph::FlowGraph(PythonVersion target) : target_(target) {
  if (!spare_arenas.empty()) {
    blocks_ = std::move(spare_arenas.back());
    spare_arenas.pop_back();
  }
}

FlowGraph::FlowGraph(const FlowGraph& other) : FlowGraph(other.target_) { *this = other; }

FlowGraph& FlowGraph::operator=(const FlowGraph& other) {
  if (this != &other) {
    target_ = other.target_;
    entry = other.entry;
    facts = other.facts;
    // The graph's blocks only (see blocks_); the copies hold their instructions themselves.
    count_ = other.count_;
    if (blocks_.size() < count_) blocks_.resize(count_);
    for (size_t i = 0; i < count_; ++i) blocks_[i] = other.blocks_[i];
    // Dropped only after the loop has replaced blocks that may view these instructions.
    adopted_.clear();
  }
  return *this;
}

// Blocks may view instructions in adopted_, so the two move together.
FlowGraph::FlowGraph(FlowGraph&& other) noexcept
    : entry(other.entry),
      facts(other.facts),
      target_(other.target_),
      blocks_(std::move(other.blocks_)),
      count_(std::exchange(other.count_, 0)),
      adopted_(std::move(other.adopted_)) {
  other.blocks_.clear();
}

FlowGraph& FlowGraph::operator=(FlowGraph&& other) noexcept {
  if (this != &other) {
    target_ = other.target_;
    entry = other.entry;
    facts = other.facts;
    blocks_ = std::move(other.blocks_);
    count_ = std::exchange(other.count_, 0);
    adopted_ = std::move(other.adopted_);
    other.blocks_.clear();
  }
  return *this;
}

FlowGraph::~FlowGraph() {
  // A moved-from graph has no capacity and takes no place among the spares. The blocks are handed
  // on uncleared, so an arena can hold more elements than its next graph counts.
  if (blocks_.capacity() != 0 && spare_arenas.size() < kSpareArenas) spare_arenas.push_back(std::move(blocks_));
}

BlockId FlowGraph::append_block() {
  // The new element is blocks_[count_] only if blocks_.size() equals count_ on entry.
  blocks_.emplace_back();
  blocks_[count_].add_clears_handler = target::added_instructions_clear_handler(target_);
  return BlockId::from_position(count_++);
}

std::vector<BlockId> FlowGraph::layout() const {
  std::vector<BlockId> order;
  for (BlockId b = entry; b != kNoBlock; b = (*this)[b].next) order.push_back(b);
  return order;
}

int32_t FlowGraph::max_label() const {
  int32_t label = -1;
  for (BlockId b = entry; b != kNoBlock; b = (*this)[b].next) label = std::max(label, (*this)[b].label);
  return label;
}

// A negative lineno means no line; an empty block gives true.
bool has_no_lineno(const BasicBlock& block) {
  for (int32_t i = 0; i < block.size(); ++i) {
    if (block[i].location.lineno >= 0) return false;
  }
  return true;
}

}  // namespace tulo::assembler::cfg
