// The C stack CPython's compiler spends on a module, for the releases that stop where that stack
// ends (3.14 and later). Up to 3.13 the compiler counts its nesting against a fixed limit
// (Target::max_nesting_depth); from 3.14 each of its recursive passes over the syntax tree (the
// tree's preprocessing, the symbol table, the code generator) checks the stack pointer at every
// node instead, and the first that comes within its margin of the stack's end raises
// RecursionError. Each pass spends its own amount per node, which depends on the node's kind and
// on where it stands in its parent: a child visited last costs a pass nothing when the C
// compiler made that visit a tail call.
//
// The figures are bytes, measured on Debian's builds with the default 8 MiB stack of the main
// thread (tools/compile_depth/): the cost of each link below per pass, and each pass's budget,
// the stack left to it when the module's first statement is visited. Where the stack starts
// moves from run to run by some 8 KiB, so that CPython's limit on one shape moves by 20 to 75
// levels; the budgets are the middle of what the runs reached.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/python_version.h"

namespace tulo::target {

enum class CompilerPass : uint8_t { Preprocess, SymbolTable, CodeGenerator };
inline constexpr int kCompilerPassCount = 3;

// A step down the syntax tree, from a node to a child where CPython's passes check the stack
// again: a statement or expression, with the helper records between them (arguments, clauses,
// comprehension parts) folded into the step. "Condition" steps are those of the code
// generator's conditional jumps (the test of `if`, `while`, `assert`, a conditional expression,
// a comprehension's `if`, a case guard, and the operands of `not`, `and` and `or` and the parts
// of a conditional expression inside such a test).
//
// tools/compile_depth/generate.py reads the names between the markers, in order.
enum class StackLink : uint8_t {
  // stack-links:begin
  // Expressions.
  AttributeValue,          // a.b: a
  CallFunc,                // f(x): f
  MethodReceiver,          // a.b(x), where a.b is loaded as a method: a (a.b is not visited)
  CallArgument,            // f(x), f(*x), f(k=x), f(**x): x
  MethodArgument,          // a.b(x), a.b(k=x) as a method call: x
  SubscriptValue,          // a[i]: a
  SubscriptIndex,          // a[i]: i (a slice, a tuple of indices)
  SliceBound,              // a[i:j], two parts straight in the subscript: i, j
  SlicePart,               // a[i:j:k]: i, j; a slice among indices (a[i:j, k]): its parts
  SliceStep,               // a[i:j:k]: k
  BinOpLeft,               // a + b: a
  BinOpRight,              // a + b: b
  UnaryOperand,            // -a, not a: a
  CompareOperand,          // a < b: a, b
  BoolOpValue,             // a and b: a, b
  IfExpTest,               // a if t else b: t (a condition)
  IfExpBody,               // a if t else b: a
  IfExpOrElse,             // a if t else b: b
  LambdaBody,              // lambda: a
  LambdaDefault,           // lambda x=a: ... (keyword-only defaults too)
  TupleElement,            // (a, b)
  ListElement,             // [a, b]
  SetElement,              // {a, b}
  DictKey,                 // {a: b}: a
  DictValue,               // {a: b}: b
  DictUnpack,              // {**a}: a
  StoreElement,            // (a, b) = ..., [a, b] = ...: a, b
  StarredValue,            // *a: a
  NamedValue,              // (x := a): a
  AwaitValue,              // await a
  YieldValue,              // yield a
  YieldFromValue,          // yield from a
  FormattedValue,          // f"{a}", t"{a}": a
  FormatSpecValue,         // f"{x:{a}}": a, from the field of x
  GenexpElement,           // (a for x in y), or a comprehension that is not inlined: a
  GenexpFirstIter,         // (a for x in y): y (evaluated outside the generator)
  GenexpIter,              // the iterables after the first
  GenexpCondition,         // (a for x in y if c): c (a condition)
  GenexpNext,              // from one `for` clause to the next
  ComprehensionElement,    // [a for x in y], {a for ...}, {k: a for ...}, inlined: a
  ComprehensionFirstIter,  // [a for x in y]: y
  ComprehensionIter,       // the iterables after the first
  ComprehensionCondition,  // [a for x in y if c]: c (a condition)
  ComprehensionNext,       // from one `for` clause to the next
  DictComprehensionKey,    // {k: a for ...}: k
  // Conditions.
  ConditionValue,          // if a: a (any expression the jump tests as a value)
  ConditionNot,            // if not a: a
  ConditionBoolOpValue,    // if a and b: a, b
  ConditionIfExpTest,      // if (a if t else b): t
  ConditionIfExpBody,      // if (a if t else b): a
  ConditionIfExpOrElse,    // if (a if t else b): b
  // Patterns.
  CasePattern,             // case p: p
  PatternElement,          // case [p], case C(p), case {k: p}, case p | q, case p as x: p
  PatternValue,            // case a.b, case C(), case {a.b: p}: a.b, C
  // Statements: from a statement to one in its bodies.
  IfBody,                  // if, elif and else bodies; an elif is an `if` in the else body
  WhileBody,               // while and its else
  ForBody,                 // for and its else
  AsyncForBody,            // async for and its else
  WithBody,                // with: the body, from the last item
  AsyncWithBody,           // async with: the body, from the last item
  WithNextItem,            // with a, b: from one item to the next
  TryBody,                 // try/except: the body and the else body
  TryFinallyBody,          // try/finally: the body
  ExceptBody,              // except and except* handlers
  ExceptAsBody,            // except E as x
  FinallyBody,             // finally
  FunctionBody,            // def
  AsyncFunctionBody,       // async def
  ClassBody,               // class
  TypeParameterScope,      // def f[T](), class C[T]: the scope of the parameters, to the body
  CaseBody,                // match: a case's body
  // Statements: from a statement to its expressions.
  ExprStatementValue,      // a
  AssignValue,             // x = a (the measures' reference: costs nothing)
  AssignTarget,            // a = ..., del a, for a in ..., with ... as a, and the targets of
                           // comprehensions
  AugAssignTarget,         // a += ...
  AugAssignValue,          // x += a
  AnnAssignTarget,         // a: t = ... (an attribute or subscript)
  AnnAssignValue,          // x: t = a
  Annotation,              // x: a (in a module or class body: compiled in its __annotate__; a
                           // function's own are never compiled)
  ParameterAnnotation,     // def f(x: a), def f() -> a (compiled in the function's __annotate__)
  ReturnValue,             // return a
  RaiseValue,              // raise a, raise ... from a
  AssertValue,             // assert ..., a
  ForIter,                 // for x in a
  WithItem,                // with a
  MatchSubject,            // match a
  ExceptType,              // except a
  Decorator,               // @a
  Default,                 // def f(x=a)
  ClassArgument,           // class C(a), class C(k=a)
  TypeAliasValue,          // type X = a
  TypeParameterBound,      // def f[T: a](), and the defaults of type parameters
  // A `return`, `break` or `continue` that leaves a try-finally compiles the finally body
  // again from inside the jump statement, below every block it leaves on the way.
  FinallyReplay,           // from the jump statement to the replayed body's statements
  UnwindBlock,             // each block the jump leaves before it
  // stack-links:end
};
inline constexpr int kStackLinkCount = static_cast<int>(StackLink::UnwindBlock) + 1;

// Bytes per pass. A link to a statement's expression may cost less than the reference one
// (`x = a`: nothing), so costs are signed.
struct StackCost {
  int16_t bytes[kCompilerPassCount];
};

struct CompileStack {
  // The stack each pass may spend below the module's first statement.
  uint32_t budget[kCompilerPassCount];
  StackCost cost[kStackLinkCount];
  // What CPython's RecursionError says (the stack it counts moves by a page or two from run to
  // run; this is what the runs said most often).
  std::string_view message;

  int32_t cost_of(StackLink link, CompilerPass pass) const {
    return cost[static_cast<int>(link)].bytes[static_cast<int>(pass)];
  }
  // The deepest nesting (in statements and expressions) a module can have without running
  // some pass out of stack: deeper input surely does.
  uint32_t max_nesting() const;
  // A nesting (in statements and expressions) too shallow to run any pass out of stack, even
  // where the code generator compiles `finally` bodies again at the jumps out of them.
  uint32_t shallow_nesting() const;
};

extern const CompileStack kCompileStack_3_14_5;
extern const CompileStack kCompileStack_3_15_0rc2;

// The release's stack model, or null for a release with a fixed limit.
const CompileStack* compile_stack(PythonVersion version);

}  // namespace tulo::target
