// The semantic syntax checker: checks of a parsed statement or expression that depend on where
// it stands (scope, loop, async context, the `__future__` zone) and that the grammar alone does
// not make. The program's validators walk the tree and call the checker at each statement and
// at selected expressions; the checker asks them the questions of `SemanticSyntaxContext` and
// reports every error it finds through the context's callback, which decides what to keep.
//
// The checker does not descend into nested statement lists (the validators do), and it keeps
// its own small state (`CheckerState`) across calls, which the caller stores between them.
//
// The module pipeline does not call it: syntax validation (compiler/syntax) models CPython's
// future parser, symbol table and code generator directly, which gives CPython's verdicts,
// messages and error order where these statement-local checks cannot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/python_version.h"
#include "python/ast.h"

namespace tulo::python {

// The kinds, in their fixed order (the number is the kind's key in the validators' tables).
enum class SemanticErrorKind : uint8_t {
  LazyImportNotAllowed = 0,         // "{} not allowed inside {}"
  LazyImportStar = 1,               // "lazy from ... import * is not allowed"
  LazyFutureImport = 2,             // "lazy from __future__ import is not allowed"
  LateFutureImport = 3,             // "__future__ imports must be at the top of the file"
  WalrusInComprehensionIterable = 4,
  WalrusInClassComprehension = 5,
  WalrusRebindsComprehensionVariable = 6,
  DuplicateTypeParameter = 7,
  MultipleCaseAssignment = 8,       // name
  MultipleStarredInPattern = 9,
  IrrefutableCaseNotLast = 10,      // optional name (absent: the wildcard)
  InvalidStarredTarget = 11,
  WriteToDebug = 12,                // store or delete (a delete names the target version)
  InvalidTypeParamExpression = 13,  // expression kind and place
  DuplicateMatchKey = 14,           // the key as rendered
  DuplicateMatchClassAttribute = 15,  // name
  LoadBeforeGlobalDeclaration = 16,   // name
  LoadBeforeNonlocalDeclaration = 17, // name
  InvalidStarExpression = 18,
  AsyncComprehensionInSyncComprehension = 19,  // target version
  OutsideFunction = 20,             // yield, yield from or await
  ReturnOutsideFunction = 21,
  AwaitOutsideAsyncFunction = 22,   // await, async for, async with or asynchronous comprehension
  DuplicateParameter = 23,          // name
  DuplicateKeywordArgument = 24,    // name
  NonlocalAtModuleLevel = 25,
  NonlocalAndGlobal = 26,           // name
  AnnotatedGlobal = 27,             // name
  AnnotatedNonlocal = 28,           // name
  YieldFromInAsyncFunction = 29,
  ImportStarNotAtModuleLevel = 30,  // module text
  MultipleStarredInAssignment = 31,
  FutureFeatureNotDefined = 32,     // name
  BreakOutsideLoop = 33,
  ContinueOutsideLoop = 34,
  GlobalParameter = 35,             // name
  NonlocalParameter = 36,           // name
  DifferentOrPatternBindings = 37,
  NonlocalWithoutBinding = 38,      // name
  TypeParameterDefaultOrder = 39,   // name
  ReturnWithValueInAsyncGenerator = 40,
};
inline constexpr int kSemanticErrorKindCount = 41;

// Sub-kind words of the payloads.
enum class LazyImportWord : uint8_t { Import, FromImport };  // "lazy import", "lazy from ... import"
enum class LazyImportPlace : uint8_t { Allowed, Function, Class, TryExcept };
enum class DebugAccess : uint8_t { Store, Delete };
enum class TypeParamExpression : uint8_t { Yield, Named, Await };
enum class TypeParamPlace : uint8_t {
  TypeVarBound,
  TypeVarDefault,
  TypeVarTupleDefault,
  ParamSpecDefault,
  TypeAnnotation,
  GenericDefinition,
  TypeAlias,
};
enum class OutsideFunctionWord : uint8_t { Yield, YieldFrom, Await };
enum class AsyncConstruct : uint8_t { Await, AsyncFor, AsyncWith, AsyncComprehension };

struct SemanticSyntaxError {
  SemanticErrorKind kind;
  // The first and second sub-kind words, as the enumerations above for the kind (0 otherwise).
  uint8_t word = 0;
  uint8_t second_word = 0;
  // The name, module text or rendered key of kinds that carry one; for kind 10, empty for the
  // wildcard.
  std::string name;
  TextRange range;
  PythonVersion target;

  // The checker's own text of the error (the validators may reword it).
  std::string message() const;
};

// The questions the checker asks about the place of the construct being checked. Every
// answer is about the innermost scope of the validators' walk.
class SemanticSyntaxContext {
 public:
  virtual ~SemanticSyntaxContext() = default;

  virtual PythonVersion target() const = 0;
  virtual std::string_view source() const = 0;
  virtual bool in_module_scope() const = 0;
  // A function or lambda: where `yield` is allowed.
  virtual bool in_function_scope() const = 0;
  virtual bool in_class_scope() const = 0;
  // Inside a `for` or `while` body of the innermost scope (`break`, `continue`).
  virtual bool in_loop_context() const = 0;
  // Where `await`, `async for`, `async with` and asynchronous comprehensions are allowed.
  virtual bool in_async_context() const = 0;
  // An asynchronous comprehension is allowed outside an async context (a generator expression
  // encloses it).
  virtual bool in_generator_scope() const = 0;
  // `name` is a parameter of the innermost function or lambda.
  virtual bool is_bound_parameter(std::string_view name) const = 0;
  // Where a `lazy` import may not stand, and why.
  virtual LazyImportPlace lazy_import_place() const = 0;
  virtual void report_semantic_error(SemanticSyntaxError error) = 0;
};

// The checker's state between calls (two bytes): its record of the `__future__` zone at the
// top of the module. Start each module with 0.
using CheckerState = uint16_t;

// Checks one statement: its header and its own expressions, not the statements nested in it.
// A relative `from .__future__ import x` must be handed over as a copy without its module name
// (see AstCloner::clone_import_from_without_module).
void check_statement(const Stmt& stmt, SemanticSyntaxContext& context, CheckerState& state);

// Checks one expression (lambdas with parameters, comprehensions, `await`/`yield`, `__debug__`
// targets and store-context displays are the ones with checks).
void check_expression(const Expr& expr, SemanticSyntaxContext& context, CheckerState& state);

// The `from __future__ import` feature names the target knows.
bool is_future_feature(std::string_view name, PythonVersion target);

}  // namespace tulo::python
