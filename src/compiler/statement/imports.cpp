// Imports: `import a.b.c [as d]`, `from m import x [as y]`, relative and star imports, and
// 3.15's lazy imports.
#include "compiler/statement/statement.h"
#include "target/changes.h"

namespace tulo::compiler::statement {

namespace {

constexpr int kIntrinsicImportStar = 2;  // CALL_INTRINSIC_1

// 3.15 IMPORT_NAME operand flags: an explicitly lazy import, and one that may never be
// lazy (inside a function or class, in a try or handler region, or a star import).
constexpr int kImportLazy = 1;
constexpr int kImportEager = 2;

bool in_exception_region(const Codegen& cg) {
  for (const codegen::Frame& frame : cg.unit().frames) {
    switch (frame.kind()) {
      case codegen::FrameKind::TryExcept:
      case codegen::FrameKind::FinallyTry:
      case codegen::FrameKind::FinallyEnd:
      case codegen::FrameKind::ExceptionHandler:
      case codegen::FrameKind::ExceptionGroupHandler:
      case codegen::FrameKind::HandlerCleanup:
        return true;
      default:
        break;
    }
  }
  return false;
}

void import_name(Codegen& cg, std::string_view module, bool lazy, bool star, const Location& location) {
  cg.note_import_name(module);
  const int64_t index = cg.add_name(module);
  if (!target::imports_with_lazy_flags(cg.target())) {
    cg.addop_i(Opcode::IMPORT_NAME, index, location);
    return;
  }
  int flags = 0;
  if (lazy) {
    flags = kImportLazy;
  } else if (star || cg.unit().type != codegen::UnitType::Module || in_exception_region(cg)) {
    flags = kImportEager;
  }
  cg.addop_i(Opcode::IMPORT_NAME, (index << 2) | flags, location);
}

// Binds the module an `import a.b.c as d` imported: the attribute chain b.c is read with
// IMPORT_FROM, each step replacing the one before. The parts are the dotted name's own, never
// mangled (`from m import __x` mangles its name, in compile_import_from).
CompileResult<void> import_as(Codegen& cg, const Location& location, std::string_view name, std::string_view asname) {
  size_t dot = name.find('.');
  if (dot == std::string_view::npos) return cg.nameop(asname, python::ExprContext::Store, location);
  while (true) {
    const size_t start = dot + 1;
    dot = name.find('.', start);
    const std::string_view attribute =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    cg.addop_i(Opcode::IMPORT_FROM, cg.add_name(attribute, /*mangle=*/false), location);
    if (dot == std::string_view::npos) break;
    cg.addop_i(Opcode::SWAP, 2, location);
    cg.addop(Opcode::POP_TOP, location);
  }
  TULO_CHECK_OK(cg.nameop(asname, python::ExprContext::Store, location));
  cg.addop(Opcode::POP_TOP, location);
  return codegen::Ok();
}

}  // namespace

CompileResult<void> compile_import(Codegen& cg, const python::Import& statement) {
  const Location location = cg.loc(statement);
  for (const python::Alias* alias : statement.names) {
    const std::string_view name = alias->name.text;
    TULO_CHECK_OK(cg.addop_load_const(ConstantValue::from_u64(0), location));
    TULO_CHECK_OK(cg.addop_load_none(location));
    import_name(cg, name, statement.is_lazy, false, location);
    if (alias->asname.present()) {
      TULO_CHECK_OK(import_as(cg, location, name, alias->asname.text));
    } else {
      // `import a.b.c` binds the top-level package `a`.
      TULO_CHECK_OK(cg.nameop(name.substr(0, name.find('.')), python::ExprContext::Store, location));
    }
  }
  return codegen::Ok();
}

CompileResult<void> compile_import_from(Codegen& cg, const python::ImportFrom& statement) {
  const Location location = cg.loc(statement);
  TULO_CHECK_OK(cg.addop_load_const(ConstantValue::from_u64(statement.level), location));
  constant::ConstantVector names;
  names.reserve(statement.names.size());
  for (const python::Alias* alias : statement.names) names.push_back(ConstantValue::str(std::string(alias->name.text)));
  TULO_CHECK_OK(cg.addop_load_identifiers(ConstantValue::tuple(std::move(names)), location));
  const bool star = !statement.names.empty() && statement.names[0]->name.text == "*";
  import_name(cg, statement.module.present() ? statement.module.text : std::string_view(), statement.is_lazy, star,
              location);
  if (star) {
    cg.addop_i(Opcode::CALL_INTRINSIC_1, kIntrinsicImportStar, location);
    cg.addop(Opcode::POP_TOP, Location::none());
    return codegen::Ok();
  }
  for (const python::Alias* alias : statement.names) {
    cg.addop_name(Opcode::IMPORT_FROM, alias->name.text, location);
    const std::string_view store = alias->asname.present() ? alias->asname.text : alias->name.text;
    TULO_CHECK_OK(cg.nameop(store, python::ExprContext::Store, location));
  }
  // The module itself.
  cg.addop(Opcode::POP_TOP, location);
  return codegen::Ok();
}

}  // namespace tulo::compiler::statement
