// Whole programs that once compiled to other output than CPython's (found by the random-program
// tester or reported), each compiled from its bytes to the marshal stream as the command does
// and compared with CPython's for every target: byte for byte, as code objects where the
// reference interpreter's marshal flags are not the target's, or refused where CPython refuses.
// Table: tests/data/programs/regressions.txt, written by tools/program_regressions/generate.py.
// Each program and target is a test of its own, named PROGRAM_3MINOR, so that one failing row
// stops no other; a failure names the row and shows the first code object that differs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "common/str_cat.h"
#include "marshal/bookkeeping.h"
#include "marshal/reader.h"
#include "marshal/writer.h"
#include "pipeline/pipeline.h"
#include "support/code_diff.h"
#include "support/fixture_file.h"

namespace tulo::cli {
namespace {

constexpr std::string_view kTable = "programs/regressions.txt";

// One program on one target, as the table holds it.
struct Row {
  std::string test_name;  // the program's name, sanitised, and the target: "tstring_text_314"
  std::string program;
  std::string version;    // "3.14"
  std::string where;      // "FILE:LINE" of the target's line
  std::string source;
  std::string expected;   // the target's line after the version
  std::string table_error;  // the table cannot be read: the one row says why
};

// What gtest shows for the parameter (the listing of tests among others): the row, not its bytes.
void PrintTo(const Row& row, std::ostream* out) {
  if (row.program.empty()) {
    *out << "the unreadable table";
  } else {
    *out << row.program << " on " << row.version;
  }
}

std::string test_name_of(std::string_view program, std::string_view version) {
  std::string name;
  for (char c : program) {
    bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    name += word ? c : '_';
  }
  name += '_';
  for (char c : version) {
    if (c != '.') name += c;
  }
  return name;
}

std::vector<Row> table_rows() {
  std::vector<Row> rows;
  try {
    for (const tulo::testing::FixtureRecord& record : tulo::testing::read_records(kTable, {"program", {"source"}})) {
      for (const char* version : {"3.12", "3.13", "3.14", "3.15"}) {
        const tulo::testing::FixtureEntry* expected = record.find(version);
        if (!expected) continue;
        rows.push_back({test_name_of(record.name, version), record.name, version, record.where(*expected),
                        record.text_of("source"), expected->rest, ""});
      }
    }
  } catch (const std::exception& error) {
    Row unreadable;
    unreadable.test_name = "table_unreadable";
    unreadable.table_error = error.what();
    rows.assign(1, unreadable);
  }
  return rows;
}

// The stream written again from the code objects it holds: two streams with the same code
// objects give the same bytes, whatever reference flags and interning codes each carried.
std::string canonical(const std::string& stream, PythonVersion version) {
  auto code = marshal::reader::read_code(stream);
  if (!code) return "unreadable: " + code.error();
  marshal::infer_bookkeeping(*code.value());
  std::string out;
  auto written = marshal::write_module(*code.value(), version, marshal::InternState(), out);
  if (!written) return "refused: " + written.error().message();
  return out;
}

class ProgramRegression : public ::testing::TestWithParam<Row> {};

TEST_P(ProgramRegression, CompilesAsCPythonDoes) {
  const Row& row = GetParam();
  ASSERT_TRUE(row.table_error.empty()) << row.table_error;
  std::string heading = str_cat(row.where, ": ", row.program, " on ", row.version, ": ");
  pipeline::CompileOptions options;
  options.python_version = parse_python_version(row.version).value();
  auto ours = pipeline::compile_source_bytes(row.source, row.program + ".py", options);
  if (row.expected.starts_with("refused")) {
    EXPECT_FALSE(ours) << heading << "compiled, where CPython " << row.expected;
    // A refusal is the program's, never tulo failing on it, and names the failure the release
    // meets first: its SystemError (tulo's text is CPython's, or its start where CPython's goes
    // on with addresses), or the source's error where the release refuses the source.
    if (!ours) {
      const std::string& message = ours.error();
      EXPECT_EQ(message.find("internal compiler error"), std::string::npos) << heading << message;
      constexpr std::string_view kReleaseFails = " cannot compile this module: ";
      const std::string_view expected = std::string_view(row.expected).substr(std::string_view("refused ").size());
      const size_t at = message.find(kReleaseFails);
      const std::string_view named =
          at == std::string::npos ? std::string_view() : std::string_view(message).substr(at + kReleaseFails.size());
      const bool names_system_error = named.starts_with("SystemError: ");
      if (expected.starts_with("SystemError: ")) {
        EXPECT_TRUE(names_system_error && expected.starts_with(named))
            << heading << "CPython " << row.expected << ", tulo: " << message;
      } else {
        EXPECT_FALSE(names_system_error) << heading << "CPython " << row.expected << ", tulo: " << message;
      }
    }
    return;
  }
  ASSERT_TRUE(ours) << heading << "refused, where CPython compiles it: " << ours.error();
  bool structure = row.expected.starts_with("structure ");
  ASSERT_TRUE(structure || row.expected.starts_with("bytes ")) << heading << "unknown expectation "
                                                               << row.expected.substr(0, 40);
  std::string theirs = tulo::testing::from_hex(row.expected.substr(row.expected.find(' ') + 1), row.where);
  if (structure) {
    std::string want = canonical(theirs, options.python_version);
    std::string got = canonical(ours.value(), options.python_version);
    if (want != got) {
      ADD_FAILURE() << heading << "the code objects differ from CPython's\n"
                    << tulo::testing::explain_stream_difference(want, got, options.python_version);
    }
  } else if (theirs != ours.value()) {
    ADD_FAILURE() << heading << "the stream differs from CPython's\n"
                  << tulo::testing::explain_stream_difference(theirs, ours.value(), options.python_version);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramRegression, ::testing::ValuesIn(table_rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.test_name; });

// Every program holds the expected output of at least one target (a row without one would
// make no test).
TEST(ProgramRegressions, EveryProgramHasATarget) {
  auto records = tulo::testing::read_records(kTable, {"program", {"source"}});
  EXPECT_FALSE(records.empty());
  for (const tulo::testing::FixtureRecord& record : records) {
    bool any = false;
    for (const char* version : {"3.12", "3.13", "3.14", "3.15"}) any = any || record.has(version);
    EXPECT_TRUE(any) << record.where() << ": " << record.name << " has no target's output";
  }
}

}  // namespace
}  // namespace tulo::cli
