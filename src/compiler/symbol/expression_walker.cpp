// The walker over expressions of code the unit does not emit, and what it shares with the
// statement walker: the older targets' display folding, f-string parts, type parameters and
// match patterns.
#include <algorithm>

#include "common/invariant.h"
#include "compiler/constant/folding.h"
#include "compiler/scope/mangling.h"
#include "compiler/symbol/symbol.h"
#include "python/unparse.h"

namespace tulo::compiler::symbol {

using constant::ConstantValue;
using namespace python;

namespace {


void append_literal(std::vector<FStringPiece>& out, std::string_view text, bool surrogates) {
  if (text.empty()) return;
  if (!out.empty() && out.back().field == nullptr) {
    out.back().text += text;
    out.back().has_surrogates = out.back().has_surrogates || surrogates;
    return;
  }
  out.push_back(FStringPiece{std::string(text), surrogates, nullptr});
}

void append_elements(std::vector<FStringPiece>& out, const NodeList<InterpolatedElement*>& elements) {
  for (const InterpolatedElement* element : elements) {
    if (element->kind == NodeKind::Interpolation) {
      const auto& field = element->as<Interpolation>();
      if (field.has_debug_text()) append_literal(out, field.debug_text, false);
      out.push_back(FStringPiece{{}, false, &field});
    } else {
      const auto& literal = element->as<InterpolatedLiteral>();
      append_literal(out, literal.exact_value, literal.has_surrogates);
    }
  }
}

ConstantValue literal_piece_constant(const FStringPiece& piece) {
  return piece.has_surrogates ? ConstantValue::raw_str(piece.text) : ConstantValue::str(piece.text);
}

// The names a comprehension target binds.
void bound_names(const Expr& target, std::vector<std::string>& out) {
  switch (target.kind) {
    case NodeKind::Name:
      out.emplace_back(target.as<Name>().id);
      return;
    case NodeKind::Tuple:
      for (const Expr* e : target.as<Tuple>().elts) bound_names(*e, out);
      return;
    case NodeKind::List:
      for (const Expr* e : target.as<List>().elts) bound_names(*e, out);
      return;
    case NodeKind::Starred:
      bound_names(*target.as<Starred>().value, out);
      return;
    default:
      return;
  }
}

}  // namespace

std::optional<ConstantValue> legacy_try_fold(const Expr& e, PythonVersion target) {
  if (e.kind == NodeKind::FString || e.kind == NodeKind::Slice) return std::nullopt;
  constant::TargetLiteralStep step(target);
  return constant::fold_expression_in_unit(e, target, step, false);
}

std::optional<ConstantValue> fold_display_constant(const Compiler* legacy_unit, const Expr& e, bool allow_short) {
  if (legacy_unit == nullptr) return std::nullopt;
  const ExprList* elements = nullptr;
  bool is_set = false;
  if (e.kind == NodeKind::List && e.as<List>().ctx == ExprContext::Load) {
    elements = &e.as<List>().elts;
  } else if (e.kind == NodeKind::Set) {
    elements = &e.as<Set>().elts;
    is_set = true;
  } else {
    return std::nullopt;
  }
  if (elements->size() < 3 && !allow_short) return std::nullopt;
  constant::ConstantVector values;
  for (const Expr* element : *elements) {
    std::optional<ConstantValue> value = legacy_try_fold(*element, legacy_unit->target());
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  if (is_set) return ConstantValue::frozenset(ConstantValue::set_members_from_values(std::move(values)));
  return ConstantValue::tuple(std::move(values));
}

std::vector<ConstantValue> keyword_name_constants(std::span<Keyword* const> keywords) {
  std::vector<ConstantValue> out;
  out.reserve(keywords.size());
  for (const Keyword* k : keywords) {
    TULO_CHECK(k->arg.present(), "a keyword-names call has no `**` entry");
    out.push_back(ConstantValue::str(std::string(k->arg.text)));
  }
  return out;
}

std::vector<FStringPiece> fstring_pieces(const FString& fstring) {
  std::vector<FStringPiece> out;
  for (const Node* part : fstring.parts) {
    if (part->kind == NodeKind::StringPart) {
      const auto& literal = part->as<StringPart>();
      append_literal(out, literal.exact_value, literal.has_surrogates);
    } else if (part->kind == NodeKind::FStringPart) {
      append_elements(out, static_cast<const FStringPart*>(part)->elements);
    }
  }
  return out;
}

std::vector<FStringPiece> format_spec_pieces(const FormatSpec& spec) {
  std::vector<FStringPiece> out;
  append_elements(out, spec.elements);
  return out;
}

// ---- recording ----

void SymbolWalker::record_constant(const ConstantValue& value) {
  if (record_nested_strings) pending_strings.push_back(PendingString{value, false});
  if (record_constants) constants.push_back(value);
}

void SymbolWalker::add_constant(ConstantValue value) {
  if (record_constants) constants.push_back(std::move(value));
}

void SymbolWalker::pending_string(ConstantValue value, bool is_identifier) {
  if (record_nested_strings) pending_strings.push_back(PendingString{std::move(value), is_identifier});
}

void SymbolWalker::record_name(std::string_view text, bool always_in_names) {
  names.push_back(WalkerName{std::string(text), always_in_names});
}

std::string SymbolWalker::mangle(std::string_view name) const {
  if (!private_class_name) return std::string(name);
  return scope::mangled_text(name, *private_class_name);
}

void SymbolWalker::record_mangled_name_string(std::string_view name) {
  if (!record_nested_strings) return;
  std::string stored = mangle(name);
  bool unchanged = stored == name;
  pending_strings.push_back(PendingString{ConstantValue::str(std::move(stored)), unchanged});
}

void SymbolWalker::flush_pending_strings() {
  if (pending_strings.empty()) return;
  ScratchEvent event;
  event.kind = ScratchEvent::Kind::RecordStrings;
  event.strings = std::move(pending_strings);
  pending_strings.clear();
  events.push_back(std::move(event));
}

SymbolWalker::EventScope SymbolWalker::begin_statement_event(const Stmt& statement) {
  if (!(compile_definitions && record_nested_strings)) return {};
  flush_pending_strings();
  ScratchEvent event;
  event.kind = ScratchEvent::Kind::CompileStatement;
  event.statement = &statement;
  events.push_back(std::move(event));
  record_nested_strings = false;
  return EventScope{true};
}

SymbolWalker::EventScope SymbolWalker::begin_expression_event(const Expr& expression) {
  if (!(compile_definitions && record_nested_strings)) return {};
  flush_pending_strings();
  ScratchEvent event;
  event.kind = ScratchEvent::Kind::CompileExpression;
  event.expression = &expression;
  events.push_back(std::move(event));
  record_nested_strings = false;
  return EventScope{true};
}

void SymbolWalker::end_event(EventScope scope) {
  if (!scope.made) return;
  record_nested_strings = true;
  pending_strings.clear();
}

SymbolWalker SymbolWalker::body_walker(std::optional<std::string> class_name) const {
  SymbolWalker body;
  body.private_class_name = std::move(class_name);
  body.source_text = source_text;
  body.target = target;
  body.legacy_unit = legacy_unit;
  body.generator = generator;
  body.future_annotations = future_annotations;
  body.record_nested_strings = true;
  body.fold_mode = PythonVersion::Py314;
  return body;
}

void SymbolWalker::absorb(SymbolWalker&& body) {
  for (PendingString& s : body.pending_strings) pending_strings.push_back(std::move(s));
}

std::string SymbolWalker::unparse(const Expr& expression) const {
  auto text = python::unparse_expression(expression, source_text, target);
  return text ? std::move(text).value() : std::string();
}

// ---- expressions ----

void SymbolWalker::visit_membership_operand(const Expr& expression) {
  if (auto value = fold_display_constant(legacy_unit, expression, true)) {
    record_constant(*value);
    return;
  }
  visit_expr(expression);
}

void SymbolWalker::visit_fstring_parts(const std::vector<FStringPiece>& parts, bool in_format_spec) {
  if (parts.empty() || parts.size() > 30) {
    record_constant(ConstantValue::str(""));
    if (parts.size() > 30) record_name("join", true);
  }
  for (const FStringPiece& part : parts) {
    if (part.field == nullptr) {
      record_constant(literal_piece_constant(part));
      continue;
    }
    visit_expr(*part.field->expression);
    if (part.field->format_spec != nullptr) {
      visit_fstring_parts(format_spec_pieces(*part.field->format_spec), true);
    } else if (in_format_spec && target == PythonVersion::Py312) {
      // 3.12's parser gives a field nested in a format spec an empty string.
      record_constant(ConstantValue::str(""));
    }
  }
}

void SymbolWalker::visit_expr(const Expr& start) {
  const Expr* current = &start;
  while (true) {
    const Expr& e = *current;
    const bool legacy = legacy_unit != nullptr;
    // 1. The older targets load a constant display as one tuple or frozenset.
    if (legacy) {
      if (auto value = fold_display_constant(legacy_unit, e, false)) {
        record_constant(*value);
        return;
      }
    }
    // 2. Their code generator folds operations and tuples itself.
    if (legacy && (e.kind == NodeKind::BinOp || e.kind == NodeKind::UnaryOp || e.kind == NodeKind::Subscript ||
                   e.kind == NodeKind::Tuple)) {
      if (auto value = legacy_try_fold(e, legacy_unit->target())) {
        if (record_nested_strings) {
          if (compile_definitions) {
            flush_pending_strings();
            ScratchEvent event;
            event.kind = ScratchEvent::Kind::CompileExpression;
            event.expression = &e;
            events.push_back(std::move(event));
          } else {
            pending_strings.push_back(PendingString{*value, false});
          }
        }
        if (record_constants) {
          constants.push_back(std::move(*value));
        } else if (reachable) {
          expression_constants.push_back(&e);
        }
        return;
      }
    }
    // 3. A display with an element that does not fold.
    const ExprList* elements = nullptr;
    if (e.kind == NodeKind::Set) elements = &e.as<Set>().elts;
    if (e.kind == NodeKind::List) elements = &e.as<List>().elts;
    if (e.kind == NodeKind::Tuple) elements = &e.as<Tuple>().elts;
    if (elements != nullptr && !elements->empty()) {
      for (const Expr* element : *elements) {
        if (!constant::fold_expression_with_mode(*element, fold_mode)) {
          collection_fold_failed = true;
          break;
        }
      }
    }
    // 4. and 5. Slices.
    if (e.kind == NodeKind::Slice) {
      const auto& slice = e.as<Slice>();
      if (legacy) {
        for (const Expr* bound : {slice.lower, slice.upper}) {
          if (bound == nullptr) {
            record_constant(ConstantValue::none());
          } else {
            visit_expr(*bound);
          }
        }
        if (slice.step == nullptr) return;
        current = slice.step;
        continue;
      }
      if (auto value = constant::slice_constant(slice)) {
        pending_string(*value, false);
        add_constant(std::move(*value));
        return;
      }
    }
    std::optional<ConstantValue> literal = constant::literal_constant(e);
    // 6. A foldable expression of reachable code leaves its constant.
    if (reachable && !literal && constant::fold_expression_with_mode(e, fold_mode)) {
      expression_constants.push_back(&e);
    }
    // 7. f-strings.
    if (e.kind == NodeKind::FString) {
      visit_fstring_parts(fstring_pieces(e.as<FString>()));
      return;
    }
    // 8. and 9. Literals.
    if (literal) {
      if (record_nested_strings) pending_strings.push_back(PendingString{*literal, false});
      if (record_constants) {
        constants.push_back(std::move(*literal));
        return;
      }
    }
    // 10. By kind.
    switch (e.kind) {
      case NodeKind::Yield:
        if (e.as<Yield>().value == nullptr) {
          add_constant(ConstantValue::none());
          return;
        }
        break;
      case NodeKind::Await:
      case NodeKind::YieldFrom:
        if (record_constants) {
          visit_expr(e.kind == NodeKind::Await ? *e.as<Await>().value : *e.as<YieldFrom>().value);
          add_constant(ConstantValue::none());
          return;
        }
        break;
      case NodeKind::Lambda: {
        const auto& lambda = e.as<Lambda>();
        EventScope event = begin_expression_event(e);
        if (const Parameters* p = lambda.parameters) {
          for (const auto& group : {p->posonlyargs, p->args}) {
            for (const ParameterWithDefault* q : group) {
              if (q->default_value != nullptr) visit_expr(*q->default_value);
            }
          }
          for (const ParameterWithDefault* q : p->kwonlyargs) {
            if (q->default_value == nullptr) continue;
            record_mangled_name_string(q->parameter->name.text);
            visit_expr(*q->default_value);
          }
        }
        if (record_nested_strings) {
          SymbolWalker body = body_walker(private_class_name);
          body.visit_expr(*lambda.body);
          absorb(std::move(body));
        }
        end_event(event);
        return;
      }
      case NodeKind::GeneratorExp: {
        EventScope event = begin_expression_event(e);
        const auto& generators = e.as<GeneratorExp>().generators;
        if (!generators.empty()) visit_membership_operand(*generators[0]->iter);
        end_event(event);
        return;
      }
      case NodeKind::ListComp:
        return visit_comprehension_expr(e, e.as<ListComp>().generators, nullptr, *e.as<ListComp>().elt);
      case NodeKind::SetComp:
        return visit_comprehension_expr(e, e.as<SetComp>().generators, nullptr, *e.as<SetComp>().elt);
      case NodeKind::DictComp:
        return visit_comprehension_expr(e, e.as<DictComp>().generators, e.as<DictComp>().key,
                                        *e.as<DictComp>().value);
      case NodeKind::Call:
        if (record_nested_strings || record_constants) return visit_call(e.as<Call>());
        break;
      case NodeKind::Name: {
        const auto& name = e.as<Name>();
        if (name.ctx == ExprContext::Load && name.id == "__debug__") {
          add_constant(ConstantValue::boolean(true));
          return;
        }
        if (std::find(comprehension_names.begin(), comprehension_names.end(), name.id) == comprehension_names.end()) {
          record_name(name.id, false);
        }
        return;
      }
      case NodeKind::Attribute: {
        const auto& attribute = e.as<Attribute>();
        if (attribute.ctx == ExprContext::Store && attribute.value->kind == NodeKind::Name &&
            attribute.value->as<Name>().id == "self" && record_nested_strings) {
          ScratchEvent event;
          event.kind = ScratchEvent::Kind::PendingName;
          event.name = std::string(attribute.attr.text);
          events.push_back(std::move(event));
        }
        visit_expr(*attribute.value);
        record_name(attribute.attr.text, true);
        return;
      }
      case NodeKind::Dict:
        if (legacy) return visit_dict_display(e.as<Dict>());
        break;
      case NodeKind::Compare:
        if (legacy) {
          const auto& compare = e.as<Compare>();
          visit_expr(*compare.left);
          for (size_t i = 0; i < compare.comparators.size(); ++i) {
            bool last = i + 1 == compare.comparators.size();
            CmpOp op = compare.ops[i];
            if (last && (op == CmpOp::In || op == CmpOp::NotIn)) {
              visit_membership_operand(*compare.comparators[i]);
            } else {
              visit_expr(*compare.comparators[i]);
            }
          }
          return;
        }
        break;
      default:
        break;
    }
    walk_expr(e);
    return;
  }
}

void SymbolWalker::visit_comprehension_expr(const Expr& expression, const NodeList<Comprehension*>& generators,
                                            const Expr* key, const Expr& element) {
  EventScope event = begin_expression_event(expression);
  size_t mark = comprehension_names.size();
  if (!generators.empty()) {
    visit_membership_operand(*generators[0]->iter);
    for (const Comprehension* g : generators) bound_names(*g->target, comprehension_names);
    for (size_t i = 0; i < generators.size(); ++i) {
      const Comprehension& g = *generators[i];
      if (i > 0) {
        if (auto value = fold_display_constant(legacy_unit, *g.iter, true)) {
          record_constant(*value);
        } else {
          visit_expr(*g.iter);
        }
      }
      visit_expr(*g.target);
      for (const Expr* test : g.ifs) visit_expr(*test);
    }
  }
  if (key != nullptr) visit_expr(*key);
  visit_expr(element);
  comprehension_names.resize(mark);
  end_event(event);
}

void SymbolWalker::visit_call(const Call& call) {
  visit_expr(*call.func);
  const Arguments& arguments = *call.arguments;
  bool starred = false;
  for (const Expr* a : arguments.args) {
    visit_expr(*a);
    starred = starred || a->kind == NodeKind::Starred;
  }
  bool map_form = starred;
  if (!map_form && call.func->kind != NodeKind::Attribute) {
    map_form = arguments.args.size() + 2 * arguments.keywords.size() > 30;
  }
  visit_call_keywords(arguments.keywords, map_form);
}

void SymbolWalker::visit_call_keywords(const NodeList<Keyword*>& keywords, bool map_form) {
  map_form = map_form || std::any_of(keywords.begin(), keywords.end(), [](const Keyword* k) { return !k->arg.present(); });
  if (!map_form) {
    for (const Keyword* k : keywords) visit_expr(*k->value);
    std::vector<ConstantValue> key_names = keyword_name_constants(keywords);
    ConstantValue tuple = ConstantValue::tuple(constant::ConstantVector(key_names.begin(), key_names.end()));
    if (!keywords.empty()) add_constant(tuple);
    pending_string(std::move(tuple), true);
    return;
  }
  for (const Keyword* k : keywords) {
    if (k->arg.present()) {
      ConstantValue name = ConstantValue::str(std::string(k->arg.text));
      add_constant(name);
      pending_string(std::move(name), true);
    }
    visit_expr(*k->value);
  }
}

void SymbolWalker::visit_dict_display(const Dict& dict) {
  TULO_CHECK(legacy_unit != nullptr, "dict displays are folded by the older targets only");
  const auto& items = dict.items;
  size_t i = 0;
  while (i < items.size()) {
    if (items[i].key == nullptr) {
      visit_expr(*items[i].value);
      ++i;
      continue;
    }
    size_t end = i;
    while (end < items.size() && items[end].key != nullptr && end - i < 17) ++end;
    size_t run = end - i;
    constant::ConstantVector keys;
    bool folded = run >= 2 && run <= 15;
    for (size_t k = i; folded && k < end; ++k) {
      const Expr& key = *items[k].key;
      std::optional<ConstantValue> value = legacy_try_fold(key, legacy_unit->target());
      if (!value) {
        folded = false;
      } else {
        keys.push_back(std::move(*value));
      }
    }
    if (folded) {
      for (size_t k = i; k < end; ++k) visit_expr(*items[k].value);
      record_constant(ConstantValue::tuple(std::move(keys)));
    } else {
      for (size_t k = i; k < end; ++k) {
        visit_expr(*items[k].key);
        visit_expr(*items[k].value);
      }
    }
    i = end;
  }
}

void SymbolWalker::visit_type_params(const TypeParams& type_params) {
  for (const TypeParam* p : type_params.items) {
    pending_string(ConstantValue::str(std::string(p->name.text)), true);
    if (p->kind == NodeKind::TypeVar && p->bound != nullptr) visit_expr(*p->bound);
    if (p->default_value != nullptr) visit_expr(*p->default_value);
  }
}

void SymbolWalker::visit_pattern(const Pattern& pattern) {
  switch (pattern.kind) {
    case NodeKind::MatchValue:
      return visit_expr(*pattern.as<MatchValue>().value);
    case NodeKind::MatchSingleton:
      return;
    case NodeKind::MatchSequence:
      for (const Pattern* p : pattern.as<MatchSequence>().patterns) visit_pattern(*p);
      return;
    case NodeKind::MatchMapping: {
      const auto& mapping = pattern.as<MatchMapping>();
      // CPython binds the rest name after the sub-patterns.
      for (const Expr* key : mapping.keys) visit_expr(*key);
      for (const Pattern* p : mapping.patterns) visit_pattern(*p);
      if (mapping.rest.present()) record_name(mapping.rest.text, false);
      return;
    }
    case NodeKind::MatchClass: {
      const auto& match = pattern.as<MatchClass>();
      visit_expr(*match.cls);
      if (match.arguments != nullptr) {
        for (const Pattern* p : match.arguments->patterns) visit_pattern(*p);
        for (const PatternKeyword* k : match.arguments->keywords) visit_pattern(*k->pattern);
      }
      return;
    }
    case NodeKind::MatchStar:
      if (pattern.as<MatchStar>().name.present()) record_name(pattern.as<MatchStar>().name.text, false);
      return;
    case NodeKind::MatchAs: {
      // The sub-pattern is matched before the name is bound.
      const auto& as = pattern.as<MatchAs>();
      if (as.pattern != nullptr) visit_pattern(*as.pattern);
      if (as.name.present()) record_name(as.name.text, false);
      return;
    }
    case NodeKind::MatchOr:
      for (const Pattern* p : pattern.as<MatchOr>().patterns) visit_pattern(*p);
      return;
    default:
      return;
  }
}

}  // namespace tulo::compiler::symbol
