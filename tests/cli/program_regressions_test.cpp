// Whole programs that once compiled to other output than CPython's (found by the random-program
// tester or reported), each compiled from its bytes to the marshal stream as the command does
// and compared with CPython's for every target: byte for byte, as code objects where the
// reference interpreter's marshal flags are not the target's, or refused where CPython refuses.
// Table: tests/data/programs/regressions.txt, written by tools/program_regressions/generate.py.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"
#include "common/str_cat.h"
#include "marshal/bookkeeping.h"
#include "marshal/reader.h"
#include "marshal/writer.h"
#include "pipeline/pipeline.h"
#include "support/fixture_file.h"

namespace tulo::cli {
namespace {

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

size_t first_difference(const std::string& a, const std::string& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

TEST(ProgramRegressions, CompileAsCPythonDoes) {
  auto records = tulo::testing::read_records("programs/regressions.txt", {"program", {"source"}});
  size_t checked = 0;
  for (const tulo::testing::FixtureRecord& record : records) {
    const std::string& source = record.text_of("source");
    for (const char* version_text : {"3.12", "3.13", "3.14", "3.15"}) {
      const tulo::testing::FixtureEntry* expected = record.find(version_text);
      if (!expected) continue;
      SCOPED_TRACE(str_cat(record.where(*expected), ": ", record.name, " on ", version_text));
      pipeline::CompileOptions options;
      options.python_version = parse_python_version(version_text).value();
      auto ours = pipeline::compile_source_bytes(source, record.name + ".py", options);
      const std::string& want = expected->rest;
      if (want.starts_with("refused")) {
        EXPECT_FALSE(ours) << "CPython refuses it: " << want;
        ++checked;
        continue;
      }
      ASSERT_TRUE(ours) << ours.error();
      bool structure = want.starts_with("structure ");
      ASSERT_TRUE(structure || want.starts_with("bytes ")) << want.substr(0, 40);
      std::string theirs = tulo::testing::from_hex(want.substr(want.find(' ') + 1), record.where(*expected));
      if (structure) {
        std::string a = canonical(ours.value(), options.python_version);
        std::string b = canonical(theirs, options.python_version);
        EXPECT_TRUE(a == b) << "code objects differ; re-marshalled streams first differ at offset "
                            << first_difference(a, b);
      } else {
        EXPECT_TRUE(ours.value() == theirs) << "streams first differ at offset "
                                            << first_difference(ours.value(), theirs) << " of " << theirs.size();
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, records.size());
}

}  // namespace
}  // namespace tulo::cli
