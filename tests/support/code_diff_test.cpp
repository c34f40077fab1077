/*
 * Checks the listing, the line diff and the stream report against literal text. Each test compiles
 * a short source with tulo's own pipeline, then hands the marshalled stream, or the code objects
 * read back from it, to the function under test. The expected texts spell out column widths,
 * context size and wording, so a change to any of these in the listing has to be made here too.
 */
#include "support/code_diff.h"

#include <gtest/gtest.h>

#include <string>

#include "common/str_cat.h"
#include "marshal/reader.h"
#include "pipeline/pipeline.h"

namespace tulo::testing {
namespace {

// The marshalled module for `source`, or an empty string with the failure recorded. The check is
// an EXPECT because gtest's ASSERT macros return without a value and do not compile in a function
// that has a result; the caller therefore goes on after a failed compilation.
std::string compiled(std::string_view source, PythonVersion version) {
  pipeline::CompileOptions options;
  options.python_version = version;
  auto stream = pipeline::compile_source_bytes(source, "m.py", options);
  EXPECT_TRUE(stream) << stream.error();
  return stream ? stream.value() : "";
}

// Every form of position (one line, several lines, none), inline caches, operands that select
// a constant, a name or a variable, and an exception table.
const char* const kFunction =
    "def f(x):\n"
    "    try:\n"
    "        return x.a + 'a'\n"
    "    except E:\n"
    "        return y\n";

// The offsets, positions and operands are those dis.get_instructions gives for `f` in CPython
// 3.12.7 and 3.14.8, its exception table that of dis.
TEST(CodeDiff, ListsAFunctionAsCPythonLaysItOut) {
  const std::string head =
      "co_qualname 'f'\nco_name 'f'\nco_firstlineno 1\nco_argcount 1 co_posonlyargcount 0 co_kwonlyargcount 0\n"
      "co_stacksize 4\nco_flags 0x3\nco_filename 'm.py'\n";
  // The index is the position in co_names, not the operand. LOAD_ATTR and LOAD_GLOBAL keep a flag
  // in the low bit, so LOAD_GLOBAL 2 selects name 1 ('E') and LOAD_GLOBAL 4 selects name 2 ('y').
  const std::string names = "co_names[0] 'a'\nco_names[1] 'E'\nco_names[2] 'y'\n";
  struct Case {
    PythonVersion version;
    std::string listing;
  };
  // Inline caches get no line and show only as gaps between offsets: BINARY_OP at 28 is followed
  // by 32 on 3.12 and by 40 on 3.14. Jump operands count two-byte units from the next instruction,
  // so 9 at offset 48 leads to 50 + 18 = 68 and 10 at offset 56 leads to 60 + 20 = 80, the first
  // RERAISE in both. The end of an exception range is exclusive: `4 to 32` leaves out the
  // RETURN_VALUE at 32.
  const Case cases[] = {
      {PythonVersion::Py312,
       head + "co_consts[0] None\nco_consts[1] str 'a'\n" + names +
           "co_localsplusnames[0] 'x' kind 0x20\n"
           "co_code\n"
           "     0  1:0-1:0       RESUME 0\n"
           "     2  2:4-5:16      NOP 0\n"
           "     4  3:15-3:16     LOAD_FAST 0 ('x')\n"
           "     6  3:15-3:18     LOAD_ATTR 0 ('a')\n"
           "    26  3:21-3:24     LOAD_CONST 1 (str 'a')\n"
           "    28  3:15-3:24     BINARY_OP 0\n"
           "    32  3:8-3:24      RETURN_VALUE 0\n"
           "    34  -             PUSH_EXC_INFO 0\n"
           "    36  4:11-4:12     LOAD_GLOBAL 2 ('E')\n"
           "    46  4:4-5:16      CHECK_EXC_MATCH 0\n"
           "    48  4:4-5:16      POP_JUMP_IF_FALSE 9\n"
           "    50  4:4-5:16      POP_TOP 0\n"
           "    52  5:15-5:16     LOAD_GLOBAL 4 ('y')\n"
           "    62  5:8-5:16      SWAP 2\n"
           "    64  5:8-5:16      POP_EXCEPT 0\n"
           "    66  5:8-5:16      RETURN_VALUE 0\n"
           "    68  4:4-5:16      RERAISE 0\n"
           "    70  -             COPY 3\n"
           "    72  -             POP_EXCEPT 0\n"
           "    74  -             RERAISE 1\n"
           "co_exceptiontable\n"
           "  4 to 32 -> 34 depth 0\n"
           "  34 to 64 -> 70 depth 1 lasti\n"
           "  68 to 70 -> 70 depth 1 lasti\n"},
      {PythonVersion::Py314,
       head + "co_consts[0] str 'a'\n" + names +
           "co_localsplusnames[0] 'x' kind 0x26\n"
           "co_code\n"
           "     0  1:0-1:0       RESUME 0\n"
           "     2  2:4-5:16      NOP 0\n"
           "     4  3:15-3:16     LOAD_FAST_BORROW 0 ('x')\n"
           "     6  3:15-3:18     LOAD_ATTR 0 ('a')\n"
           "    26  3:21-3:24     LOAD_CONST 0 (str 'a')\n"
           "    28  3:15-3:24     BINARY_OP 0\n"
           "    40  3:8-3:24      RETURN_VALUE 0\n"
           "    42  -             PUSH_EXC_INFO 0\n"
           "    44  4:11-4:12     LOAD_GLOBAL 2 ('E')\n"
           "    54  4:4-5:16      CHECK_EXC_MATCH 0\n"
           "    56  4:4-5:16      POP_JUMP_IF_FALSE 10\n"
           "    60  4:4-5:16      NOT_TAKEN 0\n"
           "    62  4:4-5:16      POP_TOP 0\n"
           "    64  5:15-5:16     LOAD_GLOBAL 4 ('y')\n"
           "    74  5:8-5:16      SWAP 2\n"
           "    76  5:8-5:16      POP_EXCEPT 0\n"
           "    78  5:8-5:16      RETURN_VALUE 0\n"
           "    80  4:4-5:16      RERAISE 0\n"
           "    82  -             COPY 3\n"
           "    84  -             POP_EXCEPT 0\n"
           "    86  -             RERAISE 1\n"
           "co_exceptiontable\n"
           "  4 to 40 -> 42 depth 0\n"
           "  42 to 76 -> 82 depth 1 lasti\n"
           "  80 to 82 -> 82 depth 1 lasti\n"},
  };
  for (const Case& c : cases) {
    auto module = marshal::reader::read_code(compiled(kFunction, c.version));
    ASSERT_TRUE(module) << module.error();
    // The module's first constant is the code object of `f`; the listing is of that one, not of
    // the module body.
    EXPECT_EQ(code_listing(module.value()->constants[0].code_object(), c.version), c.listing)
        << version_text(c.version);
  }
}

TEST(CodeDiff, NamesTheFirstDifferingCodeObjectAndDiffsItsListing) {
  std::string expected = compiled(kFunction, PythonVersion::Py314);
  std::string got = compiled(
      "def f(x):\n"
      "    try:\n"
      "        return x.a + 'b'\n"
      "    except E:\n"
      "        return y\n",
      PythonVersion::Py314);
  // The bytecode is identical, so co_consts is the only differing field, yet the LOAD_CONST line
  // differs too because a listing resolves the operand to its constant. That makes two runs of
  // changes, each with three context lines on both sides, and ` ...` stands for the lines left
  // out.
  EXPECT_EQ(explain_stream_difference(expected, got, PythonVersion::Py314),
            "first differing code object: 'f' at line 1 (module.co_consts[0])\n"
            "differing fields: co_consts\n"
            "--- expected\n"
            "+++ got\n"
            " ...\n"
            " co_stacksize 4\n"
            " co_flags 0x3\n"
            " co_filename 'm.py'\n"
            "-co_consts[0] str 'a'\n"
            "+co_consts[0] str 'b'\n"
            " co_names[0] 'a'\n"
            " co_names[1] 'E'\n"
            " co_names[2] 'y'\n"
            " ...\n"
            "      2  2:4-5:16      NOP 0\n"
            "      4  3:15-3:16     LOAD_FAST_BORROW 0 ('x')\n"
            "      6  3:15-3:18     LOAD_ATTR 0 ('a')\n"
            "-    26  3:21-3:24     LOAD_CONST 0 (str 'a')\n"
            "+    26  3:21-3:24     LOAD_CONST 0 (str 'b')\n"
            "     28  3:15-3:24     BINARY_OP 0\n"
            "     40  3:8-3:24      RETURN_VALUE 0\n"
            "     42  -             PUSH_EXC_INFO 0\n"
            " ...\n");
  // The stream is read twice so that equal contents in separate objects have to count as no
  // difference.
  EXPECT_FALSE(first_code_difference(*marshal::reader::read_code(expected).value(),
                                     *marshal::reader::read_code(expected).value(), PythonVersion::Py314));
}

// Streams that cannot be read as code objects are compared as bytes.
TEST(CodeDiff, UnreadableStreamsShowTheirFirstDifferingByte) {
  std::string stream = compiled("x = 1\n", PythonVersion::Py313);
  // Twenty bytes cut the module short, so it cannot be read and the report falls back to bytes.
  // The cut stream is a prefix of the full one, which puts the first difference at its end, offset
  // 20.
  std::string explained = explain_stream_difference(stream, stream.substr(0, 20), PythonVersion::Py313);
  EXPECT_TRUE(explained.starts_with("the stream written is unreadable: ")) << explained;
  EXPECT_NE(explained.find(str_cat("the streams differ first at byte 20 (of ", stream.size(),
                                   " expected, 20 written)")),
            std::string::npos)
      << explained;
}

}  // namespace
}  // namespace tulo::testing
