#include "marshal/reader.h"

#include <gtest/gtest.h>

#include "marshal_test_support.h"

namespace tulo::marshal {
namespace {

using namespace testing;

TEST(MarshalReaderTest, ReadsWhatTheWriterWrites) {
  auto m = module({str("abc"), CV::from_u64(300), frozenset({str("x"), str("y")}), CV::none()});
  std::string stream = marshal(*m, PythonVersion::Py314);
  auto read = reader::read_code(stream);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(marshal(*read.value(), PythonVersion::Py314), stream);
}

TEST(MarshalReaderTest, RejectsBrokenStreams) {
  std::string stream = marshal(*module({CV::none()}), PythonVersion::Py313);
  std::string trailing = stream;
  trailing.push_back('N');
  std::string unknown_magic(16, '\0');
  unknown_magic.append(stream);
  struct Case {
    std::string data;
    std::string error;
  } cases[] = {
      {stream.substr(0, 30), "unexpected end of the stream"},
      {trailing, "data after the code object"},
      {"N", "the stream does not hold a code object"},
      {"\x01", "unknown type code"},
      {std::string("r\x05\x00\x00\x00", 5), "back-reference 5 beyond 0"},
  };
  for (const Case& c : cases) {
    auto read = reader::read_code(c.data);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
  EXPECT_FALSE(reader::read_pyc(unknown_magic));
}

}  // namespace
}  // namespace tulo::marshal
