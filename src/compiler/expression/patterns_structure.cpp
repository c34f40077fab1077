// The patterns that test a subject's structure and then match the values they extract:
// sequence patterns (MATCH_SEQUENCE, a length check, then unpacking or subscripts), mapping
// patterns (MATCH_MAPPING, MATCH_KEYS and the `**rest` copy) and class patterns (MATCH_CLASS).
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "common/str_cat.h"
#include "compiler/expression/patterns.h"
#include "constant/big_int.h"
#include "python/escape.h"
#include "python/unparse.h"
#include "target/changes.h"

namespace tulo::compiler::codegen {

using python::CmpOp;

namespace {

// CPython's limit on the prefix of UNPACK_EX (one byte of the operand).
constexpr size_t kMaxStarPrefix = 256;

// The repr of a float inside a complex number's repr: no forced `.0`.
std::string complex_part_repr(double value) {
  std::string text = python::python_float_repr(value);
  if (text.size() > 2 && text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// repr() of a literal key, for the duplicate-key message.
std::string key_repr(const ConstantValue& value, PythonVersion target) {
  using constant::ConstantKind;
  switch (value.kind()) {
    case ConstantKind::None:
      return "None";
    case ConstantKind::Bool:
      return value.as_bool() ? "True" : "False";
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt:
      return constant::big_int_to_decimal(value.to_big_int());
    case ConstantKind::Float:
      return python::python_float_repr(value.as_float());
    case ConstantKind::Complex: {
      const constant::ComplexParts parts = value.as_complex();
      const std::string imaginary = python::python_imaginary_repr(parts.imag);
      if (parts.real == 0.0 && !std::signbit(parts.real)) return imaginary;
      const bool sign = std::signbit(parts.imag) || std::isnan(parts.imag);
      return str_cat("(", complex_part_repr(parts.real), sign ? "" : "+", imaginary, ")");
    }
    case ConstantKind::Str:
    case ConstantKind::RawStr:
      return python::string_repr(value.text(), target);
    case ConstantKind::Bytes:
      return python::bytes_repr(value.text());
    default:
      return "...";
  }
}

}  // namespace

// ---- sequences ----

CompileResult<void> PatternCompiler::sequence_pattern(const python::MatchSequence& pattern, PatternContext& pc) {
  const Location location = cg_.loc(pattern);
  const python::PatternList& patterns = pattern.patterns;
  const size_t size = patterns.size();
  std::optional<size_t> star;
  bool only_wildcard = true;
  bool star_wildcard = false;
  for (size_t i = 0; i < size; ++i) {
    const python::Pattern& element = *patterns[i];
    if (element.is<python::MatchStar>()) {
      if (star) return Err(CompileError::invalid_pattern("multiple starred names in sequence pattern", pattern.range));
      star_wildcard = is_wildcard_star(element);
      only_wildcard = only_wildcard && star_wildcard;
      star = i;
      continue;
    }
    only_wildcard = only_wildcard && is_wildcard(element);
  }
  // The subject stays on top during the type and length checks.
  ++pc.on_top;
  cg_.addop(Opcode::MATCH_SEQUENCE, location);
  jump_to_fail_pop(location, pc, Opcode::POP_JUMP_IF_FALSE);
  if (!star || size > 1) {
    // len(subject) == size without a star, len(subject) >= size - 1 with one.
    cg_.addop(Opcode::GET_LEN, location);
    TULO_CHECK_OK(cg_.addop_load_const(ConstantValue::from_u64(star ? size - 1 : size), location));
    compare(location, star ? CmpOp::GtE : CmpOp::Eq);
    jump_to_fail_pop(location, pc, Opcode::POP_JUMP_IF_FALSE);
  }
  // What follows consumes the subject.
  --pc.on_top;
  if (only_wildcard) {
    // [], [_], [_, _], [*_], [_, *_], ...
    cg_.addop_pop_top(location);
    return Ok();
  }
  if (star_wildcard) return sequence_subscript(pattern, *star, pc);
  return sequence_unpack(pattern, pc);
}

CompileResult<void> PatternCompiler::sequence_unpack(const python::MatchSequence& pattern, PatternContext& pc) {
  const Location location = cg_.loc(pattern);
  const python::PatternList& patterns = pattern.patterns;
  const size_t size = patterns.size();
  bool seen_star = false;
  for (size_t i = 0; i < size && !seen_star; ++i) {
    if (!patterns[i]->is<python::MatchStar>()) continue;
    if (i >= kMaxStarPrefix || size - i - 1 >= (INT32_MAX >> 8)) {
      return Err(
          CompileError::invalid_pattern("too many expressions in star-unpacking sequence pattern", pattern.range));
    }
    cg_.addop_i(Opcode::UNPACK_EX, static_cast<int64_t>(i + ((size - i - 1) << 8)), location);
    seen_star = true;
  }
  if (!seen_star) cg_.addop_i(Opcode::UNPACK_SEQUENCE, static_cast<int64_t>(size), location);
  // A new subject for each element; each stays until its own sub-pattern runs.
  pc.on_top += size;
  for (const python::Pattern* element : patterns) {
    --pc.on_top;
    TULO_CHECK_OK(compile_subpattern(*element, pc));
  }
  return Ok();
}

// [first, *_], [*_, last], [first, *_, last]: the elements are read by index, which spares
// building the list of the starred part.
CompileResult<void> PatternCompiler::sequence_subscript(const python::MatchSequence& pattern, size_t star,
                                                        PatternContext& pc) {
  const Location location = cg_.loc(pattern);
  const python::PatternList& patterns = pattern.patterns;
  const size_t size = patterns.size();
  const bool binary_subscript = target::subscripts_with_binary_op(cg_.target());
  // The subject is kept for the reads.
  ++pc.on_top;
  for (size_t i = 0; i < size; ++i) {
    const python::Pattern& element = *patterns[i];
    if (is_wildcard(element) || i == star) continue;
    cg_.addop_i(Opcode::COPY, 1, location);
    if (i < star) {
      TULO_CHECK_OK(cg_.addop_load_const(ConstantValue::from_u64(i), location));
    } else {
      // The subject may not support negative indices: compute len(subject) - (size - i).
      cg_.addop(Opcode::GET_LEN, location);
      TULO_CHECK_OK(cg_.addop_load_const(ConstantValue::from_u64(size - i), location));
      cg_.addop_i(Opcode::BINARY_OP, 10, location);  // NB_SUBTRACT
    }
    if (binary_subscript) {
      cg_.addop_i(Opcode::BINARY_OP, 26, location);  // NB_SUBSCR
    } else {
      cg_.addop(Opcode::BINARY_SUBSCR, location);
    }
    TULO_CHECK_OK(compile_subpattern(element, pc));
  }
  --pc.on_top;
  cg_.addop_pop_top(location);
  return Ok();
}

// ---- mappings ----

CompileResult<void> PatternCompiler::mapping_pattern(const python::MatchMapping& pattern, PatternContext& pc) {
  const Location location = cg_.loc(pattern);
  const python::ExprList& keys = pattern.keys;
  const python::PatternList& patterns = pattern.patterns;
  const size_t size = keys.size();
  TULO_CHECK(patterns.size() == size, "mapping pattern with ", size, " keys and ", patterns.size(), " patterns");
  const bool has_rest = pattern.rest.present();
  // The subject stays on top during the type and length checks.
  ++pc.on_top;
  cg_.addop(Opcode::MATCH_MAPPING, location);
  jump_to_fail_pop(location, pc, Opcode::POP_JUMP_IF_FALSE);
  if (size == 0 && !has_rest) {
    // `{}`: any mapping matches.
    --pc.on_top;
    cg_.addop_pop_top(location);
    return Ok();
  }
  if (size > 0) {
    cg_.addop(Opcode::GET_LEN, location);
    TULO_CHECK_OK(cg_.addop_load_const(ConstantValue::from_u64(size), location));
    compare(location, CmpOp::GtE);
    jump_to_fail_pop(location, pc, Opcode::POP_JUMP_IF_FALSE);
  }
  // The keys, literals or attribute lookups, go into a tuple for MATCH_KEYS and the rest.
  std::vector<ConstantValue> seen;
  for (const python::Expr* key : keys) {
    if (std::optional<ConstantValue> value = fold_literal(*key)) {
      for (const ConstantValue& earlier : seen) {
        if (ConstantValue::equal(constant::EqualityMode::Python, earlier, *value)) {
          return Err(CompileError::invalid_pattern(
              str_cat("mapping pattern checks duplicate key (", key_repr(*value, cg_.target()), ")"), pattern.range));
        }
      }
      seen.push_back(*value);
      TULO_CHECK_OK(cg_.addop_load_const(std::move(*value), cg_.loc(*key)));
    } else if (key->is<python::Attribute>()) {
      TULO_CHECK_OK(compile_lookup(*key));
    } else {
      return Err(CompileError::invalid_pattern("mapping pattern keys may only match literals and attribute lookups",
                                               pattern.range));
    }
  }
  cg_.addop_i(Opcode::BUILD_TUPLE, static_cast<int64_t>(size), location);
  cg_.addop(Opcode::MATCH_KEYS, location);
  // The tuple of keys and the tuple of values (or None) lie on the subject now.
  pc.on_top += 2;
  cg_.addop_i(Opcode::COPY, 1, location);
  TULO_CHECK_OK(cg_.addop_load_none(location));
  cg_.addop_i(Opcode::IS_OP, 1, location);
  jump_to_fail_pop(location, pc, Opcode::POP_JUMP_IF_FALSE);
  // Match the values against the sub-patterns.
  cg_.addop_i(Opcode::UNPACK_SEQUENCE, static_cast<int64_t>(size), location);
  // The values replace their tuple (`{**rest}` has none).
  pc.on_top = pc.on_top + size - 1;
  for (const python::Pattern* value : patterns) {
    --pc.on_top;
    TULO_CHECK_OK(compile_subpattern(*value, pc));
  }
  // A match; what follows consumes the tuple of keys and the subject.
  pc.on_top -= 2;
  if (!has_rest) {
    cg_.addop_pop_top(location);  // the keys
    cg_.addop_pop_top(location);  // the subject
    return Ok();
  }
  // rest = dict(subject), then `del rest[key]` for each key.
  cg_.addop_i(Opcode::BUILD_MAP, 0, location);        // subject, keys, {}
  cg_.addop_i(Opcode::SWAP, 3, location);             // {}, keys, subject
  cg_.addop_i(Opcode::DICT_UPDATE, 2, location);      // rest, keys
  cg_.addop_i(Opcode::UNPACK_SEQUENCE, static_cast<int64_t>(size), location);  // rest, keys...
  for (size_t remaining = size; remaining > 0; --remaining) {
    cg_.addop_i(Opcode::COPY, static_cast<int64_t>(remaining + 1), location);  // rest, keys..., rest
    cg_.addop_i(Opcode::SWAP, 2, location);                                    // rest, keys..., rest, key
    cg_.addop(Opcode::DELETE_SUBSCR, location);                                // rest, keys...
  }
  return store_name(location, pattern.rest, pattern, pc);
}

// ---- classes ----

CompileResult<void> PatternCompiler::class_pattern(const python::MatchClass& pattern, PatternContext& pc) {
  const Location location = cg_.loc(pattern);
  const python::PatternList& positional = pattern.arguments->patterns;
  const python::NodeList<python::PatternKeyword*>& keywords = pattern.arguments->keywords;
  const size_t nargs = positional.size();
  const size_t nattrs = keywords.size();
  for (size_t i = 0; i < nattrs; ++i) {
    const std::string_view attr = keywords[i]->attr.text;
    if (attr == "__debug__") {
      return Err(CompileError::invalid_syntax("cannot assign to __debug__", keywords[i]->pattern->range));
    }
    for (size_t j = i + 1; j < nattrs; ++j) {
      if (keywords[j]->attr.text == attr) {
        return Err(CompileError::invalid_pattern(str_cat("attribute name repeated in class pattern: ", attr),
                                                 keywords[j]->pattern->range));
      }
    }
  }
  TULO_CHECK_OK(cg_.visit_expr(*pattern.cls));
  constant::ConstantVector names;
  names.reserve(nattrs);
  for (const python::PatternKeyword* keyword : keywords) names.push_back(ConstantValue::str(std::string(keyword->attr.text)));
  TULO_CHECK_OK(cg_.addop_load_identifiers(ConstantValue::tuple(std::move(names)), location));
  cg_.addop_i(Opcode::MATCH_CLASS, static_cast<int64_t>(nargs), location);
  cg_.addop_i(Opcode::COPY, 1, location);
  TULO_CHECK_OK(cg_.addop_load_none(location));
  cg_.addop_i(Opcode::IS_OP, 1, location);
  // On top: the tuple of the nargs + nattrs extracted attributes, or None.
  ++pc.on_top;
  jump_to_fail_pop(location, pc, Opcode::POP_JUMP_IF_FALSE);
  cg_.addop_i(Opcode::UNPACK_SEQUENCE, static_cast<int64_t>(nargs + nattrs), location);
  pc.on_top = pc.on_top + nargs + nattrs - 1;
  for (size_t i = 0; i < nargs + nattrs; ++i) {
    --pc.on_top;
    const python::Pattern& element = i < nargs ? *positional[i] : *keywords[i - nargs]->pattern;
    if (is_wildcard(element)) {
      cg_.addop_pop_top(location);
      continue;
    }
    TULO_CHECK_OK(compile_subpattern(element, pc));
  }
  return Ok();
}

}  // namespace tulo::compiler::codegen
