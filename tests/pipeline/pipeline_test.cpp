// The pipeline's entries: source bytes to the marshalled module or the one-line failure
// message, each failure wrapped with its step and the path as messages show it. (Each stage
// has its own tests: tests/source, tests/python, parse_step_test.cpp and the rest here.)
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "marshal/writer.h"
#include "support/fixture_file.h"

namespace tulo::pipeline {
namespace {

TEST(SourceFileName, KeepsUtf8AndEscapesInvalidBytesAsSurrogates) {
  struct Case {
    std::string path;
    std::string text;
    bool surrogates;
  };
  const Case cases[] = {
      {"pkg/mod.py", "pkg/mod.py", false},
      {"caf\xC3\xA9.py", "caf\xC3\xA9.py", false},
      {"a\xFF.py", "a\xED\xB3\xBF.py", true},              // U+DCFF
      {"\xE2\x82.py", "\xED\xB3\xA2\xED\xB2\x82.py", true},  // truncated sequence: two bytes
      {"x\xC3", "x\xED\xB3\x83", true},                      // ends inside a sequence
  };
  for (const Case& c : cases) {
    auto name = SourceFileName::from_path(c.path);
    ASSERT_TRUE(name.ok()) << c.path;
    EXPECT_EQ(name.value()->text, c.text) << c.path;
    EXPECT_EQ(name.value()->has_surrogates, c.surrogates) << c.path;
  }
  auto with_nul = SourceFileName::from_path(std::string_view("a\0b.py", 6));
  ASSERT_FALSE(with_nul.ok());
  EXPECT_EQ(with_nul.error().kind(), compiler::CompileError::Kind::InvalidFilename);
}

TEST(Pipeline, FailuresNameTheirStepAndShowThePathAndReasonOnOneLine) {
  struct Case {
    std::string_view path;
    std::string_view bytes;
    PythonVersion target;
    std::string_view message;  // empty: compiles
  };
  const Case cases[] = {
      {"m.py", "x = 1\n", PythonVersion::Py314, ""},
      {std::string_view("a\0b.py", 6), "x = 1\n", PythonVersion::Py314,
       "failed to compile a\\x00b.py: embedded null character"},
      {"m.py", std::string_view("x = 1\0\n", 7), PythonVersion::Py314,
       "failed to decode m.py: source code string cannot contain null bytes"},
      // 3.12 and 3.13 skip a comment's bytes undecoded; 3.14 decodes them.
      {"m.py", "# caf\xff\nx = 1\n", PythonVersion::Py313, ""},
      {"m.py", "# caf\xff\nx = 1\n", PythonVersion::Py314,
       "failed to decode m.py: source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"},
      {"m.py", "x = '\xff'\n", PythonVersion::Py313,
       "failed to decode m.py: source is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 5"},
      {"m.py", "x = (\n", PythonVersion::Py312,
       "failed to compile m.py: failed to parse Python source: unexpected EOF while parsing at byte range 6..6"},
      // 3.12 keeps a carriage return a codec decodes, and fails on a string after it.
      {"m.py", "# coding: unicode_escape\nx = \\r'a'\n", PythonVersion::Py312,
       "failed to compile m.py: Python 3.12.14 cannot compile this module: SystemError: "
       "Parser/string_parser.c:226: bad argument to internal function"},
      {"m.py", "# coding: unicode_escape\nx = 1 + \\r'a'\n", PythonVersion::Py313,
       "failed to compile m.py: failed to parse Python source: Expected an expression at byte range 33..34"},
      {"d\n/m.py", "x = 1\n\x0c\x1b = 2\n", PythonVersion::Py315,
       "failed to compile d\\n/m.py: failed to parse Python source: Got unexpected token \\x1b at byte range 7..8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    CompileOptions options;
    options.python_version = c.target;
    auto copied = compile_source_bytes(c.bytes, c.path, options);
    ErrorScope errors;
    auto in_place = compile_source(c.bytes, c.path, options);
    ASSERT_EQ(copied.ok(), in_place.ok());
    if (c.message.empty()) {
      ASSERT_TRUE(copied.ok()) << copied.error();
      EXPECT_EQ(copied.value(), in_place.value());
    } else {
      ASSERT_FALSE(copied.ok());
      EXPECT_EQ(copied.error(), c.message);
      EXPECT_EQ(in_place.error(), c.message);
    }
  }
}

// A text that needed no decoding compiles to the same module from its bytes and as text.
TEST(Pipeline, BytesAndTextGiveTheSameModule) {
  const std::string text = "import os\nclass C:\n    def f(self): return [os.sep, '%']\n";
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314, PythonVersion::Py315}) {
    CompileOptions options;
    options.python_version = target;
    auto from_bytes = compile_source_bytes(text, "m.py", options);
    ASSERT_TRUE(from_bytes.ok()) << from_bytes.error();
    auto module = compile_module(text, SourceFileName::from_path("m.py").value(), options);
    ASSERT_TRUE(module.ok()) << module.error().message();
    auto written = marshal::write_module(*module.value().code, target, module.value().intern_state);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(std::string(written.value()), from_bytes.value()) << version_text(target);
  }
}

// 3.12's start-up interned no one-character string from U+0080 to U+00FF, and its parser
// interned every name it made: such a name interns the shared string wherever the module's
// constants show it, though no code object's names hold it (as pyenv's 3.12.1 writes them).
// A string constant alone is no name.
TEST(Pipeline, OneCharacterLatin1NamesAreInternedOn312) {
  struct Case {
    const char* source;
    bool interned;
  };
  const Case cases[] = {
      {"f(\u00e9=1)\n", true},
      {"class K(\u00e9=1): pass\n", true},
      {"match x:\n    case C(\u00e9=1): pass\nx = '\u00e9'\n", true},
      {"def g():\n    global \u00e9\nx = '\u00e9'\n", true},
      {"x = '\u00e9'\nf(e\u0301=1)\n", true},  // e and U+0301, whose NFKC form is U+00E9
      {"x = '\u00e9'\n", false},
      {"x = '\u00e9'\nf(\u00e9x=1)\n", false},
  };
  // The string U+00E9 in the stream: TYPE_INTERNED or TYPE_UNICODE, either with FLAG_REF.
  const std::string text("\x02\x00\x00\x00\xc3\xa9", 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    CompileOptions options;
    options.python_version = PythonVersion::Py312;
    auto pyc = compile_source_bytes(c.source, "m.py", options);
    ASSERT_TRUE(pyc.ok()) << pyc.error();
    const std::string& bytes = pyc.value();
    size_t found = 0;
    for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1), ++found) {
      const unsigned char type = static_cast<unsigned char>(bytes[at - 1]) & 0x7F;
      EXPECT_EQ(type, c.interned ? 't' : 'u') << "at " << at;
    }
    EXPECT_GT(found, 0u);
  }
}

// 3.12's parser interned every name token before any code object was built, so a constant
// set display of a name's text in two class bodies is one frozenset only where the source
// spells no such name (a part of a dotted import, an unused `global`, a local annotation, a
// soft keyword, ...; a private name's mangled text is no name the parser read), and a name of
// U+00E9 interns every constant of it: the streams pyenv's native 3.12.1 writes in a fresh
// process (3.12's regression programs compare code objects alone).
// Every probe of a fixture of 3.12.1's streams compiles to those bytes on 3.12.
void expect_streams_of_312(const char* fixture) {
  const auto probes = tulo::testing::read_records(fixture, {.record = "probe", .texts = {"source"}});
  ASSERT_FALSE(probes.empty());
  for (const tulo::testing::FixtureRecord& probe : probes) {
    SCOPED_TRACE(probe.where() + ": " + probe.name);
    CompileOptions options;
    options.python_version = PythonVersion::Py312;
    auto pyc = compile_source_bytes(probe.text_of("source"), "m.py", options);
    ASSERT_TRUE(pyc.ok()) << pyc.error();
    EXPECT_EQ(tulo::testing::to_hex(pyc.value()), probe.find("bytes")->rest);
  }
}

TEST(Pipeline, NamesTheParserInternedDecideFrozensetSharingOn312) { expect_streams_of_312("marshal/parser_names_312.txt"); }

// The code objects that dead code drops were built first: a name tuple of one is the object
// of an equal tuple constant, whose non-ASCII or dotted strings are then written interned.
TEST(Pipeline, CodeObjectsOfDeadCodeShareTheirNameTuplesOn312) { expect_streams_of_312("marshal/dead_code_312.txt"); }

// A `finally` body is compiled once for each way out of its `try`: the dead code of each copy
// is built, so its name tuples are the objects of equal tuple constants as well.
TEST(Pipeline, DeadCodeOfEachFinallyCopyIsBuiltOn312) { expect_streams_of_312("marshal/finally_copies_312.txt"); }

// A mangled name of dead code was interned when its code object was built (the frozensets of
// its text are rebuilt), and a tuple constant a name tuple equals makes its string the
// interned one (they are not); the names of generic scopes are static strings apart from the
// interned string that an equal tuple constant's becomes.
TEST(Pipeline, NamesTheCompilerMakesOrManglesOn312) { expect_streams_of_312("marshal/made_names_312.txt"); }

// Sources in the codecs decoded by logic of their own, charmap and cp864 compile on each target
// exactly where CPython compiled them (tests/source checks the decoded texts).
TEST(Pipeline, TextCodecSourcesCompileWhereCPythonCompilesThem) {
  for (const auto& row : tulo::testing::read_rows("source/text_codecs.txt",
                                                  {.split = tulo::testing::RowFormat::Split::Spaces, .fields = 5})) {
    SCOPED_TRACE(row.fields[0] + " on " + row.fields[1]);
    CompileOptions options;
    options.python_version = parse_python_version(row.fields[1]).value();
    auto compiled = compile_source_bytes(tulo::testing::from_hex(row.fields[2], row.fields[0]), "m.py", options);
    EXPECT_EQ(compiled.ok(), row.fields[3] == "ok") << (compiled.ok() ? "" : compiled.error());
  }
}

}  // namespace
}  // namespace tulo::pipeline
