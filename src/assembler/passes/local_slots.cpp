// The local-plus slots: locals first (parameters leading), then the cells that are not also a
// parameter, then the free variables. The prologue makes the cells (MAKE_CELL, in slot
// order), copies the free variables in (COPY_FREE_VARS) and, for generators and coroutines,
// returns the generator at once (RETURN_GENERATOR, POP_TOP); cell operands become slots.
#include "assembler/passes/cfg_passes.h"
#include "target/changes.h"

#include <algorithm>

namespace tulo::assembler::passes {

namespace {

// CO_FAST_* kind bits.
constexpr uint8_t kFastArgPositional = 0x02;
constexpr uint8_t kFastArgKeyword = 0x04;
constexpr uint8_t kFastArgVariadic = 0x08;
constexpr uint8_t kFastHidden = 0x10;
constexpr uint8_t kFastLocal = 0x20;
constexpr uint8_t kFastCell = 0x40;
constexpr uint8_t kFastFree = 0x80;

constexpr uint32_t kGeneratorFlags = 0x20 | 0x80 | 0x200;  // CO_GENERATOR, CO_COROUTINE, CO_ASYNC_GENERATOR

int32_t varname_index(const UnitMetadata& metadata, std::string_view name) {
  for (size_t i = 0; i < metadata.varnames.size(); ++i) {
    if (metadata.varnames[i] == name) return static_cast<int32_t>(i);
  }
  return -1;
}

// Cell and free variable index -> its slot before the duplicates of parameters are dropped:
// a cell that is also a parameter lives in the parameter's slot.
std::vector<int32_t> build_cellfixedoffsets(const UnitMetadata& metadata) {
  const auto nlocals = static_cast<int32_t>(metadata.varnames.size());
  const size_t noffsets = metadata.cellvars.size() + metadata.freevars.size();
  std::vector<int32_t> fixed(noffsets);
  for (size_t i = 0; i < noffsets; ++i) fixed[i] = nlocals + static_cast<int32_t>(i);
  for (size_t i = 0; i < metadata.cellvars.size(); ++i) {
    int32_t argoffset = varname_index(metadata, metadata.cellvars[i]);
    if (argoffset >= 0) fixed[i] = argoffset;
  }
  return fixed;
}

void insert_prefix_instructions(CodeUnit& unit, const std::vector<int32_t>& fixed) {
  const UnitMetadata& metadata = unit.metadata;
  BasicBlock& entry = unit.graph[unit.graph.entry];
  // 3.15's code generator emits the generator prologue itself (a generator expression's after
  // the instructions that take its iterator).
  const bool is_generator = (unit.flags & kGeneratorFlags) != 0;
  bool has_prologue = false;
  for (int32_t i = 0; is_generator && i < entry.used && !has_prologue; ++i) {
    has_prologue = entry.slots[static_cast<size_t>(i)].opcode == Opcode::RETURN_GENERATOR;
  }
  if (is_generator && !has_prologue) {
    // RETURN_GENERATOR pushes one value before it switches stacks; with the POP_TOP the pair
    // has no net effect.
    Location location{metadata.firstlineno, metadata.firstlineno, -1, -1};
    Location pop_location = target::prologue_pop_has_no_location(unit.target) ? Location::none() : location;
    entry.insert(0, Instr{Opcode::RETURN_GENERATOR, 0, location, kNoBlock, kNoBlock});
    entry.insert(1, Instr{Opcode::POP_TOP, 0, pop_location, kNoBlock, kNoBlock});
    if (pop_location.lineno == -1) note_line_missing(unit, entry);
  }
  const auto ncellvars = static_cast<int32_t>(metadata.cellvars.size());
  if (ncellvars > 0) {
    unit.graph.note_made(Opcode::MAKE_CELL);
    note_line_missing(unit, entry);
    // MAKE_CELL in slot order; parameter cells come first.
    const int32_t nvars = ncellvars + static_cast<int32_t>(metadata.varnames.size());
    std::vector<int32_t> sorted(static_cast<size_t>(nvars), 0);
    for (int32_t i = 0; i < ncellvars; ++i) sorted[static_cast<size_t>(fixed[static_cast<size_t>(i)])] = i + 1;
    for (int32_t i = 0, ncellsused = 0; ncellsused < ncellvars; ++i) {
      int32_t oldindex = sorted[static_cast<size_t>(i)] - 1;
      if (oldindex == -1) continue;
      entry.insert(ncellsused, Instr{Opcode::MAKE_CELL, oldindex, Location::none(), kNoBlock, kNoBlock});
      ++ncellsused;
    }
  }
  if (!metadata.freevars.empty()) {
    note_line_missing(unit, entry);
    entry.insert(0, Instr{Opcode::COPY_FREE_VARS, static_cast<int32_t>(metadata.freevars.size()), Location::none(),
                          kNoBlock, kNoBlock});
  }
}

// The kinds whose operand is a cell or free variable index, by opcode: one load per
// instruction, and a test that is nearly always false (where a switch takes several).
constexpr KindSet kCellOperands = {Opcode::MAKE_CELL,   Opcode::LOAD_CLOSURE, Opcode::LOAD_DEREF,
                                   Opcode::STORE_DEREF, Opcode::DELETE_DEREF, Opcode::LOAD_FROM_DICT_OR_DEREF};

int32_t fix_cell_offsets(CodeUnit& unit, std::vector<int32_t>& fixedmap) {
  const UnitMetadata& metadata = unit.metadata;
  const auto nlocals = static_cast<int32_t>(metadata.varnames.size());
  const auto noffsets = static_cast<int32_t>(fixedmap.size());
  int32_t numdropped = 0;
  for (int32_t i = 0; i < noffsets; ++i) {
    if (fixedmap[static_cast<size_t>(i)] == i + nlocals) {
      fixedmap[static_cast<size_t>(i)] -= numdropped;
    } else {
      ++numdropped;  // a cell that is also a parameter
    }
  }
  FlowGraph& g = unit.graph;
  // Without cells the prologue has no MAKE_CELL, and no pass creates the other kinds: a graph
  // built without them has no operand to renumber.
  if (metadata.cellvars.empty() &&
      !g.may_hold_any({Opcode::MAKE_CELL, Opcode::LOAD_CLOSURE, Opcode::LOAD_DEREF, Opcode::STORE_DEREF,
                         Opcode::DELETE_DEREF, Opcode::LOAD_FROM_DICT_OR_DEREF})) {
    return numdropped;
  }
  for (BlockId b = g.entry; b != kNoBlock; b = g[b].next) {
    for (Instr& inst : g[b]) {
      if (!kCellOperands.contains(inst.opcode)) continue;
      TULO_CHECK(inst.oparg >= 0 && inst.oparg < noffsets, "cell operand ", inst.oparg, " out of range");
      inst.oparg = fixedmap[static_cast<size_t>(inst.oparg)];
    }
  }
  return numdropped;
}

}  // namespace

StepResult prepare_localsplus(CodeUnit& unit) {
  const UnitMetadata& metadata = unit.metadata;
  // Most units have no cell and no free variable: the slots are the locals, there is no cell
  // operand to renumber (one would be out of range: see fix_cell_offsets), and only a
  // generator gets a prologue.
  if (metadata.cellvars.empty() && metadata.freevars.empty() &&
      !unit.graph.may_hold_any({Opcode::MAKE_CELL, Opcode::LOAD_CLOSURE, Opcode::LOAD_DEREF, Opcode::STORE_DEREF,
                                  Opcode::DELETE_DEREF, Opcode::LOAD_FROM_DICT_OR_DEREF})) {
    if ((unit.flags & kGeneratorFlags) != 0) insert_prefix_instructions(unit, {});
    unit.nlocalsplus = static_cast<int32_t>(metadata.varnames.size());
    return {};
  }
  int32_t nlocalsplus =
      static_cast<int32_t>(metadata.varnames.size() + metadata.cellvars.size() + metadata.freevars.size());
  std::vector<int32_t> fixed = build_cellfixedoffsets(metadata);
  insert_prefix_instructions(unit, fixed);
  int32_t numdropped = fix_cell_offsets(unit, fixed);
  unit.nlocalsplus = nlocalsplus - numdropped;
  return {};
}

void localsplus_info(const UnitMetadata& metadata, std::vector<code_object::NameRef>& names, std::string& kinds,
                     PythonVersion target, std::vector<code_object::NameRef>* taken_varnames) {
  const size_t nlocals = metadata.varnames.size();
  // Sized once for every slot; the locals first, as they are (the loop below only sets their
  // kinds). Handed over, the locals' list is the start of the names (metadata.varnames is
  // then left empty: the locals are read from `names` below).
  if (taken_varnames != nullptr) {
    names = std::move(*taken_varnames);
  } else {
    names.assign(metadata.varnames.begin(), metadata.varnames.end());
  }
  names.reserve(nlocals + metadata.cellvars.size() + metadata.freevars.size());
  kinds.reserve(names.capacity());
  kinds.assign(nlocals, static_cast<char>(kFastLocal));
  // 3.14 marks the parameters by how they are passed.
  const bool arg_kinds = target::marks_parameter_kinds(target);
  const uint32_t positional = metadata.argcount;
  const uint32_t keyword_only = metadata.kwonlyargcount;
  const bool varargs = (metadata.flags & 0x04) != 0;
  const bool varkeywords = (metadata.flags & 0x08) != 0;
  const size_t nhidden = std::min(nlocals, metadata.fast_hidden.size());
  for (size_t i = 0; i < nhidden; ++i) {
    if (metadata.fast_hidden[i]) kinds[i] = static_cast<char>(kFastLocal | kFastHidden);
  }
  // Only the parameters take argument kinds: at most their count of locals.
  const size_t nparams = arg_kinds ? std::min<size_t>(nlocals, parameter_count(metadata)) : 0;
  for (size_t i = 0; i < nparams; ++i) {
    uint8_t kind = 0;
    size_t slot = i;
    if (slot < positional) {
      kind |= kFastArgPositional;
      if (slot >= metadata.posonlyargcount) kind |= kFastArgKeyword;
    } else if ((slot -= positional) < keyword_only) {
      kind |= kFastArgKeyword;
    } else if ((slot -= keyword_only) == 0 && varargs) {
      kind |= kFastArgVariadic | kFastArgPositional;
    } else if (slot == static_cast<size_t>(varargs ? 1 : 0) && varkeywords) {
      kind |= kFastArgVariadic | kFastArgKeyword;
    }
    kinds[i] = static_cast<char>(static_cast<uint8_t>(kinds[i]) | kind);
  }
  // A cell that is also a local lives in the local's slot; the others follow the locals.
  for (const auto& cell : metadata.cellvars) {
    const auto local = static_cast<size_t>(std::find(names.begin(), names.begin() + nlocals, cell) - names.begin());
    if (local < nlocals) {
      kinds[local] = static_cast<char>(static_cast<uint8_t>(kinds[local]) | kFastCell);
      continue;
    }
    names.emplace_back(cell);
    kinds.push_back(static_cast<char>(kFastCell));
  }
  for (const auto& free : metadata.freevars) {
    names.emplace_back(free);
    kinds.push_back(static_cast<char>(kFastFree));
  }
  for (const auto& [slot, shown] : metadata.shown_locals) names[slot] = shown;
}

}  // namespace tulo::assembler::passes
