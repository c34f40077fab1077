// Module and class bodies: the annotations set-up, the docstring and the statements.
#include "common/stack_guard.h"
#include "compiler/codegen/codegen.h"
#include "compiler/definition/docstring.h"
#include "constant/folding.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

// Walks the body depth first and stops at the first annotated assignment. It calls itself for each
// nested block, so `if a:` holding `while b:` holding `x: int` is found at the third level.
// Function and class definitions fall to the default case and are not entered: their annotations
// don't belong to this body.
bool Codegen::find_annotations(python::StmtList body) {
  // The recursion goes as deep as the source nests its blocks, so the stack is checked at each
  // level.
  check_stack();
  using python::NodeKind;
  for (const python::Stmt* statement : body) {
    switch (statement->kind) {
      case NodeKind::AnnAssign:
        return true;
      case NodeKind::For: {
        const auto& s = statement->as<python::For>();
        if (find_annotations(s.body) || find_annotations(s.orelse)) return true;
        break;
      }
      case NodeKind::While: {
        const auto& s = statement->as<python::While>();
        if (find_annotations(s.body) || find_annotations(s.orelse)) return true;
        break;
      }
      case NodeKind::If: {
        const auto& s = statement->as<python::If>();
        if (find_annotations(s.body)) return true;
        for (const python::ElifElseClause* clause : s.clauses) {
          if (find_annotations(clause->body)) return true;
        }
        break;
      }
      case NodeKind::With:
        if (find_annotations(statement->as<python::With>().body)) return true;
        break;
      case NodeKind::Try: {
        const auto& s = statement->as<python::Try>();
        for (const python::ExceptHandler* handler : s.handlers) {
          if (find_annotations(handler->body)) return true;
        }
        if (find_annotations(s.body) || find_annotations(s.finalbody) || find_annotations(s.orelse)) return true;
        break;
      }
      case NodeKind::Match:
        for (const python::MatchCase* c : statement->as<python::Match>().cases) {
          if (find_annotations(c->body)) return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

// Gives a value only when the first statement is an expression statement whose value is a string
// literal; an empty body or any other first statement gives nullopt.
std::optional<ConstantValue> Codegen::docstring_of(python::StmtList body) const {
  if (body.empty()) return std::nullopt;
  const auto* statement = body[0]->if_is<python::ExprStmt>();
  if (statement == nullptr) return std::nullopt;
  const auto* literal = statement->value->if_is<python::StringLiteral>();
  if (literal == nullptr) return std::nullopt;
  if (!target::cleans_docstrings(target())) return constant::literal_constant(*literal);
  // From 3.13 the compiler cleans docstrings as inspect.cleandoc does (a text with lone
  // surrogates is cleaned from its exact bytes).
  return ConstantValue::str(definition::clean_docstring(literal->has_surrogates ? literal->exact_value : literal->value));
}

CompileResult<void> Codegen::compile_body(python::StmtList body, const Location& location) {
  const bool future = future_annotations();
  // A target that defers annotations needs the set-up only under the future import; without it,
  // the call at the end of this method handles them, and the search is skipped.
  if (target::defers_annotations(target()) ? (future && find_annotations(body)) : find_annotations(body)) {
    addop(Opcode::SETUP_ANNOTATIONS, location);
  }
  if (body.empty()) return Ok();
  size_t first = 0;
  // At level 2 `first` stays 0, so a leading string is visited like any other statement and
  // `__doc__` is not stored here.
  if (options_.optimize < 2) {
    if (std::optional<ConstantValue> docstring = docstring_of(body)) {
      // The docstring statement is consumed here: with three statements, the loop below visits
      // indexes 1 and 2.
      first = 1;
      const auto& value = *body[0]->as<python::ExprStmt>().value;
      // The load carries the literal's location, while the store that follows has none.
      TULO_CHECK_OK(addop_load_const(std::move(*docstring), loc(value)));
      TULO_CHECK_OK(nameop(scope::well_known::kDoc, python::ExprContext::Store, Location::none()));
    }
  }
  for (size_t i = first; i < body.size(); ++i) TULO_CHECK_OK(visit_stmt(*body[i]));
  if (target::defers_annotations(target()) && !future) TULO_CHECK_OK(compile_deferred_annotations(location));
  return Ok();
}

}  // namespace tulo::compiler::codegen
