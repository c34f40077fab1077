// The names a folded expression would have put into the names table.
#include "compiler/symbol/symbol.h"
#include "python/visitor.h"

namespace tulo::compiler::symbol {

namespace {

// Handles the kinds whose name uses differ from a plain walk of all children and leaves the rest
// to `walk_expr`. Duplicates are kept.
struct NameUseCollector : python::Visitor<NameUseCollector> {
  // Must be set before the walk starts, since it is dereferenced without a check.
  std::vector<NameUse>* out = nullptr;

  void visit_expr(const python::Expr& e) {
    switch (e.kind) {
      case python::NodeKind::Name: {
        std::string_view id = e.as<python::Name>().id;
        if (id != "__debug__") out->push_back(NameUse{std::string(id), 0});
        return;
      }
      case python::NodeKind::Attribute: {
        const auto& attribute = e.as<python::Attribute>();
        // The object comes before its attribute, so `a.b.c` gives a (kind 0), then b and c (kind
        // 1).
        visit_expr(*attribute.value);
        out->push_back(NameUse{std::string(attribute.attr.text), 1});
        return;
      }
      case python::NodeKind::Lambda: {
        // Only the defaults are evaluated where the lambda stands.
        const python::Parameters* parameters = e.as<python::Lambda>().parameters;
        if (parameters == nullptr) return;
        for (const auto& group : {parameters->posonlyargs, parameters->args, parameters->kwonlyargs}) {
          for (const python::ParameterWithDefault* p : group) {
            if (p->default_value != nullptr) visit_expr(*p->default_value);
          }
        }
        return;
      }
      case python::NodeKind::GeneratorExp: {
        const auto& generators = e.as<python::GeneratorExp>().generators;
        // Python evaluates just the first iterable outside the generator's own scope, so `(f(x)
        // for x in xs if y)` gives xs alone.
        if (!generators.empty()) visit_expr(*generators[0]->iter);
        return;
      }
      default:
        walk_expr(e);
    }
  }
};

}  // namespace

void collect_name_uses(const python::Expr& expression, std::vector<NameUse>& out) {
  NameUseCollector collector;
  collector.out = &out;
  collector.visit_expr(expression);
}

bool name_stored_by_unit(const Compiler& unit, std::string_view text) {
  NameId id = unit.context->interner().lookup(text);
  if (id == scope::kNoName) return false;
  // The sets below are keyed by stored ids, so a private name has to be mangled before it is
  // tested.
  NameId sid = stored_name_id(unit, text, id);
  if (unit.active_temporaries.contains(sid)) return true;
  if (!unit.function_like()) return false;
  // A name declared `global` does not count as a fast local even if it has a slot.
  if (unit.local_slots.contains(sid) && !unit.global_names.contains(sid)) return true;
  return unit.free_slots.contains(sid);
}

CompileResult<void> register_names_of_folded_expression(Compiler& unit, const python::Expr& expression) {
  std::vector<NameUse> uses;
  collect_name_uses(expression, uses);
  for (const NameUse& use : uses) {
    // Attribute names skip this test: with `x` a fast local, a folded `x.x` still enters x,
    // through the attribute.
    if (use.kind == 0) {
      unit.context->name_id(use.text);
      if (name_stored_by_unit(unit, use.text)) continue;
    }
    auto index = name_index(unit, use.text);
    if (!index) return Err(std::move(index).error());
  }
  return {};
}

}  // namespace tulo::compiler::symbol
