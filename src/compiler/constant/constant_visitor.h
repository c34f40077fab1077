// First-constant prediction. CPython never drops a code unit's first constant when it prunes
// unused ones, so the constant that its code generator adds first stays first even when the
// instruction that loaded it is optimised away. The visitor walks statements and expressions in
// the order in which the targeted release emits them and stops at the first constant it would
// add, or gives up where that cannot be known in advance (a nested function, class or lambda,
// whose code object is a constant of the unit).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/python_version.h"
#include "compiler/constant/constant_value.h"
#include "compiler/constant/folding.h"
#include "python/ast.h"

namespace tulo::compiler::constant {

// The shape in which the code generator compiles a call.
struct CallShape {
  uint32_t positional = 0;
  uint32_t keywords = 0;
  bool method_call = false;
  bool has_starred = false;
  bool has_double_star = false;
};

// What the walk needs to know of the code unit (implemented by the unit's compiler).
class ConstantVisitorUnit {
 public:
  virtual ~ConstantVisitorUnit() = default;
  virtual PythonVersion target() const = 0;
  // A function-like unit (not a module or class body).
  virtual bool is_function_like() const = 0;
  // `from __future__ import annotations` is in force.
  virtual bool future_annotations() const = 0;
  // The code generator's test for an expression it loads as one constant.
  virtual bool is_compile_time_constant(const python::Expr& expression) const = 0;
  // The code generator's folding entry (the in-unit folder with its own refusals).
  virtual std::optional<ConstantValue> try_fold_expression(const python::Expr& expression) const = 0;
  virtual CallShape call_shape(const python::Call& call) const = 0;
  virtual std::string mangled_name(std::string_view name) const = 0;
  // The annotation's source text as CPython's unparser writes it; nothing when unavailable.
  virtual std::optional<std::string> unparse(const python::Expr& expression) const = 0;
};

// The unit facts from the syntax tree alone: names are not mangled, no name is kept from the
// method-call form, and only names can be unparsed. The expression compiler supplies the rest.
class TreeConstantVisitorUnit : public ConstantVisitorUnit {
 public:
  TreeConstantVisitorUnit(PythonVersion target, bool function_like, bool future_annotations)
      : target_(target), function_like_(function_like), future_annotations_(future_annotations), step_(target) {}
  PythonVersion target() const override { return target_; }
  bool is_function_like() const override { return function_like_; }
  bool future_annotations() const override { return future_annotations_; }
  bool is_compile_time_constant(const python::Expr& expression) const override;
  std::optional<ConstantValue> try_fold_expression(const python::Expr& expression) const override;
  CallShape call_shape(const python::Call& call) const override;
  std::string mangled_name(std::string_view name) const override { return std::string(name); }
  std::optional<std::string> unparse(const python::Expr& expression) const override;

 private:
  PythonVersion target_;
  bool function_like_;
  bool future_annotations_;
  TargetLiteralStep step_;
};

enum class PredictionKind : uint8_t { Found, Stopped, Exhausted };

struct Prediction {
  PredictionKind kind = PredictionKind::Exhausted;
  std::optional<ConstantValue> value;  // set when found
};

// Visits `expression` when given, else the statements in order until a constant is found or the
// walk stops. `stop_at_generators`: a generator expression stops the walk; `precise`: model the
// pending exits (returns, break/continue, with, try) and the None constants they add.
Prediction fold_with_visitor(const ConstantVisitorUnit& unit, python::StmtList statements,
                             const python::Expr* expression, bool stop_at_generators, bool precise);

// The tuple (or frozenset) of three or more elements that all fold, as a starred call or a
// display of 3.12 and 3.13 loads it.
std::optional<ConstantValue> constant_display_run(const ConstantVisitorUnit& unit, python::ExprList elements,
                                                  bool as_frozenset);
// The keyword names of a call as a tuple of strings.
ConstantValue keyword_names_tuple(std::span<python::Keyword* const> keywords);

}  // namespace tulo::compiler::constant
