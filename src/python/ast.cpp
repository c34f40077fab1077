/*
 * Turns the syntax tree's enumerators into fixed text: node kinds through a switch, operators
 * through tables indexed by the enumerator's value. The functions share no state and allocate
 * nothing. Each returned view points at a string literal, so it stays valid for the whole run,
 * independent of any arena or source text.
 */
#include "python/ast.h"

namespace tulo::python {

// Node::as calls this to build the message of its kind check, naming both the kind found and the
// kind asked for.
std::string_view node_kind_name(NodeKind kind) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a kind added to NodeKind but not here. Matching by label also means that reordering NodeKind
  // cannot change a name, unlike in the tables below.
  switch (kind) {
    case NodeKind::Module: return "Module";
    case NodeKind::FunctionDef: return "FunctionDef";
    case NodeKind::ClassDef: return "ClassDef";
    case NodeKind::Return: return "Return";
    case NodeKind::Delete: return "Delete";
    case NodeKind::TypeAlias: return "TypeAlias";
    case NodeKind::Assign: return "Assign";
    case NodeKind::AugAssign: return "AugAssign";
    case NodeKind::AnnAssign: return "AnnAssign";
    case NodeKind::For: return "For";
    case NodeKind::While: return "While";
    case NodeKind::If: return "If";
    case NodeKind::With: return "With";
    case NodeKind::Match: return "Match";
    case NodeKind::Raise: return "Raise";
    case NodeKind::Try: return "Try";
    case NodeKind::Assert: return "Assert";
    case NodeKind::Import: return "Import";
    case NodeKind::ImportFrom: return "ImportFrom";
    case NodeKind::Global: return "Global";
    case NodeKind::Nonlocal: return "Nonlocal";
    case NodeKind::ExprStmt: return "ExprStmt";
    case NodeKind::Pass: return "Pass";
    case NodeKind::Break: return "Break";
    case NodeKind::Continue: return "Continue";
    case NodeKind::BoolOp: return "BoolOp";
    case NodeKind::NamedExpr: return "NamedExpr";
    case NodeKind::BinOp: return "BinOp";
    case NodeKind::UnaryOp: return "UnaryOp";
    case NodeKind::Lambda: return "Lambda";
    case NodeKind::IfExp: return "IfExp";
    case NodeKind::Dict: return "Dict";
    case NodeKind::Set: return "Set";
    case NodeKind::ListComp: return "ListComp";
    case NodeKind::SetComp: return "SetComp";
    case NodeKind::DictComp: return "DictComp";
    case NodeKind::GeneratorExp: return "GeneratorExp";
    case NodeKind::Await: return "Await";
    case NodeKind::Yield: return "Yield";
    case NodeKind::YieldFrom: return "YieldFrom";
    case NodeKind::Compare: return "Compare";
    case NodeKind::Call: return "Call";
    case NodeKind::FString: return "FString";
    case NodeKind::TString: return "TString";
    case NodeKind::StringLiteral: return "StringLiteral";
    case NodeKind::BytesLiteral: return "BytesLiteral";
    case NodeKind::NumberLiteral: return "NumberLiteral";
    case NodeKind::BooleanLiteral: return "BooleanLiteral";
    case NodeKind::NoneLiteral: return "NoneLiteral";
    case NodeKind::EllipsisLiteral: return "EllipsisLiteral";
    case NodeKind::Attribute: return "Attribute";
    case NodeKind::Subscript: return "Subscript";
    case NodeKind::Starred: return "Starred";
    case NodeKind::Name: return "Name";
    case NodeKind::List: return "List";
    case NodeKind::Tuple: return "Tuple";
    case NodeKind::Slice: return "Slice";
    case NodeKind::MatchValue: return "MatchValue";
    case NodeKind::MatchSingleton: return "MatchSingleton";
    case NodeKind::MatchSequence: return "MatchSequence";
    case NodeKind::MatchMapping: return "MatchMapping";
    case NodeKind::MatchClass: return "MatchClass";
    case NodeKind::MatchStar: return "MatchStar";
    case NodeKind::MatchAs: return "MatchAs";
    case NodeKind::MatchOr: return "MatchOr";
    case NodeKind::ElifElseClause: return "ElifElseClause";
    case NodeKind::ExceptHandler: return "ExceptHandler";
    case NodeKind::WithItem: return "WithItem";
    case NodeKind::MatchCase: return "MatchCase";
    case NodeKind::Alias: return "Alias";
    case NodeKind::Decorator: return "Decorator";
    case NodeKind::Parameters: return "Parameters";
    case NodeKind::ParameterWithDefault: return "ParameterWithDefault";
    case NodeKind::Parameter: return "Parameter";
    case NodeKind::Arguments: return "Arguments";
    case NodeKind::Keyword: return "Keyword";
    case NodeKind::Comprehension: return "Comprehension";
    case NodeKind::TypeParams: return "TypeParams";
    case NodeKind::TypeVar: return "TypeVar";
    case NodeKind::ParamSpec: return "ParamSpec";
    case NodeKind::TypeVarTuple: return "TypeVarTuple";
    case NodeKind::PatternArguments: return "PatternArguments";
    case NodeKind::PatternKeyword: return "PatternKeyword";
    case NodeKind::StringPart: return "StringPart";
    case NodeKind::BytesPart: return "BytesPart";
    case NodeKind::FStringPart: return "FStringPart";
    case NodeKind::TStringPart: return "TStringPart";
    case NodeKind::InterpolatedLiteral: return "InterpolatedLiteral";
    case NodeKind::Interpolation: return "Interpolation";
    case NodeKind::FormatSpec: return "FormatSpec";
  }
  // Reached only when the value matches no enumerator, for example a kind byte that was
  // overwritten; every declared kind returns from the switch.
  return "?";
}

std::string_view operator_text(Operator op) {
  // The texts stand in the declaration order of Operator, which is what ties them to the
  // enumerators. Moving or inserting an enumerator needs the same change here: the array takes its
  // length from this list, so the compiler does not notice a mismatch.
  static constexpr std::string_view kTexts[] = {"+", "-", "*", "@", "/", "//", "%", "**", "<<",
                                                ">>", "|", "^", "&"};
  // The cast is needed because a scoped enum does not convert to an index by itself. FloorDiv is
  // the sixth enumerator, value 5, and so gives "//". The index is not checked, so op must be a
  // declared enumerator.
  return kTexts[static_cast<int>(op)];
}

std::string_view cmp_op_text(CmpOp op) {
  // Same order as CmpOp. The two-word operators are single entries with one space inside, so
  // IsNot, value 7, gives "is not".
  static constexpr std::string_view kTexts[] = {"==", "!=", "<", "<=", ">", ">=", "is", "is not",
                                                "in", "not in"};
  // Precondition as in operator_text: a value past NotIn would read beyond the table.
  return kTexts[static_cast<int>(op)];
}

std::string_view unary_op_text(UnaryOpKind op) {
  // Same order as UnaryOpKind, with Invert first. "+" and "-" also occur in the binary table, so
  // the text alone does not tell a unary operator from a binary one.
  static constexpr std::string_view kTexts[] = {"~", "not", "+", "-"};
  // USub has value 3 and gives "-". "not" comes without a trailing space, so a caller that puts an
  // operand after it has to add one.
  return kTexts[static_cast<int>(op)];
}

}  // namespace tulo::python
