// Lambda expressions: defaults, the lambda's unit (its body returned, unless it is a
// generator) and the function object (CPython's compiler_lambda).
#include "compiler/definition/definitions.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using namespace definitions;

CompileResult<void> Codegen::compile_lambda(const python::Lambda& expression) {
  const Location location = loc(expression);
  TULO_TRY(const uint32_t flags, compile_default_arguments(*this, location, expression.parameters));
  TULO_CHECK_OK(enter_scope("<lambda>", UnitType::Lambda, expression, scope::BlockRole::Lambda, location.lineno));
  // Before 3.14 None is the first constant, so that nothing passes for a docstring.
  if (!target::drops_none_docstring_placeholder(target())) TULO_CHECK_OK(add_none_const());
  TULO_CHECK_OK(visit_expr(*expression.body));
  // A lambda returns its body's value; a generator lambda its last yield's (the value left on
  // the stack), with no None added.
  const bool generator = symbols().generator;
  if (!generator) {
    // The return takes the body's location (3.12.1 put it at the start of the lambda's line;
    // later 3.12 releases, like 3.13, at the body).
    addop(Opcode::RETURN_VALUE, loc(*expression.body));
  }
  TULO_TRY(auto code, exit_scope(!generator));
  return make_closure(std::move(code), flags, location);
}

}  // namespace tulo::compiler::codegen
