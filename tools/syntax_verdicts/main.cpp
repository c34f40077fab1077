// syntax_verdicts --python-version 3.13 LISTFILE [--time]
//
// For every path in LISTFILE (one per line), runs the front end and syntax validation for the
// target and prints one JSON line: [path, verdict], where verdict is "a" (accepted) or
// [kind, message, line, column, end line, end column] with CPython's conventions (1-based
// lines, 1-based columns counted in bytes; -1, 0, -1, 0 for an error without location).
// compare.py lines these up with CPython's own verdicts (tools/pyast/compile_verdicts.py).
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/thread_pool.h"
#include "common/python_version.h"
#include "errors/compile_error.h"
#include "python/bracket_depth.h"
#include "compiler/syntax/syntax.h"
#include "python/line_index.h"
#include "python/parser.h"
#include "source/source.h"

namespace {

using namespace tulo;

// --time: seconds spent parsing and validating, printed at the end.
double g_parse_seconds = 0;
double g_validate_seconds = 0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// 1-based line and 1-based column of a byte offset. CPython's errors after parsing count
// columns in bytes (UTF-8), as its tree does.
std::pair<long, long> position(const python::LineIndex& index, uint32_t offset) {
  uint32_t line = index.line_of(offset);
  return {static_cast<long>(line) + 1, static_cast<long>(offset - index.line_start(line)) + 1};
}

std::string verdict(const std::string& bytes, PythonVersion target) {
  ErrorScope errors;  // one input of the loop: its verdict is a string of its own
  auto decoded = source::decode_source(bytes);
  if (!decoded) return "[\"Decode\", \"\", null, null, null, null]";
  std::string_view text = decoded.value().text();
  namespace nesting = python::bracket_depth;
  if (nesting::needs_bracket_check(text) && nesting::check_bracket_depth(text, target)) {
    return "[\"Parse\", \"too many nested parentheses\", null, null, null, null]";
  }
  auto parse_start = std::chrono::steady_clock::now();
  python::ParseResult parsed = python::parse_module(text, target);
  g_parse_seconds += seconds_since(parse_start);
  if (!parsed.errors.empty()) return str_cat("[\"Parse\", ", json_string(parsed.errors.front().message()), ", null, null, null, null]");
  if (!parsed.unsupported.empty()) {
    return str_cat("[\"Unsupported\", ", json_string(parsed.unsupported.front().message()), ", null, null, null, null]");
  }
  auto validate_start = std::chrono::steady_clock::now();
  compiler::CompileResult<void> result = compiler::syntax::validate_module(*parsed.module, target, text);
  g_validate_seconds += seconds_since(validate_start);
  if (result) return "\"a\"";
  const compiler::CompileError& error = result.error();
  std::string_view kind = error.kind() == compiler::CompileError::Kind::InvalidPattern     ? "InvalidPattern"
                          : error.kind() == compiler::CompileError::Kind::InvalidDocstring ? "InvalidDocstring"
                          : error.kind() == compiler::CompileError::Kind::InvalidSyntax    ? "InvalidSyntax"
                                                                                          : "Other";
  std::string message = error.kind() == compiler::CompileError::Kind::Internal ? error.message() : error.text();
  // Only the errors of the checks carry a range; a failure of the release (Unsupported) has none.
  python::TextRange range = kind == "Other" ? compiler::syntax::kNoLocation : error.range();
  if (range == compiler::syntax::kNoLocation) {
    return str_cat("[\"", kind, "\", ", json_string(message), ", -1, 0, -1, 0]");
  }
  auto index = python::LineIndex::build(text);
  auto [line, column] = position(*index, range.start);
  auto [end_line, end_column] = position(*index, range.end);
  return str_cat("[\"", kind, "\", ", json_string(message), ", ", line, ", ", column, ", ", end_line, ", ",
                 end_column, "]");
}

int run(int argc, char** argv) {
  bool timing = argc == 5 && std::string_view(argv[4]) == "--time";
  if ((argc != 4 && !timing) || std::string_view(argv[1]) != "--python-version") {
    std::cerr << "usage: syntax_verdicts --python-version VERSION LISTFILE [--time]\n";
    return 2;
  }
  std::optional<PythonVersion> target = parse_python_version(argv[2]);
  if (!target) {
    std::cerr << "bad version\n";
    return 2;
  }
  std::ifstream list(argv[3]);
  std::string path;
  while (std::getline(list, path)) {
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::cout << "[" << json_string(path) << ", " << verdict(buffer.str(), *target) << "]\n";
  }
  if (timing) std::cerr << "parse " << g_parse_seconds << " s, validate " << g_validate_seconds << " s\n";
  return 0;
}

struct Args {
  int argc;
  char** argv;
  int status;
};

}  // namespace

int main(int argc, char** argv) {
  // Deep inputs recurse deeply: run on a large stack, as the compiler's workers do.
  Args args{argc, argv, 0};
  (void)tulo::cli::run_on_stack(size_t{512} << 20, [&] { args.status = run(args.argc, args.argv); });
  return args.status;
}
