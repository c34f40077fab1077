// Blocks, the graph arena and the opcode classes the passes ask about.
#include <algorithm>
#include <memory>
#include <sstream>

#include "assembler/flowgraph.h"
#include "target/opcodes.h"

namespace tulo::assembler::cfg {

void InstrSlots::grow(size_t needed) {
  if (data_ != own_ && needed <= own_capacity_) {
    std::copy(data_, data_ + size_, own_);
    data_ = own_;
    capacity_ = own_capacity_;
    return;
  }
  const auto capacity = static_cast<uint32_t>(std::max<size_t>({needed, size_t{capacity_} * 2, 4}));
  Instr* fresh = std::allocator<Instr>().allocate(capacity);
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
  Instr copy = instr;
  if (copy.opcode == Opcode::NOP) nop_free = false;
  note_setup(copy.opcode);
  grow();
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
    fresh_from_builder = other.fresh_from_builder;
    handlers_marked = other.handlers_marked;
    jumps_end_blocks = other.jumps_end_blocks;
    depths_unknown = other.depths_unknown;
    built_notes_ = other.built_notes_;
    built_ = other.built_;
    // The graph's blocks only (see blocks_); the copies hold their instructions themselves.
    count_ = other.count_;
    if (blocks_.size() < count_) blocks_.resize(count_);
    for (size_t i = 0; i < count_; ++i) blocks_[i] = other.blocks_[i];
    adopted_.clear();
  }
  return *this;
}

FlowGraph::FlowGraph(FlowGraph&& other) noexcept
    : entry(other.entry),
      target_(other.target_),
      blocks_(std::move(other.blocks_)),
      count_(other.count_),
      adopted_(std::move(other.adopted_)),
      built_notes_(other.built_notes_),
      built_(other.built_) {
  fresh_from_builder = other.fresh_from_builder;
  handlers_marked = other.handlers_marked;
  jumps_end_blocks = other.jumps_end_blocks;
  depths_unknown = other.depths_unknown;
  other.blocks_.clear();
  other.count_ = 0;
}

FlowGraph& FlowGraph::operator=(FlowGraph&& other) noexcept {
  if (this != &other) {
    target_ = other.target_;
    entry = other.entry;
    fresh_from_builder = other.fresh_from_builder;
    handlers_marked = other.handlers_marked;
    jumps_end_blocks = other.jumps_end_blocks;
    depths_unknown = other.depths_unknown;
    blocks_ = std::move(other.blocks_);
    count_ = other.count_;
    adopted_ = std::move(other.adopted_);
    built_notes_ = other.built_notes_;
    built_ = other.built_;
    other.blocks_.clear();
    other.count_ = 0;
  }
  return *this;
}

FlowGraph::~FlowGraph() {
  if (blocks_.capacity() != 0 && spare_arenas.size() < kSpareArenas) spare_arenas.push_back(std::move(blocks_));
}

BlockId FlowGraph::append_block() {
  blocks_.emplace_back();
  blocks_[count_].add_clears_handler = target_ == PythonVersion::Py315;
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

bool has_eval_break(Opcode op, PythonVersion target) {
  switch (op) {
    case Opcode::JUMP:
    case Opcode::JUMP_BACKWARD:
    case Opcode::CALL:
    case Opcode::CALL_FUNCTION_EX:
    case Opcode::RESUME: return true;
    // 3.14 dropped the flag from CALL_KW.
    case Opcode::CALL_KW: return target == PythonVersion::Py313;
    default: return false;
  }
}

namespace {

// The pseudo-instructions' counts, and the compiler's own for LOAD_CLOSURE from 3.13; false
// for the kinds whose counts are the target's table's.
bool compiler_effect(Opcode op, PythonVersion target, Effect& effect) {
  switch (op) {
    case Opcode::ANNOTATIONS_PLACEHOLDER:
    case Opcode::JUMP:
    case Opcode::JUMP_NO_INTERRUPT:
    case Opcode::POP_BLOCK: effect = {0, 0}; return true;
    case Opcode::JUMP_IF_FALSE:
    case Opcode::JUMP_IF_TRUE: effect = {1, 1}; return true;
    case Opcode::SETUP_FINALLY:
    case Opcode::SETUP_WITH: effect = {0, 1}; return true;
    case Opcode::SETUP_CLEANUP: effect = {0, 2}; return true;
    case Opcode::STORE_FAST_MAYBE_NULL: effect = {1, 0}; return true;
    case Opcode::LOAD_METHOD: effect = {1, 2}; return true;
    case Opcode::LOAD_SUPER_METHOD:
    case Opcode::LOAD_ZERO_SUPER_METHOD: effect = {3, 2}; return true;
    case Opcode::LOAD_ZERO_SUPER_ATTR: effect = {3, 1}; return true;
    case Opcode::LOAD_CLOSURE:
      if (target != PythonVersion::Py312) {
        effect = {0, 1};
        return true;
      }
      return false;
    default: return false;
  }
}

}  // namespace

namespace detail {

FixedEffect kFixedEffects[kPythonVersionCount][256];
FormulaEffect kFormulaEffects[kPythonVersionCount][256];

namespace {

// The table's formula as a FormulaEffect form; false for the forms evaluated the general way.
bool formula_form(const target::detail::StackCount& count, FormulaEffect::Form& form) {
  using target::detail::StackCount;
  if (count.constant > 127) return false;
  switch (count.kind) {
    case StackCount::kConstant: form = FormulaEffect::kConstant; return true;
    case StackCount::kOpargPlus: form = FormulaEffect::kOpargPlus; return true;
    case StackCount::kTwiceOpargPlus: form = FormulaEffect::kTwiceOpargPlus; return true;
    case StackCount::kLowBitPlus: form = FormulaEffect::kLowBitPlus; return true;
    default: return false;
  }
}

struct FillFixedEffects {
  FillFixedEffects() {
    for (int v = 0; v < kPythonVersionCount; ++v) {
      const auto target = static_cast<PythonVersion>(v);
      const target::detail::OpcodeTable& table = target::detail::table_of(target);
      for (int op = 0; op < 256; ++op) {
        Effect own;
        if (compiler_effect(static_cast<Opcode>(op), target, own)) {
          kFixedEffects[v][op] = FixedEffect{static_cast<int8_t>(own.pops), static_cast<int8_t>(own.pushes)};
          continue;
        }
        const target::detail::OpcodeEntry& entry = table.entries[op];
        FormulaEffect formula;
        if (!entry.present || !formula_form(entry.pops, formula.pops_form) ||
            !formula_form(entry.pushes, formula.pushes_form)) {
          continue;
        }
        formula.pops = static_cast<int8_t>(entry.pops.constant);
        formula.pushes = static_cast<int8_t>(entry.pushes.constant);
        if (formula.pops_form == FormulaEffect::kConstant && formula.pushes_form == FormulaEffect::kConstant) {
          kFixedEffects[v][op] = FixedEffect{formula.pops, formula.pushes};
        } else {
          kFormulaEffects[v][op] = formula;
        }
      }
    }
  }
};

const FillFixedEffects kFillFixedEffects;

}  // namespace
}  // namespace detail

Effect stack_effect_of_any(Opcode op, int32_t oparg, PythonVersion target) {
  if (Effect own; compiler_effect(op, target, own)) return own;
  TULO_CHECK(target::has_opcode(target, op), "opcode ", target::opcode_name(op), " on CPython ",
             version_text(target));
  auto effect = target::stack_effect(target, op, static_cast<uint32_t>(oparg));
  return {static_cast<int32_t>(effect.pops), static_cast<int32_t>(effect.pushes)};
}

bool has_no_lineno(const BasicBlock& block) {
  for (int32_t i = 0; i < block.size(); ++i) {
    if (block[i].location.lineno >= 0) return false;
  }
  return true;
}

std::string describe_graph(const FlowGraph& graph) {
  std::ostringstream out;
  for (BlockId b : graph.layout()) {
    const BasicBlock& block = graph[b];
    out << "block " << b.position() << " label " << block.label << " preds " << block.predecessors << " depth "
        << (block.startdepth == kUnknownDepth ? -1 : block.startdepth)
        << (block.except_handler ? " handler" : "") << (block.preserve_lasti ? " lasti" : "")
        << (block.cold ? " cold" : "") << "\n";
    for (int32_t i = 0; i < block.size(); ++i) {
      const Instr& instr = block[i];
      out << "  " << target::opcode_name(instr.opcode) << " " << instr.oparg;
      if (instr.target != kNoBlock) out << " -> " << instr.target.position();
      out << " @" << instr.location.lineno << ":" << instr.location.end_lineno << ":" << instr.location.col_offset
          << ":" << instr.location.end_col_offset;
      if (instr.except != kNoBlock) out << " except " << instr.except.position();
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace tulo::assembler::cfg
