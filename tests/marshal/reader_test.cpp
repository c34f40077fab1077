/*
 * Checks that the marshal reader and the writer agree. Modules built by hand are written, read
 * back and written again, and the two streams must be equal, so whatever the reader loses that
 * affects the bytes shows up. Streams broken on purpose must give an error instead of a code
 * object.
 */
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

TEST(MarshalReaderTest, ALocalsTupleWrittenWithoutAFlagIsTheCodeObjectsOwn) {
  // Equal local-names tuples written as one object (flagged, then a back-reference) are read
  // as shared; written each without a flag, as each code object's own, and written so again.
  for (bool own : {false, true}) {
    auto f = code("f", {CV::none()}, {}, {"aa"});
    auto g = code("g", {CV::none(), CV::from_u64(1)}, {}, {"aa"});
    f->owns_localsplus_tuple = own;
    g->owns_localsplus_tuple = own;
    auto m = module({CV::code(f), CV::code(g), CV::none()});
    std::string stream = marshal(*m, PythonVersion::Py314);
    auto read = reader::read_code(stream);
    ASSERT_TRUE(read) << read.error();
    // Only the first two constants are code objects; the third is None.
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(read.value()->constants[i].code_object().owns_localsplus_tuple, own) << i;
    }
    EXPECT_EQ(marshal(*read.value(), PythonVersion::Py314), stream);
  }
}

TEST(MarshalReaderTest, RejectsBrokenStreams) {
  std::string stream = marshal(*module({CV::none()}), PythonVersion::Py313);
  std::string trailing = stream;
  trailing.push_back('N');
  // Sixteen zero bytes take the place of the .pyc header, in front of a stream that is valid by
  // itself.
  std::string unknown_magic(16, '\0');
  unknown_magic.append(stream);
  // The cut at 30 bytes falls just after the type and length bytes of co_consts, which start at
  // 28, so the tuple's only member is missing. The back-reference has an explicit length to keep
  // its zero bytes.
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
    // Looks for the text anywhere in the message.
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
  EXPECT_FALSE(reader::read_pyc(unknown_magic));
}

}  // namespace
}  // namespace tulo::marshal
