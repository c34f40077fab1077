// What the definition compilers share: decorators, parameter defaults, the set-up and the end
// of annotation scopes, and the free variables of a finished code object.
#include "compiler/definition/definitions.h"

#include "common/str_cat.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::definitions {

int32_t first_line_of(Codegen& c, const Location& location, python::NodeList<python::Decorator*> decorators) {
  if (!decorators.empty()) return c.loc(*decorators[0]->expression).lineno;
  return location.lineno;
}

CompileResult<void> compile_decorators(Codegen& c, python::NodeList<python::Decorator*> decorators) {
  for (const python::Decorator* decorator : decorators) TULO_CHECK_OK(c.visit_expr(*decorator->expression));
  return Ok();
}

void apply_decorators(Codegen& c, python::NodeList<python::Decorator*> decorators) {
  // The decorator and the decorated object form a call's callable and argument (3.12: its
  // method and callable), so no NULL is pushed.
  for (uint32_t i = decorators.size(); i-- > 0;) c.addop_i(Opcode::CALL, 0, c.loc(*decorators[i]->expression));
}

CompileResult<uint32_t> compile_default_arguments(Codegen& c, const Location& location,
                                                  const python::Parameters* parameters) {
  if (parameters == nullptr) return uint32_t{0};
  uint32_t flags = 0;
  uint32_t defaults = 0;
  for (auto list : {parameters->posonlyargs, parameters->args}) {
    for (const python::ParameterWithDefault* p : list) {
      if (p->default_value == nullptr) continue;
      TULO_CHECK_OK(c.visit_expr(*p->default_value));
      ++defaults;
    }
  }
  if (defaults > 0) {
    c.addop_i(Opcode::BUILD_TUPLE, defaults, location);
    flags |= kFunctionDefaults;
  }
  // Keyword-only defaults: 3.12/3.13 push the values, then the tuple of their (mangled) names
  // as one constant; 3.14 and later push each name before its value and build a map.
  const bool pairs = target::drops_build_const_key_map(c.target());
  constant::ConstantVector keys;
  uint32_t count = 0;
  for (const python::ParameterWithDefault* p : parameters->kwonlyargs) {
    if (p->default_value == nullptr) continue;
    if (pairs) {
      TULO_CHECK_OK(c.addop_load_mangled_name(p->parameter->name.text, location));
    } else {
      keys.push_back(ConstantValue::str(c.mangle(p->parameter->name.text)));
    }
    TULO_CHECK_OK(c.visit_expr(*p->default_value));
    ++count;
  }
  if (count > 0) {
    if (pairs) {
      c.addop_i(Opcode::BUILD_MAP, count, location);
    } else {
      // The names that mangling left unchanged are the parser's identifiers.
      for (const python::ParameterWithDefault* p : parameters->kwonlyargs) {
        if (p->default_value != nullptr && c.mangle(p->parameter->name.text) == p->parameter->name.text) {
          c.note_identifier_constant(p->parameter->name.text);
        }
      }
      TULO_CHECK_OK(c.addop_load_const(ConstantValue::tuple(std::move(keys)), location));
      c.addop_i(Opcode::BUILD_CONST_KEY_MAP, count, location);
    }
    flags |= kFunctionKwDefaults;
  }
  return flags;
}

CompileResult<void> enter_annotation_scope(Codegen& c, std::string_view name, const python::Node& node,
                                           scope::BlockRole role, const Location& location, int32_t firstlineno) {
  TULO_CHECK_OK(c.enter_scope(name, UnitType::Annotations, node, role, firstlineno));
  // `.format` is the scope's only parameter: local 0.
  c.addop_i(Opcode::LOAD_FAST, 0, location);
  // VALUE_WITH_FAKE_GLOBALS (2) is the highest format the code generator's functions answer.
  TULO_CHECK_OK(c.addop_load_const(ConstantValue::from_u64(2), location));
  c.addop_i(Opcode::COMPARE_OP, (4 << 5) | 4, location);  // `>` with the boolean-result mask
  const LabelId body = c.new_label();
  c.addop_jump(Opcode::POP_JUMP_IF_FALSE, body, location);
  c.addop_i(Opcode::LOAD_COMMON_CONSTANT, 1, location);  // NotImplementedError
  c.addop_i(Opcode::RAISE_VARARGS, 1, location);
  c.use_label(body);
  return Ok();
}

CompileResult<void> finish_annotation_scope(Codegen& c, const Location& location) {
  c.addop(Opcode::RETURN_VALUE, location);
  TULO_TRY(auto code, c.exit_scope(true));
  return c.make_closure(std::move(code), 0, location);
}

}  // namespace tulo::compiler::codegen::definitions
