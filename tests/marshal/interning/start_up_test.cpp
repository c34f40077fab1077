#include "marshal/interning/start_up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tulo::marshal {
namespace {

using interning::InternList;
using interning::is_initially_interned;

constexpr PythonVersion kAll[] = {PythonVersion::Py312, PythonVersion::Py313, PythonVersion::Py314,
                                  PythonVersion::Py315};

// Expected membership on 3.12, 3.13, 3.14, 3.15, observed on the interpreters the tables come
// from.
struct MembershipCase {
  std::string text;
  bool expected[4];
};

TEST(InitialInternStateTest, MembershipMatchesTheInterpreters) {
  const MembershipCase cases[] = {
      {"", {true, true, true, true}},
      {"a", {false, false, false, false}},
      {"_", {false, false, false, false}},
      {"print", {true, true, true, true}},
      {"self", {true, true, true, true}},
      {"__class__", {true, true, true, true}},
      {"True", {true, true, true, true}},
      {"037", {true, true, true, true}},
      {"os", {true, true, true, true}},
      {"main", {true, true, true, true}},        // site.main: every normal start-up imports site
      {"frozenset", {true, true, true, true}},   // a builtin
      {"writer", {true, true, true, true}},
      {"annotation", {true, true, true, true}},  // a syntax-tree field: the first compile()
      {"ctx", {true, true, true, true}},
      {"kwarg", {true, true, true, true}},
      {"default_value", {false, true, true, true}},
      {"is_lazy", {false, false, false, true}},
      {"label", {false, true, true, true}},
      // Statically allocated but not interned by 3.12; interned from 3.13 on.
      {"<module>", {false, true, true, true}},
      {"list index out of range", {false, true, true, true}},
      // Qualified and file names of frozen modules: interned when code objects are loaded,
      // which 3.12 does for the names only.
      {"<frozen importlib._bootstrap>", {false, true, true, true}},
      {"BufferedIncrementalDecoder.__init__", {false, true, true, true}},
      {"os.path", {true, true, true, true}},
      {"assembler", {false, false, false, false}},
      {"internal error", {false, false, false, false}},
      {"xx", {false, false, false, false}},
      {"prin", {false, false, false, false}},
      {"printx", {false, false, false, false}},
  };
  for (const MembershipCase& c : cases) {
    for (PythonVersion v : kAll) {
      EXPECT_EQ(is_initially_interned(v, c.text), c.expected[index_of(v)])
          << "'" << c.text << "' on " << version_text(v);
    }
  }
}

TEST(InitialInternStateTest, ListsAreSortedAndHoldNoSingleCharacters) {
  for (PythonVersion v : kAll) {
    size_t total = 0;
    for (InternList list : {InternList::Static, InternList::FirstCompile, InternList::StartUp}) {
      std::vector<std::string_view> entries = interning::initial_list(v, list);
      total += entries.size();
      EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end())) << version_text(v);
      for (std::string_view e : entries) {
        EXPECT_NE(e.size(), 1u) << e;
        EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << e;
        // Every entry is found, and found in its own list.
        EXPECT_EQ(interning::initial_list_of(v, e), list) << e;
      }
    }
    EXPECT_GT(total, 3000u) << version_text(v);
    EXPECT_EQ(interning::initial_list(v, InternList::Static).front(), "");
  }
  // The statically allocated strings of 3.13.
  EXPECT_EQ(interning::initial_list(PythonVersion::Py313, InternList::Static).size(), 740u);
}

// One table holds the texts of every target: a text's list is the asked target's own, and a
// text that only other targets hold is not interned.
TEST(InitialInternStateTest, ListOfATextIsTheTargetsOwn) {
  constexpr std::optional<InternList> kNo = std::nullopt;
  constexpr std::optional<InternList> kStatic = InternList::Static;
  constexpr std::optional<InternList> kFirst = InternList::FirstCompile;
  constexpr std::optional<InternList> kStartUp = InternList::StartUp;
  struct Case {
    const char* text;
    std::optional<InternList> lists[4];  // 3.12, 3.13, 3.14, 3.15
  };
  const Case cases[] = {
      {"col_offset", {kFirst, kStatic, kStatic, kStatic}},
      {"attr", {kStartUp, kFirst, kFirst, kStartUp}},
      {"id", {kStatic, kStartUp, kStatic, kStatic}},
      {"__copy__", {kStatic, kStatic, kNo, kStartUp}},
      {"timestamp", {kNo, kNo, kStartUp, kStatic}},
      {"<module>", {kNo, kStatic, kStatic, kStatic}},
      {"is_lazy", {kNo, kNo, kNo, kFirst}},
      {"capture_features", {kNo, kNo, kNo, kStatic}},
      {"print", {kStartUp, kStartUp, kStartUp, kStartUp}},
  };
  for (const Case& c : cases) {
    for (PythonVersion v : kAll) {
      EXPECT_EQ(interning::initial_list_of(v, c.text), c.lists[index_of(v)])
          << "'" << c.text << "' on " << version_text(v);
      EXPECT_EQ(is_initially_interned(v, c.text), c.lists[index_of(v)].has_value()) << c.text;
    }
  }
}

TEST(InitialInternStateTest, ListSizesPerTarget) {
  // Static, first compile, start-up: the counts of the interpreters the tables come from.
  const size_t sizes[4][3] = {{683, 47, 2957}, {740, 47, 3357}, {778, 45, 3420}, {869, 44, 3623}};
  for (PythonVersion v : kAll) {
    for (InternList list : {InternList::Static, InternList::FirstCompile, InternList::StartUp}) {
      EXPECT_EQ(interning::initial_list(v, list).size(),
                sizes[index_of(v)][static_cast<size_t>(list)])
          << version_text(v) << " list " << static_cast<int>(list);
    }
  }
}

TEST(InitialInternStateTest, OneCharacterStringsPerTarget) {
  // 3.12 interns 19 of its shared one-character strings and holds other interned objects for
  // 11 of them; later releases intern all 256 and replace none.
  const size_t interned[4] = {19, 256, 256, 256};
  const size_t replaced[4] = {11, 0, 0, 0};
  for (PythonVersion v : kAll) {
    size_t interned_count = 0;
    size_t replaced_count = 0;
    for (uint32_t cp = 0; cp < 256; ++cp) {
      interned_count += interning::is_one_char_initially_interned(v, cp);
      replaced_count += interning::is_one_char_replaced_on_intern(v, cp);
    }
    EXPECT_EQ(interned_count, interned[index_of(v)]) << version_text(v);
    EXPECT_EQ(replaced_count, replaced[index_of(v)]) << version_text(v);
  }
  EXPECT_TRUE(interning::is_one_char_initially_interned(PythonVersion::Py312, '*'));
  EXPECT_FALSE(interning::is_one_char_initially_interned(PythonVersion::Py312, 'a'));
  EXPECT_TRUE(interning::is_one_char_replaced_on_intern(PythonVersion::Py312, '_'));
  EXPECT_FALSE(interning::is_one_char_replaced_on_intern(PythonVersion::Py313, '_'));
}

TEST(InitialInternStateTest, SyntaxTreeFieldNamesAreInternedEverywhere) {
  const char* names[] = {"_attributes", "_fields", "annotation", "argtypes", "asname", "attr", "bases", "body",
                         "cases", "cause", "cls", "comparators", "context_expr", "decorator_list", "defaults",
                         "elt", "elts", "finalbody", "generators", "guard", "handlers", "ifs", "is_async",
                         "keywords", "kw_defaults", "kwarg", "kwd_attrs", "kwd_patterns", "kwonlyargs", "left",
                         "lower", "names", "op", "operand", "ops", "optional_vars", "orelse", "patterns",
                         "posonlyargs", "rest", "returns", "right", "simple", "slice", "subject", "targets",
                         "test", "type_comment", "type_ignores", "upper", "vararg"};
  for (PythonVersion v : kAll) {
    for (const char* n : names) EXPECT_TRUE(is_initially_interned(v, n)) << n << " on " << version_text(v);
  }
  EXPECT_TRUE(is_initially_interned(PythonVersion::Py312, "end_col_offset"));
  EXPECT_TRUE(is_initially_interned(PythonVersion::Py312, "__match_args__"));
}

TEST(InternStateTest, AddedNamesCountAsInterned) {
  auto first = std::make_shared<FxHashSet<std::string>>(FxHashSet<std::string>{"alpha_name"});
  auto second = std::make_shared<FxHashSet<std::string>>(FxHashSet<std::string>{"beta_name"});
  InternState state(first, second);
  EXPECT_TRUE(state.is_interned(PythonVersion::Py314, "alpha_name"));
  EXPECT_TRUE(state.is_interned(PythonVersion::Py314, "beta_name"));
  EXPECT_TRUE(state.is_interned(PythonVersion::Py314, "print"));
  EXPECT_EQ(state.membership(PythonVersion::Py314, "gamma_name"), InternMembership::NotInterned);
  EXPECT_FALSE(InternState().is_interned(PythonVersion::Py314, "alpha_name"));
}

TEST(InternStateTest, CodecNamesPerTarget) {
  using source::CodecModule;
  const CodecModule modules[] = {CodecModule::Ascii, CodecModule::Latin1, CodecModule::Iso8859_15,
                                 CodecModule::EucJp, CodecModule::Koi8R,  CodecModule::Cp1251};
  const size_t sizes[4][6] = {{27, 26, 28, 50, 28, 29}, {31, 30, 34, 52, 34, 35}, {33, 32, 36, 52, 36, 37},
                              {33, 32, 36, 52, 36, 37}};
  for (PythonVersion v : kAll) {
    for (size_t m = 0; m < 6; ++m) {
      EXPECT_EQ(interning::codec_intern_names(v, modules[m]).size(), sizes[index_of(v)][m]);
    }
  }
  EXPECT_TRUE(interning::codec_intern_names(PythonVersion::Py314, CodecModule::None).empty());

  auto run_second = std::make_shared<FxHashSet<std::string>>(FxHashSet<std::string>{"kept_name"});
  InternState run(nullptr, run_second);
  InternState cp1251 = interning::with_codec_names(run, PythonVersion::Py314, CodecModule::Cp1251,
                                                             std::string("cp1251"));
  ASSERT_TRUE(cp1251.second_added());
  EXPECT_EQ(cp1251.second_added()->size(), 38u);  // 37 names, "cp1251" among them, and the run's own
  EXPECT_TRUE(cp1251.is_interned(PythonVersion::Py314, "decoding_table"));
  EXPECT_TRUE(cp1251.is_interned(PythonVersion::Py314, "kept_name"));
  EXPECT_FALSE(run.is_interned(PythonVersion::Py314, "decoding_table"));  // the run's state is unchanged

  // Loading any single-byte codec interns, on every target, its module's name (bound in the
  // package by the import) and the name of the table it builds.
  size_t single_byte = 0;
  for (auto m = source::kFirstSingleByteModule; !source::codec_module_name(CodecModule{m}).empty(); ++m) {
    std::string_view module = source::codec_module_name(CodecModule{m});
    ++single_byte;
    for (PythonVersion v : kAll) {
      InternState state = interning::with_codec_names(InternState(), v, CodecModule{m}, std::nullopt);
      EXPECT_TRUE(state.is_interned(v, module)) << module;
      EXPECT_TRUE(state.is_interned(v, "decoding_table")) << module;
      EXPECT_FALSE(InternState().is_interned(v, "decoding_table"));
    }
  }
  EXPECT_GT(single_byte, 50u);

  InternState utf8_alias =
      interning::with_codec_names(run, PythonVersion::Py312, CodecModule::None, std::string("cp65001"));
  EXPECT_EQ(utf8_alias.second_added()->size(), 2u);
  InternState plain = interning::with_codec_names(run, PythonVersion::Py312, CodecModule::None, {});
  EXPECT_EQ(plain.second_added(), run_second);
}

// The codecs decoded by logic of their own: their modules' names (idna's loading imports
// string preparation and the regular expressions), and those of the character names' module
// where a `\N{...}` escape was decoded.
TEST(InternStateTest, TextCodecNamesPerTarget) {
  using source::CodecModule;
  struct Case {
    CodecModule module;
    const char* name;
    bool character_names;
    const char* interned;  // on every target
  };
  const Case cases[] = {
      {CodecModule::Utf8Sig, "utf8_sig", false, "first"},
      {CodecModule::UnicodeEscape, "unicode_escape", false, "unicode_escape"},
      {CodecModule::RawUnicodeEscape, "raw_unicode_escape", false, "raw_unicode_escape"},
      {CodecModule::Idna, "idna", false, "stringprep"},
      {CodecModule::Charmap, "charmap", false, "charmap"},
      {CodecModule::UnicodeEscape, "unicode_escape", true, "ucd_3_2_0"},
  };
  for (const Case& c : cases) {
    for (PythonVersion v : kAll) {
      SCOPED_TRACE(std::string(c.interned) + " on " + std::string(version_text(v)));
      EXPECT_FALSE(InternState().is_interned(v, c.interned));
      InternState state = interning::with_codec_names(InternState(), v, c.module, std::string(c.name),
                                                      interning::UnicodeDataLoads{c.character_names, false});
      EXPECT_TRUE(state.is_interned(v, c.interned));
      EXPECT_TRUE(state.is_interned(v, c.name));
    }
  }
  // Loading unicode_escape alone leaves the character names' module out.
  EXPECT_FALSE(interning::with_codec_names(InternState(), PythonVersion::Py314, CodecModule::UnicodeEscape,
                                           std::string("unicode_escape"))
                   .is_interned(PythonVersion::Py314, "ucd_3_2_0"));
  // No source in UTF-16 compiles on 3.12, none is measured there.
  EXPECT_TRUE(interning::codec_intern_names(PythonVersion::Py312, CodecModule::Utf16).empty());
  EXPECT_FALSE(interning::codec_intern_names(PythonVersion::Py313, CodecModule::Utf16).empty());
}

// A source read without a codec whose parse loads the Unicode database module: the module's
// names per target (3.15's module has more), the form's name that 3.12's normalisation interns,
// and never the module's own name, which its import binds nowhere.
TEST(InternStateTest, UnicodeDatabaseNamesPerTarget) {
  using interning::UnicodeDataLoads;
  struct Case {
    UnicodeDataLoads loads;
    const char* text;
    bool expected[4];  // on 3.12, 3.13, 3.14, 3.15
  };
  const UnicodeDataLoads names{true, false};
  const UnicodeDataLoads normalization{false, true};
  const Case cases[] = {
      {names, "east_asian_width", {true, true, true, true}},
      {normalization, "east_asian_width", {true, true, true, true}},
      {names, "iter_graphemes", {false, false, false, true}},
      {normalization, "isxidstart", {false, false, false, true}},
      {normalization, "NFKC", {true, false, false, false}},
      {names, "NFKC", {false, false, false, false}},
      {UnicodeDataLoads{true, true}, "unicodedata", {false, false, false, false}},
      {UnicodeDataLoads{}, "east_asian_width", {false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(kAll); ++i) {
      const PythonVersion v = kAll[i];
      SCOPED_TRACE(std::string(c.text) + " on " + std::string(version_text(v)));
      InternState state = interning::with_codec_names(InternState(), v, source::CodecModule::None, {}, c.loads);
      EXPECT_EQ(state.is_interned(v, c.text), c.expected[i]);
    }
  }
}

// The names that a compilation's first warning makes the interpreter intern (from 3.13 on,
// those of the modules it imports: `re`, `enum`, `collections`, the warnings machinery, ...;
// 3.14 adds `_py_warnings`), and where they count: from the start, or for the code objects the
// code generator builds after its first warning.
TEST(InternStateTest, WarningNamesPerTarget) {
  struct Case {
    const char* text;
    bool expected[4];  // on 3.12, 3.13, 3.14, 3.15
  };
  const Case cases[] = {
      {"IGNORECASE", {false, true, true, true}},
      {"ChainMap.clear", {false, true, true, true}},
      {"linecache", {false, true, true, true}},
      {"Enum.__init__", {false, true, false, false}},
      {"_py_warnings", {false, false, true, true}},
      {"print", {false, false, false, false}},  // interned at start-up already
      {"rust", {false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(kAll); ++i) {
      const PythonVersion v = kAll[i];
      SCOPED_TRACE(std::string(c.text) + " on " + std::string(version_text(v)));
      EXPECT_EQ(interning::is_warning_name(v, c.text), c.expected[i]);
      InternState from_start;
      from_start.set_warning_names(WarningNames::FromStart);
      EXPECT_EQ(from_start.is_interned(v, c.text), c.expected[i] || is_initially_interned(v, c.text));
      InternState later;
      later.set_warning_names(WarningNames::AfterCodeGeneratorWarning);
      EXPECT_EQ(later.is_interned(v, c.text), is_initially_interned(v, c.text));
      EXPECT_EQ(later.is_interned_when_built(v, c.text, false), is_initially_interned(v, c.text));
      EXPECT_EQ(later.is_interned_when_built(v, c.text, true), c.expected[i] || is_initially_interned(v, c.text));
      EXPECT_EQ(InternState().is_interned_when_built(v, c.text, true), is_initially_interned(v, c.text));
    }
  }
  // A codec's names keep the warning's where they count.
  InternState run;
  run.set_warning_names(WarningNames::FromStart);
  InternState latin =
      interning::with_codec_names(run, PythonVersion::Py313, source::CodecModule::Latin1, std::string("latin-1"));
  EXPECT_EQ(latin.warning_names(), WarningNames::FromStart);
  EXPECT_TRUE(latin.is_interned(PythonVersion::Py313, "IGNORECASE"));
  EXPECT_TRUE(latin.is_interned(PythonVersion::Py313, "latin_1_decode"));
}

}  // namespace
}  // namespace tulo::marshal
