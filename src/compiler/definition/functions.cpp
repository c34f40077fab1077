// Function definitions (`def`, `async def`): decorators, defaults, annotations, the body unit,
// the function object, and the type-parameter unit of a generic function (CPython's
// compiler_function, compiler_function_body, compiler_visit_annotations).
#include <algorithm>

#include "common/str_cat.h"
#include "compiler/definition/definitions.h"
#include "python/unparse.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using namespace definitions;

namespace definitions {

CompileResult<void> compile_annotation_value(Codegen& c, const python::Expr& annotation, const Location& location) {
  if (c.future_annotations()) {
    auto text = python::unparse_expression(annotation, c.source(), c.target());
    if (!text) return Err(CompileError::unsupported(text.error().message));
    // The text stands for the annotation as written: no `not` the optimiser folds moves its
    // location.
    return c.addop_load_const(ConstantValue::str(std::move(text).value()), c.loc_of_range(annotation.range));
  }
  if (const auto* starred = annotation.if_is<python::Starred>()) {
    // `*args: *Ts` stores the one element of the unpacking.
    TULO_CHECK_OK(c.visit_expr(*starred->value));
    c.addop_i(Opcode::UNPACK_SEQUENCE, 1, location);
    return Ok();
  }
  return c.visit_expr(annotation);
}

namespace {

// The (name, annotation) pairs of a function in the order CPython emits them: positional
// parameters, positional-only ones (3.15: positional-only first), *args, keyword-only ones,
// **kwargs, the return annotation.
struct AnnotationEntry {
  std::string_view name;
  const python::Expr* annotation;
};

std::vector<AnnotationEntry> annotation_entries(const Codegen& c, const python::FunctionDef& statement) {
  std::vector<AnnotationEntry> entries;
  const python::Parameters& parameters = *statement.parameters;
  auto add = [&](const python::Parameter* p) {
    if (p != nullptr && p->annotation != nullptr) entries.push_back({p->name.text, p->annotation});
  };
  auto add_list = [&](python::NodeList<python::ParameterWithDefault*> list) {
    for (const python::ParameterWithDefault* p : list) add(p->parameter);
  };
  if (target::annotates_positional_only_first(c.target())) {
    add_list(parameters.posonlyargs);
    add_list(parameters.args);
  } else {
    add_list(parameters.args);
    add_list(parameters.posonlyargs);
  }
  add(parameters.vararg);
  add_list(parameters.kwonlyargs);
  add(parameters.kwarg);
  if (statement.returns != nullptr) entries.push_back({"return", statement.returns});
  return entries;
}

CompileResult<void> compile_annotation_entries(Codegen& c, const std::vector<AnnotationEntry>& entries,
                                               const Location& location) {
  for (const AnnotationEntry& entry : entries) {
    TULO_CHECK_OK(c.addop_load_mangled_name(entry.name, location));
    TULO_CHECK_OK(compile_annotation_value(c, *entry.annotation, location));
  }
  return Ok();
}

// The function's own unit: docstring, statements, the generator wrapping, and the function
// object with the attributes in `flags` (already on the stack).
CompileResult<void> compile_function_body(Codegen& c, const python::FunctionDef& statement, uint32_t flags,
                                          int32_t firstlineno, const Location& location) {
  const UnitType type = statement.is_async ? UnitType::AsyncFunction : UnitType::Function;
  TULO_CHECK_OK(c.enter_scope(statement.name.text, type, statement, scope::BlockRole::Function, firstlineno));
  const python::StmtList body = statement.body;
  size_t first = 0;
  // The docstring is the first constant; without one, None takes its place so that no other
  // constant can pass for it (before 3.14, which marks docstrings with a code flag instead).
  // From 3.13 the docstring statement is skipped even when -OO drops the docstring.
  std::optional<ConstantValue> docstring = c.docstring_of(body);
  if (docstring && target::skips_docstring_statement_under_oo(c.target())) first = 1;
  if (c.options().optimize >= 2) docstring.reset();
  if (docstring) {
    first = 1;
    TULO_CHECK_OK(c.add_const(std::move(*docstring)));
    if (target::flags_docstrings(c.target())) c.unit().flags |= kHasDocstringFlag;
  } else if (!target::drops_none_docstring_placeholder(c.target())) {
    TULO_CHECK_OK(c.add_none_const());
  }
  const scope::Block& block = c.symbols();
  const bool generator_like = block.generator || block.coroutine;
  // From 3.13 the StopIteration handler is a frame block of its own around the body (it counts
  // towards the limit of nested blocks).
  const bool stop_frame = generator_like && target::stop_iteration_handler_is_frame_block(c.target());
  LabelId start;
  if (stop_frame) {
    start = c.new_label();
    c.use_label(start);
    TULO_CHECK_OK(c.push_frame(Location::none(), FrameKind::StopIteration, start, LabelId{}));
  }
  for (size_t i = first; i < body.size(); ++i) TULO_CHECK_OK(c.visit_stmt(*body[i]));
  if (generator_like) {
    c.wrap_in_stopiteration_handler();
    if (stop_frame) c.pop_frame(FrameKind::StopIteration, start);
  }
  TULO_TRY(auto code, c.exit_scope(true));
  return c.make_closure(std::move(code), flags, location);
}

}  // namespace

CompileResult<uint32_t> compile_function_annotations(Codegen& c, const python::FunctionDef& statement,
                                                     const Location& location) {
  const std::vector<AnnotationEntry> entries = annotation_entries(c, statement);
  if (entries.empty()) return uint32_t{0};
  if (!target::defers_annotations(c.target())) {
    TULO_CHECK_OK(compile_annotation_entries(c, entries, location));
    c.addop_i(Opcode::BUILD_TUPLE, 2 * static_cast<int64_t>(entries.size()), location);
    return kFunctionAnnotations;
  }
  // 3.14+: `__annotate__(format)` returns the dictionary (strings under the future import).
  TULO_CHECK_OK(enter_annotation_scope(c, "__annotate__", statement, scope::BlockRole::Annotations, location,
                                       location.lineno));
  TULO_CHECK_OK(compile_annotation_entries(c, entries, location));
  c.addop_i(Opcode::BUILD_MAP, static_cast<int64_t>(entries.size()), location);
  TULO_CHECK_OK(finish_annotation_scope(c, location));
  return kFunctionAnnotate;
}

}  // namespace definitions

CompileResult<void> Codegen::compile_function_def(const python::FunctionDef& statement) {
  TULO_CHECK_OK(compile_decorators(*this, statement.decorator_list));
  const Location location = stmt_loc(statement);
  const int32_t firstlineno = first_line_of(*this, location, statement.decorator_list);
  const bool generic = statement.type_params != nullptr && !statement.type_params->items.empty();
  // 3.12 calls the type-parameter function with a NULL below it.
  if (generic && !target::pushes_null_after_callable(target())) addop(Opcode::PUSH_NULL, location);

  TULO_TRY(uint32_t flags, compile_default_arguments(*this, location, statement.parameters));

  int num_type_param_args = 0;
  if (generic) {
    // The defaults become the arguments of the type-parameter function (`.defaults`,
    // `.kwdefaults`), which passes them on to the function it makes.
    if (flags & kFunctionDefaults) ++num_type_param_args;
    if (flags & kFunctionKwDefaults) ++num_type_param_args;
    if (num_type_param_args == 2) addop_i(Opcode::SWAP, 2, location);
    const UnitType type =
        target::generic_parameters_are_annotation_scopes(target()) ? UnitType::Annotations : UnitType::TypeParams;
    TULO_CHECK_OK(enter_scope(str_cat("<generic parameters of ", statement.name.text, ">"), type, statement,
                              scope::BlockRole::TypeParameters, firstlineno));
    TULO_CHECK_OK(compile_type_params(*this, *statement.type_params));
    for (int i = 0; i < num_type_param_args; ++i) addop_i(Opcode::LOAD_FAST, i, location);
  }

  TULO_TRY(const uint32_t annotations, compile_function_annotations(*this, statement, location));
  flags |= annotations;

  TULO_CHECK_OK(compile_function_body(*this, statement, flags, firstlineno, location));

  if (generic) {
    addop_i(Opcode::SWAP, 2, location);
    addop_i(Opcode::CALL_INTRINSIC_2, intrinsic::kSetFunctionTypeParams, location);
    TULO_TRY(auto code, exit_scope(false));
    TULO_CHECK_OK(make_closure(std::move(code), 0, location));
    if (!target::pushes_null_after_callable(target())) {
      if (num_type_param_args > 0) addop_i(Opcode::SWAP, num_type_param_args + 1, location);
      addop_i(Opcode::CALL, num_type_param_args, location);
    } else if (num_type_param_args > 0) {
      // The function slides under its arguments; the first one fills the self slot.
      addop_i(Opcode::SWAP, num_type_param_args + 1, location);
      addop_i(Opcode::CALL, num_type_param_args - 1, location);
    } else {
      addop(Opcode::PUSH_NULL, location);
      addop_i(Opcode::CALL, 0, location);
    }
  }

  apply_decorators(*this, statement.decorator_list);
  return nameop(statement.name.text, python::ExprContext::Store, location);
}

}  // namespace tulo::compiler::codegen
