// Compile-time folding of Python expressions: whether the targeted CPython release turns an
// expression into one constant, and that constant. Folding never reports anything: nothing as
// a result means "compile the expression normally".
//
// Arguments shared by the entry points:
//  - mode: the release whose arithmetic folds (complex numbers changed in 3.13 and 3.14);
//  - cfg_folding: set for 3.14 and 3.15, whose compilers fold in the flow graph rather than in
//    the syntax tree (different rules for `not`, and slices of constants fold).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/python_version.h"
#include "constant/arithmetic.h"
#include "constant/constant_value.h"
#include "python/ast.h"

namespace tulo::constant {

// ---- expression folding ----

std::optional<ConstantValue> fold_expression(const python::Expr& expression, PythonVersion mode, bool cfg_folding);
// The plain folder with the target's rules.
std::optional<ConstantValue> fold_expression_with_mode(const python::Expr& expression, PythonVersion target);

// The NaN identity of a folded expression: (start << 32) | end of its source range.
inline uint64_t nan_identity_of(const python::Node& node) {
  return (static_cast<uint64_t>(node.range.start) << 32) | node.range.end;
}

// ---- literals and slices ----

// The value of a string, bytes, number, Boolean, None or Ellipsis literal; nothing otherwise.
std::optional<ConstantValue> literal_constant(const python::Expr& expression);
ConstantValue number_literal_constant(const python::NumberLiteral& literal);
// The Slice constant of a slice whose present bounds are all literals (absent bounds are None).
std::optional<ConstantValue> slice_constant(const python::Slice& slice);

// ---- truth of expressions ----

enum class StaticTruth : uint8_t { False = 0, True = 1, Unknown = 2 };

// The truth of a literal, a constant f-string, `__debug__` or a tuple display; Unknown for
// everything else (the Ellipsis literal included).
StaticTruth expression_truthiness(const python::Expr& expression);
// The number of `not` operators over an Ellipsis literal (0 for the literal itself); nothing
// for any other expression. The short form: only for one or two operators.
std::optional<uint64_t> not_chain_over_ellipsis(const python::Expr& expression);
std::optional<uint64_t> short_not_chain_over_ellipsis(const python::Expr& expression);

// ---- sequence operations ----

// `+` of two sequences; nothing for mismatched kinds.
std::optional<ConstantValue> concatenate_sequences(ConstantValue left, ConstantValue right);
// `*` of a sequence and a count (either order) within CPython's size limits.
std::optional<ConstantValue> repeat_sequence(const ConstantValue& left, const ConstantValue& right, bool cfg_folding);
// Indexing a constant sequence with a folded index.
std::optional<ConstantValue> index_sequence(const ConstantValue& sequence, const ConstantValue& index);
std::optional<ConstantValue> fold_subscript(const python::Subscript& subscript, PythonVersion mode, bool cfg_folding);
// The ascending positions that a slice with literal, non-negative bounds selects.
std::optional<std::vector<uint64_t>> slice_positions(const python::Slice& slice, uint64_t length, bool cfg_folding);
// What a slice whose step is not 1 makes of a string or bytes object: a new object even of one
// element, where a slice with step 1 or an index hands out the interpreter's shared
// one-character string or one-byte bytes object (marked with mark_fresh).
ConstantValue stepped_slice_result(ConstantValue sliced);
// Whether a slice's step bound (None when absent) is 1 as the interpreter reads it.
bool is_unit_step(const ConstantValue& step);
// The same from folded bound values (None for an absent bound).
std::optional<std::vector<uint64_t>> slice_positions_of_values(const ConstantValue& lower, const ConstantValue& upper,
                                                               const ConstantValue& step, uint64_t length);
// One (start, length) byte span per code point: a code point starts at every byte that is not
// a continuation byte.
std::vector<std::pair<size_t, size_t>> raw_string_char_spans(std::string_view bytes);
// Str when the bytes are valid UTF-8, RawStr otherwise (text with lone surrogates).
ConstantValue string_constant_from_bytes(std::string bytes);
bool is_valid_utf8(std::string_view bytes);
// The nesting check of tuple repetition: (fits, remaining budget).
std::pair<bool, uint64_t> tuple_within_complexity(uint64_t budget, const ConstantValue& value);
ConstantValue repeat_string_constant(std::string_view bytes, uint64_t count);

}  // namespace tulo::constant
