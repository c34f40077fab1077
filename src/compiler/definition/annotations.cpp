// Annotated assignments and the deferred annotations of module and class bodies (CPython's
// compiler_annassign, and from 3.14 codegen_process_deferred_annotations): the assignment, the
// evaluation or recording of the annotation as the target, the scope and the future import
// call for, and the `__annotate__` function built from a body's recorded annotations.
#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "compiler/definition/definitions.h"
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using namespace definitions;

namespace {

// What CPython evaluates of an annotated target that is not assigned: that its parts exist.
CompileResult<void> check_annotation_expression(Codegen& c, const python::Expr& expression) {
  TULO_CHECK_OK(c.visit_expr(expression));
  c.addop(Opcode::POP_TOP, c.loc(expression));
  return Ok();
}

CompileResult<void> check_annotation_subscript(Codegen& c, const python::Expr& slice) {
  check_stack();
  if (const auto* s = slice.if_is<python::Slice>()) {
    for (const python::Expr* part : {s->lower, s->upper, s->step}) {
      if (part != nullptr) TULO_CHECK_OK(check_annotation_expression(c, *part));
    }
    return Ok();
  }
  // Before 3.14 a tuple of constants is one constant by now (`x[()]`, `x[1, 2]`), evaluated
  // like any other expression.
  const auto* tuple = slice.if_is<python::Tuple>();
  if (tuple != nullptr && !expressions::is_constant(c, slice)) {
    for (const python::Expr* element : tuple->elts) TULO_CHECK_OK(check_annotation_subscript(c, *element));
    return Ok();
  }
  return check_annotation_expression(c, slice);
}

// 3.14+: whether an annotated assignment of the current class body sits inside a compound
// statement (its annotation then counts only once the statement ran).
bool in_conditional_block(Codegen& c, const python::AnnAssign& statement) {
  auto& direct = c.unit().definition_state.unconditional_annotations;
  if (!direct) {
    direct.emplace();
    if (const auto* klass = c.unit().node != nullptr ? c.unit().node->if_is<python::ClassDef>() : nullptr) {
      for (const python::Stmt* s : klass->body) {
        if (s->is<python::AnnAssign>()) direct->insert(s->node_id);
      }
    }
  }
  return !direct->contains(statement.node_id);
}

}  // namespace

CompileResult<void> Codegen::compile_ann_assign(const python::AnnAssign& statement) {
  const Location location = loc(statement);
  const python::Expr& target = *statement.target;
  // The assignment comes first.
  if (statement.value != nullptr) {
    TULO_CHECK_OK(visit_expr(*statement.value));
    TULO_CHECK_OK(visit_store_target(target));
  }
  const UnitType scope = unit().type;
  const bool namespace_scope = scope == UnitType::Module || scope == UnitType::Class;
  const bool future = future_annotations();
  const bool deferred = target::defers_annotations(this->target()) && !future;
  switch (target.kind) {
    case python::NodeKind::Name: {
      if (!statement.simple || !namespace_scope) break;
      const std::string mangled = mangle(target.as<python::Name>().id);
      if (deferred) {
        // Recorded for the body's `__annotate__`; a conditional one also notes that it ran.
        int32_t index = -1;
        if (scope == UnitType::Module || in_conditional_block(*this, statement)) {
          index = unit().next_conditional_annotation_index++;
        }
        unit().deferred_annotations.push_back(&statement);
        unit().deferred_annotation_indices.push_back(index);
        if (index >= 0) {
          if (scope == UnitType::Class) {
            const auto cell = unit().cellvars.find("__conditional_annotations__");
            if (!cell) return Err(CompileError::internal("class body without its conditional-annotations cell"));
            addop_i(Opcode::LOAD_DEREF, *cell, location);
          } else {
            addop_i(Opcode::LOAD_NAME, add_name(scope::well_known::kConditionalAnnotations), location);
          }
          TULO_CHECK_OK(addop_load_const(ConstantValue::from_i64(index), location));
          addop_i(Opcode::SET_ADD, 1, location);
          addop(Opcode::POP_TOP, location);
        }
        break;
      }
      TULO_CHECK_OK(compile_annotation_value(*this, *statement.annotation, location));
      addop_i(Opcode::LOAD_NAME, add_name(scope::well_known::kAnnotations), location);
      TULO_CHECK_OK(addop_load_mangled_name(target.as<python::Name>().id, location));
      addop(Opcode::STORE_SUBSCR, location);
      break;
    }
    case python::NodeKind::Attribute:
      if (statement.value == nullptr) {
        TULO_CHECK_OK(check_annotation_expression(*this, *target.as<python::Attribute>().value));
      }
      break;
    case python::NodeKind::Subscript:
      if (statement.value == nullptr) {
        const auto& subscript = target.as<python::Subscript>();
        TULO_CHECK_OK(check_annotation_expression(*this, *subscript.value));
        TULO_CHECK_OK(check_annotation_subscript(*this, *subscript.slice));
      }
      break;
    default:
      return Err(CompileError::internal(
          str_cat("annotated assignment to a ", python::node_kind_name(target.kind))));
  }
  // Before 3.14 the annotation of any other target is evaluated last (in module and class
  // bodies, without the future import).
  if (!target::defers_annotations(this->target()) && !statement.simple && !future && namespace_scope) {
    TULO_CHECK_OK(check_annotation_expression(*this, *statement.annotation));
  }
  return Ok();
}

CompileResult<void> Codegen::compile_deferred_annotations(const Location& location) {
  if (unit().deferred_annotations.empty()) return Ok();
  const bool module = unit().type == UnitType::Module;
  const std::vector<const python::AnnAssign*> annotations = std::move(unit().deferred_annotations);
  const std::vector<int32_t> indices = std::move(unit().deferred_annotation_indices);
  unit().deferred_annotations.clear();
  unit().deferred_annotation_indices.clear();

  // A module's `__annotate__` is made first thing in the module, where the code generator
  // left its placeholder; its code goes into a sequence of its own.
  InstructionSequence body;
  if (module) std::swap(body, unit().sequence);

  const python::Node& owner = *(unit().node != nullptr ? unit().node : &module_);
  TULO_CHECK_OK(
      enter_annotation_scope(*this, "__annotate__", owner, scope::BlockRole::Annotations, location, location.lineno));
  addop_i(Opcode::BUILD_MAP, 0, location);
  for (size_t i = 0; i < annotations.size(); ++i) {
    const python::AnnAssign& statement = *annotations[i];
    const Location at = loc(statement);
    const LabelId not_set = new_label();
    if (indices[i] >= 0) {
      TULO_CHECK_OK(addop_load_const(ConstantValue::from_i64(indices[i]), at));
      if (module) {
        addop_name(Opcode::LOAD_GLOBAL, "__conditional_annotations__", at);
      } else {
        const auto free = unit().freevars.find("__conditional_annotations__");
        if (!free) return Err(CompileError::internal("annotation function without the conditional-annotations cell"));
        addop_i(Opcode::LOAD_DEREF, unit().cellvars.size() + *free, at);
      }
      addop_i(Opcode::CONTAINS_OP, 0, at);
      addop_jump(Opcode::POP_JUMP_IF_FALSE, not_set, at);
    }
    TULO_CHECK_OK(visit_expr(*statement.annotation));
    addop_i(Opcode::COPY, 2, at);
    TULO_CHECK_OK(addop_load_mangled_name(statement.target->as<python::Name>().id, at));
    addop(Opcode::STORE_SUBSCR, location);
    use_label(not_set);
  }
  TULO_CHECK_OK(finish_annotation_scope(*this, location));
  TULO_CHECK_OK(nameop(module ? scope::well_known::kAnnotate : scope::well_known::kAnnotateFunc, python::ExprContext::Store, location));

  if (module) {
    std::swap(body, unit().sequence);
    unit().sequence.annotations_code = std::make_unique<InstructionSequence>(std::move(body));
  }
  return Ok();
}

}  // namespace tulo::compiler::codegen
