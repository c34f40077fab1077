// The names a source spells, as CPython's parser interns them: every name token, whatever the
// parser reads it as, in its NFKC form; nothing else of the source (the place-by-place table
// that shows it is tools/intern_tables/name_places.py).
#include "python/spelled_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "python/parser.h"

namespace tulo::python {
namespace {

std::vector<std::string> sorted(const FxHashSet<std::string>& texts) {
  std::vector<std::string> out(texts.begin(), texts.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SpelledNames, EveryNameTokenAndNothingElse) {
  struct Case {
    const char* source;
    std::vector<std::string> spelled;  // of the candidates below
  };
  const Case cases[] = {
      {"import a.qq\nfrom ..rr.ss import tt as uu\n", {"qq", "rr", "ss", "tt", "uu"}},
      {"def f():\n    global qq\n    x: rr = 1\n    return\n    ss.tt\n", {"qq", "rr", "ss", "tt"}},
      // Soft keywords read as keywords are names the parser read too, as when they are names.
      {"match x:\n    case qq(rr=1) | _:\n        pass\n", {"case", "match", "qq", "rr"}},
      {"match = case = type = 1\n", {"case", "match", "type"}},
      {"f'{qq!r:{rr}>5}ss{tt=}'\n", {"qq", "rr", "tt"}},
      // Strings, comments, bytes, a format spec's text and numbers spell no name.
      {"x = 'qq', b'rr', f'{x:ss}' # tt\ny = 0x1f if 0 else 1e5\n", {}},
      {"class qq[rr](ss=tt):\n    __uu = 1\n", {"__uu", "qq", "rr", "ss", "tt"}},
  };
  TextFilter candidates;
  for (const char* text : {"qq", "rr", "ss", "tt", "uu", "__uu", "case", "match", "type"}) candidates.add(text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py315}) {
      ParseResult parsed = parse_module(c.source, target);
      ASSERT_TRUE(parsed.ok()) << parsed.errors[0].message();
      SpelledNames names = find_spelled_names(parsed.tokens, c.source, target, candidates, false, false);
      EXPECT_EQ(sorted(names.candidates), c.spelled);
      EXPECT_EQ(names.latin1_char_names[0] | names.latin1_char_names[1], 0u);
    }
  }
}

TEST(SpelledNames, NonAsciiNamesAreTheirNfkcForms) {
  // Fullwidth letters normalise to ASCII; e and U+0301 compose to U+00E9; U+FB01 (the ligature
  // "fi") decomposes to two letters. The one-character names from U+0080 to U+00FF: U+00AA's
  // form is "a", U+00B5's is U+03BC, so neither counts.
  const char* source =
      "import \uff51\uff51\nglobal r\uff52, \ufb01\ne\u0301 = \u00ff = \u00e0\u00e0 = \u00aa = \u00b5 = 1\nx = '\u00e8'\n";
  TextFilter candidates;
  for (const char* text : {"qq", "rr", "fi"}) candidates.add(text);
  for (PythonVersion target : {PythonVersion::Py312, PythonVersion::Py314}) {
    ParseResult parsed = parse_module(source, target);
    ASSERT_TRUE(parsed.ok()) << parsed.errors[0].message();
    SpelledNames names = find_spelled_names(parsed.tokens, source, target, candidates, true, true);
    EXPECT_EQ(sorted(names.candidates), (std::vector<std::string>{"fi", "qq", "rr"}));
    EXPECT_EQ(names.latin1_char_names[0], 0u);
    EXPECT_EQ(names.latin1_char_names[1], (uint64_t{1} << (0xE9 & 63)) | (uint64_t{1} << (0xFF & 63)));
    // Not asked: no bits. Without the non-ASCII names read, only the ASCII tokens count.
    SpelledNames plain = find_spelled_names(parsed.tokens, source, target, candidates, false, false);
    EXPECT_EQ(plain.latin1_char_names[1], 0u);
    EXPECT_TRUE(plain.candidates.empty());
  }
}

}  // namespace
}  // namespace tulo::python
