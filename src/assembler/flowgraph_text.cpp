// The text form of code units that tools/flowgraph/dump_units.py writes from CPython: the code
// generator's instructions and constants, and what CPython's flow graph and assembler make of
// them. The flow-graph tool and the tests replay these units through our pipeline.
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <sstream>

#include "assembler/flowgraph_text.h"
#include "code_object/code_object.h"
#include "common/stack_guard.h"
#include "common/str_cat.h"
#include "constant/big_int.h"
#include "constant/folding.h"
#include "target/opcodes.h"

namespace tulo::assembler::cfg {

namespace {

using compiler::CompileError;
using constant::ConstantKind;
using constant::ConstantValue;
using constant::ConstantVector;

// Runs of spaces give no empty fields, so a field has at least one character, which
// parse_constant_tokens relies on when it reads token[0]. The fields are views into line and must
// not outlive its text.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

// Decodes two hex digits per byte, so "4142" gives "AB". A lone "-" stands for the empty string,
// as hex() writes it; an odd length or a character that is no hex digit gives nullopt.
std::optional<std::string> unhex(std::string_view text) {
  if (text == "-") return std::string();
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // from_chars stops at the first bad character without an error if a digit came before it: "4g"
    // parses as 4. Checking ptr as well rejects such pairs.
    if (ec != std::errc() || ptr != text.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
  }
  return out;
}

// The inverse of unhex(). Empty input becomes "-", because split_fields() would lose an empty
// field and shift the ones after it.
std::string hex(std::string_view bytes) {
  if (bytes.empty()) return "-";
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Read as unsigned char: a negative char would make c >> 4 a negative index for bytes from 0x80
  // on.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The whole field must be the number: trailing characters, an empty field and a value out of T's
// range all give nullopt. For an unsigned T a minus sign is refused too.
template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

CompileError bad(std::string_view what, std::string_view text) {
  return CompileError::internal(str_cat("unit dump: bad ", what, " `", text, "`"));
}

// Reads the 16 hex digits of a double's bit pattern rather than a decimal, so the sign of zero and
// the payload of a NaN come through. "3ff0000000000000" gives 1.0.
std::optional<double> float_bits(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + 16, value, 16);
  if (ec != std::errc() || ptr != text.data() + 16) return std::nullopt;
  return std::bit_cast<double>(value);
}

std::string float_hex(double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  char buffer[17];
  // Filled from the right, as the lowest four bits are taken first; leading zeros stay, so the
  // text has the 16 digits float_bits() requires.
  for (int i = 15; i >= 0; --i) {
    buffer[i] = "0123456789abcdef"[bits & 15];
    bits >>= 4;
  }
  buffer[16] = 0;
  return buffer;
}

// Fields are the record tag, the opcode name, the operand or "-", and four location numbers: 7 in
// all. A final instruction adds handler, handler depth and the lasti flag, which makes 10. The
// opcode name is kept as text here and is looked up only in sequence_from_text().
compiler::CompileResult<TextInstruction> parse_instruction(const std::vector<std::string_view>& fields, bool final) {
  size_t expected = final ? 10 : 7;
  if (fields.size() != expected) return Err(bad("instruction", fields.empty() ? "" : fields[0]));
  TextInstruction instr;
  instr.opcode = std::string(fields[1]);
  if (fields[2] == "-") {
    instr.has_oparg = false;
  } else {
    auto arg = number<int64_t>(fields[2]);
    if (!arg) return Err(bad("operand", fields[2]));
    instr.oparg = *arg;
  }
  int32_t loc[4];
  for (int i = 0; i < 4; ++i) {
    auto value = number<int32_t>(fields[3 + i]);
    if (!value) return Err(bad("location", fields[3 + i]));
    loc[i] = *value;
  }
  instr.location = Location{loc[0], loc[1], loc[2], loc[3]};
  if (final) {
    auto handler = number<int32_t>(fields[7]);
    auto depth = number<int32_t>(fields[8]);
    auto lasti = number<int32_t>(fields[9]);
    if (!handler || !depth || !lasti) return Err(bad("handler", fields[7]));
    instr.handler = *handler;
    instr.handler_depth = *depth;
    instr.handler_lasti = *lasti != 0;
  }
  return instr;
}

// fields[0] is the record tag, so the constant starts at the second field. The parser stops after
// one complete constant; tokens left over mean a malformed line, such as "const i1 i2".
compiler::CompileResult<ConstantValue> parse_constant_line(const std::vector<std::string_view>& fields) {
  std::vector<std::string_view> tokens(fields.begin() + 1, fields.end());
  size_t pos = 0;
  TULO_TRY(ConstantValue value, parse_constant_tokens(tokens, pos));
  if (pos != tokens.size()) return Err(bad("constant", fields[0]));
  return value;
}

}  // namespace

// Reads one constant in prefix form and leaves pos just after its last token. The first character
// of a token gives the kind, the rest its payload, and containers call back here for their items.
// "t2 i1 t1 N" reads i1 as the first item and then t1, which itself takes N, giving (1, (None,)).
compiler::CompileResult<ConstantValue> parse_constant_tokens(const std::vector<std::string_view>& tokens, size_t& pos) {
  // Nesting depth comes from the input, so the stack is checked on each level of the recursion.
  check_stack();
  if (pos >= tokens.size()) return Err(bad("constant", "<end>"));
  std::string_view token = tokens[pos++];
  char tag = token[0];
  std::string_view rest = token.substr(1);
  switch (tag) {
    case 'N': return ConstantValue::none();
    case 'T': return ConstantValue::boolean(true);
    case 'F': return ConstantValue::boolean(false);
    case 'E': return ConstantValue::ellipsis();
    case 'i': {
      // The sign is split off because parse_int_digits() gets the digits alone; a bare "i" or "i-"
      // is an error.
      bool negative = !rest.empty() && rest[0] == '-';
      if (negative) rest.remove_prefix(1);
      if (rest.empty()) return Err(bad("integer", token));
      return constant::int_constant_from_digits(constant::parse_int_digits(rest), negative);
    }
    case 'f': {
      auto value = float_bits(rest);
      if (!value) return Err(bad("float", token));
      return ConstantValue::float_value(*value);
    }
    case 'x': {
      // Real and imaginary parts are two 16-digit bit patterns without a separator between them.
      if (rest.size() != 32) return Err(bad("complex", token));
      auto real = float_bits(rest.substr(0, 16));
      auto imag = float_bits(rest.substr(16));
      if (!real || !imag) return Err(bad("complex", token));
      return ConstantValue::complex(*real, *imag);
    }
    case 's': {
      auto text = unhex(rest);
      if (!text) return Err(bad("string", token));
      return constant::string_constant_from_bytes(std::move(*text));
    }
    case 'b': {
      auto text = unhex(rest);
      if (!text) return Err(bad("bytes", token));
      return ConstantValue::bytes(std::move(*text));
    }
    case 't':
    case 'z': {
      auto count = number<size_t>(rest);
      if (!count) return Err(bad("container", token));
      ConstantVector items;
      // The count is not used to reserve room. If it promises more items than the line holds, the
      // first missing one fails with the "<end>" error.
      for (size_t i = 0; i < *count; ++i) {
        TULO_TRY(ConstantValue item, parse_constant_tokens(tokens, pos));
        items.push_back(std::move(item));
      }
      if (tag == 't') return ConstantValue::tuple(std::move(items));
      return ConstantValue::frozenset(ConstantValue::set_members_from_values(std::move(items)));
    }
    case 'l': {
      // A slice has no payload and takes exactly three constants, an absent bound being written as
      // N: "l N i5 N" is slice(None, 5, None).
      ConstantValue bounds[3];
      for (auto& bound : bounds) {
        TULO_TRY(bound, parse_constant_tokens(tokens, pos));
      }
      return ConstantValue::slice(std::move(bounds[0]), std::move(bounds[1]), std::move(bounds[2]));
    }
    case 'c': {
      size_t cut = rest.rfind('_');
      if (cut == std::string_view::npos) return Err(bad("code", token));
      auto qualname = unhex(rest.substr(0, cut));
      auto line = number<uint32_t>(rest.substr(cut + 1));
      if (!qualname || !line) return Err(bad("code", token));
      // Only the names and the first line are filled in, the same data constant_tokens() writes
      // back; name gets the qualified name too.
      auto code = std::make_shared<code_object::CodeObject>();
      code->qualified_name = *qualname;
      code->name = *qualname;
      code->first_line = *line;
      return ConstantValue::code(std::move(code));
    }
    default: return Err(bad("constant", token));
  }
}

// Writes the form parse_constant_tokens() reads, with single spaces between tokens. Nested
// constants are written in place after the count of their container, so (1, None) becomes "t2 i1
// N".
std::string constant_tokens(const ConstantValue& value) {
  check_stack();
  switch (value.kind()) {
    case ConstantKind::None: return "N";
    case ConstantKind::Bool: return value.as_bool() ? "T" : "F";
    case ConstantKind::Ellipsis: return "E";
    // The three integer kinds differ only in storage here: all go through a big integer to the
    // same decimal text.
    case ConstantKind::SmallInt:
    case ConstantKind::NegativeInt:
    case ConstantKind::LargeInt: return "i" + constant::big_int_to_decimal(value.to_big_int());
    case ConstantKind::Float: return "f" + float_hex(value.as_float());
    case ConstantKind::Complex: return "x" + float_hex(value.as_complex().real) + float_hex(value.as_complex().imag);
    // These NaNs are written from the parts in their box, under the same tags as ordinary floats
    // and complex numbers.
    case ConstantKind::DistinctNan: {
      const auto& box = value.nan_box();
      return box.is_complex ? "x" + float_hex(box.real) + float_hex(box.imag) : "f" + float_hex(box.real);
    }
    case ConstantKind::Str:
    case ConstantKind::RawStr: return "s" + hex(value.text());
    case ConstantKind::Bytes: return "b" + hex(value.text());
    case ConstantKind::Tuple:
    case ConstantKind::FrozenSet: {
      std::string out = str_cat(value.is(ConstantKind::Tuple) ? "t" : "z", value.elements().size());
      for (const auto& item : value.elements()) out += " " + constant_tokens(item);
      return out;
    }
    case ConstantKind::Slice: {
      const auto& bounds = value.slice_bounds();
      return "l " + constant_tokens(bounds.start) + " " + constant_tokens(bounds.stop) + " " +
             constant_tokens(bounds.step);
    }
    case ConstantKind::Code:
      return str_cat("c", hex(value.code_object().qualified_name), "_", value.code_object().first_line);
  }
  // Reached only for a kind outside the cases above; the parser rejects "?" as a tag.
  return "?";
}

// Writes the fields after the record tag, six in all. parse_instruction() wants the tag in front,
// so a caller that writes a record must add it.
std::string format_text_instruction(const TextInstruction& instruction) {
  return str_cat(instruction.opcode, " ", instruction.has_oparg ? std::to_string(instruction.oparg) : "-", " ",
                 instruction.location.lineno, " ", instruction.location.end_lineno, " ",
                 instruction.location.col_offset, " ", instruction.location.end_col_offset);
}

// Reads one record per line, chosen by its first field. "unit" opens a unit, the records after it
// fill that unit, and "end" closes it; "error" lines may stand anywhere. The first malformed
// record fails the whole dump, so no partly read file is returned.
compiler::CompileResult<DumpFile> parse_unit_dump(std::string_view text) {
  DumpFile file;
  UnitDump* unit = nullptr;
  enum class Part { Codegen, Optimized, Final } part = Part::Codegen;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a newline is still read; pos then ends past the text and stops the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto fields = split_fields(line);
    if (fields.empty()) continue;
    std::string_view tag = fields[0];
    if (tag == "error") {
      auto message = fields.size() > 1 ? unhex(fields[1]) : std::optional<std::string>("");
      // A message that does not decode is kept as the raw line, so the error is still reported.
      file.errors.push_back(message ? *message : std::string(line));
      continue;
    }
    if (tag == "unit") {
      if (fields.size() != 3) return Err(bad("unit", line));
      file.units.emplace_back();
      // Taken anew for each unit, because emplace_back may move the earlier units and leave an old
      // pointer dangling.
      unit = &file.units.back();
      part = Part::Codegen;
      auto path = unhex(fields[1]);
      auto name = unhex(fields[2]);
      if (!path || !name) return Err(bad("unit", line));
      unit->file = *path;
      unit->name = *name;
      unit->metadata.name = *name;
      unit->metadata.qualname = *name;
      continue;
    }
    if (unit == nullptr) return Err(bad("record outside a unit", line));
    if (tag == "meta") {
      if (fields.size() != 6) return Err(bad("meta", line));
      auto flags = number<uint32_t>(fields[1]);
      auto argcount = number<uint32_t>(fields[2]);
      auto posonly = number<uint32_t>(fields[3]);
      auto kwonly = number<uint32_t>(fields[4]);
      // Signed, unlike the four numbers before it, so a negative first line is accepted.
      auto first = number<int32_t>(fields[5]);
      if (!flags || !argcount || !posonly || !kwonly || !first) return Err(bad("meta", line));
      unit->metadata.flags = *flags;
      unit->metadata.argcount = *argcount;
      unit->metadata.posonlyargcount = *posonly;
      unit->metadata.kwonlyargcount = *kwonly;
      unit->metadata.firstlineno = *first;
    } else if (tag == "kind") {
      if (fields.size() != 2) return Err(bad("kind", line));
      unit->kind = std::string(fields[1]);
    } else if (tag == "hidden") {
      if (fields.size() != 2) return Err(bad("name", line));
      auto name = unhex(fields[1]);
      if (!name) return Err(bad("name", line));
      auto& varnames = unit->metadata.varnames;
      // Only the varnames read so far are searched, so a hidden record must come after its
      // varname. resize() keeps marks set by earlier records: with varnames a, b, c, hiding b and
      // then c gives false, true, true.
      unit->metadata.fast_hidden.resize(varnames.size(), false);
      for (size_t i = 0; i < varnames.size(); ++i) {
        if (varnames[i] == *name) unit->metadata.fast_hidden[i] = true;
      }
    } else if (tag == "varname" || tag == "cellvar" || tag == "freevar") {
      if (fields.size() != 2) return Err(bad("name", line));
      auto name = unhex(fields[1]);
      if (!name) return Err(bad("name", line));
      auto& names = tag == "varname" ? unit->metadata.varnames
                    : tag == "cellvar" ? unit->metadata.cellvars
                                       : unit->metadata.freevars;
      // The text is moved into the unit's name_texts first and the list is filled from the stored
      // string, since the local name ends with this branch.
      names.push_back(unit->name_texts->emplace_back(std::move(*name)));
    } else if (tag == "annotations") {
      unit->has_annotations = true;
    } else if (tag == "const" || tag == "oconst" || tag == "fconst" || tag == "afconst") {
      TULO_TRY(ConstantValue value, parse_constant_line(fields));
      auto& consts = tag == "const"    ? unit->metadata.consts
                     : tag == "oconst" ? unit->optimized_consts
                     : tag == "fconst" ? unit->final_consts
                                       : unit->assembled_consts;
      consts.push_back(std::move(value));
    } else if (tag == "I" || tag == "O" || tag == "F" || tag == "aF") {
      // Only the F and aF records carry the three handler fields.
      TULO_TRY(auto instr, parse_instruction(fields, tag == "F" || tag == "aF"));
      auto& list = tag == "I"   ? unit->codegen
                   : tag == "O" ? unit->optimized
                   : tag == "F" ? unit->final_instructions
                                : unit->assembled_instructions;
      list.push_back(std::move(instr));
    } else if (tag == "assembled") {
      // The third field must be present, though only the stack size is read.
      if (fields.size() != 3) return Err(bad("assembled", line));
      auto stacksize = number<uint32_t>(fields[1]);
      if (!stacksize) return Err(bad("assembled", line));
      unit->has_assembled = true;
      unit->assembled_stacksize = *stacksize;
    } else if (tag == "optimized") {
      part = Part::Optimized;
      unit->has_optimized = true;
    } else if (tag == "final") {
      if (fields.size() != 3) return Err(bad("final", line));
      auto stacksize = number<uint32_t>(fields[1]);
      auto flags = number<uint32_t>(fields[2]);
      if (!stacksize || !flags) return Err(bad("final", line));
      part = Part::Final;
      unit->has_final = true;
      unit->final_stacksize = *stacksize;
      unit->final_flags = *flags;
    } else if (tag == "assemble_error") {
      // assemble_code_object failed on this unit: nothing to compare with.
    } else if (tag == "end") {
      // Until the next "unit", records other than "error" are now refused.
      unit = nullptr;
    } else {
      return Err(bad("record", tag));
    }
  }
  (void)part;
  return file;
}

// In the text a jump's operand is the position of its target instruction; the sequence wants
// labels. Opcodes are looked up first, then labels are made for the targeted positions, and only
// then are instructions added, because a forward jump needs its label before the target is
// reached. If instructions 0 and 1 both jump to 3, label_at[3] gets one label, which both operands
// become and which is placed before instruction 3.
compiler::CompileResult<InstructionSequence> sequence_from_text(const std::vector<TextInstruction>& instructions,
                                                                PythonVersion target) {
  InstructionSequence sequence;
  std::vector<int32_t> label_at(instructions.size(), -1);
  std::vector<Opcode> opcodes;
  opcodes.reserve(instructions.size());
  for (const auto& instr : instructions) {
    auto opcode = target::opcode_from_name(instr.opcode);
    if (!opcode) return Err(bad("opcode", instr.opcode));
    opcodes.push_back(*opcode);
  }
  for (size_t i = 0; i < instructions.size(); ++i) {
    if (!target::has_target(opcodes[i], target) || !instructions[i].has_oparg) continue;
    auto position = instructions[i].oparg;
    // A position equal to the size is refused as well: a label is placed only in front of an
    // existing instruction.
    if (position < 0 || static_cast<size_t>(position) >= instructions.size()) {
      return Err(bad("jump target", std::to_string(position)));
    }
    // Jumps to the same position share the label made for the first of them.
    if (label_at[static_cast<size_t>(position)] < 0) {
      label_at[static_cast<size_t>(position)] = sequence.new_label().id;
    }
  }
  for (size_t i = 0; i < instructions.size(); ++i) {
    // Placed before add(), so that the label marks the instruction about to be added.
    if (label_at[i] >= 0) sequence.use_label(LabelId{label_at[i]});
    const auto& instr = instructions[i];
    int32_t oparg = instr.has_oparg ? static_cast<int32_t>(instr.oparg) : 0;
    if (target::has_target(opcodes[i], target) && instr.has_oparg) {
      oparg = label_at[static_cast<size_t>(instr.oparg)];
    }
    sequence.add(opcodes[i], oparg, instr.location);
  }
  return sequence;
}

// Follows the layout from the entry, so a block not linked through next is not shown. An unknown
// depth prints as -1, and handler, lasti and cold appear only when set.
std::string describe_graph(const FlowGraph& graph) {
  std::ostringstream out;
  for (BlockId b : graph.layout()) {
    const BasicBlock& block = graph[b];
    out << "block " << b.position() << " label " << block.label << " preds " << block.predecessors << " depth "
        << (block.startdepth == kUnknownDepth ? -1 : block.startdepth)
        << (block.except_handler ? " handler" : "") << (block.preserve_lasti ? " lasti" : "")
        << (block.cold ? " cold" : "") << "\n";
    for (int32_t i = 0; i < block.size(); ++i) {
      const Instr& instr = block[i];
      out << "  " << target::opcode_name(instr.opcode) << " " << instr.oparg;
      // Both the operand and the target's block position are printed, since the graph builder
      // turns a jump's operand into the label of its target block, which need not equal that
      // position.
      if (instr.target != kNoBlock) out << " -> " << instr.target.position();
      out << " @" << instr.location.lineno << ":" << instr.location.end_lineno << ":" << instr.location.col_offset
          << ":" << instr.location.end_col_offset;
      if (instr.except != kNoBlock) out << " except " << instr.except.position();
      out << "\n";
    }
  }
  return out.str();
}

}  // namespace tulo::assembler::cfg
