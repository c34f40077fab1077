// Class definitions: the class body unit (its fixed prologue, the body, the static attributes
// and the cells it hands to the class), the call of the class builder with the bases and
// keywords, the type-parameter unit of a generic class, decorators (CPython's compiler_class
// and compiler_class_body).
#include <algorithm>

#include "common/str_cat.h"
#include "compiler/definition/definitions.h"
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using namespace definitions;

namespace {

// The class body as a function: its code object, made into a function below the class
// builder, followed by the class name.
CompileResult<void> compile_class_body(Codegen& c, const python::ClassDef& statement, int32_t firstlineno,
                                       const Location& header) {
  TULO_CHECK_OK(c.enter_scope(statement.name.text, UnitType::Class, statement, scope::BlockRole::Class, firstlineno));
  // Private names in the body are mangled with the class name.
  c.unit().private_name = std::string(statement.name.text);
  const Location location{firstlineno, firstlineno, 0, 0};
  TULO_CHECK_OK(c.nameop(scope::well_known::kName, python::ExprContext::Load, location));
  TULO_CHECK_OK(c.nameop(scope::well_known::kModule, python::ExprContext::Store, location));
  // A class whose qualified name is its name stores that name, the parser's identifier.
  if (c.unit().qualname == c.unit().name) {
    TULO_CHECK_OK(c.addop_load_identifiers(ConstantValue::str(c.unit().qualname), location));
  } else {
    TULO_CHECK_OK(c.addop_load_class_qualname(location));
  }
  TULO_CHECK_OK(c.nameop(scope::well_known::kQualname, python::ExprContext::Store, location));
  if (target::stores_class_firstlineno(c.target())) {
    TULO_CHECK_OK(c.addop_load_const(ConstantValue::from_i64(firstlineno), location));
    TULO_CHECK_OK(c.nameop(scope::well_known::kFirstLineNo, python::ExprContext::Store, location));
  }
  if (statement.type_params != nullptr && !statement.type_params->items.empty()) {
    TULO_CHECK_OK(c.nameop(scope::well_known::kDotTypeParams, python::ExprContext::Load, location));
    TULO_CHECK_OK(c.nameop(scope::well_known::kTypeParams, python::ExprContext::Store, location));
  }
  const scope::Block& block = c.symbols();
  // The class namespace itself, for the annotation scopes that look names up in it (a cell the
  // nameop of a class body would not store to).
  if (block.needs_classdict) {
    c.addop(Opcode::LOAD_LOCALS, location);
    c.addop_i(Opcode::STORE_DEREF, c.deref_index("__classdict__"), location);
  }
  // The set of conditional annotations that ran: also where the cell exists only because a class
  // nested deeper (through a function) annotates conditionally and its free name resolves here.
  if (target::tracks_conditional_annotations(c.target()) &&
      (block.has_conditional_annotations || block.conditional_annotations_cell)) {
    c.addop_i(Opcode::BUILD_SET, 0, location);
    c.addop_i(Opcode::STORE_DEREF, c.deref_index("__conditional_annotations__"), location);
  }
  TULO_CHECK_OK(c.compile_body(statement.body, location));
  if (target::records_static_attributes(c.target())) {
    // The attributes the methods store through `self`, sorted.
    std::vector<std::string> names = c.unit().static_attributes;
    std::sort(names.begin(), names.end());
    constant::ConstantVector items;
    items.reserve(names.size());
    for (std::string& name : names) items.push_back(ConstantValue::str(std::move(name)));
    TULO_CHECK_OK(c.addop_load_identifiers(ConstantValue::tuple(std::move(items)), Location::none()));
    TULO_CHECK_OK(c.nameop(scope::well_known::kStaticAttributes, python::ExprContext::Store, Location::none()));
  }
  // What follows hands the class its cells: the namespace cell, and `__class__` for
  // zero-argument super() (returned to the class builder, which fills it).
  if (block.needs_classdict) {
    c.addop_i(Opcode::LOAD_CLOSURE, *c.unit().cellvars.find("__classdict__"), Location::none());
    TULO_CHECK_OK(c.nameop(scope::well_known::kClassDictCell, python::ExprContext::Store, Location::none()));
  }
  if (block.needs_class_closure) {
    c.addop_i(Opcode::LOAD_CLOSURE, *c.unit().cellvars.find("__class__"), Location::none());
    c.addop_i(Opcode::COPY, 1, Location::none());
    TULO_CHECK_OK(c.nameop(scope::well_known::kClassCell, python::ExprContext::Store, Location::none()));
  } else {
    TULO_CHECK_OK(c.addop_load_none(Location::none()));
  }
  c.addop(Opcode::RETURN_VALUE, Location::none());
  TULO_TRY(auto code, c.exit_scope(true));

  if (target::pushes_null_after_callable(c.target())) {
    c.addop(Opcode::LOAD_BUILD_CLASS, header);
    c.addop(Opcode::PUSH_NULL, header);
  } else {
    c.addop(Opcode::PUSH_NULL, header);
    c.addop(Opcode::LOAD_BUILD_CLASS, header);
  }
  TULO_CHECK_OK(c.make_closure(std::move(code), 0, header));
  return c.addop_load_identifiers(ConstantValue::str(std::string(statement.name.text)), header);
}

python::ExprList bases_of(const python::ClassDef& statement) {
  return statement.arguments != nullptr ? statement.arguments->args : python::ExprList();
}

python::NodeList<python::Keyword*> keywords_of(const python::ClassDef& statement) {
  return statement.arguments != nullptr ? statement.arguments->keywords : python::NodeList<python::Keyword*>();
}

}  // namespace

CompileResult<void> Codegen::compile_class_def(const python::ClassDef& statement) {
  TULO_CHECK_OK(compile_decorators(*this, statement.decorator_list));
  const Location location = stmt_loc(statement);
  const int32_t firstlineno = first_line_of(*this, location, statement.decorator_list);
  const bool generic = statement.type_params != nullptr && !statement.type_params->items.empty();
  if (generic) {
    if (!target::pushes_null_after_callable(target())) addop(Opcode::PUSH_NULL, location);
    const UnitType type =
        target::generic_parameters_are_annotation_scopes(target()) ? UnitType::Annotations : UnitType::TypeParams;
    TULO_CHECK_OK(enter_scope(str_cat("<generic parameters of ", statement.name.text, ">"), type, statement,
                              scope::BlockRole::TypeParameters, firstlineno));
    unit().private_name = std::string(statement.name.text);
    TULO_CHECK_OK(compile_type_params(*this, *statement.type_params));
    TULO_CHECK_OK(nameop(scope::well_known::kDotTypeParams, python::ExprContext::Store, location));
  }

  TULO_CHECK_OK(compile_class_body(*this, statement, firstlineno, location));

  if (generic) {
    TULO_CHECK_OK(nameop(scope::well_known::kDotTypeParams, python::ExprContext::Load, location));
    addop_i(Opcode::CALL_INTRINSIC_1, intrinsic::kSubscriptGeneric, location);
    TULO_CHECK_OK(nameop(scope::well_known::kDotGenericBase, python::ExprContext::Store, location));
    // `Generic[T, ...]` is the last base.
    const expressions::InjectedName generic_base{".generic_base", location};
    TULO_CHECK_OK(
        expressions::call_helper_with(*this, location, 2, &generic_base, bases_of(statement), keywords_of(statement)));
    TULO_TRY(auto code, exit_scope(false));
    TULO_CHECK_OK(make_closure(std::move(code), 0, location));
    if (target::pushes_null_after_callable(target())) addop(Opcode::PUSH_NULL, location);
    addop_i(Opcode::CALL, 0, location);
  } else {
    TULO_CHECK_OK(call_helper(location, 2, bases_of(statement), keywords_of(statement)));
  }

  apply_decorators(*this, statement.decorator_list);
  return nameop(statement.name.text, python::ExprContext::Store, location);
}

}  // namespace tulo::compiler::codegen
