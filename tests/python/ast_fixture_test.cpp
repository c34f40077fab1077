// The parser against CPython: pyast's tree text of each tests/data/python/ast/*.py equals
// CPython's `ast` (tests/data/python/ast/NAME.3XX.txt, from tools/pyast/gen_fixtures.sh) on
// every target; where CPython rejects a file, pyast rejects it too.
#ifdef TULO_PYAST

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "common/str_cat.h"
#include "support/fixture_file.h"

namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 65536> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  pclose(pipe);
  return out;
}

// The text after the "== FILE" line.
std::string body(const std::string& output) {
  size_t line = output.find('\n');
  return line == std::string::npos ? "" : output.substr(line + 1);
}

TEST(AstFixture, TreesEqualCPythons) {
  int compared = 0;
  for (const std::string& file : tulo::testing::data_files("python/ast", ".py")) {
    const std::string stem = file.substr(0, file.size() - 3);
    for (const char* version : {"3.12", "3.13", "3.14", "3.15"}) {
      std::string tag = std::string(version).erase(1, 1);
      std::string theirs = body(tulo::testing::read_data_file(tulo::str_cat("python/ast/", stem, ".", tag, ".txt")));
      std::string ours = body(run(tulo::str_cat("'", TULO_PYAST, "' --python-version ", version, " '",
                                                tulo::testing::data_path("python/ast/" + file).string(), "'")));
      SCOPED_TRACE(tulo::str_cat(file, " on ", version));
      if (theirs.rfind("error:", 0) == 0) {
        EXPECT_EQ(ours.rfind("error:", 0), 0u) << ours.substr(0, 200);
      } else {
        EXPECT_EQ(ours, theirs);
      }
      ++compared;
    }
  }
  EXPECT_GE(compared, 24);
}

}  // namespace

#endif
