/*
 * Decides from the syntax tree whether a warning would come before code generation. The entry
 * function first consults the notes on the module and the target version, so a module without such
 * constructs is not walked. One search recurses through statement blocks, carrying a flag for
 * standing in a `finally` body. The other folds the operands of `~`, either straight from the
 * noted list or through a visitor that passes over annotations. One hit settles the answer, so
 * both stop looking at the first.
 */
#include "compiler/syntax/early_warnings.h"

#include <algorithm>

#include "common/stack_guard.h"
#include "constant/folding.h"
#include "python/visitor.h"
#include "target/changes.h"

namespace tulo::compiler::syntax {

namespace {

using python::NodeKind;
using python::StmtList;

// 3.14: a `return`, `break` or `continue` of `body` (or of the blocks in it) that leaves a
// `finally` body (`in_finally`: `body` is, or stands inside, one).
bool exits_finally(StmtList body, bool in_finally) {
  check_stack();
  for (const python::Stmt* s : body) {
    switch (s->kind) {
      case NodeKind::Return:
      case NodeKind::Break:
      case NodeKind::Continue:
        // With the flag unset the statement leaves no `finally` body, so the scan goes on: a later
        // statement of the same block may still hold one.
        if (in_finally) return true;
        break;
      case NodeKind::FunctionDef:
        // The flag is cleared because a `return` in the nested function ends only that function.
        // The body is still searched, since it may have a `finally` of its own.
        if (exits_finally(s->as<python::FunctionDef>().body, false)) return true;
        break;
      case NodeKind::ClassDef:
        if (exits_finally(s->as<python::ClassDef>().body, false)) return true;
        break;
      case NodeKind::For: {
        const auto& loop = s->as<python::For>();
        if (exits_finally(loop.body, false) || exits_finally(loop.orelse, in_finally)) return true;
        break;
      }
      case NodeKind::While: {
        const auto& loop = s->as<python::While>();
        if (exits_finally(loop.body, false) || exits_finally(loop.orelse, in_finally)) return true;
        break;
      }
      case NodeKind::If: {
        const auto& branch = s->as<python::If>();
        if (exits_finally(branch.body, in_finally)) return true;
        for (const python::ElifElseClause* clause : branch.clauses) {
          if (exits_finally(clause->body, in_finally)) return true;
        }
        break;
      }
      case NodeKind::With:
        if (exits_finally(s->as<python::With>().body, in_finally)) return true;
        break;
      case NodeKind::Match:
        for (const python::MatchCase* match_case : s->as<python::Match>().cases) {
          if (exits_finally(match_case->body, in_finally)) return true;
        }
        break;
      case NodeKind::Try: {
        const auto& t = s->as<python::Try>();
        // Only `finalbody` sets the flag. The other blocks of the `try` inherit it, so a `return`
        // in the `try` body counts only when the whole statement already stands in an outer
        // `finally`.
        if (exits_finally(t.body, in_finally) || exits_finally(t.orelse, in_finally) ||
            exits_finally(t.finalbody, true)) {
          return true;
        }
        for (const python::ExceptHandler* handler : t.handlers) {
          if (exits_finally(handler->body, in_finally)) return true;
        }
        break;
      }
      default:
        break;
    }
  }
  return false;
}

// 3.13: a `~` whose operand the syntax-tree optimiser folds to a bool.
bool inverts_bool(const python::UnaryOp& u, PythonVersion target) {
  if (u.op != python::UnaryOpKind::Invert) return false;
  std::optional<constant::ConstantValue> operand = constant::fold_expression(*u.operand, target, false);
  // An operand that does not fold is no match, and neither is one that folds to another kind:
  // `~True` matches, `~1` does not.
  return operand && operand->is(constant::ConstantKind::Bool);
}

// The same outside the annotations the optimiser leaves alone under `from __future__ import
// annotations`.
struct BoolInversion : python::Visitor<BoolInversion> {
  PythonVersion target;
  bool future_annotations;
  bool found = false;

  void visit_expr(const python::Expr& e) {
    check_stack();
    // Returning early does not end the traversal, so later visits come here again and must do
    // nothing once the answer is known.
    if (found) return;
    if (const auto* u = e.if_is<python::UnaryOp>(); u != nullptr && inverts_bool(*u, target)) {
      found = true;
      return;
    }
    // Reached also for a `~` that did not match, so inner ones are still tried: in `~~True` the
    // outer operand is an int, the inner one a bool.
    walk_expr(e);
  }

  void visit_stmt(const python::Stmt& s) {
    check_stack();
    if (found) return;
    if (future_annotations) {
      // The annotation of an annotated assignment and the return annotation of a def.
      const python::Node* skipped = nullptr;
      if (const auto* a = s.if_is<python::AnnAssign>()) skipped = a->annotation;
      if (const auto* f = s.if_is<python::FunctionDef>()) skipped = f->returns;
      if (skipped != nullptr) {
        // The children are visited one by one, leaving out the annotation by address, so that the
        // assigned value or the function body is still searched.
        python::for_each_child(s, [&](const python::Node& child) {
          if (&child != skipped) visit_node(child);
        });
        return;
      }
    }
    walk_stmt(s);
  }

  void visit_parameter(const python::Parameter& parameter) {
    if (!future_annotations) walk_parameter(parameter);
  }
};

}  // namespace

bool warns_before_code_generation(const python::Module& module, PythonVersion target, bool future_annotations) {
  if (module.exits_inside_finally && target::warns_of_exits_from_finally(target) && exits_finally(module.body, false)) {
    return true;
  }
  if (module.inversions.empty() || !target::warns_folding_bool_inversion(target)) return false;
  if (future_annotations) {
    // Only a walk tells an annotation's `~` from another.
    BoolInversion walk;
    walk.target = target;
    walk.future_annotations = true;
    walk.visit_module(module);
    return walk.found;
  }
  // Without the future import annotations count too, so position does not matter and the noted
  // operators can be tested without a walk.
  return std::any_of(module.inversions.begin(), module.inversions.end(),
                     [&](const python::UnaryOp* u) { return inverts_bool(*u, target); });
}

}  // namespace tulo::compiler::syntax
