// Name stores, deletions, loads, closures and unit prologues compared with CPython: a small
// driver compiles only the name operations of each module of tests/data/symbol/names (what
// the statement and expression compilers will ask of name resolution, in CPython's order)
// and the result is compared with the name operations of CPython's code objects
// (tools/symbol_fixtures).
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "compiler/definition/definition.h"
#include "compiler/orchestration/code_units.h"
#include "compiler/scope/module_analysis.h"
#include "compiler/symbol/symbol.h"
#include "python/line_index.h"
#include "python/parser.h"

namespace tulo::compiler::symbol {
namespace {

using namespace python;

// A file that cannot be opened yields an empty string, not an error, so callers have to check for
// that. Binary mode keeps the bytes unchanged, which keeps source offsets exact.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The recorded lines of one unit and, as a tree, those of the units nested in it. describe fills
// `lines`, while function and class_def append to `children` as they meet definitions.
struct UnitRecord {
  std::vector<std::string> lines;
  std::vector<UnitRecord> children;

  // Writes a unit before its children and the children in source order, so the text of an outer
  // unit comes before that of the units inside it.
  void flatten(std::vector<std::string>& out) const {
    out.insert(out.end(), lines.begin(), lines.end());
    for (const UnitRecord& child : children) child.flatten(out);
  }
};

// Emits the name operations of a module. The driver does not model the values on the stack
// (every unit starts deep enough), and a class body gets only the cell handling of its
// `__class__` and `__classdict__`.
class NameOpDriver {
 public:
  // The context is held by reference and must outlive the driver.
  explicit NameOpDriver(CompilationContext& context) : context_(context) {}

  // Compiles the module in the same steps the nested units go through: enter the unit, emit its
  // prologue, raise the stack depth, walk the body, then turn the finished instruction list into
  // text. Failures on the way go to `errors`, and a record is returned either way.
  UnitRecord run(const Module& module) {
    CompilerBox unit = orchestration::enter_module_unit(context_);
    UnitRecord record;
    check(definition::emit_unit_prologue(*unit));
    // Loads and stores are emitted without the instructions that would normally sit between them,
    // such as calls or literals. The depth is therefore set by hand, after the prologue and before
    // the first operation of the body.
    unit->stack_depth = kDeep;
    body(*unit, module.body, record);
    describe(*unit, record);
    return record;
  }

  // Failures are collected here and the walk goes on, so one run can report several. The record
  // counts as a result only while this is empty, which the test checks first.
  std::vector<std::string> errors;

 private:
  static constexpr int32_t kDeep = 64;

  const scope::ModuleAnalysis& analysis() const { return *context_.analysis; }

  // Notes a failure but does not stop the caller. Code that needs the value must still test the
  // result itself, as the slot lookups in class_def do.
  template <typename T>
  void check(const CompileResult<T>& result) {
    if (!result) errors.push_back(result.error().message());
  }

  void body(Compiler& unit, StmtList statements, UnitRecord& record) {
    for (const Stmt* s : statements) statement(unit, *s, record);
  }

  // Visits the parts of a statement in evaluation order. The order is part of the result, because
  // the emitted operations are compared as one sequence.
  void statement(Compiler& unit, const Stmt& s, UnitRecord& record) {
    switch (s.kind) {
      case NodeKind::FunctionDef:
        return function(unit, s.as<FunctionDef>(), record);
      case NodeKind::ClassDef:
        return class_def(unit, s.as<ClassDef>(), record);
      case NodeKind::Assign: {
        const auto& a = s.as<Assign>();
        // The value is evaluated once, before any target, and the targets are then stored from
        // left to right: `a = b = c` loads c, stores a and stores b.
        expression(unit, *a.value);
        for (const Expr* t : a.targets) target(unit, *t, false);
        return;
      }
      case NodeKind::AugAssign: {
        const auto& a = s.as<AugAssign>();
        // `x += y` loads x, loads y and stores x. For `o.x += y` the object o is loaded once,
        // through the attribute rule of target, then y. No name is stored, so the second target
        // call is left out.
        if (a.target->kind == NodeKind::Name) {
          check(compile_name_load(unit, a.target->as<Name>().id));
        } else {
          target(unit, *a.target, false);
        }
        expression(unit, *a.value);
        if (a.target->kind == NodeKind::Name) target(unit, *a.target, false);
        return;
      }
      case NodeKind::Delete:
        for (const Expr* t : s.as<Delete>().targets) target(unit, *t, true);
        return;
      case NodeKind::For: {
        const auto& f = s.as<For>();
        expression(unit, *f.iter);
        // The target is stored on every pass before the body runs, so it comes between the
        // iterable and the body. The `else` part follows the loop.
        target(unit, *f.target, false);
        body(unit, f.body, record);
        body(unit, f.orelse, record);
        return;
      }
      case NodeKind::If: {
        const auto& i = s.as<If>();
        expression(unit, *i.test);
        body(unit, i.body, record);
        for (const ElifElseClause* clause : i.clauses) {
          // An `else` clause is a clause without a test, hence the null check.
          if (clause->test != nullptr) expression(unit, *clause->test);
          body(unit, clause->body, record);
        }
        return;
      }
      case NodeKind::Return:
        if (s.as<Return>().value != nullptr) expression(unit, *s.as<Return>().value);
        return;
      case NodeKind::ExprStmt:
        return expression(unit, *s.as<ExprStmt>().value);
      case NodeKind::Import:
        for (const Alias* alias : s.as<Import>().names) {
          std::string_view name = alias->name.text;
          if (alias->asname.present()) {
            check(compile_name_op(unit, alias->asname.text));
          } else {
            // `import a.b` binds just the top package `a`, while `import a.b as c` binds `c`.
            // Without a dot, find returns npos and substr keeps the whole name.
            check(compile_name_op(unit, name.substr(0, name.find('.'))));
          }
        }
        return;
      case NodeKind::ImportFrom:
        for (const Alias* alias : s.as<ImportFrom>().names) {
          check(compile_name_op(unit, alias->asname.present() ? alias->asname.text : alias->name.text));
        }
        return;
      // The declarations were taken into account by the scope analysis, so nothing is emitted
      // here.
      case NodeKind::Global:
      case NodeKind::Nonlocal:
      case NodeKind::Pass:
        return;
      default:
        // A statement kind without a rule is recorded as an error. If it were skipped silently, a
        // module using it would show up as an unexplained difference in the output.
        errors.push_back(str_cat("the driver has no rule for statement kind ", static_cast<int>(s.kind)));
    }
  }

  // Emits just the name loads of an expression, in evaluation order. Calls, operators, attribute
  // access and literals leave no instruction of their own, so `f(a.b, 1)` gives a load of f and a
  // load of a.
  void expression(Compiler& unit, const Expr& e) {
    switch (e.kind) {
      case NodeKind::Name:
        return check(compile_name_load(unit, e.as<Name>().id));
      case NodeKind::Attribute:
        return expression(unit, *e.as<Attribute>().value);
      case NodeKind::Call: {
        const auto& call = e.as<Call>();
        expression(unit, *call.func);
        // Positional arguments go first and keyword values second, whatever their mixture in the
        // source.
        for (const Expr* a : call.arguments->args) expression(unit, *a);
        for (const Keyword* k : call.arguments->keywords) expression(unit, *k->value);
        return;
      }
      case NodeKind::BinOp:
        expression(unit, *e.as<BinOp>().left);
        return expression(unit, *e.as<BinOp>().right);
      case NodeKind::Tuple:
        for (const Expr* x : e.as<Tuple>().elts) expression(unit, *x);
        return;
      case NodeKind::Await:
        return expression(unit, *e.as<Await>().value);
      case NodeKind::Yield:
        if (e.as<Yield>().value != nullptr) expression(unit, *e.as<Yield>().value);
        return;
      case NodeKind::NumberLiteral:
      case NodeKind::StringLiteral:
      case NodeKind::NoneLiteral:
        return;
      default:
        errors.push_back(str_cat("the driver has no rule for expression kind ", static_cast<int>(e.kind)));
    }
  }

  // Stores a target, or deletes it when `del` is set. Tuples are taken apart from left to right,
  // so `a, b.c = v` stores a and then loads b: an attribute target needs its object loaded and
  // touches no other name.
  void target(Compiler& unit, const Expr& e, bool del) {
    switch (e.kind) {
      case NodeKind::Name:
        return check(compile_name_op(unit, e.as<Name>().id, del));
      case NodeKind::Tuple:
        for (const Expr* x : e.as<Tuple>().elts) target(unit, *x, del);
        return;
      case NodeKind::Attribute:
        return expression(unit, *e.as<Attribute>().value);
      default:
        errors.push_back(str_cat("the driver has no rule for target kind ", static_cast<int>(e.kind)));
    }
  }

  // Decorators and default values belong to the enclosing unit and are evaluated there before the
  // function exists. The body then gets a unit of its own. Back in the parent, the closure is
  // loaded and the function's name is stored last.
  void function(Compiler& parent, const FunctionDef& f, UnitRecord& record) {
    for (const Decorator* d : f.decorator_list) expression(parent, *d->expression);
    // The order of the groups is also the order in which the defaults are evaluated: positional
    // ones first, keyword-only ones last.
    for (const auto& group : {f.parameters->posonlyargs, f.parameters->args, f.parameters->kwonlyargs}) {
      for (const ParameterWithDefault* p : group) {
        if (p->default_value != nullptr) expression(parent, *p->default_value);
      }
    }
    scope::UnitId layout = analysis().unit_for(&f, scope::BlockRole::Function);
    const scope::CodeUnit& code = analysis().unit(layout);
    orchestration::NestedUnitSpec spec;
    spec.name = code.name;
    spec.qualname = code.qualname;
    spec.first_line = context_.line_of_offset(f.range.start);
    spec.layout = layout;
    // The child scope is looked up by its kind and source range below the parent's scope, so
    // parent.scope_id has to be right at every level of nesting.
    spec.scope_id = analysis().child_scope(parent.scope_id, scope::kChildFunctionTag, f.range.start, f.range.end);
    spec.argcount = code.argcount;
    spec.posonlyargcount = code.posonlyargcount;
    spec.kwonlyargcount = code.kwonlyargcount;
    spec.flags = code.flags;
    auto entered = orchestration::enter_nested_unit(parent, spec);
    check(entered);
    // Without a unit there is nothing to compile into. The error is already recorded, and the
    // function's closure and name store are left out as well.
    if (!entered) return;
    CompilerBox unit = std::move(entered).value();
    // The reference stays valid during the walk, because nested definitions are added to the
    // children of `child` and not to this list.
    UnitRecord& child = record.children.emplace_back();
    check(definition::emit_unit_prologue(*unit));
    unit->stack_depth = kDeep;
    body(*unit, f.body, child);
    describe(*unit, child);
    // The loads go into the parent but the names come from the child, so the child unit must still
    // be alive here.
    check(compile_closure_tuple(parent, unit->free_names));
    check(compile_name_op(parent, f.name.text));
  }

  // Unlike a function, the class unit is built by hand, so its scope, layout, block and names must
  // be set before the namespace plan is installed and the prologue emitted. The bases and keywords
  // are evaluated in the parent after the closure of the body, and the class name is stored last.
  void class_def(Compiler& parent, const ClassDef& c, UnitRecord& record) {
    for (const Decorator* d : c.decorator_list) expression(parent, *d->expression);
    scope::UnitId layout = analysis().unit_for(&c, scope::BlockRole::Class);
    const scope::CodeUnit& code = analysis().unit(layout);
    auto unit = std::make_unique<Compiler>(context_, UnitKind::Class);
    unit->scope_id = analysis().child_scope(parent.scope_id, scope::kChildClassTag, c.range.start, c.range.end);
    unit->layout_unit = layout;
    unit->block = code.block;
    unit->unit.name = code.name;
    unit->unit.qualname = code.qualname;
    unit->unit.first_line = context_.line_of_offset(c.range.start);
    // Python mangles private names with the name of the enclosing class: `__x` inside class C
    // becomes `_C__x`.
    unit->private_class_name = std::string(c.name.text);
    orchestration::install_namespace_plan(*unit, code);
    UnitRecord& child = record.children.emplace_back();
    check(definition::emit_unit_prologue(*unit));
    unit->stack_depth = kDeep;
    NameId classdict = scope::well_known::kClassDict;
    NameId class_cell = scope::well_known::kClass;
    // When a nested unit needs the class namespace, it is put into its cell before the first
    // statement of the body runs. If the slot cannot be found, the failed check records that and
    // the store is left out.
    if (unit->cell_backed_names.contains(classdict)) {
      check(unit->emit(assembler::Opcode::LOAD_LOCALS));
      auto slot = closure_variable_slot(*unit, classdict);
      check(slot);
      if (slot) check(unit->emit(assembler::Opcode::STORE_DEREF, slot.value()));
    }
    body(*unit, c.body, child);
    // After the body the cells that exist are loaded, `__classdict__` ahead of `__class__`. This
    // order shows in the compared lines.
    for (NameId cell : {classdict, class_cell}) {
      if (!unit->cell_backed_names.contains(cell)) continue;
      auto slot = closure_variable_slot(*unit, cell);
      check(slot);
      if (slot) check(unit->emit(assembler::Opcode::LOAD_FAST, slot.value()));
    }
    describe(*unit, child);
    check(compile_closure_tuple(parent, unit->free_names));
    // The argument list is null for a class written without parentheses.
    if (c.arguments != nullptr) {
      for (const Expr* a : c.arguments->args) expression(parent, *a);
      for (const Keyword* k : c.arguments->keywords) expression(parent, *k->value);
    }
    check(compile_name_op(parent, c.name.text));
  }

  // The unit's header, variable names and name operations, normalised as the fixtures are.
  void describe(const Compiler& unit, UnitRecord& record) {
    std::vector<std::string> lines;
    lines.push_back(str_cat("unit ", unit.unit.qualname));
    for (const std::string& name : resolve_unit_names(unit).texts) lines.push_back(str_cat("local ", name));
    // Just the first RESUME of a unit is kept. Later ones, such as those that follow a yield, are
    // dropped.
    bool seen_resume = false;
    for (const assembler::LinearItem& item : unit.assembler.linear_slice()) {
      if (item.item_tag == assembler::ir::kLabelMarkerTag) continue;
      std::string_view op = assembler::ir::opcode_name(item.opcode);
      uint32_t arg = item.operand;
      // These three loads differ between versions and with what is known about the variable, so
      // they are written under one name and just the slot number is compared.
      if (op == "LOAD_FAST" || op == "LOAD_FAST_CHECK" || op == "LOAD_CLOSURE") {
        lines.push_back(str_cat("op LOAD_FAST ", arg));
      } else if (op == "STORE_FAST" || op == "DELETE_FAST" || op == "STORE_DEREF" || op == "DELETE_DEREF" ||
                 op == "LOAD_DEREF" || op == "MAKE_CELL" || op == "LOAD_FROM_DICT_OR_DEREF" ||
                 op == "COPY_FREE_VARS") {
        lines.push_back(str_cat("op ", op, " ", arg));
      } else if (op == "LOAD_GLOBAL") {
        // The lowest bit of a LOAD_GLOBAL operand is a flag and the name index lies above it, so
        // an operand of 5 means index 2. The name is written in place of the index, which makes
        // the line independent of the order of the names table.
        lines.push_back(str_cat("op ", op, " ", unit.names.at(arg >> 1)));
      } else if (op == "STORE_NAME" || op == "DELETE_NAME" || op == "LOAD_NAME" || op == "STORE_GLOBAL" ||
                 op == "DELETE_GLOBAL" || op == "LOAD_FROM_DICT_OR_GLOBALS") {
        // The operand is the name index itself here, with no flag bit to shift away.
        lines.push_back(str_cat("op ", op, " ", unit.names.at(arg)));
      } else if (op == "RETURN_GENERATOR" || op == "LOAD_LOCALS") {
        // The operand is replaced by a dash, so its value takes no part in the comparison. Opcodes
        // that match none of these branches are left out altogether.
        lines.push_back(str_cat("op ", op, " -"));
      } else if (op == "RESUME" && !seen_resume) {
        seen_resume = true;
        lines.push_back(str_cat("op RESUME ", arg));
      }
    }
    record.lines.insert(record.lines.begin(), lines.begin(), lines.end());
  }

  CompilationContext& context_;
};

// Reads a fixture into the form describe produces. The last field of a `local` line is cut off, so
// `local a K` becomes `local a`, and empty lines are dropped.
std::vector<std::string> expected_lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("local ", 0) == 0) line = line.substr(0, line.rfind(' '));  // the kind byte
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

struct Case {
  const char* module;
  PythonVersion target;
};

// GoogleTest finds this by argument-dependent lookup and shows a case as "class_names 3.12" in
// place of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.module << " 3." << minor_of(c.target); }

class NameOpsTest : public ::testing::TestWithParam<Case> {};

TEST_P(NameOpsTest, MatchesCPython) {
  const Case& c = GetParam();
  std::string base = str_cat(TULO_TEST_DATA, "/symbol/names/", c.module);
  std::string source = read_file(str_cat(base, ".py"));
  // An empty source means that the file could not be read, and it would otherwise compile as a
  // valid empty module.
  ASSERT_FALSE(source.empty()) << base;
  ParseResult parse = parse_module(source, c.target);
  ASSERT_TRUE(parse.ok());
  auto analysis = scope::analyze_module(*parse.module, c.target);
  ASSERT_TRUE(analysis);
  CompilationContext context;
  context.target = c.target;
  context.source = source;
  context.lines = LineIndex::build(source);
  // The context points into `analysis`, so that result has to stay alive until the driver has
  // finished.
  context.analysis = &analysis.value();
  context.file_name = "<test>";
  NameOpDriver driver(context);
  UnitRecord record = driver.run(*parse.module);
  EXPECT_EQ(driver.errors, std::vector<std::string>());
  std::vector<std::string> ours;
  record.flatten(ours);
  // The sum maps an index of 0 to 3.12, giving the tag cpython-312 and a file such as
  // class_names.cpython-312.txt.
  std::string tag = str_cat("cpython-3", static_cast<int>(index_of(c.target)) + 12);
  // Joined, so that a failure shows a line diff.
  auto joined = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
  };
  EXPECT_EQ(joined(ours), joined(expected_lines(str_cat(base, ".", tag, ".txt"))));
}

// Every module is paired with every target, four by four, so each module needs a source file and
// four expected files.
std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const char* module : {"module_globals", "function_cells", "nested_closures", "class_names"}) {
    for (PythonVersion v : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
      out.push_back(Case{module, v});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modules, NameOpsTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Gives names such as class_names_312, built from characters GoogleTest
                           // allows.
                           return str_cat(info.param.module, "_3", static_cast<int>(index_of(info.param.target)) + 12);
                         });

}  // namespace
}  // namespace tulo::compiler::symbol
