// assemble_check VERSION DUMP [--show N]
//
// Reads the records dump_units.py wrote in a reference interpreter (every code object of a set
// of sources, as the flow graph would hand it over), assembles each with the final layout and
// compares the code object with CPython's: co_code, co_linetable, co_exceptiontable byte for
// byte and every other field. Prints a count per differing field and the first N differences
// (record number, unit, the first differing byte and the bytes around it).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

#include "assembler/backend.h"
#include "common/python_version.h"
#include "unit_record.h"

namespace {

using tulo::assemble_check::UnitRecord;

std::string hex_window(const std::string& bytes, size_t at) {
  static const char* digits = "0123456789abcdef";
  size_t from = at > 8 ? at - 8 : 0;
  size_t to = std::min(bytes.size(), at + 12);
  std::string out = from > 0 ? "..." : "";
  for (size_t i = from; i < to; ++i) {
    if (i == at) out += '[';
    auto b = static_cast<uint8_t>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
    if (i == at) out += ']';
  }
  if (to < bytes.size()) out += "...";
  return out;
}

void show_bytes(const char* field, const std::string& ours, const std::string& theirs) {
  if (ours == theirs) return;
  size_t at = 0;
  while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
  std::printf("    %s differs at byte %zu (ours %zu bytes, CPython %zu)\n      ours:    %s\n      CPython: %s\n", field,
              at, ours.size(), theirs.size(), hex_window(ours, at).c_str(), hex_window(theirs, at).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: assemble_check VERSION DUMP [--show N]\n");
    return 2;
  }
  auto target = tulo::parse_python_version(argv[1]);
  if (!target) {
    std::fprintf(stderr, "unknown version %s\n", argv[1]);
    return 2;
  }
  long show = 20;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--show") show = std::strtol(argv[i + 1], nullptr, 10);
  }
  std::ifstream in(argv[2]);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  uint64_t records = 0, equal = 0, errors = 0, shown = 0;
  std::map<std::string, uint64_t> by_field;
  UnitRecord record;
  std::string error;
  while (tulo::assemble_check::read_unit_record(in, record, error)) {
    uint64_t number = records++;
    std::string where = record.file_name + " " + record.metadata.qualname + " (line " +
                        std::to_string(record.metadata.firstlineno) + ", record " + std::to_string(number) + ")";
    tulo::assembler::OptimizedUnit unit = record.unit;
    auto result = tulo::assembler::assemble_code_unit(std::move(unit), record.metadata, *target, record.file_name);
    if (!result) {
      ++errors;
      if (static_cast<long>(shown++) < show) std::printf("%s: error: %s\n", where.c_str(), result.error().message().c_str());
      continue;
    }
    const auto& code = result.value();
    auto fields = tulo::assemble_check::differing_fields(record, code);
    if (fields.empty()) {
      ++equal;
      continue;
    }
    std::string list;
    for (const std::string& f : fields) {
      ++by_field[f];
      list += (list.empty() ? "" : ", ") + f;
    }
    if (static_cast<long>(shown++) < show) {
      std::printf("%s: %s\n", where.c_str(), list.c_str());
      show_bytes("co_code", code.code, record.code);
      show_bytes("co_linetable", code.line_table, record.line_table);
      show_bytes("co_exceptiontable", code.exception_table, record.exception_table);
    }
  }
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  std::printf("%s: %llu code objects, %llu equal, %llu errors", argv[1], static_cast<unsigned long long>(records),
              static_cast<unsigned long long>(equal), static_cast<unsigned long long>(errors));
  for (const auto& [field, count] : by_field) std::printf(", %s %llu", field.c_str(), static_cast<unsigned long long>(count));
  std::printf("\n");
  return equal == records ? 0 : 1;
}
