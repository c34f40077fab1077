// Attributes: loads, stores and deletes, the LOAD_SUPER_ATTR forms of `super().name`, and the
// static attributes a class records from `self.name = ...` in its methods.
#include "compiler/expression/expression.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

namespace {

// The length CPython measures an identifier with: code points.
int32_t code_points(std::string_view text) {
  int32_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

Location attribute_location(Codegen& c, const python::Attribute& attribute, Location location) {
  return attribute_location(attribute, c.loc(attribute), location);
}

Location attribute_location(const python::Attribute& attribute, const Location& own, Location location) {
  if (location.lineno == own.end_lineno) return location;
  location.lineno = own.end_lineno;
  // Columns are in bytes, the name's length in code points: CPython mixes the two here.
  const int32_t length = code_points(attribute.attr.text);
  if (length <= own.end_col_offset) {
    location.col_offset = own.end_col_offset - length;
  } else {
    location.col_offset = -1;
    location.end_col_offset = -1;
  }
  location.end_lineno = std::max(location.lineno, location.end_lineno);
  if (location.lineno == location.end_lineno) {
    location.end_col_offset = std::max(location.col_offset, location.end_col_offset);
  }
  return location;
}

bool can_optimize_super_call(Codegen& c, const python::Attribute& attribute) {
  const auto* call = attribute.value->if_is<python::Call>();
  if (call == nullptr) return false;
  const auto* func = call->func->if_is<python::Name>();
  if (func == nullptr || func->id != "super" || attribute.attr.text == "__class__" ||
      !call->arguments->keywords.empty()) {
    return false;
  }
  // `super` must be the builtin as far as the compiler can see: global in this unit and never
  // mentioned at module level.
  if (c.scope_of("super") != scope::SymbolScope::GlobalImplicit) return false;
  const scope::ModuleAnalysis& analysis = c.analysis();
  const scope::NameId super_id = analysis.interner.lookup("super");
  if (super_id != scope::kNoName &&
      analysis.symbols.block(analysis.symbols.module_block()).scope_of(super_id) != scope::SymbolScope::None) {
    return false;
  }
  const python::ExprList args = call->arguments->args;
  if (args.size() == 2) {
    for (const python::Expr* arg : args) {
      if (arg->is<python::Starred>()) return false;
    }
    return true;
  }
  if (!args.empty()) return false;
  // Zero-argument form: the enclosing function has a first argument and sees `__class__`.
  const Unit& u = c.unit();
  if (u.argcount == 0 && u.posonlyargcount == 0) return false;
  if (u.type == UnitType::Class) return false;  // `__class__` is the class body's own cell
  return c.scope_of("__class__") == scope::SymbolScope::Free;
}

CompileResult<void> load_args_for_super(Codegen& c, const python::Call& call) {
  TULO_CHECK_OK(c.nameop(scope::well_known::kSuper, python::ExprContext::Load, c.loc(*call.func)));
  const python::ExprList args = call.arguments->args;
  if (args.size() == 2) {
    TULO_CHECK_OK(c.visit_expr(*args[0]));
    return c.visit_expr(*args[1]);
  }
  const Location location = c.loc(call);
  TULO_CHECK_OK(c.nameop(scope::well_known::kClass, python::ExprContext::Load, location));
  // The first argument is the unit's first local, whatever text it shows (an annotation
  // scope's `.format`).
  TULO_CHECK(c.unit().varnames.size() != 0, "zero-argument super() without a first argument");
  return c.nameop(c.unit().varnames.id_at(0), python::ExprContext::Load, location);
}

void note_static_attribute(Codegen& c, const python::Attribute& attribute) {
  if (!target::records_static_attributes(c.target())) return;
  const auto* name = attribute.value->if_is<python::Name>();
  if (name == nullptr || name->id != "self") return;
  // The innermost class below the current unit records it.
  for (size_t depth = c.unit_depth() - 1; depth-- > 0;) {
    Unit& u = c.unit_at(depth);
    if (u.type != UnitType::Class) continue;
    const std::string attr(attribute.attr.text);
    if (u.static_attribute_set.insert(attr).second) u.static_attributes.push_back(attr);
    return;
  }
}

CompileResult<void> compile_attribute(Codegen& c, const python::Attribute& e, python::ExprContext context) {
  const Location own = c.loc(e);
  Location location = own;
  if (context == python::ExprContext::Load && can_optimize_super_call(c, e)) {
    const auto& call = e.value->as<python::Call>();
    TULO_CHECK_OK(load_args_for_super(c, call));
    const Opcode opcode = call.arguments->args.empty() ? Opcode::LOAD_ZERO_SUPER_ATTR : Opcode::LOAD_SUPER_ATTR;
    c.addop_name(opcode, e.attr.text, location);
    c.addop(Opcode::NOP, attribute_location(e, own, location));
    return Ok();
  }
  if (context == python::ExprContext::Store) note_static_attribute(c, e);
  TULO_CHECK_OK(c.visit_expr(*e.value));
  location = attribute_location(e, own, location);
  switch (context) {
    case python::ExprContext::Load: c.addop_name(Opcode::LOAD_ATTR, e.attr.text, location); break;
    case python::ExprContext::Store: c.addop_name(Opcode::STORE_ATTR, e.attr.text, location); break;
    case python::ExprContext::Del: c.addop_name(Opcode::DELETE_ATTR, e.attr.text, location); break;
  }
  return Ok();
}

}  // namespace tulo::compiler::codegen::expressions
