// The records of dump_units.py: one code object of CPython as the flow graph would hand it to
// the final layout, with the bytes CPython wrote. Read by the assemble_check tool and by the
// final layout's tests (fixtures in tests/data/assemble/).
#pragma once

#include <cstdint>
#include <deque>
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "assembler/backend.h"
#include "code_object/code_object.h"
#include "common/str_cat.h"
#include "target/opcode.h"

namespace tulo::assemble_check {

// Reads text records of code objects and compares them with assembled ones. read_unit_record takes
// the lines in a fixed order through one LineReader, decodes their hex and decimal fields, and
// fills the assembler's input (`unit`, `metadata`) beside the three byte strings expected back.
// differing_fields then names what an assembled CodeObject has different. The names are views into
// `texts`, so the record must outlive whatever still uses them, and reading the next record into
// the same object ends them.
struct UnitRecord {
  assembler::OptimizedUnit unit;
  assembler::UnitMetadata metadata;
  std::string file_name;
  // What CPython wrote.
  std::string code;
  std::string line_table;
  std::string exception_table;
  // The texts the names of `unit` and `metadata` view (a deque: views stay valid as it grows).
  std::deque<std::string> texts;
};

namespace detail {

// Only lower-case digits count; `A` to `F` give -1 like any other character, which makes
// decode_hex fail.
inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "-" is the empty string.
inline bool decode_hex(std::string_view text, std::string& out) {
  // Two digits make one byte: `6a` gives 6 * 16 + 10 = 106. The dash is needed because LineReader
  // drops empty fields, so an empty string written as nothing would shift the fields after it. On
  // failure `out` may hold the bytes decoded so far.
  out.clear();
  if (text == "-") return true;
  if (text.size() % 2 != 0) return false;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Splits the stream line by line and counts the lines for error messages. It consumes no more than
// the lines asked for, so a new reader on the same stream goes on where the last one stopped.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // The next line split on spaces; false at the end of the input.
  bool next(std::vector<std::string>& fields) {
    fields.clear();
    if (!std::getline(in_, line_)) return false;
    ++number_;
    size_t at = 0;
    while (at < line_.size()) {
      size_t space = line_.find(' ', at);
      if (space == std::string::npos) space = line_.size();
      // Runs of spaces yield no empty fields. A blank line gives an empty list but still returns
      // true, so callers must check the size before they index.
      if (space > at) fields.emplace_back(line_, at, space - at);
      at = space + 1;
    }
    return true;
  }
  uint64_t line_number() const { return number_; }

 private:
  std::istream& in_;
  std::string line_;
  uint64_t number_ = 0;
};

// Accepts a decimal number only if it fills the whole text: `12x` stops at 2 of 3 characters and
// fails. stoll throws on text without digits or beyond 64 bits, and both become false here.
inline bool to_int(const std::string& text, int64_t& value) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    value = std::stoll(text, &used);
  } catch (...) {
    return false;
  }
  return used == text.size();
}

}  // namespace detail

// Reads the next record. Returns false at the end of the input or on a malformed record (then
// `error` says where).
inline bool read_unit_record(std::istream& in, UnitRecord& record, std::string& error) {
  // The reader is new for each record, so the line number in an error counts from the record's own
  // `unit` line, not from the start of the input.
  detail::LineReader lines(in);
  std::vector<std::string> f;
  // Everything from the previous record goes, as the lists below are filled by appending. The
  // error is cleared too, because an empty one is how callers tell the end of the input from a
  // malformed record.
  record = UnitRecord{};
  error.clear();
  // Returns false so that each check can set the message and leave in one statement.
  auto fail = [&](std::string_view what) {
    error = str_cat("record line ", lines.line_number(), ": ", what);
    return false;
  };
  auto number = [&](const std::string& text, int64_t& value) { return detail::to_int(text, value); };
  // Moves on to the next line, replacing `f`, and checks its first word. `min_fields` includes
  // that word and is only a lower bound; lines with a counted list check their exact size
  // themselves.
  auto expect = [&](std::string_view head, size_t min_fields) {
    if (!lines.next(f)) return false;
    return !f.empty() && f[0] == head && f.size() >= min_fields;
  };
  // A counted list of hex strings starting at field 1.
  auto hex_list = [&](std::vector<std::string>& out) {
    int64_t n = 0;
    // The count must match the line exactly: `names 2 61 62` has 2 + 2 fields. This also bounds
    // the resize below by what the line really holds.
    if (f.size() < 2 || !number(f[1], n) || n < 0 || f.size() != static_cast<size_t>(2 + n)) return false;
    out.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      if (!detail::decode_hex(f[2 + i], out[i])) return false;
    }
    return true;
  };

  // The only exit that returns false with no error: the input ended before a record began. From
  // here on, a missing line is a failure.
  if (!lines.next(f)) return false;
  // Scratch space, used for the first line number and then again for the five counts.
  int64_t v[5];
  if (f.size() != 2 || f[0] != "unit" || !number(f[1], v[0])) return fail("expected `unit FIRSTLINE`");
  record.metadata.firstlineno = static_cast<int32_t>(v[0]);
  if (!expect("name", 4) || !detail::decode_hex(f[1], record.metadata.name) ||
      !detail::decode_hex(f[2], record.metadata.qualname) || !detail::decode_hex(f[3], record.file_name)) {
    return fail("expected `name NAME QUALNAME FILENAME`");
  }
  if (!expect("counts", 6)) return fail("expected `counts`");
  for (int i = 0; i < 5; ++i) {
    // The order is argcount, posonlyargcount, kwonlyargcount, stackdepth, flags, as the
    // assignments below take them.
    if (!number(f[1 + i], v[i]) || v[i] < 0) return fail("bad count");
  }
  record.metadata.argcount = static_cast<uint32_t>(v[0]);
  record.metadata.posonlyargcount = static_cast<uint32_t>(v[1]);
  record.metadata.kwonlyargcount = static_cast<uint32_t>(v[2]);
  record.unit.stackdepth = static_cast<uint32_t>(v[3]);
  record.unit.flags = static_cast<uint32_t>(v[4]);
  record.metadata.flags = record.unit.flags;
  {
    std::vector<std::string> names;
    if (!expect("names", 2) || !hex_list(names)) return fail("expected `names`");
    // The string moves into `texts` first and the name is taken from there, since `names` dies at
    // the end of this block.
    for (std::string& name : names) record.metadata.names.push_back(record.texts.emplace_back(std::move(name)));
  }
  {
    if (!expect("locals", 2)) return fail("expected `locals`");
    int64_t n = 0;
    // Each local takes two fields, a hex name and a kind, so two locals make a line of 2 + 2 * 2 =
    // 6 fields.
    if (!number(f[1], n) || n < 0 || f.size() != static_cast<size_t>(2 + 2 * n)) return fail("bad `locals`");
    for (int64_t i = 0; i < n; ++i) {
      int64_t kind = 0;
      // Decoded in place in `texts`; the name is appended to the unit only after that, because a
      // view taken earlier would have the wrong length.
      std::string& name = record.texts.emplace_back();
      // A kind has to fit the single byte it takes in localsplus_kinds.
      if (!detail::decode_hex(f[2 + 2 * i], name) || !number(f[3 + 2 * i], kind) || kind < 0 || kind > 255) {
        return fail("bad local");
      }
      record.unit.localsplus_names.push_back(name);
      record.unit.localsplus_kinds.push_back(static_cast<char>(kind));
    }
  }
  {
    // Constants pass through the final layout untouched: their descriptions stand for them.
    std::vector<std::string> descriptions;
    if (!expect("consts", 2) || !hex_list(descriptions)) return fail("expected `consts`");
    for (std::string& text : descriptions) record.unit.consts.push_back(constant::ConstantValue::str(text));
  }
  {
    if (!expect("labels", 2)) return fail("expected `labels`");
    int64_t n = 0;
    if (!number(f[1], n) || n < 0 || f.size() != static_cast<size_t>(2 + n)) return fail("bad `labels`");
    for (int64_t i = 0; i < n; ++i) {
      int64_t position = 0;
      if (!number(f[2 + i], position)) return fail("bad label position");
      record.unit.label_positions.push_back(static_cast<int32_t>(position));
    }
  }
  {
    int64_t n = 0;
    if (!expect("insts", 2) || !number(f[1], n) || n < 0) return fail("expected `insts N`");
    record.unit.instructions.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      // Nine fields: the opcode name, the operand, four location numbers and three for the
      // handler.
      if (!lines.next(f) || f.size() != 9) return fail("expected an instruction");
      auto opcode = target::opcode_from_name(f[0]);
      if (!opcode) return fail(str_cat("unknown opcode ", f[0]));
      assembler::FinalInstruction instruction;
      instruction.opcode = *opcode;
      int64_t numbers[8];
      std::string oparg = f[1];
      // An operand may carry a leading `L`, which is dropped: `L12` and `12` both give 12.
      if (!oparg.empty() && oparg[0] == 'L') oparg.erase(0, 1);
      if (!number(oparg, numbers[0])) return fail("bad operand");
      // numbers[k] comes from field 1 + k, so 1 to 4 are the location and 5 to 7 the handler,
      // whose last number is read as a flag.
      for (int k = 1; k < 8; ++k) {
        if (!number(f[1 + k], numbers[k])) return fail("bad instruction field");
      }
      instruction.oparg = static_cast<int32_t>(numbers[0]);
      instruction.location = {static_cast<int32_t>(numbers[1]), static_cast<int32_t>(numbers[2]),
                              static_cast<int32_t>(numbers[3]), static_cast<int32_t>(numbers[4])};
      instruction.handler = {static_cast<int32_t>(numbers[5]), static_cast<int32_t>(numbers[6]), numbers[7] != 0};
      record.unit.instructions.push_back(instruction);
    }
  }
  if (!expect("code", 2) || !detail::decode_hex(f[1], record.code)) return fail("expected `code`");
  if (!expect("linetable", 2) || !detail::decode_hex(f[1], record.line_table)) return fail("expected `linetable`");
  if (!expect("exctable", 2) || !detail::decode_hex(f[1], record.exception_table)) return fail("expected `exctable`");
  // The closing line shows that the record is whole and leaves the stream at the start of the next
  // one.
  if (!expect("end", 1)) return fail("expected `end`");
  return true;
}

// The fields of `code` that differ from the record ("co_code", "co_linetable", ...).
inline std::vector<std::string> differing_fields(const UnitRecord& record, const code_object::CodeObject& code) {
  // Stays empty when all fields agree; otherwise the names come in the order of the checks below.
  std::vector<std::string> out;
  auto check = [&](bool equal, const char* name) {
    if (!equal) out.emplace_back(name);
  };
  check(code.code == record.code, "co_code");
  check(code.line_table == record.line_table, "co_linetable");
  check(code.exception_table == record.exception_table, "co_exceptiontable");
  // From here on the expected values are the ones the record supplies as assembler input, so these
  // checks show whether they came through unchanged.
  check(code.first_line == static_cast<uint32_t>(record.metadata.firstlineno), "co_firstlineno");
  check(code.name == record.metadata.name, "co_name");
  check(code.qualified_name == record.metadata.qualname, "co_qualname");
  check(code.file_name == record.file_name, "co_filename");
  check(code.arg_count == record.metadata.argcount, "co_argcount");
  check(code.posonly_arg_count == record.metadata.posonlyargcount, "co_posonlyargcount");
  check(code.kwonly_arg_count == record.metadata.kwonlyargcount, "co_kwonlyargcount");
  check(code.stack_size == record.unit.stackdepth, "co_stacksize");
  check(code.flags == record.unit.flags, "co_flags");
  check(code.names == record.metadata.names, "co_names");
  check(code.localsplus_names == record.unit.localsplus_names, "co_localsplusnames");
  check(code.localsplus_kinds == record.unit.localsplus_kinds, "co_localspluskinds");
  // Sizes are compared first so that one index suits both lists, and the loop stops at the first
  // difference. The kind is tested before text() is read, since the record's constants are all
  // strings.
  bool consts_equal = code.constants.size() == record.unit.consts.size();
  for (size_t i = 0; consts_equal && i < code.constants.size(); ++i) {
    consts_equal = code.constants[i].is(constant::ConstantKind::Str) &&
                   code.constants[i].text() == record.unit.consts[i].text();
  }
  check(consts_equal, "co_consts");
  return out;
}

}  // namespace tulo::assemble_check
