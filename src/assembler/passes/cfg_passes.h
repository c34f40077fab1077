// CPython's compiler between its code generator and its assembler, as steps over one code
// unit's flow graph: the optimisation passes of each target, then stack depth, the local-plus
// slots and prologue, pseudo-instructions turned into real ones and jump directions.
//
// Every step mirrors one pass of CPython's flow-graph module of the target and runs where
// CPython runs it; the per-target step lists sit in steps.cpp. A step reads and writes the
// facts CPython's passes share through the graph (labels, predecessor counts, start depths,
// handler flags), so each step leaves the graph exactly as CPython's pass leaves it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assembler/assemble.h"
#include "assembler/backend.h"
#include "assembler/flowgraph.h"
#include "assembler/flowgraph_text.h"
#include "common/hash_map.h"

namespace tulo::assembler::passes {

using cfg::BasicBlock;
using cfg::BlockId;
using cfg::FlowGraph;
using cfg::Instr;
using cfg::kNoBlock;
using constant::ConstantValue;

// The unit's constants as CPython's list of them: the code generator's table, to which
// folding appends (reusing a key-equal entry, as CPython's constant cache makes identical
// objects of key-equal constants).
class ConstantPool {
 public:
  explicit ConstantPool(std::vector<ConstantValue> values);
  // A copy has the constants; its index is made again when needed.
  ConstantPool(const ConstantPool& other) : values_(other.values_) {}
  ConstantPool& operator=(const ConstantPool& other) {
    values_ = other.values_;
    kinds_.clear();
    index_.reset();
    return *this;
  }
  ConstantPool(ConstantPool&&) noexcept = default;
  ConstantPool& operator=(ConstantPool&&) noexcept = default;

  size_t size() const { return values_.size(); }
  const ConstantValue& operator[](size_t index) const { return values_[index]; }
  const std::vector<ConstantValue>& values() const { return values_; }

  // The index of the first key-equal constant, appending the value when there is none.
  int32_t add(ConstantValue value);
  // The same for a value that entered the module's constant cache as it now is (a folded
  // one): a key-equal constant found is the same object, whose strings take the value's
  // identities (ConstantValue::copy_interned_objects).
  int32_t add_entered(ConstantValue value);
  // Keeps the constants at the given ascending indices, in that order.
  void keep_only(const std::vector<int32_t>& kept);
  // Hands the constants over (the pool is empty afterwards).
  std::vector<ConstantValue> take() {
    kinds_.clear();
    index_.reset();
    linear_scanned_ = 0;
    return std::move(values_);
  }

 private:
  // Most units fold nothing, and most that do fold a few times: the index is built once the
  // searches in order have looked at kLinearScans times as many constants as the pool holds
  // (which keeps the searches linear in the pool's size).
  static constexpr size_t kLinearScans = 32;
  size_t linear_scanned_ = 0;
  void build_index();
  void index(int32_t position);
  int32_t add_value(ConstantValue& value, bool same_object);

  std::vector<ConstantValue> values_;
  // values_[i].kind() for each i while the pool is searched in order (made by the first such
  // search; empty or in step with values_).
  std::vector<constant::ConstantKind> kinds_;
  // Structural hash -> the first index with that hash; each later key-distinct one with the
  // same hash follows in a chain (position -> the next such position, -1 at the end). Made
  // only for a pool that needs it (a unit that builds none pays nothing for the map).
  struct Index {
    FxHashMap<uint64_t, int32_t> by_hash;
    std::vector<int32_t> same_hash_next;
    std::vector<int32_t> unhashed;
  };
  std::unique_ptr<Index> index_;
};

// What a unit caches about its graph so that a step may skip a walk (see cfg::GraphFacts): the
// state the last reachability walk and line-number run left, and what changed since.
struct UnitFacts {
  // Edges changed other than by new blocks: jumps rewritten by the peephole passes (a kind, a
  // target, a jump added or made a NOP, a redundant one removed) and handler set-ups made NOPs.
  uint32_t jump_rewrites = 0;
  // What the last reachability walk (remove_unreachable) saw: the count above and the arena's
  // size (a pass that copies blocks grows it). While both are as it saw them, the walk would
  // leave every block as it is (see reachability_still_current).
  bool reachability_walked = false;
  uint32_t reachability_rewrites = 0;
  size_t reachability_arena = 0;
  // What the last line-number run left: whether every instruction had a line (asked on the
  // first run only; cleared by a pass that gives an instruction other than a NOP none: a NOP
  // without a line goes at the NOP removal that comes before each line-number run), and the
  // arena's size then (a pass that adds blocks, as the explicit jumps of cold blocks do, may
  // add instructions without a line). From the first run on, the blocks' lines_missing marks tell
  // where an instruction without a line may be (except on 3.12, whose one run marks none).
  bool lines_walked = false;
  bool lines_complete = false;
  size_t lines_arena = 0;
};

// One code unit going through the pipeline.
struct CodeUnit {
  CodeUnit(FlowGraph graph_in, const UnitMetadata& metadata_in, PythonVersion target_in);
  // With a fresh graph of the target, for the builder to build in place; the constants given
  // apart (moved out of the metadata by the caller).
  CodeUnit(PythonVersion target_in, const UnitMetadata& metadata_in, std::vector<ConstantValue> consts_in);

  PythonVersion target;
  FlowGraph graph;
  ConstantPool consts;
  const UnitMetadata& metadata;
  int32_t nlocals = 0;      // local variables (the code generator's varnames)
  int32_t nparams = 0;      // parameter slots
  int32_t firstlineno = 1;
  uint32_t flags = 0;       // co_flags
  uint32_t stackdepth = 0;  // co_stacksize, once calculate_stackdepth ran
  int32_t nlocalsplus = 0;  // once prepare_localsplus ran
  UnitFacts facts;
  // The final layout drops the constants no instruction loads, in the walk it makes anyway:
  // the step leaves them (no step after it adds a constant or changes which constants the
  // loads name, so the same ones go). Set by the compiler's own run, whose units go straight
  // to the layout.
  bool layout_drops_unused_consts = false;
};

// Whether every instruction still has the line the last line-number run left it: a run then
// has nothing to do (it only acts on instructions without one).
inline bool lines_still_complete(const CodeUnit& unit) {
  return unit.facts.lines_complete && unit.facts.lines_arena == unit.graph.arena_size();
}
// Notes that a pass left an instruction other than a NOP without a line in `block`, which the
// next line-number run must then walk.
inline void note_line_missing(CodeUnit& unit, BasicBlock& block) {
  unit.facts.lines_complete = false;
  block.facts.lines_missing = true;
}
// Whether remove_unreachable would leave every block as the last one did (its counts, its
// emptied blocks, its handler marks): the steps since rewrote no jump and copied no block.
inline bool reachability_still_current(const CodeUnit& unit) {
  return unit.facts.reachability_walked && unit.facts.reachability_rewrites == unit.facts.jump_rewrites &&
         unit.facts.reachability_arena == unit.graph.arena_size();
}

using StepResult = compiler::CompileResult<void>;

struct Step {
  std::string_view name;
  StepResult (*run)(CodeUnit& unit);
};

// The steps of the target in order. The flow-graph optimisation (CPython's
// _PyCfg_OptimizeCodeUnit) ends with the step named by optimization_end_step().
std::span<const Step> pipeline_steps(PythonVersion target);
std::string_view optimization_end_step();

// The first fact of the unit, its graph or a block that the graph does not bear out (none when
// all hold): cfg::verify_facts, the blocks' lines_missing marks and the unit's own facts.
std::optional<cfg::StaleFact> verify_facts(const CodeUnit& unit);
// The same for the facts `step` relies on in a stricter form than they hold between steps.
std::optional<cfg::StaleFact> verify_facts_before(const CodeUnit& unit, const Step& step);

// Runs the steps; `stop_after` (a step name, "NAME#2" for its second run) ends the run early.
StepResult run_steps(CodeUnit& unit, std::string_view stop_after = {});
// Runs the steps that follow the first run of `step`.
StepResult run_steps_after(CodeUnit& unit, std::string_view step);

// The final instruction list of a unit whose steps all ran (the unit's constants move into it,
// and so do its local names when `taken_varnames` is given: see localsplus_info).
OptimizedUnit flatten_unit(CodeUnit& unit, std::vector<code_object::NameRef>* taken_varnames = nullptr);
// The same unit as the final layout reads it where it lies: `input` gets the graph's blocks in
// layout order and an anchor per block; the result holds the rest of the final list's unit
// (constants, stack depth, local-plus slots, flags) and no instructions.
OptimizedUnit layout_input(CodeUnit& unit, assemble::LayoutInput& input,
                           std::vector<code_object::NameRef>* taken_varnames = nullptr);
// The graph as CPython's instruction sequence text (jump operands are instruction indices),
// as _testinternalcapi.optimize_cfg returns it.
std::vector<cfg::TextInstruction> graph_text(const CodeUnit& unit);
// The final list in the text form of a code object (jumps by target index, handlers).
std::vector<cfg::TextInstruction> final_text(const OptimizedUnit& unit, PythonVersion target);

// ---- replaying units dumped from CPython (replay.cpp) ----

// The first difference of each stage with CPython's, "" where equal.
struct ReplayReport {
  bool has_optimized = false;
  std::string optimized;  // against _testinternalcapi.optimize_cfg
  bool has_assembled = false;
  std::string assembled;  // nested units: against assemble_code_object on that output
  bool has_final = false;
  std::string final;      // against the compiled code object
  bool final_exact = true;  // false when the dump guessed some of the unit's constants
  std::string error;      // our pipeline failed
};
ReplayReport replay_unit(const cfg::UnitDump& dump, PythonVersion target);
// The graph as optimize_cfg returns it: from 3.14 that hook also computes the stack depth and
// marks borrowed loads.
std::vector<cfg::TextInstruction> optimize_cfg_text(const CodeUnit& unit);
// The first difference of two instruction lists ("" when equal); constant operands compare
// by value, handlers when asked.
std::string compare_instruction_lists(const std::vector<cfg::TextInstruction>& ours,
                                      const std::vector<ConstantValue>& our_consts,
                                      const std::vector<cfg::TextInstruction>& theirs,
                                      const std::vector<ConstantValue>& their_consts, bool handlers);
std::string instruction_text(const cfg::TextInstruction& instruction, const std::vector<ConstantValue>* consts);

// The first block with instructions from `id` on in layout order, kNoBlock if none
// (FlowGraph::next_nonempty, without a call when `id` itself has instructions, as it mostly has).
inline BlockId first_nonempty(const FlowGraph& g, BlockId id) {
  return id != kNoBlock && !g[id].empty() ? id : g.next_nonempty(id);
}

// ---- the passes (see steps.cpp for where each runs) ----

// exception_targets.cpp
StepResult mark_except_handlers(CodeUnit& unit);
StepResult label_exception_targets(CodeUnit& unit);

// control_flow.cpp
StepResult check_cfg(CodeUnit& unit);
StepResult inline_small_or_no_lineno_blocks(CodeUnit& unit);
StepResult inline_small_exit_blocks(CodeUnit& unit);
StepResult remove_unreachable(CodeUnit& unit);
// remove_unreachable run again, where the steps since its last run may have changed the
// edges: a no-op when they rewrote no jump and copied no block (the counts, marks and
// truncated blocks it leaves are those it left then, which those steps do not touch).
StepResult remove_unreachable_again(CodeUnit& unit);
StepResult mark_reachable(CodeUnit& unit);
StepResult delete_unreachable_instructions(CodeUnit& unit);
StepResult eliminate_empty_basic_blocks(CodeUnit& unit);
StepResult remove_redundant_jumps(CodeUnit& unit);
StepResult normalize_jumps(CodeUnit& unit);
// The jumps removed (CPython's remove_redundant_jumps of 3.13 and later), which the caller
// counts as jump rewrites.
int32_t remove_redundant_jumps_counted(CodeUnit& unit);

// nops.cpp
// NOPs dropped from one block where no line event is lost; returns how many.
int32_t remove_block_redundant_nops(CodeUnit& unit, BlockId block);
int32_t remove_graph_redundant_nops(CodeUnit& unit);
StepResult remove_redundant_nops(CodeUnit& unit);
StepResult remove_redundant_nops_and_pairs(CodeUnit& unit);
StepResult remove_redundant_nops_and_jumps(CodeUnit& unit);
// The rounds of remove_redundant_nops_and_jumps after a first round of NOPs that removed
// `removed_nops`.
void remove_redundant_jumps_after_nops(CodeUnit& unit, int32_t removed_nops);

// A set of instruction kinds, one flag per opcode byte, so that a pass asks about an
// instruction with one load where a switch or a chain of tests would take several.
struct KindSet {
  bool has[256] = {};

  constexpr KindSet() = default;
  constexpr KindSet(std::initializer_list<Opcode> kinds) {
    for (Opcode kind : kinds) add(kind);
  }
  constexpr void add(Opcode kind) { has[target::raw(kind)] = true; }
  constexpr bool contains(Opcode kind) const { return has[target::raw(kind)]; }
};

// The blocks a walk reached, by position, in a buffer a pass keeps per thread from unit to
// unit: a block is reached when its slot holds the walk's number, which no earlier walk had,
// so no walk clears marks first.
struct ReachedMarks {
  std::vector<uint32_t> slots;
  uint32_t walk = 0;
  // Starts a walk over a graph of `arena_size` blocks: returns the slots; the walk's number is
  // `walk`.
  uint32_t* start(size_t arena_size) {
    if (slots.size() < arena_size) slots.resize(arena_size, 0);
    if (++walk == 0) {
      std::fill(slots.begin(), slots.end(), 0u);
      walk = 1;
    }
    return slots.data();
  }
};

// line_numbers.cpp
StepResult resolve_line_numbers(CodeUnit& unit);

// blocks.cpp
StepResult optimize_load_const(CodeUnit& unit);
// 3.13: a constant's truth tested right after it is loaded becomes a Boolean constant.
StepResult fold_constant_truth(CodeUnit& unit);
StepResult optimize_basic_blocks(CodeUnit& unit);

// swaps.cpp
// Rewrites the run of SWAPs at `index` optimally; `index` moves to the run's last instruction.
void swaptimize(BasicBlock& block, int32_t& index);
// Replaces SWAPs before `index` by exchanging the instructions that consume the values.
void apply_static_swaps(BasicBlock& block, int32_t index);

// constants.cpp
StepResult remove_unused_consts(CodeUnit& unit);
// Folding inside a block at instruction `index` (3.14 and later, and tuples everywhere).
void fold_tuple_of_constants(CodeUnit& unit, BasicBlock& block, int32_t index);
void fold_tuple_on_constants_legacy(CodeUnit& unit, BasicBlock& block, int32_t index);
void optimize_lists_and_sets(CodeUnit& unit, BasicBlock& block, int32_t index, Opcode next_opcode);
void fold_const_unaryop(CodeUnit& unit, BasicBlock& block, int32_t index);
void fold_const_binop(CodeUnit& unit, BasicBlock& block, int32_t index);
// Whether the constant tuple built by appends before the list-to-tuple conversion at `index`
// folded (the conversion becomes its load).
bool fold_constant_intrinsic_list_to_tuple(CodeUnit& unit, BasicBlock& block, int32_t index);
// A constant list or set built by appends whose last append is at `index` (and which is only
// iterated over or searched) as one tuple or frozenset constant; whether it folded.
bool fold_appended_constants(CodeUnit& unit, BasicBlock& block, int32_t index);
// LOAD_SMALL_INT for a small integer (3.14 and later); whether it applied.
bool maybe_make_load_smallint(CodeUnit& unit, Instr& instr, const ConstantValue& value);
// The value an instruction that loads a constant pushes.
ConstantValue loaded_constant(const CodeUnit& unit, const Instr& instr);

// load_checks.cpp
StepResult add_checks_for_loads_of_uninitialized_variables(CodeUnit& unit);

// superinstructions.cpp
StepResult insert_superinstructions(CodeUnit& unit);

// cold_blocks.cpp
StepResult push_cold_blocks_to_end(CodeUnit& unit);

// pseudo_ops.cpp
StepResult convert_pseudo_conditional_jumps(CodeUnit& unit);
StepResult convert_pseudo_ops(CodeUnit& unit);

// stack_depth.cpp
StepResult calculate_stackdepth(CodeUnit& unit);

// local_slots.cpp
StepResult prepare_localsplus(CodeUnit& unit);
// co_localsplusnames and co_localspluskinds of the unit. `taken_varnames`, when given, is
// metadata.varnames itself, which nothing reads afterwards: it becomes the start of `names`.
void localsplus_info(const UnitMetadata& metadata, std::vector<code_object::NameRef>& names, std::string& kinds,
                     PythonVersion target, std::vector<code_object::NameRef>* taken_varnames = nullptr);

// borrows.cpp
StepResult optimize_load_fast(CodeUnit& unit);

}  // namespace tulo::assembler::passes
