#include "marshal/plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "common/str_cat.h"
#include "marshal_test_support.h"

namespace tulo::marshal {
namespace {

using namespace testing;

MarshalPlan plan_of(const code_object::CodeObject& m, PythonVersion v) {
  return plan::resolve_module(m, v, InternState(), nullptr);
}

// The nodes of the occurrences of one kind, in write order.
std::vector<uint32_t> nodes_of(const MarshalPlan& plan, OccurrenceKind kind) {
  std::vector<uint32_t> out;
  for (const Occurrence& o : plan.occurrences) {
    if (o.kind() == kind) out.push_back(o.node());
  }
  return out;
}

// Texts that differ in one byte anywhere (the word compares overlap), share prefixes or are
// empty each get a slot of their own, across the growth of the table.
TEST(TextNodeTableTest, OneSlotPerTextAcrossGrowth) {
  std::vector<std::string> texts = {""};
  for (size_t length = 1; length <= 24; ++length) {
    std::string base(length, 'n');
    texts.push_back(base);
    for (size_t position = 0; position < length; ++position) {
      texts.push_back(base);
      texts.back()[position] = 'm';
    }
  }
  TextNodeTable table;
  for (size_t i = 0; i < texts.size(); ++i) {
    auto [slot, added] = table.find_or_add(texts[i]);
    ASSERT_TRUE(added) << i;
    *slot = static_cast<uint32_t>(i + 1);
  }
  EXPECT_EQ(table.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string copy = texts[i];  // found by its bytes, not its address
    auto [slot, added] = table.find_or_add(copy);
    EXPECT_FALSE(added) << i;
    EXPECT_EQ(*slot, i + 1) << i;
    EXPECT_TRUE(table.contains(copy));
  }
  EXPECT_FALSE(table.contains("nnnnnnnnnnnnnnnnnnnnnnnnn"));
  EXPECT_FALSE(TextNodeTable().contains(""));
}

// A cleared table (kept for the next module) forgets every text of the last module, whether
// the next one needs fewer slots than the last or grows past them while it is filled.
TEST(TextNodeTableTest, ClearedTableForgetsItsTexts) {
  TextNodeTable table;
  std::deque<std::string> texts;  // the table borrows its texts' bytes: they outlive it
  for (size_t count : {400, 10, 1500}) {
    table.clear();
    table.reserve(count / 8);
    for (size_t i = 0; i < count; ++i) {
      auto [slot, added] = table.find_or_add(texts.emplace_back(str_cat("name", i)));
      ASSERT_TRUE(added) << count << " " << i;
      *slot = static_cast<uint32_t>(i + 1);
    }
    EXPECT_EQ(table.size(), count);
    EXPECT_FALSE(table.contains(str_cat("name", count)));
    for (size_t i = 0; i < count; ++i) {
      auto [slot, added] = table.find_or_add(str_cat("name", i));
      EXPECT_FALSE(added) << count << " " << i;
      EXPECT_EQ(*slot, i + 1) << count << " " << i;
    }
  }
}

// Equal keys find one slot whatever their representation (a constant tuple of strings and a
// name list), across the growth of the table; keys that differ do not.
TEST(KeyedNodeTableTest, EqualKeysShareASlotAcrossGrowth) {
  std::vector<std::vector<std::string>> lists;
  std::vector<ConstantValue> tuples;
  for (int i = 0; i < 200; ++i) {
    lists.push_back({"a" + std::to_string(i), "b"});
    tuples.push_back(tuple({str("a" + std::to_string(i)), str("b")}));
  }
  // The table keeps the keys, which point at the name lists: those outlive it.
  std::vector<std::vector<code_object::NameRef>> views;
  for (const std::vector<std::string>& list : lists) views.emplace_back(list.begin(), list.end());
  KeyedNodeTable table;
  for (size_t i = 0; i < lists.size(); ++i) {
    ObjectKey k = ObjectKey::of_names(views[i], StrTupleRepresentation::Names);
    auto [slot, added] = table.find_or_add(k, key::hash_key(k));
    ASSERT_TRUE(added) << i;
    *slot = static_cast<uint32_t>(i + 1);
  }
  for (size_t i = 0; i < tuples.size(); ++i) {
    ObjectKey k = key::object_key(tuples[i]);
    const uint32_t* found = table.find(k, key::hash_key(k));
    ASSERT_NE(found, nullptr) << i;
    EXPECT_EQ(*found, i + 1);
    EXPECT_FALSE(table.find_or_add(k, key::hash_key(k)).second);
  }
  const ConstantValue other_tuple = tuple({str("a0"), str("c")});
  ObjectKey other = key::object_key(other_tuple);
  EXPECT_EQ(table.find(other, key::hash_key(other)), nullptr);
  EXPECT_EQ(table.size(), lists.size());
}

TEST(MarshalPlanTest, NameStringConstantsAreOneInternedObject) {
  auto f = code("f", {str("shared_name")}, {}, {"a"});
  auto g = code("g", {str("shared_name"), CV::none()}, {}, {"b"});
  auto m = module({CV::code(f), CV::code(g), CV::none()});
  for (PythonVersion v : kAllVersions) {
    std::string out = marshal(*m, v);
    size_t first = out.find("shared_name");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(out[first - 2]), 0xDA);  // interned, flagged
    EXPECT_EQ(out.find("shared_name", first + 1), std::string::npos) << "second appearance is a back-reference";
  }
}

TEST(MarshalPlanTest, EmptyLocalsAndEqualLineTablesAreShared) {
  auto f = code("f", {CV::none()});
  auto g = code("g", {CV::none(), CV::from_u64(1)});
  auto m = module({CV::code(f), CV::code(g), CV::none()});
  for (PythonVersion v : kAllVersions) {
    MarshalPlan plan = plan_of(*m, v);
    std::vector<uint32_t> locals = nodes_of(plan, OccurrenceKind::Locals);
    ASSERT_EQ(locals.size(), 3u);
    EXPECT_EQ(locals[0], locals[1]);
    EXPECT_EQ(locals[1], locals[2]);
    std::vector<uint32_t> tables = nodes_of(plan, OccurrenceKind::Bytes);
    ASSERT_EQ(tables.size(), 6u);  // line and exception table of each code object
    EXPECT_EQ(tables[0], tables[2]);
    EXPECT_TRUE(plan.node(tables[0]).repeated);
  }
}

TEST(MarshalPlanTest, OwnLocalsTupleIsNeverShared) {
  auto f = code("f", {CV::none()}, {}, {"a"});
  auto g = code("g", {CV::none(), CV::from_u64(1)}, {}, {"a"});
  g->owns_localsplus_tuple = true;
  auto m = module({CV::code(f), CV::code(g), CV::none()});
  MarshalPlan plan = plan_of(*m, PythonVersion::Py314);
  std::vector<uint32_t> locals = nodes_of(plan, OccurrenceKind::Locals);
  EXPECT_NE(locals[0], locals[1]);
  EXPECT_FALSE(plan.node(locals[1]).repeated);
}

// Names that carry ids (views of a name table's texts with their ids there) are written as
// their texts: a repeated id of the first table is the same string, and the ids of a second
// table, which number other texts, or names without ids (also among names with ids: "zz" and
// "b" of h share no slot) are matched by their texts.
TEST(MarshalPlanTest, NamesCarryingIdsAreWrittenAsTheirTexts) {
  struct Table {
    std::shared_ptr<std::deque<std::string>> texts = std::make_shared<std::deque<std::string>>();
    std::vector<code_object::NameRef> views(std::vector<std::pair<uint32_t, std::string>> entries) {
      std::vector<code_object::NameRef> out;
      for (auto& [id, text] : entries) {
        out.push_back(code_object::NameRef(texts->emplace_back(text), code_object::NameId::from_raw(id)));
      }
      return out;
    }
  };
  auto tree = [](bool with_ids) {
    Table first;
    Table second;
    auto carry = [&](code_object::CodeObject& c, Table& table, std::vector<std::pair<uint32_t, std::string>> names,
                     std::vector<std::pair<uint32_t, std::string>> locals) {
      if (!with_ids) return;
      c.names = table.views(std::move(names));
      c.localsplus_names = table.views(std::move(locals));
      c.name_storage = table.texts;
      c.names_carry_ids = true;
    };
    auto f = code("f", {str("b"), CV::none()}, {"b", "a"}, {"x", "a"});
    carry(*f, first, {{31, "b"}, {30, "a"}}, {{32, "x"}, {30, "a"}});
    auto g = code("g", {CV::none()}, {"a", "zz"}, {"b"});
    carry(*g, second, {{31, "a"}, {30, "zz"}}, {{32, "b"}});
    auto h = code("h", {CV::none(), CV::from_u64(1)}, {"zz", "x"}, {"b", "a"});
    carry(*h, first, {{0, "zz"}, {32, "x"}}, {{0, "b"}, {30, "a"}});
    auto k = code("k", {CV::none(), CV::from_u64(2)}, {"x", "a"}, {"b", "a"});
    carry(*k, first, {{32, "x"}, {30, "a"}}, {{31, "b"}, {30, "a"}});
    auto m = module({CV::code(f), CV::code(g), CV::code(h), CV::code(k), tuple({str("a"), str("b")}), CV::none()},
                    {"a", "b"});
    carry(*m, first, {{30, "a"}, {31, "b"}}, {});
    return m;
  };
  auto with_ids = tree(true);
  auto plain = tree(false);
  for (PythonVersion v : kAllVersions) EXPECT_EQ(hex(marshal(*with_ids, v)), hex(marshal(*plain, v)));
}

// A list of string constants equal to a code object's name tuple is that tuple: its strings
// that are not identifier-like count as interned, wherever the list sits among the constants.
// An annotation function shows a local-plus tuple of its own (`format` for its parameter
// `.format`), which no constant is: only a list equal to the tuple it was built with is, live
// or in dead code.
TEST(MarshalPlanTest, StringListEqualToANameTupleIsInterned) {
  auto names_code = [](std::vector<std::string> names) { return CV::code(code("g", {CV::none()}, std::move(names))); };
  const std::string name = "\u00e91";
  auto annotation = [&] {
    auto c = code("__annotate__", {CV::none()}, {}, {"format", name});
    c->owns_localsplus_tuple = true;
    return c;
  };
  auto dropped_annotation = [&](ConstantVector constants) {
    auto m = module(std::move(constants));
    m->module_record.emplace().dropped_code.push_back(annotation());
    return m;
  };
  struct Case {
    std::shared_ptr<code_object::CodeObject> module;
    size_t marked;
  };
  const Case cases[] = {
      {module({tuple({str("a b"), str("x")}), names_code({"a b", "x"}), CV::none()}), 1},
      {module({tuple({str("a b"), str("x")}), names_code({"a b", "y"}), CV::none()}), 0},
      {module({CV::code(code("f", {frozenset({tuple({str("a b"), str("x")}), CV::from_u64(1)}), CV::none()})),
               names_code({"a b", "x"}), CV::none()}),
       1},
      {module({tuple({str("ab"), str("x")}), names_code({"ab", "x"}), CV::none()}), 0},
      {module({CV::code(annotation()), tuple({str("format"), str(name)}), CV::none()}), 0},
      {module({tuple({str("format"), str(name)}), CV::code(annotation()), CV::none()}), 0},
      // (".format" is no identifier either.)
      {module({CV::code(annotation()), tuple({str(".format"), str(name)}), CV::none()}), 2},
      {dropped_annotation({tuple({str("format"), str(name)}), CV::none()}), 0},
      {dropped_annotation({tuple({str(".format"), str(name)}), CV::none()}), 2},
  };
  for (PythonVersion v : kAllVersions) {
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(plan_of(*cases[i].module, v).identity_sets.interned_strings.size(), cases[i].marked)
          << version_text(v) << " case " << i;
    }
  }
}

// 3.12 interns the one-character names of the source and the string constants of one letter,
// digit or "_", wherever they sit; other one-character strings only if start-up did.
TEST(MarshalPlanTest, OneCharacterStringsThe312CompilationInterns) {
  constexpr PythonVersion v = PythonVersion::Py312;
  std::string fresh;  // characters that start-up did not intern
  for (char c : std::string("abcdefghijklmnopqrstuvwxyz0123456789%")) {
    if (!interning::is_one_char_initially_interned(v, static_cast<uint8_t>(c))) fresh.push_back(c);
  }
  ASSERT_GE(fresh.size(), 4u);
  ASSERT_EQ(fresh.back(), '%');
  const std::string name(1, fresh[0]), in_tuple(1, fresh[1]), unused(1, fresh[2]);
  auto f = code("f", {tuple({str(in_tuple), CV::from_u64(1)}), str("%"), CV::none()}, {}, {name});
  auto m = module({CV::code(f), CV::none()});
  MarshalPlan plan = plan_of(*m, v);
  EXPECT_TRUE(plan.small_string_interned(name));
  EXPECT_TRUE(plan.small_string_interned(in_tuple));
  EXPECT_FALSE(plan.small_string_interned(unused));
  EXPECT_FALSE(plan.small_string_interned("%"));
}

TEST(MarshalPlanTest, FrozensetOfTwoStringsPlansTwiceOn312) {
  auto m = module({frozenset({str("ab"), str("cd")}), CV::none()});
  for (PythonVersion v : kAllVersions) {
    MarshalPlan first = plan_of(*m, v);
    EXPECT_EQ(first.needs_second_pass, v == PythonVersion::Py312) << version_text(v);
  }
  // 3.13 and later: a set of two members holding an interned string that is not a name.
  auto docstring_set = module({frozenset({str("a b"), str("cd")}), tuple({str("a b")}), CV::none()});
  docstring_set->module_record.emplace().canonical_strings.insert("a b");
  EXPECT_TRUE(plan_of(*docstring_set, PythonVersion::Py314).needs_second_pass);
}

TEST(MarshalPlanTest, ManyConstantsUseTheSingletonTableWithTheSameMarks) {
  ConstantVector constants;
  for (int i = 0; i < 40; ++i) constants.push_back(CV::from_u64(1000 + i));
  constants.push_back(CV::from_u64(5));
  constants.push_back(str("a"));
  constants.push_back(CV::bytes("z"));
  auto big = module(constants);
  auto small = module({CV::from_u64(5), str("a"), CV::bytes("z")});
  for (PythonVersion v : kAllVersions) {
    MarshalPlan with_table = plan_of(*big, v);
    MarshalPlan without = plan_of(*small, v);
    EXPECT_TRUE(with_table.use_singleton_table);
    EXPECT_FALSE(without.use_singleton_table);
    std::string a = marshal(*big, v);
    std::string b = marshal(*small, v);
    // The three shared objects are written alike (flagged; "a" interned except on 3.12).
    std::string tail_a = from_constants(a, *big).substr(2 + 40 * 5, 5 + 3 + 6);
    std::string tail_b = from_constants(b, *small).substr(2, 5 + 3 + 6);
    EXPECT_EQ(hex(tail_a), hex(tail_b)) << version_text(v);
  }
}

// A worker writes module after module in the storage of the plans before: a module's bytes
// are the same whatever the thread wrote before it (a larger module, a smaller one, or one
// with the same names and constants).
TEST(WriteModuleTest, BytesDoNotDependOnEarlierModules) {
  ConstantVector many;
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    many.push_back(str(str_cat("text ", i)));
    many.push_back(CV::from_u64(static_cast<uint64_t>(i) * 1000));
    names.push_back(str_cat("n", i));
  }
  many.push_back(CV::none());
  const auto large = module(std::move(many), names);
  const auto small = module({str("text 1"), str("n1"), CV::from_u64(1000), CV::none()}, {"n1", "n2"});
  for (PythonVersion v : kAllVersions) {
    SCOPED_TRACE(version_text(v));
    const std::string alone = marshal(*small, v);
    const std::string large_alone = marshal(*large, v);
    EXPECT_EQ(hex(marshal(*small, v)), hex(alone));
    EXPECT_EQ(hex(marshal(*large, v)), hex(large_alone));
    EXPECT_EQ(hex(marshal(*small, v)), hex(alone));
  }
}

// write_module settles the module once for both passes and skips the second when the first
// pass's frozenset orders hold: its plan is the one that two separate passes give, node for
// node, for modules that need the second pass and modules that do not.
TEST(PlanModuleTest, SameAsTwoSeparatePasses) {
  std::vector<std::shared_ptr<code_object::CodeObject>> modules = {
      module({frozenset({str("ab"), str("a b"), tuple({str("x"), str("a b")})}), str("a b"), CV::none()}),
      module({frozenset({CV::from_u64(5), CV::from_u64(1000)}), tuple({frozenset({str("y")})}), CV::none()}),
      module({str("only"), CV::from_u64(3), CV::none()}, {"only", "n"}),
      // The first pass's order holds (names only), and it does not ("a b" is not shared, so
      // it loses the reference flag and sorts first).
      module({frozenset({str("cd"), str("ab")}), CV::none()}),
      module({frozenset({str("cd"), str("a b")}), CV::none()}),
  };
  for (PythonVersion v : kAllVersions) {
    for (size_t i = 0; i < modules.size(); ++i) {
      const code_object::CodeObject& m = *modules[i];
      MarshalPlan expected = plan::resolve_module(m, v, InternState(), nullptr);
      if (i == 0) {
        EXPECT_TRUE(expected.needs_second_pass);  // a container member
      }
      if (expected.needs_second_pass) {
        MarshalPlan second = plan::resolve_module(m, v, InternState(), &expected);
        expected = std::move(second);
      }
      MarshalPlan got = plan::plan_module(m, v, InternState());
      SCOPED_TRACE(str_cat(version_text(v), " module ", i));
      ASSERT_EQ(got.occurrences.size(), expected.occurrences.size());
      for (size_t k = 0; k < got.occurrences.size(); ++k) {
        EXPECT_EQ(got.occurrences[k].node(), expected.occurrences[k].node()) << k;
        EXPECT_EQ(got.occurrences[k].kind(), expected.occurrences[k].kind()) << k;
      }
      ASSERT_EQ(got.nodes.size(), expected.nodes.size());
      for (size_t k = 0; k < got.nodes.size(); ++k) {
        EXPECT_EQ(got.nodes[k].repeated, expected.nodes[k].repeated) << k;
        EXPECT_EQ(got.nodes[k].held, expected.nodes[k].held) << k;
        EXPECT_EQ(got.nodes[k].interned, expected.nodes[k].interned) << k;
      }
      ASSERT_EQ(got.frozen_set_orders.size(), expected.frozen_set_orders.size());
      for (size_t k = 0; k < got.frozen_set_orders.size(); ++k) {
        EXPECT_EQ(got.frozen_set_orders[k].members, expected.frozen_set_orders[k].members) << k;
      }
    }
  }
}

// The deepest level of the stream, counted as the target's marshal counts against its limit:
// every object written is one level below the object holding it, a leaf and a back-reference
// included, and a back-reference goes no deeper. The levels are those of CPython 3.12.1,
// 3.13.15, 3.14.8 and 3.15.0 writing the same objects (made with code.replace).
TEST(MarshalPlanTest, DeepestLevelCountsEveryObjectWritten) {
  const ConstantValue pair = tuple({CV::from_u64(1), tuple({CV::from_u64(2)})});  // (1, (2,))
  auto own_locals = code("f", {}, {}, {"a"});
  own_locals->owns_localsplus_tuple = true;
  struct Case {
    const char* what;
    std::shared_ptr<code_object::CodeObject> module;
    uint32_t deepest;
  };
  const Case cases[] = {
      {"fields only: empty co_consts and names", module({}), 2},
      {"a constant", module({CV::none()}), 3},
      {"a name", module({}, {"x"}), 3},
      {"a local", code("f", {}, {}, {"a"}), 3},
      {"a local of a tuple of its own", own_locals, 3},
      {"nested tuple constants", module({pair}), 5},
      {"a frozenset's members", module({frozenset({pair})}), 6},
      {"an empty frozenset", module({frozenset({})}), 3},
      {"a code object's fields", module({CV::code(code("f", {}))}), 4},
      // The code object's copy of the pair is a back-reference at level 5; written again it
      // would reach 7.
      {"a back-reference", module({pair, CV::code(code("f", {pair}))}), 5},
  };
  for (PythonVersion v : kAllVersions) {
    for (const Case& c : cases) {
      EXPECT_EQ(plan::plan_module(*c.module, v, InternState()).deepest, c.deepest) << version_text(v) << ": " << c.what;
    }
  }
  // A slice's bounds (3.14 on).
  const auto sliced = module({CV::slice(CV::from_u64(1), CV::from_u64(2), CV::none())});
  for (PythonVersion v : {PythonVersion::Py314, PythonVersion::Py315}) {
    EXPECT_EQ(plan::plan_module(*sliced, v, InternState()).deepest, 4u) << version_text(v);
  }
}

}  // namespace
}  // namespace tulo::marshal
