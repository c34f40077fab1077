// CPython's own cache files of small modules (tests/data/marshal, written by
// tools/marshal_fixtures/generate.py with the four target interpreters), read back into
// code-object records and written again: the marshal stream must be byte-identical.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/str_cat.h"
#include "marshal/bookkeeping.h"
#include "marshal/reader.h"
#include "marshal/writer.h"
#include "support/fixture_file.h"

namespace tulo::marshal {
namespace {

namespace fs = std::filesystem;

using tulo::testing::read_file;

// Offsets leave out the 16-byte file header, so a mismatch at byte 20 is reported as 4 and one
// inside the header as 0. If one string is a prefix of the other, the shorter length is reported.
// Both need at least 16 bytes, or the unsigned sizes wrap.
std::string describe_difference(const std::string& ours, const std::string& theirs) {
  size_t n = 0;
  while (n < ours.size() && n < theirs.size() && ours[n] == theirs[n]) ++n;
  return str_cat("first difference at stream offset ", n >= 16 ? n - 16 : 0, " of ", theirs.size() - 16,
                 " bytes (ours ", ours.size() - 16, ")");
}

TEST(RemarshalFixturesTest, CpythonCacheFilesRoundTripByteForByte) {
  size_t checked = 0;
  for (const char* version : {"3.12", "3.13", "3.14", "3.15"}) {
    size_t per_version = 0;
    const std::string directory = str_cat("marshal/", version);
    for (const std::string& file : tulo::testing::data_files(directory, ".pyc")) {
      const fs::path path = tulo::testing::data_path(str_cat(directory, "/", file));
      SCOPED_TRACE(path.string());
      std::string bytes = read_file(path);
      auto module = reader::read_pyc(bytes);
      ASSERT_TRUE(module) << module.error();
      EXPECT_EQ(version_text(module.value().version), version);
      // The inferred records come first, then the facts of those fixtures that have a file of
      // them; both must be in place before the module is written.
      infer_bookkeeping(*module.value().code);
      fs::path facts = path;
      facts.replace_extension(".facts");
      if (fs::exists(facts)) {
        ASSERT_TRUE(reader::apply_facts(*module.value().code, read_file(facts)));
      }
      // The writer appends to this string, so starting with the header makes the result comparable
      // with the whole file.
      std::string out = module.value().header;
      auto written = write_module(*module.value().code, module.value().version, InternState(), out);
      ASSERT_TRUE(written) << written.error().message();
      // Compared as a boolean so that a failure prints the offset and not two binary files.
      EXPECT_TRUE(out == bytes) << describe_difference(out, bytes);
      ++per_version;
    }
    // Keeps a missing or empty fixture directory from passing unnoticed.
    EXPECT_GE(per_version, 12u) << version;
    checked += per_version;
  }
  EXPECT_GE(checked, 50u);
}

}  // namespace
}  // namespace tulo::marshal
