// f-strings, t-strings and the `'...' % (a, b)` formatting CPython rewrites into f-string code.
//
// CPython's syntax tree holds an f-string as a list of values: constants (adjacent literal text
// merged, across implicitly concatenated parts and with the text of `{x=}` fields) and
// formatted values. A merged constant spans from the start of its first piece (a whole plain
// string part, or the source text of a literal run or of a field's self-documenting text) to
// the end of its last.
#include "compiler/expression/expression.h"
#include "constant/folding.h"
#include "constant/percent_format.h"
#include "target/changes.h"

namespace tulo::compiler::codegen::expressions {

namespace {

struct Piece {
  std::string literal;  // surrogate-preserving UTF-8
  bool surrogates = false;
  python::TextRange range{};
  const python::Interpolation* field = nullptr;
};

// Whether a format spec is literal text only, in at least two pieces (split after a `\N{...}`
// escape), which the target's tree merges into one constant: 3.12 counts the pieces that decode
// to nothing, later targets do not. On 3.12 and 3.13 that constant is the spec's node, starting
// one past the `:` where its text does; later targets keep a joined string at the `:`, whose
// one constant starts there too.
bool spec_is_one_constant(const python::FormatSpec& spec, PythonVersion target) {
  size_t pieces = 0;
  for (const python::InterpolatedElement* element : spec.elements) {
    const auto* text = element->if_is<python::InterpolatedLiteral>();
    if (text == nullptr) return false;
    if (target::keeps_empty_text_in_format_specs(target) || !text->exact_value.empty()) ++pieces;
  }
  return pieces >= 2;
}

class PieceBuilder {
 public:
  explicit PieceBuilder(PythonVersion target, bool in_spec = false)
      : target_(target), in_spec_(in_spec) {}

  // Adjacent literal text is one piece spanning all of it: an empty plain string part joins the
  // run too (it only widens the range), and a run that stays empty is no piece at all.
  void literal(std::string_view text, bool surrogates, python::TextRange range) {
    if (!pieces_.empty() && pieces_.back().field == nullptr) {
      Piece& last = pieces_.back();
      last.literal.append(text);
      last.surrogates |= surrogates;
      last.range.end = range.end;
      return;
    }
    pieces_.push_back(Piece{std::string(text), surrogates, range, nullptr});
  }

  void elements(python::NodeList<python::InterpolatedElement*> elements) {
    for (const python::InterpolatedElement* element : elements) {
      if (const auto* text = element->if_is<python::InterpolatedLiteral>()) {
        // Literal text that decodes to nothing (`f'\<newline>'`) is not there, except that 3.12
        // keeps it in a format spec, where it widens its run.
        if (!text->exact_value.empty() || (in_spec_ && target::keeps_empty_text_in_format_specs(target_))) {
          literal(text->exact_value, text->has_surrogates, text->range);
        }
        continue;
      }
      const auto& field = element->as<python::Interpolation>();
      if (field.has_debug_text()) {
        // Placed where the written text is, whatever was cut from it, up to the field's next
        // token (the node of a format spec, where that is not at the `:`).
        const uint32_t start = field.range.start + 1;
        uint32_t end = start + static_cast<uint32_t>(field.debug_text.size());
        if (field.conversion == python::Conversion::None && field.format_spec != nullptr &&
            !target::locates_constant_spec_at_colon(target_) && spec_is_one_constant(*field.format_spec, target_)) {
          ++end;
        }
        literal(field.debug_value, false, python::TextRange{start, end});
      }
      drop_empty_run();
      pieces_.push_back(Piece{std::string(), false, field.range, &field});
    }
  }

  std::vector<Piece>& pieces() {
    drop_empty_run();
    return pieces_;
  }

 private:
  void drop_empty_run() {
    if (!pieces_.empty() && pieces_.back().field == nullptr && pieces_.back().literal.empty()) {
      pieces_.pop_back();
    }
  }

  PythonVersion target_;
  bool in_spec_;
  std::vector<Piece> pieces_;
};

ConstantValue literal_value(const Piece& piece) {
  return piece.surrogates ? ConstantValue::raw_str(piece.literal) : ConstantValue::str(piece.literal);
}

CompileResult<void> compile_formatted_value(Codegen& c, const python::Interpolation& field);

CompileResult<void> visit_piece(Codegen& c, const Piece& piece) {
  if (piece.field != nullptr) return compile_formatted_value(c, *piece.field);
  return c.addop_load_const(literal_value(piece), c.loc_of_range(piece.range));
}

// CPython's compile of a JoinedStr with these values, at `location`.
CompileResult<void> compile_joined(Codegen& c, const std::vector<Piece>& pieces, const Location& location) {
  const size_t count = pieces.size();
  if (count > static_cast<size_t>(kStackUseGuideline)) {
    // ''.join([...]): long f-strings never fill the stack.
    TULO_CHECK_OK(c.addop_load_const(ConstantValue::str(""), location));
    c.addop_name(Opcode::LOAD_METHOD, "join", location);
    c.addop_i(Opcode::BUILD_LIST, 0, location);
    for (const Piece& piece : pieces) {
      TULO_CHECK_OK(visit_piece(c, piece));
      c.addop_i(Opcode::LIST_APPEND, 1, location);
    }
    c.addop_i(Opcode::CALL, 1, location);
    return Ok();
  }
  for (const Piece& piece : pieces) TULO_CHECK_OK(visit_piece(c, piece));
  if (count == 0 && target::empty_fstring_loads_empty_constant(c.target()))
    return c.addop_load_const(ConstantValue::str(""), location);
  if (count != 1) c.addop_i(Opcode::BUILD_STRING, static_cast<int64_t>(count), location);
  return Ok();
}

// A field's format spec: a JoinedStr of its own, starting at the `:` token (which holds a raw
// carriage return before the colon where 3.12 takes one into it).
CompileResult<void> compile_format_spec(Codegen& c, const python::FormatSpec& spec) {
  PieceBuilder builder(c.target(), true);
  builder.elements(spec.elements);
  // (3.12.1's parser ended a spec that ends with a field with an empty constant; later 3.12
  // releases, the target, do not.)
  std::vector<Piece>& pieces = builder.pieces();
  uint32_t colon = spec.range.start - 1;
  if (colon > 0 && c.source()[colon - 1] == '\r') --colon;
  const python::TextRange range{colon, spec.range.end};
  if (target::locates_constant_spec_at_colon(c.target()) && spec_is_one_constant(spec, c.target())) {
    pieces[0].range.start = range.start;
  }
  return compile_joined(c, pieces, c.loc_of_range(range));
}

int conversion_code(const python::Interpolation& field) {
  switch (field.conversion) {
    case python::Conversion::Str: return 1;
    case python::Conversion::Repr: return 2;
    case python::Conversion::Ascii: return 3;
    case python::Conversion::None: break;
  }
  // `{x=}` shows the repr unless a conversion or a spec says otherwise.
  return field.has_debug_text() && field.format_spec == nullptr ? 2 : 0;
}

CompileResult<void> compile_formatted_value(Codegen& c, const python::Interpolation& field) {
  TULO_CHECK_OK(c.visit_expr(*field.expression));
  const Location location = c.loc(field);
  const int conversion = conversion_code(field);
  if (!target::formats_with_convert_value(c.target())) {
    int oparg = conversion;
    if (field.format_spec != nullptr) {
      TULO_CHECK_OK(compile_format_spec(c, *field.format_spec));
      oparg |= 4;
    }
    c.addop_i(Opcode::FORMAT_VALUE, oparg, location);
    return Ok();
  }
  if (conversion != 0) c.addop_i(Opcode::CONVERT_VALUE, conversion, location);
  if (field.format_spec != nullptr) {
    TULO_CHECK_OK(compile_format_spec(c, *field.format_spec));
    c.addop(Opcode::FORMAT_WITH_SPEC, location);
  } else {
    c.addop(Opcode::FORMAT_SIMPLE, location);
  }
  return Ok();
}

// A t-string field: the value, its source text, the spec, and BUILD_INTERPOLATION.
CompileResult<void> compile_interpolation(Codegen& c, const python::Interpolation& field) {
  const Location location = c.loc(field);
  TULO_CHECK_OK(c.visit_expr(*field.expression));
  TULO_CHECK_OK(c.addop_load_const(ConstantValue::str(std::string(field.expression_text)), location));
  int oparg = 2;
  if (field.format_spec != nullptr) {
    ++oparg;
    TULO_CHECK_OK(compile_format_spec(c, *field.format_spec));
  }
  oparg |= conversion_code(field) << 2;
  c.addop_i(Opcode::BUILD_INTERPOLATION, oparg, location);
  return Ok();
}

}  // namespace

CompileResult<void> compile_fstring(Codegen& c, const python::FString& e) {
  PieceBuilder builder(c.target());
  for (const python::Node* part : e.parts) {
    if (const auto* plain = part->if_is<python::StringPart>()) {
      builder.literal(plain->exact_value, plain->has_surrogates, plain->range);
    } else {
      builder.elements(static_cast<const python::InterpolatedPart*>(part)->elements);
    }
  }
  return compile_joined(c, builder.pieces(), c.loc(e));
}

CompileResult<void> compile_tstring(Codegen& c, const python::TString& e) {
  PieceBuilder builder(c.target());
  for (const python::TStringPart* part : e.parts) builder.elements(part->elements);
  const std::vector<Piece>& pieces = builder.pieces();
  const Location location = c.loc(e);
  // The strings between the fields (an empty one wherever two fields meet), then the fields.
  bool last_was_field = true;
  int strings = 0;
  for (const Piece& piece : pieces) {
    if (piece.field != nullptr) {
      if (last_was_field) {
        TULO_CHECK_OK(c.addop_load_const(ConstantValue::str(""), location));
        ++strings;
      }
      last_was_field = true;
    } else {
      TULO_CHECK_OK(visit_piece(c, piece));
      ++strings;
      last_was_field = false;
    }
  }
  if (last_was_field) {
    TULO_CHECK_OK(c.addop_load_const(ConstantValue::str(""), location));
    ++strings;
  }
  c.addop_i(Opcode::BUILD_TUPLE, strings, location);
  int fields = 0;
  for (const Piece& piece : pieces) {
    if (piece.field == nullptr) continue;
    TULO_CHECK_OK(compile_interpolation(c, *piece.field));
    ++fields;
  }
  c.addop_i(Opcode::BUILD_TUPLE, fields, location);
  c.addop(Opcode::BUILD_TEMPLATE, location);
  return Ok();
}

namespace {

// One piece of a `%` format rewritten as an f-string: literal text, or a field.
struct PercentPiece {
  std::string text;
  const python::Expr* element = nullptr;
  int conversion = 0;
  std::string format_spec;
  bool unescaped = false;  // the literal text went through "%%" unescaping
};

// CPython's split of a format with only %s, %r and %a conversions (simple widths and
// precisions allowed), one per tuple element; nothing when it leaves the format alone.
std::optional<std::vector<PercentPiece>> split_percent_format(std::string_view format, python::ExprList elements) {
  std::vector<PercentPiece> pieces;
  size_t pos = 0;
  uint32_t used = 0;
  while (true) {
    std::string literal;
    bool unescaped = false;
    while (pos < format.size()) {
      if (format[pos] != '%') {
        literal += format[pos++];
      } else if (pos + 1 < format.size() && format[pos + 1] == '%') {
        literal += '%';
        unescaped = true;
        pos += 2;
      } else {
        break;
      }
    }
    if (!literal.empty()) pieces.push_back(PercentPiece{std::move(literal), nullptr, 0, {}, unescaped});
    if (pos >= format.size()) break;
    if (used >= elements.size()) return std::nullopt;  // more conversions than values
    ++pos;
    std::optional<constant::PercentSpec> spec = constant::parse_percent_format_spec(format, pos);
    if (!spec) return std::nullopt;
    pieces.push_back(PercentPiece{std::string(), elements[used++], static_cast<int>(spec->conversion),
                                  std::move(spec->format_spec), false});
  }
  if (used < elements.size()) return std::nullopt;  // more values than conversions
  return pieces;
}

}  // namespace

CompileResult<bool> try_percent_format(Codegen& c, const python::BinOp& e) {
  if (e.op != python::Operator::Mod) return false;
  const auto* tuple = e.right->if_is<python::Tuple>();
  if (tuple == nullptr) return false;
  for (const python::Expr* element : tuple->elts) {
    if (element->is<python::Starred>()) return false;
  }
  // The format is a string constant: a literal, or before 3.14 anything that folds to one. A
  // tuple of constants has been folded by then and is left alone.
  std::optional<ConstantValue> format;
  if (target::folds_constants_in_flow_graph(c.target())) {
    if (!e.left->is<python::StringLiteral>()) return false;
    format = folded_constant(c, *e.left);
  } else {
    if (is_constant(c, *e.right)) return false;
    format = folded_constant(c, *e.left);
  }
  if (!format || !(format->is(constant::ConstantKind::Str) || format->is(constant::ConstantKind::RawStr))) {
    return false;
  }
  std::optional<std::vector<PercentPiece>> pieces = split_percent_format(format->text(), tuple->elts);
  if (!pieces) return false;
  const Location location = c.loc(e);
  const size_t count = pieces->size();
  const bool long_form = count > static_cast<size_t>(kStackUseGuideline);
  if (long_form) {
    TULO_CHECK_OK(c.addop_load_const(ConstantValue::str(""), location));
    c.addop_name(Opcode::LOAD_METHOD, "join", location);
    c.addop_i(Opcode::BUILD_LIST, 0, location);
  }
  // The rewritten pieces have no source position of their own; a field takes its value's.
  for (const PercentPiece& piece : *pieces) {
    if (piece.element == nullptr) {
      // A piece made by unescaping "%%" is a new string object, not the interned one.
      TULO_TRY(const uint32_t index, c.add_const(constant::string_constant_from_bytes(piece.text), piece.unescaped));
      c.addop_i(Opcode::LOAD_CONST, index, Location::none());
    } else {
      TULO_CHECK_OK(c.visit_expr(*piece.element));
      const Location field_location = c.loc(*piece.element);
      const bool has_spec = !piece.format_spec.empty();
      if (!target::formats_with_convert_value(c.target())) {
        if (has_spec) TULO_CHECK_OK(c.addop_load_const(ConstantValue::str(piece.format_spec), Location::none()));
        c.addop_i(Opcode::FORMAT_VALUE, piece.conversion | (has_spec ? 4 : 0), field_location);
      } else {
        c.addop_i(Opcode::CONVERT_VALUE, piece.conversion, field_location);
        if (has_spec) {
          TULO_CHECK_OK(c.addop_load_const(ConstantValue::str(piece.format_spec), Location::none()));
          c.addop(Opcode::FORMAT_WITH_SPEC, field_location);
        } else {
          c.addop(Opcode::FORMAT_SIMPLE, field_location);
        }
      }
    }
    if (long_form) c.addop_i(Opcode::LIST_APPEND, 1, location);
  }
  if (long_form) {
    c.addop_i(Opcode::CALL, 1, location);
  } else if (count == 0 && target::empty_fstring_loads_empty_constant(c.target())) {
    TULO_CHECK_OK(c.addop_load_const(ConstantValue::str(""), location));
  } else if (count != 1) {
    c.addop_i(Opcode::BUILD_STRING, static_cast<int64_t>(count), location);
  }
  return true;
}

}  // namespace tulo::compiler::codegen::expressions
