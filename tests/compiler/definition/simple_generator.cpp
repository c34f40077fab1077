/*
 * Walks the syntax tree and emits instructions into the unit it is given, choosing opcodes by the
 * unit's target version. Names go through the symbol helpers, and definitions go to the definition
 * and orchestration compilers, which reach this generator again through the compilation context.
 * The unit's current location is shared state: it must be set before an instruction is emitted.
 * Failures return at once through TULO_TRY, and compile_snippet, which runs parsing, scope
 * analysis, body and finishing in that order, turns the first one into text.
 */
#include "simple_generator.h"

#include "compiler/constant/folding.h"
#include "compiler/definition/definition.h"
#include "compiler/symbol/symbol.h"
#include "python/unparse.h"

namespace tulo::compiler::testing {

using assembler::Opcode;
namespace orch = orchestration;

namespace {

constexpr uint32_t kBinarySubscript = 26;  // BINARY_OP's subscript operand (3.14+)

// Adding the constant can fail as well as emitting the load, so its error is passed on before the
// index is used as the operand.
CompileResult<void> load_constant(Compiler& unit, constant::ConstantValue value) {
  auto index = unit.add_constant(std::move(value));
  if (!index) return Err(std::move(index).error());
  return unit.emit(Opcode::LOAD_CONST, index.value());
}

}  // namespace

// Emits operands before the instruction that consumes them and leaves the expression's value on
// the stack. The caller's location is saved and put back on success; an error returns early
// without restoring it.
CompileResult<void> SimpleCodeGenerator::compile_expression(Compiler& unit, const python::Expr& expression) {
  const PythonVersion target = unit.target();
  const SourceLocation saved = unit.location();
  unit.set_location(expression.range);
  switch (expression.kind) {
    case python::NodeKind::Name:
      TULO_TRY(symbol::compile_name_load(unit, expression.as<python::Name>().id));
      break;
    case python::NodeKind::StringLiteral:
      TULO_TRY(load_constant(unit, constant::ConstantValue::str(std::string(expression.as<python::StringLiteral>().value))));
      break;
    case python::NodeKind::NumberLiteral: {
      const auto& number = expression.as<python::NumberLiteral>();
      // Only an int not flagged as big is read from int_value; floats, complex numbers and big
      // ints become constants instead.
      if (number.number_kind == python::NumberKind::Int && !number.is_big_int) {
        TULO_TRY(orch::emit_load_small_int(unit, number.int_value));
      } else {
        TULO_TRY(load_constant(unit, constant::number_literal_constant(number)));
      }
      break;
    }
    case python::NodeKind::NoneLiteral:
    case python::NodeKind::BooleanLiteral:
    case python::NodeKind::EllipsisLiteral:
      // The dereference relies on each of these three kinds having a constant.
      TULO_TRY(load_constant(unit, *constant::literal_constant(expression)));
      break;
    case python::NodeKind::Attribute: {
      const auto& attribute = expression.as<python::Attribute>();
      TULO_TRY(compile_expression(unit, *attribute.value));
      unit.set_location(expression.range);
      auto index = symbol::name_index(unit, attribute.attr.text);
      if (!index) return Err(std::move(index).error());
      // The name index sits above the operand's low bit, which would ask for a method load. Index
      // 3 gives operand 6, a plain attribute load.
      TULO_TRY(unit.emit(Opcode::LOAD_ATTR, index.value() << 1));
      break;
    }
    case python::NodeKind::Subscript: {
      const auto& subscript = expression.as<python::Subscript>();
      TULO_TRY(compile_expression(unit, *subscript.value));
      TULO_TRY(compile_expression(unit, *subscript.slice));
      unit.set_location(expression.range);
      // 3.14 replaced BINARY_SUBSCR with an operand of BINARY_OP. Both take the container below
      // the index, hence the order of the two calls above.
      if (at_least(target, PythonVersion::Py314)) {
        TULO_TRY(unit.emit(Opcode::BINARY_OP, kBinarySubscript));
      } else {
        TULO_TRY(unit.emit(Opcode::BINARY_SUBSCR));
      }
      break;
    }
    case python::NodeKind::Tuple:
    case python::NodeKind::List: {
      bool tuple = expression.is<python::Tuple>();
      const python::ExprList& elements = tuple ? expression.as<python::Tuple>().elts : expression.as<python::List>().elts;
      for (const python::Expr* element : elements) TULO_TRY(compile_expression(unit, *element));
      unit.set_location(expression.range);
      // The operand is the number of values to take from the stack, so an empty tuple is
      // BUILD_TUPLE 0. Constant elements are not folded here: `(1, 2)` is two loads and
      // BUILD_TUPLE 2.
      TULO_TRY(unit.emit(tuple ? Opcode::BUILD_TUPLE : Opcode::BUILD_LIST, elements.size()));
      break;
    }
    case python::NodeKind::Call: {
      const auto& call = expression.as<python::Call>();
      if (!call.arguments->keywords.empty()) return Err(CompileError::unsupported_feature("keyword arguments"));
      // CALL expects the NULL below the callable on 3.12 and above it from 3.13 on, so the two
      // pushes swap places.
      if (target == PythonVersion::Py312) {
        unit.set_location(call.func->range);
        TULO_TRY(unit.emit(Opcode::PUSH_NULL));
        TULO_TRY(compile_expression(unit, *call.func));
      } else {
        TULO_TRY(compile_expression(unit, *call.func));
        unit.set_location(call.func->range);
        TULO_TRY(unit.emit(Opcode::PUSH_NULL));
      }
      for (const python::Expr* argument : call.arguments->args) TULO_TRY(compile_expression(unit, *argument));
      unit.set_location(expression.range);
      // The count leaves out the callable and the NULL: `f(a, b)` gives CALL 2.
      TULO_TRY(unit.emit(Opcode::CALL, call.arguments->args.size()));
      break;
    }
    default:
      // The node kind goes into the message, which is how the error tests recognise a refused `x +
      // 1` by "BinOp".
      return Err(CompileError::unsupported_feature(python::node_kind_name(expression.kind)));
  }
  // Instructions that a caller emits next without setting a location, such as the POP_TOP of an
  // expression statement, depend on this.
  unit.set_location(saved);
  return {};
}

// Both flags are ignored. Statements after a `return` are still compiled, and a docstring still in
// the list is treated as an ordinary expression statement.
CompileResult<void> SimpleCodeGenerator::compile_body(Compiler& unit, python::StmtList statements, bool, bool) {
  for (const python::Stmt* statement : statements) TULO_TRY(compile_statement(unit, *statement));
  return {};
}

// Sets the statement's location first and, unlike compile_expression, does not restore the
// previous one. A caller that emits afterwards must set its own.
CompileResult<void> SimpleCodeGenerator::compile_statement(Compiler& unit, const python::Stmt& statement) {
  const PythonVersion target = unit.target();
  unit.set_location(statement.range);
  switch (statement.kind) {
    case python::NodeKind::Pass:
      // The NOP gives the `pass` line an instruction of its own.
      return unit.emit(Opcode::NOP);
    case python::NodeKind::ExprStmt:
      TULO_TRY(compile_expression(unit, *statement.as<python::ExprStmt>().value));
      return unit.emit(Opcode::POP_TOP);
    case python::NodeKind::Return: {
      const auto& ret = statement.as<python::Return>();
      if (ret.value != nullptr) {
        TULO_TRY(compile_expression(unit, *ret.value));
      } else {
        TULO_TRY(load_constant(unit, constant::ConstantValue::none()));
      }
      unit.set_location(statement.range);
      return unit.emit(Opcode::RETURN_VALUE);
    }
    case python::NodeKind::Assign: {
      const auto& assign = statement.as<python::Assign>();
      // `a = b = 1` has two targets and is refused, as are tuple, attribute and subscript targets.
      // The check also makes the cast to Name below valid.
      if (assign.targets.size() != 1 || !assign.targets[0]->is<python::Name>()) {
        return Err(CompileError::unsupported_feature("assignment target"));
      }
      TULO_TRY(compile_expression(unit, *assign.value));
      // The store is placed at the target name, not at the whole assignment.
      unit.set_location(assign.targets[0]->range);
      return symbol::compile_name_op(unit, assign.targets[0]->as<python::Name>().id);
    }
    case python::NodeKind::AnnAssign: {
      const auto& assign = statement.as<python::AnnAssign>();
      // Only a bare name is simple; `x.y: int` and `(x): int` are not. The cast to Name on the
      // next line depends on this check.
      if (!assign.simple) return Err(CompileError::unsupported_feature("annotation target"));
      std::string_view name = assign.target->as<python::Name>().id;
      // The value is stored before the annotation is evaluated, so `x: int = 1` binds `x` first.
      // Without a value the name is not stored at all.
      if (assign.value != nullptr) {
        TULO_TRY(compile_expression(unit, *assign.value));
        unit.set_location(assign.target->range);
        TULO_TRY(symbol::compile_name_op(unit, name));
      }
      bool future = (unit.unit.flags & code_flags::kFutureAnnotations) != 0;
      // The keys are statement ranges, and the cursor marks the next one not yet met, so they must
      // be in the order in which the class body is compiled. An annotation that does not match
      // leaves the cursor alone and goes on to the ordinary handling below.
      if (unit.kind == UnitKind::Class && at_least(target, PythonVersion::Py314) && !future &&
          unit.conditional_annotation_cursor < unit.conditional_annotation_keys.size() &&
          unit.conditional_annotation_keys[unit.conditional_annotation_cursor] == statement.range) {
        // A conditional annotation records that it ran.
        uint64_t index = unit.conditional_annotation_cursor++;
        unit.set_location(statement.range);
        auto slot = symbol::closure_variable_slot(unit, scope::well_known::kConditionalAnnotations);
        if (!slot) return Err(std::move(slot).error());
        TULO_TRY(unit.emit(Opcode::LOAD_DEREF, slot.value()));
        TULO_TRY(orch::emit_load_small_int(unit, index));
        // SET_ADD takes the index off the stack and adds it to the set beneath, which stays there
        // until POP_TOP drops it. The second conditional annotation to match adds 1.
        TULO_TRY(unit.emit(Opcode::SET_ADD, 1));
        return unit.emit(Opcode::POP_TOP);
      }
      // Function bodies never evaluate annotations of local names. From 3.14 on, without the
      // future import, evaluation is deferred to an annotation unit, so nothing is stored here.
      if (unit.kind == UnitKind::Function || (at_least(target, PythonVersion::Py314) && !future)) return {};
      if (future) {
        // Under the future import the annotation is stored as source text and is not evaluated, on
        // 3.14 and later too.
        auto text = python::unparse_expression(*assign.annotation, unit.context->source, target);
        if (!text) return Err(CompileError::unsupported(text.error().message));
        unit.set_location(assign.annotation->range);
        TULO_TRY(load_constant(unit, constant::ConstantValue::str(std::move(text.value()))));
      } else {
        TULO_TRY(compile_expression(unit, *assign.annotation));
      }
      unit.set_location(statement.range);
      // STORE_SUBSCR takes value, container and key in that order, so the annotation is already on
      // the stack at this point. The key is the mangled name: `__x` in class `C` is stored as
      // `_C__x`.
      TULO_TRY(symbol::compile_name_load(unit, "__annotations__"));
      TULO_TRY(load_constant(unit, constant::ConstantValue::str(symbol::mangled_name(unit, name))));
      return unit.emit(Opcode::STORE_SUBSCR);
    }
    case python::NodeKind::ImportFrom: {
      const auto& import = statement.as<python::ImportFrom>();
      // IMPORT_NAME consumes the level and the tuple of names, pushed in that order. `from
      // __future__ import annotations` pushes 0 and `('annotations',)`.
      TULO_TRY(orch::emit_load_small_int(unit, import.level));
      constant::ConstantVector names;
      for (const python::Alias* alias : import.names) names.push_back(constant::ConstantValue::str(std::string(alias->name.text)));
      TULO_TRY(load_constant(unit, constant::ConstantValue::tuple(std::move(names))));
      auto module = symbol::name_index(unit, import.module.text);
      if (!module) return Err(std::move(module).error());
      TULO_TRY(unit.emit(Opcode::IMPORT_NAME, module.value()));
      // IMPORT_FROM leaves the module on the stack below the imported value, so every round can
      // read from it. The POP_TOP after the loop removes it.
      for (const python::Alias* alias : import.names) {
        auto name = symbol::name_index(unit, alias->name.text);
        if (!name) return Err(std::move(name).error());
        TULO_TRY(unit.emit(Opcode::IMPORT_FROM, name.value()));
        TULO_TRY(symbol::compile_name_op(unit, alias->name.text));
      }
      return unit.emit(Opcode::POP_TOP);
    }
    case python::NodeKind::FunctionDef: {
      const auto& function = statement.as<python::FunctionDef>();
      if (function.type_params != nullptr) return definition::compile_generic_function_def(unit, function);
      return definition::compile_function_definition(unit, function);
    }
    case python::NodeKind::ClassDef: {
      const auto& klass = statement.as<python::ClassDef>();
      if (klass.type_params != nullptr) return definition::compile_generic_class_def(unit, klass);
      return orch::compile_class_body(unit, klass, false);
    }
    case python::NodeKind::TypeAlias:
      return definition::compile_type_alias(unit, statement.as<python::TypeAlias>());
    case python::NodeKind::If: {
      const auto& branch = statement.as<python::If>();
      // With no further clauses allowed, a false test only has to jump past the body.
      if (!branch.clauses.empty()) return Err(CompileError::unsupported_feature("elif"));
      TULO_TRY(compile_expression(unit, *branch.test));
      unit.set_location(branch.test->range);
      // From 3.13 on the conditional jump needs an exact bool; the 3.12 jump tests truth itself.
      if (target != PythonVersion::Py312) TULO_TRY(unit.emit(Opcode::TO_BOOL));
      assembler::Label end = unit.assembler.new_label();
      TULO_TRY(unit.emit_jump(Opcode::POP_JUMP_IF_FALSE, end, -1));
      TULO_TRY(compile_body(unit, branch.body, true, false));
      // The label is bound after the body, so the forward jump lands on whatever is emitted next.
      unit.assembler.bind_label(end);
      return {};
    }
    // These declarations emit nothing; they matter only to scope analysis.
    case python::NodeKind::Global:
    case python::NodeKind::Nonlocal:
      return {};
    default:
      return Err(CompileError::unsupported_feature(python::node_kind_name(statement.kind)));
  }
}

// An `if` whose body returns gives false, because its test can skip the body.
bool SimpleCodeGenerator::stmt_never_falls_through(const python::Stmt& statement) const {
  return statement.is<python::Return>();
}

// Every failure returns with `code` null and `error` filled in. `module_annotate` can already be
// set if only the final finishing step fails. The observer is handed to the context before the
// module unit is entered.
CompiledSnippet compile_snippet(std::string_view source, PythonVersion target,
                                std::function<void(const Compiler&, bool)> observer) {
  CompiledSnippet out;
  python::ParseResult parsed = python::parse(source, python::ParseOptions{python::ParseMode::Module, target});
  if (!parsed.errors.empty() || parsed.module == nullptr) {
    // The parser's own messages are dropped, so a test sees only this fixed text for bad syntax.
    out.error = "parse error";
    return out;
  }
  auto analysis = scope::analyze_module(*parsed.module, target);
  if (!analysis) {
    out.error = analysis.error().message();
    return out;
  }
  SimpleCodeGenerator generator;
  CompilationContext context;
  context.target = target;
  context.source = source;
  context.lines = python::LineIndex::build(source);
  // The context stores pointers to this analysis and to the generator, both locals that live until
  // the function returns.
  context.analysis = &analysis.value();
  context.file_name = "<snippet>";
  context.generator = &generator;
  context.unit_observer = std::move(observer);
  CompilerBox module = orch::enter_module_unit(context);
  module->set_location(SourceLocation{0, 1, 0, 0});
  auto resume = module->emit(Opcode::RESUME, 0);
  // If RESUME could not be emitted, its error takes the body's place, so the single check below
  // covers both.
  CompileResult<void> body = resume ? generator.compile_body(*module, parsed.module->body, true, false) : resume;
  if (!body) {
    out.error = body.error().message();
    return out;
  }
  // The module's `__annotate__` unit (3.14+) is compiled for the observer only: placing it in
  // the module's code is the module pipeline's part.
  std::vector<const python::AnnAssign*> annotations;
  orch::collect_simple_annotations(parsed.module->body, annotations);
  // The emptiness check is required, since compile_module_annotate reports an internal error for a
  // module without annotations. Under the future import compile_statement has already stored them
  // as strings.
  if (at_least(target, PythonVersion::Py314) && !annotations.empty() &&
      !(module->unit.flags & code_flags::kFutureAnnotations)) {
    auto annotate = definition::compile_module_annotate(*module, *parsed.module);
    if (!annotate) {
      out.error = annotate.error().message();
      return out;
    }
    out.module_annotate = std::make_shared<code_object::CodeObject>(std::move(annotate.value().code));
  }
  // Clears the last statement's location so that it does not carry over into finishing.
  module->set_location(SourceLocation::none());
  // The unit is moved away here, so compile_module_annotate, which still needs it, has to run
  // earlier.
  auto finished = orch::finish_unit(std::move(*module), true);
  if (!finished) {
    out.error = finished.error().message();
    return out;
  }
  out.code = std::make_shared<code_object::CodeObject>(std::move(finished.value().code));
  return out;
}

}  // namespace tulo::compiler::testing
