/*
 * Compares two Python code objects and explains the first difference as text. Two marshalled
 * streams are read into code objects, which are walked together from the module down through the
 * code objects among their constants. At the first pair whose fields differ, both are rendered as
 * listings with decoded instructions, source positions and exception entries, and a line diff of
 * the listings goes into the result. If a stream cannot be read, or no field differs, the report
 * falls back to the raw bytes around the first mismatch.
 */
#include "support/code_diff.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/str_cat.h"
#include "constant/constant_value.h"
#include "marshal/reader.h"
#include "support/fixture_file.h"
#include "target/opcode.h"
#include "target/opcodes.h"

namespace tulo::testing {
namespace {

using code_object::CodeObject;
using constant::ConstantKind;
using constant::ConstantValue;

std::string hex_number(uint32_t value) {
  // Eight digits hold any 32-bit value in hex, so the conversion cannot run out of room. No
  // terminator is written, so the string ends at result.ptr.
  char buffer[8];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
  return std::string(buffer, result.ptr);
}

// 'text' with quotes, backslashes and bytes outside printable ASCII escaped.
std::string quote_text(std::string_view text) {
  std::string out = "'";
  // A newline falls outside the printable range and is escaped too, so a name cannot break the
  // one-line-per-entry layout that line_diff compares.
  for (unsigned char c : text) {
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x" + to_hex(std::string(1, static_cast<char>(c)));
    }
  }
  return out + "'";
}

// A constant as the listing shows it; a code object by its qualified name, since its fields
// are compared (and listed) as a code object of its own.
std::string constant_text(const ConstantValue& value) {
  if (value.kind() == ConstantKind::Code) return "code " + value.code_object().qualified_name;
  return constant::describe_constant(value);
}

// The kind of each opcode byte of a target; nothing for bytes the target does not use.
std::array<std::optional<target::Opcode>, 256> kinds_by_byte(PythonVersion version) {
  // Inverts target::opcode_byte: the loop runs over kinds, but the slot filled is the byte that
  // the kind has in this version.
  std::array<std::optional<target::Opcode>, 256> kinds;
  // The counter is wider than a byte because a uint8_t would wrap at 255 and never end the loop.
  for (unsigned kind = 0; kind < 256; ++kind) {
    auto op = static_cast<target::Opcode>(kind);
    if (target::is_pseudo(op) || target::opcode_name(op).starts_with("<")) continue;
    if (version == PythonVersion::Py314 && kind >= 129) continue;
    if (!target::has_opcode(version, op)) continue;
    uint8_t byte = target::opcode_byte(op, version);
    // When several kinds share a byte the lowest-numbered one keeps the slot, so the result does
    // not depend on anything but the enum order.
    if (!kinds[byte]) kinds[byte] = op;
  }
  return kinds;
}

bool named_in(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What an instruction's operand selects: a constant, a name, one or two variables.
std::string operand_meaning(std::string_view op, uint32_t arg, const CodeObject& code) {
  // These three lookups check the index first, so a corrupt operand shows up in the listing as,
  // for example, "co_names[9]?" instead of reading past the end.
  auto constant = [&](uint32_t i) {
    return i < code.constants.size() ? constant_text(code.constants[i]) : str_cat("co_consts[", i, "]?");
  };
  auto name = [&](uint32_t i) {
    return i < code.names.size() ? quote_text(code.names[i]) : str_cat("co_names[", i, "]?");
  };
  auto local = [&](uint32_t i) {
    return i < code.localsplus_names.size() ? quote_text(code.localsplus_names[i])
                                            : str_cat("co_localsplusnames[", i, "]?");
  };
  if (named_in(op, {"LOAD_CONST", "RETURN_CONST", "KW_NAMES", "LOAD_CONST_IMMORTAL", "LOAD_CONST_MORTAL"})) {
    return constant(arg);
  }
  if (named_in(op, {"LOAD_NAME", "STORE_NAME", "DELETE_NAME", "STORE_ATTR", "DELETE_ATTR", "STORE_GLOBAL",
                    "DELETE_GLOBAL", "IMPORT_NAME", "IMPORT_FROM", "LOAD_FROM_DICT_OR_GLOBALS"})) {
    return name(arg);
  }
  // The lowest bit of these operands is a flag and the name index sits above it: operand 5 selects
  // name 2.
  if (named_in(op, {"LOAD_GLOBAL", "LOAD_ATTR"})) return name(arg >> 1);
  // Two flag bits come below the index here, so operand 9 also selects name 2.
  if (op == "LOAD_SUPER_ATTR") return name(arg >> 2);
  if (named_in(op, {"LOAD_FAST_LOAD_FAST", "STORE_FAST_LOAD_FAST", "STORE_FAST_STORE_FAST",
                    "LOAD_FAST_BORROW_LOAD_FAST_BORROW"})) {
    // Two variable indexes are packed four bits each, first one high: operand 18 (0x12) gives
    // variables 1 and 2.
    return local(arg >> 4) + ", " + local(arg & 15);
  }
  if (named_in(op, {"LOAD_FAST", "LOAD_FAST_BORROW", "LOAD_FAST_CHECK", "LOAD_FAST_AND_CLEAR", "STORE_FAST",
                    "DELETE_FAST", "LOAD_DEREF", "STORE_DEREF", "DELETE_DEREF", "LOAD_CLOSURE", "MAKE_CELL",
                    "LOAD_FROM_DICT_OR_DEREF"})) {
    return local(arg);
  }
  // An empty result tells list_instructions to print the bare number without parentheses.
  return "";
}

// Reads the tables' variable-length numbers, six bits a byte.
class TableReader {
 public:
  // Keeps only a view, so the table must outlive the reader. Every read moves the shared position
  // forward, even one that fails midway, so callers give up on the whole table after a failure.
  explicit TableReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::optional<uint8_t> byte() {
    if (done()) return std::nullopt;
    return static_cast<uint8_t>(bytes_[at_++]);
  }
  // Location table: low chunks first, bit 6 continues.
  std::optional<uint32_t> varint() {
    // Bytes 0x41 0x02 give 1 + (2 << 6) = 129. At most six bytes are taken (shifts 0 to 30); a
    // sixth that still has the continue bit makes the number malformed, as does running out of
    // bytes.
    uint32_t value = 0;
    for (unsigned shift = 0; shift < 32; shift += 6) {
      auto b = byte();
      if (!b) return std::nullopt;
      value |= static_cast<uint32_t>(*b & 63) << shift;
      if (!(*b & 64)) return value;
    }
    return std::nullopt;
  }
  std::optional<int64_t> signed_varint() {
    auto value = varint();
    if (!value) return std::nullopt;
    // The sign is in the lowest bit and the magnitude above it: 4 reads as 2, 5 as -2. Widening
    // before the negation keeps it from wrapping as unsigned.
    return (*value & 1) ? -static_cast<int64_t>(*value >> 1) : static_cast<int64_t>(*value >> 1);
  }
  // Exception table: high chunks first, bit 6 continues.
  std::optional<uint32_t> big_endian_varint() {
    auto b = byte();
    if (!b) return std::nullopt;
    // Bit 7 is ignored, so a marker there on the first byte of an entry does no harm. Bytes 0x41
    // 0x02 give (1 << 6) | 2 = 66, unlike the 129 of varint().
    uint32_t value = *b & 63;
    while (*b & 64) {
      b = byte();
      // If any of the top six bits is already set, the next shift would push it out of 32 bits, so
      // the number is rejected.
      if (!b || value >> 26) return std::nullopt;
      value = (value << 6) | (*b & 63);
    }
    return value;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// The source position of each code unit as the location table gives it ("-" for none); nothing
// when the table is malformed.
std::optional<std::vector<std::string>> unit_positions(const CodeObject& code) {
  std::vector<std::string> positions;
  TableReader in(code.line_table);
  // Line deltas accumulate from entry to entry, so this running value must be updated even where
  // only a later entry uses it; one misread entry would shift all that follow.
  int64_t line = code.first_line;
  while (!in.done()) {
    uint8_t head = *in.byte();
    // Each entry starts with a byte that has bit 7 set; bits 3 to 6 give the form and the low
    // three bits the number of code units less one. Head 0xD9 is form 11 over 2 units.
    if (!(head & 0x80)) return std::nullopt;
    unsigned form = (head >> 3) & 15;
    size_t length = (head & 7) + 1;
    std::string text;
    if (form == 15) {
      text = "-";
    } else if (form == 14) {
      auto delta = in.signed_varint();
      auto end_delta = in.varint();
      auto column = in.varint();
      auto end_column = in.varint();
      if (!delta || !end_delta || !column || !end_column) return std::nullopt;
      line += *delta;
      // Columns are stored plus one, with 0 for none, which prints as -1. They are widened first
      // so that the subtraction does not wrap. The end line counts from the line just updated.
      text = str_cat(line, ":", int64_t(*column) - 1, "-", line + *end_delta, ":", int64_t(*end_column) - 1);
    } else if (form == 13) {
      auto delta = in.signed_varint();
      if (!delta) return std::nullopt;
      line += *delta;
      text = str_cat(line);
    } else if (form >= 10) {
      auto column = in.byte();
      auto end_column = in.byte();
      if (!column || !end_column) return std::nullopt;
      // Forms 10, 11 and 12 advance the line by 0, 1 and 2, and the columns follow as plain bytes.
      line += form - 10;
      text = str_cat(line, ":", *column, "-", line, ":", *end_column);
    } else {
      auto second = in.byte();
      if (!second) return std::nullopt;
      // The short forms 0 to 9 stay on the current line. The form supplies the column's multiple
      // of eight and the second byte the rest and the width: form 2 with 0x35 gives column 16 + 3
      // = 19 and end 19 + 5 = 24.
      unsigned column = form * 8 + ((*second >> 4) & 7);
      text = str_cat(line, ":", column, "-", line, ":", column + (*second & 15));
    }
    // One text per code unit, so the result can be indexed by unit number, inline caches included.
    positions.insert(positions.end(), length, text);
  }
  return positions;
}

// Appends one line per instruction: byte offset, source position, opcode name, operand and its
// meaning. Malformed or mismatched input is reported in the listing itself rather than stopping
// it.
void list_instructions(const CodeObject& code, PythonVersion version, std::string& out) {
  // Built once, on first use. The versions must stand in the order index_of gives them, since that
  // is how the table is looked up below.
  static const std::array<std::array<std::optional<target::Opcode>, 256>, kPythonVersionCount> kinds = {
      kinds_by_byte(PythonVersion::Py312), kinds_by_byte(PythonVersion::Py313),
      kinds_by_byte(PythonVersion::Py314), kinds_by_byte(PythonVersion::Py315)};
  auto positions = unit_positions(code);
  if (!positions) out += "co_linetable (malformed) " + to_hex(code.line_table) + "\n";
  size_t units = code.code.size() / 2;
  uint32_t extended = 0;
  for (size_t unit = 0; unit < units;) {
    uint8_t byte = static_cast<uint8_t>(code.code[2 * unit]);
    // Prefixes supply the higher bits: EXTENDED_ARG 1 followed by an operand byte of 2 gives 256 |
    // 2 = 258.
    uint32_t arg = extended | static_cast<uint8_t>(code.code[2 * unit + 1]);
    std::optional<target::Opcode> kind = kinds[index_of(version)][byte];
    std::string name = kind ? std::string(target::opcode_name(*kind)) : str_cat("<byte ", byte, ">");
    // A "?" means the location table is malformed or too short for this unit, unlike the "-" of an
    // entry that states there is no position.
    std::string where = positions && unit < positions->size() ? (*positions)[unit] : "?";
    std::string offset = str_cat(unit * 2);
    out += str_cat(std::string(offset.size() < 6 ? 6 - offset.size() : 0, ' '), offset, "  ", where,
                   std::string(where.size() < 14 ? 14 - where.size() : 1, ' '), name, " ", arg);
    std::string meaning = operand_meaning(name, arg, code);
    if (!meaning.empty()) out += " (" + meaning + ")";
    out += "\n";
    // Chained prefixes keep shifting the bits gathered so far; any other instruction clears them,
    // so they reach only the next one.
    extended = name == "EXTENDED_ARG" ? arg << 8 : 0;
    // Inline cache units follow their instruction and are stepped over, or their bytes would be
    // listed as opcodes. An unknown byte counts as having no caches.
    unit += 1 + (kind ? target::inline_cache_count(*kind, version) : 0);
  }
  if (code.code.size() % 2) out += "co_code ends in half a unit\n";
  if (positions && positions->size() != units) {
    out += str_cat("co_linetable covers ", positions->size(), " units of ", units, "\n");
  }
}

void list_exception_table(const CodeObject& code, std::string& out) {
  TableReader in(code.exception_table);
  // Entries are gathered apart from 'out' so that a table that turns out malformed halfway leaves
  // only its raw bytes in the listing.
  std::string entries;
  while (!in.done()) {
    auto start = in.big_endian_varint();
    auto length = in.big_endian_varint();
    auto target = in.big_endian_varint();
    auto depth = in.big_endian_varint();
    if (!start || !length || !target || !depth) {
      out += "co_exceptiontable (malformed) " + to_hex(code.exception_table) + "\n";
      return;
    }
    // The table counts in code units, the listing in bytes, hence the doubling. Start 2, length 3,
    // target 10 and depth 3 print as "4 to 10 -> 20 depth 1 lasti": the lowest bit of the last
    // number is the lasti flag.
    entries += str_cat("  ", *start * 2, " to ", (*start + *length) * 2, " -> ", *target * 2, " depth ",
                       *depth >> 1, (*depth & 1) ? " lasti" : "", "\n");
  }
  if (!entries.empty()) out += "co_exceptiontable\n" + entries;
}

// Returns the names of the unequal fields in the order checked. Constants are compared by their
// text, so a change inside a nested code object that keeps its qualified name does not mark the
// parent; the recursion in first_difference_at finds it.
std::vector<std::string> differing_fields(const CodeObject& a, const CodeObject& b) {
  auto texts = [](const std::vector<ConstantValue>& constants) {
    std::vector<std::string> out;
    for (const ConstantValue& value : constants) out.push_back(constant_text(value));
    return out;
  };
  auto strings = [](const std::vector<code_object::NameRef>& names) {
    return std::vector<std::string>(names.begin(), names.end());
  };
  std::vector<std::string> fields;
  auto check = [&](bool same, const char* field) {
    if (!same) fields.push_back(field);
  };
  check(a.first_line == b.first_line, "co_firstlineno");
  check(a.name == b.name, "co_name");
  check(a.qualified_name == b.qualified_name, "co_qualname");
  check(a.arg_count == b.arg_count, "co_argcount");
  check(a.posonly_arg_count == b.posonly_arg_count, "co_posonlyargcount");
  check(a.kwonly_arg_count == b.kwonly_arg_count, "co_kwonlyargcount");
  check(a.stack_size == b.stack_size, "co_stacksize");
  check(a.flags == b.flags, "co_flags");
  check(a.code == b.code, "co_code");
  check(texts(a.constants) == texts(b.constants), "co_consts");
  check(strings(a.names) == strings(b.names), "co_names");
  check(strings(a.localsplus_names) == strings(b.localsplus_names), "co_localsplusnames");
  check(a.localsplus_kinds == b.localsplus_kinds, "co_localspluskinds");
  check(a.file_name == b.file_name, "co_filename");
  check(a.line_table == b.line_table, "co_linetable");
  check(a.exception_table == b.exception_table, "co_exceptiontable");
  return fields;
}

// Searches depth first, an object's own fields before its constants, and stops at the first hit.
// The path grows with each level, as in "module.co_consts[2].co_consts[0]".
std::optional<CodeDifference> first_difference_at(const CodeObject& expected, const CodeObject& got,
                                                  PythonVersion version, const std::string& path) {
  std::vector<std::string> fields = differing_fields(expected, got);
  if (!fields.empty()) {
    std::string diff = line_diff(code_listing(expected, version), code_listing(got, version));
    // For instance, one location entry over two units and two entries over one unit each can
    // produce identical position texts.
    if (diff.empty()) {
      // Tables that encode the same entries otherwise: the bytes tell them apart.
      for (const std::string& field : fields) {
        auto bytes = [&](const CodeObject& code) {
          return field == "co_linetable" ? code.line_table : field == "co_exceptiontable" ? code.exception_table : "";
        };
        diff += str_cat("-", field, " ", to_hex(bytes(expected)), "\n+", field, " ", to_hex(bytes(got)), "\n");
      }
    }
    return CodeDifference{got.qualified_name, got.first_line, path, std::move(fields), std::move(diff)};
  }
  for (size_t i = 0; i < expected.constants.size(); ++i) {
    if (expected.constants[i].kind() != ConstantKind::Code) continue;
    // Reached only when no field differs, so the constant lists have equal length and the index is
    // valid in 'got' as well.
    auto nested = first_difference_at(expected.constants[i].code_object(), got.constants[i].code_object(), version,
                                      str_cat(path, ".co_consts[", i, "]"));
    if (nested) return nested;
  }
  return std::nullopt;
}

size_t first_differing_byte(std::string_view a, std::string_view b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

std::string code_listing(const CodeObject& code, PythonVersion version) {
  std::string out = str_cat("co_qualname ", quote_text(code.qualified_name), "\nco_name ", quote_text(code.name),
                            "\nco_firstlineno ", code.first_line, "\nco_argcount ", code.arg_count,
                            " co_posonlyargcount ", code.posonly_arg_count, " co_kwonlyargcount ",
                            code.kwonly_arg_count, "\nco_stacksize ", code.stack_size, "\nco_flags 0x",
                            hex_number(code.flags), "\nco_filename ", quote_text(code.file_name.str()), "\n");
  for (size_t i = 0; i < code.constants.size(); ++i) {
    out += str_cat("co_consts[", i, "] ", constant_text(code.constants[i]), "\n");
  }
  for (size_t i = 0; i < code.names.size(); ++i) out += str_cat("co_names[", i, "] ", quote_text(code.names[i]), "\n");
  for (size_t i = 0; i < code.localsplus_names.size(); ++i) {
    // Each variable's kind is one byte at the same index; a missing one shows as "?". If the two
    // lengths disagree, the raw kinds are added below so that surplus bytes are visible too.
    std::string kind = i < code.localsplus_kinds.size() ? to_hex(code.localsplus_kinds.substr(i, 1)) : "?";
    out += str_cat("co_localsplusnames[", i, "] ", quote_text(code.localsplus_names[i]), " kind 0x", kind, "\n");
  }
  if (code.localsplus_kinds.size() != code.localsplus_names.size()) {
    out += "co_localspluskinds " + to_hex(code.localsplus_kinds) + "\n";
  }
  out += "co_code\n";
  list_instructions(code, version, out);
  list_exception_table(code, out);
  return out;
}

// Trims the common start and end, aligns what remains, then prints changes with 'context'
// unchanged lines around them. Returns an empty string when all lines match; a final newline alone
// makes no difference, because the split drops it.
std::string line_diff(std::string_view expected, std::string_view got, size_t context) {
  auto split = [](std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
      size_t end = text.find('\n');
      lines.push_back(text.substr(0, end));
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
  };
  std::vector<std::string_view> a = split(expected), b = split(got);
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // Limited to what the prefix left over, so no line is counted twice: for "x x" against "x" the
  // prefix takes one line and the suffix none, leaving one line removed.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  size_t n = a.size() - prefix - suffix, m = b.size() - prefix - suffix;
  if (n == 0 && m == 0) return "";
  // The middle by longest common subsequence; past a few million cells, all of it removed and added.
  struct Line {
    char mark;
    std::string_view text;
  };
  std::vector<Line> lines;
  for (size_t i = 0; i < prefix; ++i) lines.push_back({' ', a[i]});
  // The bound keeps the table to about 16 MB at four bytes a cell.
  if (n * m <= 4'000'000) {
    std::vector<uint32_t> common((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t& { return common[i * (m + 1) + j]; };
    // at(i, j) is the length of the longest common subsequence of the middles from i and j onward.
    // Filling runs backwards because each cell needs its neighbours at i + 1 and j + 1; the extra
    // zero row and column stand for an exhausted side.
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        at(i, j) = a[prefix + i] == b[prefix + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    size_t i = 0, j = 0;
    // Follows the table forward, dropping a line from whichever side keeps the longer match; ties
    // remove first, so '-' lines precede the '+' lines replacing them. With p, q against q, r:
    // at(1, 0) = 1 beats at(0, 1) = 0, giving -p, then q unchanged, then +r.
    while (i < n || j < m) {
      if (i < n && j < m && a[prefix + i] == b[prefix + j]) {
        lines.push_back({' ', a[prefix + i++]});
        ++j;
      } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
        lines.push_back({'-', a[prefix + i++]});
      } else {
        lines.push_back({'+', b[prefix + j++]});
      }
    }
  } else {
    for (size_t i = 0; i < n; ++i) lines.push_back({'-', a[prefix + i]});
    for (size_t j = 0; j < m; ++j) lines.push_back({'+', b[prefix + j]});
  }
  for (size_t i = a.size() - suffix; i < a.size(); ++i) lines.push_back({' ', a[i]});
  // Unchanged lines further than `context` from every change are left out, each run as "...".
  std::vector<bool> shown(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].mark == ' ') continue;
    for (size_t k = i > context ? i - context : 0; k <= std::min(lines.size() - 1, i + context); ++k) shown[k] = true;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (shown[i]) {
      out += str_cat(lines[i].mark, lines[i].text, "\n");
    } else if (i == 0 || shown[i - 1]) {
      out += " ...\n";
    }
  }
  return out;
}

std::optional<CodeDifference> first_code_difference(const CodeObject& expected, const CodeObject& got,
                                                    PythonVersion version) {
  return first_difference_at(expected, got, version, "module");
}

// A field-level difference ends the report. Otherwise the messages gathered so far are kept and
// the byte comparison is added, which needs no readable stream.
std::string explain_stream_difference(std::string_view expected, std::string_view got, PythonVersion version) {
  auto want = marshal::reader::read_code(expected);
  auto ours = marshal::reader::read_code(got);
  std::string out;
  if (!want) out += "the expected stream is unreadable: " + want.error() + "\n";
  if (!ours) out += "the stream written is unreadable: " + ours.error() + "\n";
  if (want && ours) {
    if (auto difference = first_code_difference(*want.value(), *ours.value(), version)) {
      out += str_cat("first differing code object: ", quote_text(difference->qualified_name), " at line ",
                     difference->first_line, " (", difference->path, ")\ndiffering fields:");
      for (const std::string& field : difference->fields) out += " " + field;
      return out + "\n--- expected\n+++ got\n" + difference->diff;
    }
    out += "every code object has the same fields\n";
  }
  // The position is at most the length of the shorter stream, so both substr calls below stay in
  // range; a stream that ends there shows nothing after the '|'.
  size_t at = first_differing_byte(expected, got);
  size_t from = at > 8 ? at - 8 : 0;
  auto around = [&](std::string_view bytes) {
    return to_hex(bytes.substr(from, at - from)) + "|" + to_hex(bytes.substr(at, 16));
  };
  return out + str_cat("the streams differ first at byte ", at, " (of ", expected.size(), " expected, ", got.size(),
                       " written); from byte ", from, ", '|' at the difference:\n  expected ", around(expected),
                       "\n  got      ", around(got), "\n");
}

}  // namespace tulo::testing
