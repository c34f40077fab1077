// Units emitted through the assembler as CPython emits them and finished into code objects:
// their bytecode, location table, exception table and stack size must be CPython's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "assembler/compiler.h"
#include "python/builder.h"
#include "target/opcodes.h"

namespace tulo::assembler {
namespace {

using compiler::constant::ConstantValue;

// Turns pairs of hex digits into raw bytes, so "6162" gives "ab". A lone "-" stands for the empty
// string, which lets an empty field still fill its place in a row split on spaces.
std::string from_hex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One instruction row. `target` is an index into the unit's instruction list, not a byte offset,
// and counts when `direction` is not '-'; 'F' marks a forward jump and other letters are emitted
// as backward ones.
struct Instruction {
  std::string opname;
  uint32_t arg = 0;
  char direction = '-';
  int64_t target = -1;
  int32_t line = -1, end_line = -1, column = -1, end_column = -1;

  // A position of -1 wraps to 4294967295 in the cast, so it stays distinct from line or column 0.
  SourceLocation location() const {
    auto word = [](int32_t v) { return static_cast<uint32_t>(v); };
    return SourceLocation{word(line), word(end_line), word(column), word(end_column)};
  }
};

// One exception table row in instruction indexes. The labels are bound before the instructions at
// `start` and `end`, so the range covers `start` and stops short of `end`.
struct Entry {
  int64_t start = 0, end = 0, target = 0;
  uint32_t depth = 0;
  bool lasti = false;
};

// Holds both sides of the comparison. The header fields, constants, names, locals, instructions
// and entries feed `emit`, while `code`, `lines`, `exceptions` and `stack_size` are what the
// finished unit is checked against. Constants stay as tokens because a code constant can be built
// only once the unit it refers to has been finished.
struct Unit {
  std::string name, qualname;
  uint32_t first_line = 0, argcount = 0, posonly = 0, kwonly = 0, flags = 0, stack_size = 0;
  std::vector<std::vector<std::string>> constants;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, uint32_t>> locals;
  std::string code, lines, exceptions;
  std::vector<Instruction> instructions;
  std::vector<Entry> entries;
};

// The order of the units matters: a unit has to come after the ones its code constants refer to,
// since those are looked up among the units finished so far.
struct Module {
  std::string name;
  std::vector<Unit> units;
};

std::vector<Module> load(const std::string& version) {
  // For "3.12" the part after "3." is "12", which gives cpython-312.txt. A file that can't be
  // opened yields no lines and so an empty list, which the callers' assertions turn into a
  // failure.
  std::ifstream in(std::string(TULO_TEST_DATA) + "/finish/cpython-3" + version.substr(2) + ".txt");
  std::vector<Module> modules;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string tag;
    fields >> tag;
    if (tag == "module") {
      modules.emplace_back();
      fields >> modules.back().name;
      continue;
    }
    // Rows ahead of the first module row have nowhere to go and are skipped. The rows after it
    // rely on order too: each detail row is added to the latest unit, so a unit row has to precede
    // it.
    if (modules.empty()) continue;
    std::vector<Unit>& units = modules.back().units;
    if (tag == "unit") {
      Unit unit;
      size_t index = 0;
      std::string name, qualname;
      // `index` is read just to step over its column; the position of a unit in the vector comes
      // from the order of the rows.
      fields >> index >> name >> qualname >> unit.first_line >> unit.argcount >> unit.posonly >> unit.kwonly >>
          unit.flags >> unit.stack_size;
      unit.name = from_hex(name);
      unit.qualname = from_hex(qualname);
      units.push_back(std::move(unit));
    } else if (tag == "const") {
      std::vector<std::string> tokens;
      std::string token;
      while (fields >> token) tokens.push_back(token);
      units.back().constants.push_back(std::move(tokens));
    } else if (tag == "name") {
      std::string hex;
      fields >> hex;
      units.back().names.push_back(from_hex(hex));
    } else if (tag == "local") {
      std::string hex;
      uint32_t kind = 0;
      fields >> hex >> kind;
      units.back().locals.emplace_back(from_hex(hex), kind);
    } else if (tag == "code" || tag == "lines" || tag == "exc") {
      std::string hex;
      fields >> hex;
      std::string& field = tag == "code" ? units.back().code : tag == "lines" ? units.back().lines : units.back().exceptions;
      field = from_hex(hex);
    } else if (tag == "I") {
      Instruction ins;
      std::string dir;
      fields >> ins.opname >> ins.arg >> dir >> ins.target >> ins.line >> ins.end_line >> ins.column >> ins.end_column;
      ins.direction = dir[0];
      units.back().instructions.push_back(ins);
    } else if (tag == "E") {
      Entry e;
      int lasti = 0;
      fields >> e.start >> e.end >> e.target >> e.depth >> lasti;
      e.lasti = lasti != 0;
      units.back().entries.push_back(e);
    }
  }
  return modules;
}

// Reads one constant in prefix form and leaves `at` just past it, which is how a tuple's items
// follow each other through the recursion. The tokens t2 i1 N give the tuple (1, None) and move
// `at` from 0 to 3.
ConstantValue parse_constant(const std::vector<std::string>& tokens, size_t& at,
                             const std::vector<std::shared_ptr<const code_object::CodeObject>>& codes) {
  const std::string& token = tokens.at(at++);
  switch (token[0]) {
    case 'N': return ConstantValue::none();
    case 'T': return ConstantValue::boolean(true);
    case 'F': return ConstantValue::boolean(false);
    case 'E': return ConstantValue::ellipsis();
    case 'i': return ConstantValue::from_i64(std::stoll(token.substr(1)));
    case 'f': {
      // Floats are written as the hex of their 64 bits, so 3ff0000000000000 is 1.0. Copying the
      // bits keeps the sign of zero and NaN payloads, which a decimal text could lose.
      uint64_t bits = std::stoull(token.substr(1), nullptr, 16);
      double value;
      std::memcpy(&value, &bits, sizeof value);
      return ConstantValue::float_value(value);
    }
    case 's': return ConstantValue::str(from_hex(token.substr(1)));
    case 'b': return ConstantValue::bytes(from_hex(token.substr(1)));
    // The number is the position of an already finished unit in the same module; `at` throws if
    // that unit has not been finished yet.
    case 'c': return ConstantValue::code(codes.at(std::stoul(token.substr(1))));
    case 't': {
      size_t count = std::stoul(token.substr(1));
      compiler::constant::ConstantVector items;
      for (size_t k = 0; k < count; ++k) items.push_back(parse_constant(tokens, at, codes));
      return ConstantValue::tuple(std::move(items));
    }
    // The failure is recorded without stopping the test, and None takes the constant's place so
    // that the later indexes still line up.
    default: ADD_FAILURE() << "unknown constant token " << token; return ConstantValue::none();
  }
}

// Maps the RESUME argument of the dump to the operand the assembler takes for 3.15; other opcodes
// and targets pass through. Bits 0 and 1 stay and bit 3 moves down to bit 2, so 9 becomes 5. The
// value 4 needs its own case, because the masks would turn it into 0.
uint32_t stored_operand(PythonVersion target, Opcode opcode, uint32_t arg) {
  if (target == PythonVersion::Py315 && opcode == Opcode::RESUME) {
    if (arg == 4) return 0x100;
    return (arg & 3) | ((arg & 8) >> 1);
  }
  return arg;
}

// `implicit_return` is to be handed to `finish_code_unit` with the compiler: it is true when
// `emit` cut the final return of None, which finishing then has to put back.
struct Emitted {
  std::unique_ptr<Compiler> compiler;
  bool implicit_return = false;
};

// Emits CPython's instructions of one unit through the assembler, as the code generator would:
// labels at jump targets and region bounds, recorded depths from the stack effects, the
// StopIteration wrapper and (3.14 and later) the final return of None left to finishing.
Emitted emit(PythonVersion target, const Unit& unit,
             const std::vector<std::shared_ptr<const code_object::CodeObject>>& codes) {
  auto c = std::make_unique<Compiler>(target);
  c->unit.name = unit.name;
  c->unit.qualname = unit.qualname;
  c->unit.has_enclosing = unit.name != "<module>";
  c->unit.argcount = unit.argcount;
  c->unit.posonlyargcount = unit.posonly;
  c->unit.kwonlyargcount = unit.kwonly;
  c->unit.flags = unit.flags;
  c->unit.first_line = unit.first_line;
  c->unit.file_name = "snippet.py";
  for (size_t k = 0; k < unit.locals.size(); ++k) {
    auto [name, kind] = unit.locals[k];
    // Ids are made up from the position, starting at 1. `cell_ids` refers to the same ids as
    // `name_ids`, so both have to use this one value.
    uint32_t id = static_cast<uint32_t>(k + 1);
    c->locals.names.push_back(name);
    c->locals.name_ids.push_back(id);
    // The three bits are tested independently, since one variable can carry several: a kind of
    // 0x60 is entered as a cell and also counted as a local slot.
    if (kind & 0x80) ++c->locals.free_count;
    if (kind & 0x40) c->locals.cell_ids.insert(id);
    if (kind & 0x20) ++c->locals.local_slot_count;
  }
  for (const auto& tokens : unit.constants) {
    size_t at = 0;
    // The instructions carry CPython's own constant indexes as operands, so the constants have to
    // go in in the order of the table.
    auto index = c->constants.insert(parse_constant(tokens, at, codes));
    EXPECT_TRUE(index.ok());
  }
  c->names = unit.names;
  c->name_ids.assign(unit.names.size(), 0);

  std::vector<Instruction> instructions = unit.instructions;
  std::vector<Entry> entries = unit.entries;
  size_t n = instructions.size();

  // The StopIteration wrapper is finishing's.
  std::vector<Entry> wrapper;
  if (n >= 2 && instructions[n - 2].opname == "CALL_INTRINSIC_1" && instructions[n - 2].arg == 3 &&
      instructions[n - 1].opname == "RERAISE") {
    // The wrapper's handler is the last two instructions, so the entries that target index n - 2
    // are its regions. They are moved out of the ordinary entries here, because finishing builds
    // them again from the wrapper fields set below.
    int64_t handler = static_cast<int64_t>(n - 2);
    for (const Entry& e : entries) {
      if (e.target == handler) wrapper.push_back(e);
    }
    std::erase_if(entries, [&](const Entry& e) { return e.target == handler; });
    instructions.resize(n - 2);
    n -= 2;
  }
  Emitted out;
  std::optional<SourceLocation> return_location;
  // This test runs after the wrapper is cut off, when the final return has become the last pair. A
  // pair with two different locations stays as ordinary code, because a single location is passed
  // on for the return that finishing adds.
  if (at_least(target, PythonVersion::Py314) && n >= 2 && instructions[n - 2].opname == "LOAD_CONST" &&
      instructions[n - 1].opname == "RETURN_VALUE" && instructions[n - 2].location() == instructions[n - 1].location()) {
    size_t at = 0;
    ConstantValue value = parse_constant(unit.constants.at(instructions[n - 2].arg), at, codes);
    if (value.kind() == compiler::constant::ConstantKind::None) {
      return_location = instructions[n - 1].location();
      instructions.resize(n - 2);
      n -= 2;
      out.implicit_return = true;
    }
  }

  Assembler& a = c->assembler;
  std::map<int64_t, Label> labels;
  // Gives one label per instruction index and creates it on first use, so jumps and region bounds
  // that meet at an instruction share it.
  auto label_at = [&](int64_t index) {
    auto found = labels.find(index);
    if (found != labels.end()) return found->second;
    return labels[index] = a.new_label();
  };
  // Labels for jump targets are made before anything is emitted. The loop below binds just the
  // labels that exist when it reaches an index, so the target of a backward jump would otherwise
  // be passed unbound.
  for (const Instruction& ins : instructions) {
    if (ins.direction != '-') label_at(ins.target);
  }
  std::map<int64_t, uint32_t> depth_at;
  for (const Entry& e : entries) {
    Label start = label_at(e.start), end = label_at(e.end), handler = label_at(e.target);
    a.push_exception_region(start, end, handler, e.depth, e.lasti);
    // A handler starts with the region's depth plus the exception, plus one more slot when the
    // last instruction offset is pushed too: depth 2 with `lasti` gives 4.
    depth_at[e.target] = e.depth + 1 + (e.lasti ? 1 : 0);
  }
  if (!wrapper.empty()) {
    // The wrapper is described by its first start and the holes between its ranges, so the ranges
    // have to be in order. Ranges 0 to 5 and 7 to 12 give the one gap 5 to 7; a single range gives
    // none.
    std::sort(wrapper.begin(), wrapper.end(), [](const Entry& x, const Entry& y) { return x.start < y.start; });
    c->wrapper_start_label = label_at(wrapper.front().start).raw();
    c->wrapper_depth = wrapper.front().depth;
    for (size_t k = 0; k + 1 < wrapper.size(); ++k) {
      c->wrapper_gaps.push_back(LabelPair{label_at(wrapper[k].end), label_at(wrapper[k + 1].start)});
    }
  }

  // The running depth is empty while it can't be told, and instructions met in that state are
  // pushed without a recorded depth.
  std::optional<int64_t> depth = 0;
  bool falls = true;
  // The loop goes one past the last instruction to bind labels at the end, such as the end of a
  // region that reaches the last instruction.
  for (size_t i = 0; i <= n; ++i) {
    auto label = labels.find(static_cast<int64_t>(i));
    if (label != labels.end()) {
      a.bind_label(label->second);
      auto known = depth_at.find(static_cast<int64_t>(i));
      // A depth carried in by fall-through wins over a noted one. After an unconditional transfer
      // the running value says nothing about this label, so the depth noted by a jump or handler
      // replaces it, or none if there is no note.
      if (!falls || !depth) depth = known != depth_at.end() ? std::optional<int64_t>(known->second) : std::nullopt;
    }
    if (i == n) break;
    const Instruction& ins = instructions[i];
    Opcode opcode = *ir::opcode_from_name(ins.opname);
    Oparg oparg = Oparg::plain(stored_operand(target, opcode, ins.arg));
    if (ins.direction != '-') {
      Label to = label_at(ins.target);
      oparg = ins.direction == 'F' ? Oparg::forward(to) : Oparg::backward(to);
    }
    std::optional<uint32_t> recorded;
    if (depth) {
      // The effect is looked up with the argument from the dump, not with the changed RESUME
      // operand or the label that takes a jump's place.
      auto effect = target::stack_effect(target, opcode, ins.arg);
      *depth += static_cast<int64_t>(effect.pushes) - static_cast<int64_t>(effect.pops);
      recorded = static_cast<uint32_t>(*depth);
      c->max_stack_depth = std::max(c->max_stack_depth, *recorded);
      // The depth after the jump is what its target starts with. Backward jumps need no note,
      // since their target has already been emitted.
      if (ins.direction == 'F') depth_at[ins.target] = *recorded;
    }
    a.location = ins.location();
    a.push_instruction(opcode, oparg, recorded, false, 0);
    falls = !ir::is_unconditional_transfer(opcode);
  }
  // The walk kept its depth in a local variable. The compiler's own counter has to be 0 here,
  // because finishing rejects a unit that leaves something on the stack.
  c->stack_depth = 0;
  // The return that finishing adds takes the assembler's current location, so the location of the
  // pair cut above is put back.
  if (return_location) a.location = *return_location;
  out.compiler = std::move(c);
  return out;
}

// Finishes each module's units in file order and keeps each result, so that an outer unit can hold
// the code objects of the units nested in it.
TEST(FinishCodeUnit, MatchesCPythonCodeObjects) {
  for (std::string version : {"3.12", "3.13", "3.14", "3.15"}) {
    PythonVersion target = *parse_python_version(version);
    std::vector<Module> modules = load(version);
    // Without this a missing or cut-off data file would leave the loops with nothing to compare
    // and the test would pass.
    ASSERT_GE(modules.size(), 12u) << version;
    for (const Module& module : modules) {
      std::vector<std::shared_ptr<const code_object::CodeObject>> codes;
      for (const Unit& unit : module.units) {
        SCOPED_TRACE(version + " " + module.name + " " + unit.qualname);
        Emitted emitted = emit(target, unit, codes);
        auto finished = finish_code_unit(std::move(*emitted.compiler), emitted.implicit_return);
        // Stops the whole test, since a unit that failed has no value to compare and would shift
        // the positions that later code constants refer to.
        ASSERT_TRUE(finished.ok()) << finished.error().message();
        const code_object::CodeObject& code = finished.value();
        EXPECT_EQ(code.code, unit.code);
        EXPECT_EQ(code.line_table, unit.lines);
        EXPECT_EQ(code.exception_table, unit.exceptions);
        EXPECT_EQ(code.stack_size, unit.stack_size);
        EXPECT_EQ(code.constants.size(), unit.constants.size());
        EXPECT_EQ(code.localsplus_names.size(), unit.locals.size());
        codes.push_back(std::make_shared<code_object::CodeObject>(code));
      }
    }
  }
}

// Emits names as LOAD_NAME at their recorded locations, for the and/or emitter.
class NameOperands : public BooleanOperandCompiler {
 public:
  // Operands are found by the address of their node, so the nodes passed here must be the very
  // ones in the tree being compiled. The compiler is held by reference and has to outlive this
  // object.
  NameOperands(Compiler& c, std::map<const python::Expr*, std::pair<uint32_t, SourceLocation>> names,
               SourceLocation bool_location)
      : c_(c), names_(std::move(names)), bool_location_(bool_location) {}

  std::optional<compiler::CompileError> compile_expression(const python::Expr& expression,
                                                           const BoolOpContext&) override {
    auto [index, location] = names_.at(&expression);
    // The counter goes up before the push because the depth recorded with an instruction is the
    // one after it has run.
    c_.stack_depth += 1;
    c_.max_stack_depth = std::max<uint32_t>(c_.max_stack_depth, c_.stack_depth);
    c_.assembler.location = location;
    c_.assembler.push_instruction(Opcode::LOAD_NAME, Oparg::plain(index), c_.stack_depth, false, 0);
    return std::nullopt;
  }
  // Nothing to add: the test fills the constant and name tables from the dump beforehand, and an
  // empty optional reports success.
  std::optional<compiler::CompileError> add_expression_constant(const python::Expr&) override { return std::nullopt; }
  std::optional<compiler::CompileError> register_names_of_folded_expression(const python::Expr&) override {
    return std::nullopt;
  }
  SourceLocation location_of(const python::Expr& expression) const override {
    // Nodes outside the map, such as the `and` expression itself, get the location of the whole
    // expression.
    auto found = names_.find(&expression);
    return found != names_.end() ? found->second.second : bool_location_;
  }
  std::optional<compiler::CompileError> emit_jump(Opcode opcode, Label target) override {
    begin_emission_stream(c_);
    c_.assembler.push_instruction(opcode, Oparg::forward(target), c_.stack_depth, false, 0);
    return std::nullopt;
  }

 private:
  Compiler& c_;
  std::map<const python::Expr*, std::pair<uint32_t, SourceLocation>> names_;
  SourceLocation bool_location_;
};

// `x = a and b` compiled through the and/or emitter and finished: CPython's bytes.
TEST(FinishCodeUnit, AndValueMatchesCPython) {
  for (std::string version : {"3.14", "3.15"}) {
    PythonVersion target = *parse_python_version(version);
    std::vector<Module> modules = load(version);
    auto module = std::find_if(modules.begin(), modules.end(), [](const Module& m) { return m.name == "and_value"; });
    ASSERT_NE(module, modules.end());
    const Unit& unit = module->units.at(0);
    const std::vector<Instruction>& ins = unit.instructions;
    // The steps below pick locations by fixed index, up to ins[9], so the dump must have exactly
    // this shape.
    ASSERT_EQ(ins.size(), 11u);

    python::AstArena arena;
    python::AstBuilder build(arena);
    // The pairs are column ranges in `x = a and b`: `a` covers 4 to 5, `b` covers 10 to 11 and the
    // whole expression 4 to 11.
    python::Name* a = build.name({4, 5}, "a");
    python::Name* b = build.name({10, 11}, "b");
    python::BoolOp* both = build.bool_op({4, 11}, python::BoolOpKind::And, {a, b});

    Compiler c(target);
    c.unit.name = c.unit.qualname = "<module>";
    c.unit.first_line = 1;
    for (const auto& tokens : unit.constants) {
      size_t at = 0;
      (void)c.constants.insert(parse_constant(tokens, at, {}));
    }
    c.names = unit.names;
    c.assembler.location = ins[0].location();
    c.assembler.push_instruction(Opcode::RESUME, Oparg::plain(stored_operand(target, Opcode::RESUME, 0)), 0, false, 0);
    NameOperands operands(c, {{a, {0, ins[1].location()}}, {b, {1, ins[7].location()}}}, ins[2].location());
    ASSERT_FALSE(emit_boolean_condition(c, operands, *both, BoolOpContext{}, false));
    c.assembler.location = ins[8].location();
    // The store takes the value the emitter left, bringing the counter back to 0. The two
    // instructions after it pass their depths directly and leave the counter alone, so it is still
    // 0 at finishing.
    c.stack_depth -= 1;
    c.assembler.push_instruction(Opcode::STORE_NAME, Oparg::plain(2), 0, false, 0);
    c.assembler.location = ins[9].location();
    // The opcode comes from the dump, so each version loads None with the instruction CPython used
    // there.
    Opcode none_load = *ir::opcode_from_name(ins[9].opname);
    c.assembler.push_instruction(none_load, Oparg::plain(ins[9].arg), 1, false, 0);
    c.assembler.push_instruction(Opcode::RETURN_VALUE, Oparg::plain(0), 0, false, 0);
    auto finished = finish_code_unit(std::move(c), false);
    ASSERT_TRUE(finished.ok()) << finished.error().message();
    EXPECT_EQ(finished.value().code, unit.code) << version;
    EXPECT_EQ(finished.value().line_table, unit.lines) << version;
    EXPECT_EQ(finished.value().stack_size, unit.stack_size) << version;
  }
}

}  // namespace
}  // namespace tulo::assembler
