// Displays: tuples, lists, sets and dicts, with `*` and `**` unpacking, the step-wise build of
// long displays, and (3.12 and 3.13) the constant forms of displays whose items are all
// constants.
#include "compiler/expression/expression.h"
#include "constant/constant_table.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

namespace {

// Emits the code that leaves one finished container on the stack for a display, choosing between a
// loaded constant, a single build from stacked items and a container grown step by step. Tuples,
// lists and sets meet in starunpack_helper, which also takes values the caller has already pushed
// and an injected name. Dicts are cut into runs of plain entries by compile_dict, built by subdict
// and merged in source order. visit_iterable reuses the same helpers to give a list or set a
// cheaper form where the target's optimiser would.
struct SequenceOps {
  Opcode build;
  Opcode add;
  Opcode extend;
};

// A tuple cannot grow, so it shares the list opcodes and is converted at the end by whoever uses
// them.
SequenceOps ops_of(SequenceKind kind) {
  switch (kind) {
    case SequenceKind::Set: return {Opcode::BUILD_SET, Opcode::SET_ADD, Opcode::SET_UPDATE};
    case SequenceKind::List:
    case SequenceKind::Tuple: break;
  }
  return {Opcode::BUILD_LIST, Opcode::LIST_APPEND, Opcode::LIST_EXTEND};
}

// The values of the elements when every one is a constant for the code generator.
std::optional<constant::ConstantVector> all_constants(Codegen& c, python::ExprList elements) {
  // Most displays hold an element that cannot fold by its kind: known before any is folded.
  for (const python::Expr* element : elements) {
    if (!may_fold(c, *element)) return std::nullopt;
  }
  constant::ConstantVector values;
  values.reserve(elements.size());
  for (const python::Expr* element : elements) {
    std::optional<ConstantValue> value = folded_constant(c, *element);
    if (!value) return std::nullopt;
    values.push_back(std::move(*value));
  }
  return values;
}

ConstantValue frozenset_of(Codegen& c, const constant::ConstantVector& values) {
  return constant::frozenset_from_values(c.unit().consts, values);
}

CompileResult<void> load_injected(Codegen& c, const InjectedName& injected, const Location& location) {
  return c.nameop(injected.name, python::ExprContext::Load, location);
}

}  // namespace

// The top `pushed` stack values become the first items of the container, ahead of elements and the
// injected name. Every path consumes them through the operand of its first build instruction.
CompileResult<void> starunpack_helper(Codegen& c, const Location& location, python::ExprList elements,
                                      const InjectedName* injected, int pushed, SequenceKind kind) {
  const SequenceOps ops = ops_of(kind);
  const bool before_314 = !target::loads_injected_name_last(c.target());
  // Before 3.14 an injected name is one more element; from 3.14 it is loaded after the others.
  const int n = static_cast<int>(elements.size()) + (before_314 && injected != nullptr ? 1 : 0);
  // Shorter displays load their items one by one. A starred element does not fold, so unpacking
  // never takes this path.
  if (before_314 && injected == nullptr && n > 2) {
    if (std::optional<constant::ConstantVector> values = all_constants(c, elements)) {
      if (kind == SequenceKind::Tuple && pushed == 0) {
        return c.addop_load_const(ConstantValue::tuple(std::move(*values)), location);
      }
      // `[1, 2, 3]` becomes BUILD_LIST 0, the constant (1, 2, 3) and LIST_EXTEND 1. The constant
      // is only a source to copy from, since a list or set must be a new mutable object each time.
      ConstantValue folded =
          kind == SequenceKind::Set ? frozenset_of(c, *values) : ConstantValue::tuple(std::move(*values));
      c.addop_i(ops.build, pushed, location);
      TULO_CHECK_OK(c.addop_load_const(std::move(folded), location));
      c.addop_i(ops.extend, 1, location);
      if (kind == SequenceKind::Tuple) c.addop_i(Opcode::CALL_INTRINSIC_1, 6, location);  // LIST_TO_TUPLE
      return Ok();
    }
  }
  // From 3.14 n leaves the injected name out, so it is added here to keep the stack estimate
  // complete.
  const bool big = n + pushed + (!before_314 && injected != nullptr ? 1 : 0) > kStackUseGuideline;
  bool seen_star = false;
  for (const python::Expr* element : elements) seen_star |= element->is<python::Starred>();
  if (!seen_star && !big) {
    for (const python::Expr* element : elements) TULO_CHECK_OK(c.visit_expr(*element));
    int count = static_cast<int>(elements.size());
    if (injected != nullptr) {
      TULO_CHECK_OK(load_injected(c, *injected, before_314 ? injected->location : location));
      ++count;
    }
    // With all items on the stack a tuple is built directly; ops.build would make a list.
    c.addop_i(kind == SequenceKind::Tuple ? Opcode::BUILD_TUPLE : ops.build, count + pushed, location);
    return Ok();
  }
  // True once the container itself is on the stack. Until then, visited items simply pile up and
  // are counted by the build at the first star.
  bool built = false;
  if (big) {
    // A long display starts its container at once and adds each item as it comes, which keeps the
    // stack shallow.
    c.addop_i(ops.build, pushed, location);
    built = true;
  }
  for (uint32_t i = 0; i < elements.size(); ++i) {
    const python::Expr* element = elements[i];
    if (const auto* starred = element->if_is<python::Starred>()) {
      if (!built) {
        // In `[a, b, *c, d]` the star is at i = 2, so BUILD_LIST 2 collects a and b, LIST_EXTEND
        // adds c and LIST_APPEND adds d.
        c.addop_i(ops.build, static_cast<int64_t>(i) + pushed, location);
        built = true;
      }
      TULO_CHECK_OK(c.visit_expr(*starred->value));
      c.addop_i(ops.extend, 1, location);
    } else {
      TULO_CHECK_OK(c.visit_expr(*element));
      if (built) c.addop_i(ops.add, 1, location);
    }
  }
  // The container exists by now: this point is reached only for a big display or after a star.
  if (injected != nullptr) {
    TULO_CHECK_OK(load_injected(c, *injected, before_314 ? injected->location : location));
    c.addop_i(ops.add, 1, location);
  }
  if (kind == SequenceKind::Tuple) c.addop_i(Opcode::CALL_INTRINSIC_1, 6, location);
  return Ok();
}

CompileResult<void> compile_tuple(Codegen& c, const python::Tuple& e) {
  switch (e.ctx) {
    case python::ExprContext::Store: return assignment_helper(c, c.loc(e), e.elts);
    case python::ExprContext::Load: return starunpack_helper(c, c.loc(e), e.elts, nullptr, 0, SequenceKind::Tuple);
    case python::ExprContext::Del: break;
  }
  // Deleting builds nothing: each element is visited in turn as a target of its own.
  for (const python::Expr* element : e.elts) TULO_CHECK_OK(c.visit_expr(*element));
  return Ok();
}

CompileResult<void> compile_list(Codegen& c, const python::List& e) {
  switch (e.ctx) {
    case python::ExprContext::Store: return assignment_helper(c, c.loc(e), e.elts);
    case python::ExprContext::Load: return starunpack_helper(c, c.loc(e), e.elts, nullptr, 0, SequenceKind::List);
    case python::ExprContext::Del: break;
  }
  // As for tuples, a deleted list only passes the visit on to its elements.
  for (const python::Expr* element : e.elts) TULO_CHECK_OK(c.visit_expr(*element));
  return Ok();
}

CompileResult<void> compile_set(Codegen& c, const python::Set& e) {
  return starunpack_helper(c, c.loc(e), e.elts, nullptr, 0, SequenceKind::Set);
}

namespace {

// Entries [begin, end) of a dict display, none of them `**`, as one new dict.
CompileResult<void> subdict(Codegen& c, const python::Dict& e, uint32_t begin, uint32_t end) {
  const Location location = c.loc(e);
  const uint32_t n = end - begin;
  // Each entry puts two values on the stack, a key and its value.
  const bool big = n * 2 > kStackUseGuideline;
  const auto may_fold_key = [&](const python::DictItem& item) { return may_fold(c, *item.key); };
  if (n > 1 && !big && !target::drops_build_const_key_map(c.target()) &&
      std::all_of(e.items.begin() + begin, e.items.begin() + end, may_fold_key)) {
    constant::ConstantVector keys;
    keys.reserve(n);
    for (uint32_t i = begin; i < end; ++i) {
      std::optional<ConstantValue> key = folded_constant(c, *e.items[i].key);
      // Nothing has been emitted yet, so a key that fails to fold just leaves keys short, and the
      // size check below turns to the general form.
      if (!key) break;
      keys.push_back(std::move(*key));
    }
    if (keys.size() == n) {
      // The keys travel as one constant tuple on top of the values: `{"a": x, "b": y}` gives x, y,
      // ("a", "b") and BUILD_CONST_KEY_MAP 2.
      for (uint32_t i = begin; i < end; ++i) TULO_CHECK_OK(c.visit_expr(*e.items[i].value));
      TULO_CHECK_OK(c.addop_load_const(ConstantValue::tuple(std::move(keys)), location));
      c.addop_i(Opcode::BUILD_CONST_KEY_MAP, n, location);
      return Ok();
    }
  }
  if (big) c.addop_i(Opcode::BUILD_MAP, 0, location);
  for (uint32_t i = begin; i < end; ++i) {
    TULO_CHECK_OK(c.visit_expr(*e.items[i].key));
    TULO_CHECK_OK(c.visit_expr(*e.items[i].value));
    if (big) c.addop_i(Opcode::MAP_ADD, 1, location);
  }
  if (!big) c.addop_i(Opcode::BUILD_MAP, n, location);
  return Ok();
}

}  // namespace

// `elements` counts the plain entries just before i that are not emitted yet; `have_dict` says
// that a dict on the stack awaits updates. `{a: 1, **b, c: 2}` builds {a: 1}, updates it with b,
// then builds {c: 2} and merges that.
CompileResult<void> compile_dict(Codegen& c, const python::Dict& e) {
  const Location location = c.loc(e);
  bool have_dict = false;
  uint32_t elements = 0;
  const uint32_t n = e.items.size();
  for (uint32_t i = 0; i < n; ++i) {
    if (e.items[i].key == nullptr) {
      // Pending entries must go in before the unpacked mapping, since later keys override earlier
      // ones.
      if (elements != 0) {
        TULO_CHECK_OK(subdict(c, e, i - elements, i));
        if (have_dict) c.addop_i(Opcode::DICT_UPDATE, 1, location);
        have_dict = true;
        elements = 0;
      }
      // A leading `**` has no dict to update yet, so an empty one is made.
      if (!have_dict) {
        c.addop_i(Opcode::BUILD_MAP, 0, location);
        have_dict = true;
      }
      TULO_CHECK_OK(c.visit_expr(*e.items[i].value));
      c.addop_i(Opcode::DICT_UPDATE, 1, location);
    } else if (elements * 2 > kStackUseGuideline) {
      // The current entry joins the flushed run, hence the end of i + 1 and the count restarting
      // at zero.
      TULO_CHECK_OK(subdict(c, e, i - elements, i + 1));
      if (have_dict) c.addop_i(Opcode::DICT_UPDATE, 1, location);
      have_dict = true;
      elements = 0;
    } else {
      ++elements;
    }
  }
  if (elements != 0) {
    TULO_CHECK_OK(subdict(c, e, n - elements, n));
    if (have_dict) c.addop_i(Opcode::DICT_UPDATE, 1, location);
    have_dict = true;
  }
  if (!have_dict) c.addop_i(Opcode::BUILD_MAP, 0, location);
  return Ok();
}

// The caller may only iterate over the result or test membership in it, because its type can
// differ from the one written.
CompileResult<void> visit_iterable(Codegen& c, const python::Expr& e) {
  if (target::folds_constants_in_flow_graph(c.target())) return c.visit_expr(e);
  // The syntax-tree optimiser of 3.12 and 3.13 turns a list display into a tuple and a set
  // display of constants into a frozenset.
  if (const auto* list = e.if_is<python::List>()) {
    for (const python::Expr* element : list->elts) {
      if (element->is<python::Starred>()) return c.visit_expr(e);
    }
    // Unlike starunpack_helper, this folds at any length, so an empty list becomes the constant
    // ().
    if (std::optional<constant::ConstantVector> values = all_constants(c, list->elts)) {
      return c.addop_load_const(ConstantValue::tuple(std::move(*values)), c.loc(e));
    }
    // With some item not constant, `[a, b]` is still built as a tuple, by BUILD_TUPLE 2.
    return starunpack_helper(c, c.loc(e), list->elts, nullptr, 0, SequenceKind::Tuple);
  }
  if (const auto* set = e.if_is<python::Set>()) {
    if (std::optional<constant::ConstantVector> values = all_constants(c, set->elts)) {
      return c.addop_load_const(frozenset_of(c, *values), c.loc(e));
    }
  }
  return c.visit_expr(e);
}

}  // namespace tulo::compiler::codegen::expressions
