// The name interner, name sets and private-name mangling.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "compiler/scope/mangling.h"
#include "compiler/scope/name_interner.h"
#include "compiler/scope/name_set.h"
#include "compiler/scope/symbol_table.h"

namespace tulo::compiler::scope {
namespace {

// Checks that names keep stable numeric ids and that the containers built on those ids keep their
// order and membership rules. Each test builds its own interner, map or set, so no state passes
// from one to the next. The interner tests add texts and then look them up again; the map test and
// most set tests make ids straight from raw numbers with the helpers here and need no interner.
// The last test works on plain strings and checks the private-name rule against the quick test
// that comes before it.
NameId id_of(uint32_t raw) { return NameId::from_raw(raw); }

std::vector<NameId> ids_of(std::initializer_list<uint32_t> raws) {
  std::vector<NameId> ids;
  for (uint32_t raw : raws) ids.push_back(NameId::from_raw(raw));
  return ids;
}

TEST(NameInterner, WellKnownIdsAreFixed) {
  NameInterner interner;
  EXPECT_EQ(interner.lookup(""), well_known::kEmpty);
  EXPECT_EQ(interner.lookup(".0"), well_known::kDotZero);
  EXPECT_EQ(interner.lookup("__class__"), id_of(9));
  EXPECT_EQ(interner.lookup("__classdict__"), id_of(10));
  EXPECT_EQ(interner.lookup("__conditional_annotations__"), id_of(13));
  EXPECT_EQ(interner.lookup("format"), id_of(24));
  EXPECT_EQ(interner.lookup("super"), id_of(26));
  // The explicit length is needed because the text starts with a NUL byte, where a view made from
  // a plain C string would end.
  EXPECT_EQ(interner.lookup(std::string_view("\0shadowed super", 15)), well_known::kShadowedSuper);
  // A lookup adds nothing: an unknown text gives kNoName, and so does "supe", a mere prefix of a
  // known one.
  EXPECT_EQ(interner.lookup("x"), kNoName);
  EXPECT_EQ(interner.lookup("supe"), kNoName);
  EXPECT_EQ(interner.name(id_of(26)), "super");
  EXPECT_EQ(interner.intern_str("__class__"), id_of(9));
  // The fixed texts take ids 1 to 26, and neither the lookups nor interning "__class__" again
  // added an entry. A new fixed text shifts this count and the first free id, 27, that the next
  // test expects.
  EXPECT_EQ(interner.size(), 26u);
}

TEST(NameInterner, InternedIdsFollowFirstInterning) {
  NameInterner interner;
  EXPECT_EQ(interner.intern_str("alpha"), id_of(27));
  EXPECT_EQ(interner.intern_str("beta"), id_of(28));
  EXPECT_EQ(interner.intern_str("alpha"), id_of(27));
  EXPECT_EQ(interner.name(id_of(27)), "alpha");
  EXPECT_EQ(interner.lookup("beta"), id_of(28));
  EXPECT_EQ(interner.lookup("gamma"), kNoName);
  EXPECT_EQ(interner.size(), 28u);
}

// Every text of the table, the well-known ones and the empty text included, is listed with
// its id, through the table's growth: code objects hand the ids on with their names.
TEST(NameInterner, EveryTextCarriesItsId) {
  NameInterner interner;
  // With the 26 fixed texts these make 326 entries, enough to make the table grow after ids have
  // been handed out.
  for (int i = 0; i < 300; ++i) interner.intern_str(str_cat("name_", i));
  interner.intern_str("");
  interner.intern(std::string_view("a\0b", 3));
  // This must stop the test on failure, since the loop below indexes texts() up to size().
  ASSERT_EQ(interner.texts().size(), interner.size());
  for (uint32_t raw = 1; raw <= interner.size(); ++raw) {
    // Ids start at 1 and the list at 0, so id 27 sits at index 26.
    const code_object::NameRef& listed = interner.texts()[raw - 1];
    EXPECT_EQ(listed.id().raw(), raw) << interner.name(id_of(raw));
    EXPECT_EQ(listed.text(), interner.name(id_of(raw)));
  }
}

TEST(NameInterner, ShortNamesThatShareCacheKeysOrSlotsStayApart) {
  NameInterner interner;
  // "x" and "xx" pack to the same key; the length keeps them apart. Texts that differ only
  // inside the bytes their key reads overlapping (middles of five, twelve and sixteen bytes)
  // stay apart, and seventeen bytes is past the cache. Many short names fill the cache, so
  // some evict each other; every one still resolves.
  std::vector<std::string> texts = {"x", "xx", "xxx", "a_b", "aXb", "ab_cd", "abXcd", "abcdefghXjkl", "abcdefghYjkl",
                                    "abcdefghijklmnop", "abcdefghijklmnoq", "abcdefghijklmnopq", "abcdefghijklmnopr"};
  for (int i = 0; i < 600; ++i) texts.push_back(str_cat("n", i));
  texts.push_back("a_very_long_identifier");
  std::vector<NameId> ids;
  for (const std::string& t : texts) ids.push_back(interner.intern_str(t));
  // Lookups start only once every text is interned, so cache entries have already been overwritten
  // by then. The name check also catches two texts given one id, as a single id cannot name both.
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(interner.lookup(texts[i]), ids[i]) << texts[i];
    EXPECT_EQ(interner.name(ids[i]), texts[i]);
  }
}

TEST(SymbolMap, KeepsFirstMeetingOrderThroughGrowthAndErasure) {
  // Ids met in a scrambled order, past the few searched in place, some met again.
  SymbolMap map;
  std::vector<NameId> order;
  for (uint32_t i = 0; i < 200; ++i) {
    // 211 is prime and i stays below it, so the 200 ids are all different and lie in 1 to 211: i =
    // 0, 1, 2 gives 1, 38, 75, and i = 6 wraps round to 12. Id 212 is therefore free for the
    // failed find below.
    NameId id = id_of(1 + (i * 37) % 211);
    auto [it, fresh] = map.try_emplace(id, Symbol{i, SymbolScope::None});
    EXPECT_TRUE(fresh);
    EXPECT_EQ(it->first, id);
    order.push_back(id);
    // The entry at position i / 2 was stored with its position as flags. For i = 7 this meets
    // order[3] again and must read back 3, not the 999 offered here.
    auto [again, again_fresh] = map.try_emplace(order[i / 2], Symbol{999, SymbolScope::Local});
    EXPECT_FALSE(again_fresh);
    EXPECT_EQ(again->second.flags, i / 2);  // an existing entry keeps its symbol
  }
  EXPECT_EQ(map.find(id_of(212)), map.end());
  // The braced list copies the four ids before the loop starts, so erasing from order inside the
  // body does not shift the later picks. They cover both ends and two places between.
  for (NameId gone : {order[0], order[7], order[150], order[199]}) {
    EXPECT_EQ(map.erase(gone), 1u);
    EXPECT_EQ(map.erase(gone), 0u);
    order.erase(std::find(order.begin(), order.end(), gone));
  }
  std::vector<NameId> seen;
  for (const auto& [id, symbol] : map) seen.push_back(id);
  EXPECT_EQ(seen, order);
  // Erasure must leave the other 196 entries reachable by id as well as in order.
  for (NameId id : order) {
    auto it = map.find(id);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->first, id);
  }
}

TEST(NameInterner, SortedInsertKeepsTextOrderWithoutDuplicates) {
  NameInterner interner;
  std::vector<NameId> ids;
  // Interning in this sequence numbers b, abc, ab, B, a as 27 to 31, so a sort by id would give
  // another order than the expected one by text. Capital B comes first by byte value, and the
  // second "ab" has the id already present and is dropped.
  for (const char* t : {"b", "abc", "ab", "B", "a", "ab"}) sorted_insert_scope_name(interner, ids, interner.intern_str(t));
  std::vector<std::string> texts;
  for (NameId id : ids) texts.emplace_back(interner.name(id));
  EXPECT_EQ(texts, (std::vector<std::string>{"B", "a", "ab", "abc", "b"}));
}

TEST(NameSet, InsertRemoveContainsAndOrder) {
  NameSet set;
  EXPECT_TRUE(set.insert(id_of(65)));
  EXPECT_FALSE(set.insert(id_of(65)));
  set.insert(id_of(200));
  set.insert(id_of(1));
  set.insert(id_of(64));
  // Ids come out ascending, whatever the order of insertion (65, 200, 1, 64).
  EXPECT_EQ(set.to_ids(), ids_of({1, 64, 65, 200}));
  EXPECT_FALSE(set.remove(id_of(5000)));  // past the last word: no growth
  EXPECT_FALSE(set.contains(id_of(5000)));
  EXPECT_FALSE(set.contains(id_of(0)));
  EXPECT_TRUE(set.remove(id_of(64)));
  EXPECT_FALSE(set.contains(id_of(64)));
}

TEST(NameSet, AliasesMapOneStepAndTheFirstPairWins) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> aliases;  // (alias, representative)
    uint32_t inserted;
    std::initializer_list<uint32_t> members;
  };
  const Case cases[] = {
      {{{5, 9}}, 5, {9}},
      {{{5, 9}, {9, 12}}, 5, {9}},   // not followed further
      {{{5, 9}, {5, 12}}, 5, {9}},   // the first pair wins
      {{{5, 9}}, 7, {7}},
  };
  for (const Case& c : cases) {
    std::vector<NameAlias> aliases;
    for (auto [alias, representative] : c.aliases) aliases.push_back(NameAlias{id_of(alias), id_of(representative)});
    NameSet set = NameSet::with_aliases(NameSet(), std::make_shared<const std::vector<NameAlias>>(aliases));
    set.insert(id_of(c.inserted));
    EXPECT_EQ(set.to_ids(), ids_of(c.members));
    // The query goes through the alias too: with 5 mapped to 9 only 9 is stored, yet asking for 5
    // succeeds.
    EXPECT_TRUE(set.contains(id_of(c.inserted)));
  }
}

TEST(NameSet, WithAliasesRemapsMembersAndAbsentListKeepsTheSet) {
  NameSet set;
  set.insert(id_of(5));
  set.insert(id_of(7));
  NameSet kept = NameSet::with_aliases(set, nullptr);
  EXPECT_EQ(kept.to_ids(), ids_of({5, 7}));
  // Members present before the aliases are attached are rewritten as well: 5 becomes 9 and 7 has
  // no pair, which leaves {7, 9}.
  NameSet mapped = NameSet::with_aliases(set, std::make_shared<const std::vector<NameAlias>>(
                                                  std::vector<NameAlias>{{id_of(5), id_of(9)}}));
  EXPECT_EQ(mapped.to_ids(), ids_of({7, 9}));
  EXPECT_TRUE(mapped.remove(id_of(5)));  // through the alias
  EXPECT_EQ(mapped.to_ids(), ids_of({7}));
}

TEST(NameSet, InsertAllReportsTheSourceIdsThatWereNew) {
  NameSet source;
  source.insert(id_of(3));
  source.insert(id_of(5));
  NameSet plain;
  plain.insert(id_of(5));
  // Only 3 is reported, because 5 was already a member.
  EXPECT_EQ(plain.insert_all(source), ids_of({3}));
  NameSet aliased = NameSet::with_aliases(NameSet(), std::make_shared<const std::vector<NameAlias>>(
                                                         std::vector<NameAlias>{{id_of(3), id_of(5)}}));
  aliased.insert(id_of(5));
  // Newness is judged after mapping: 3 turns into 5, which is already held, so neither source id
  // counts as new.
  EXPECT_TRUE(aliased.insert_all(source).empty());
}

TEST(NameSet, InsertNamesSkipsUninternedAndFilteredTexts) {
  NameInterner interner;
  NameId a = interner.intern_str("a");
  NameId b = interner.intern_str("b");
  FxHashSet<std::string> texts = {"a", "b", "never"};
  NameSet set;
  // A text gets in only if it is interned and its id is in the filter: "never" has no id, and "b"
  // has one that the filter lacks.
  set.insert_names(texts, interner, NameIdSet{a});
  EXPECT_EQ(set.to_ids(), (std::vector<NameId>{a}));
  NameSet none;
  // An empty filter admits nothing; it does not mean that filtering is off.
  none.insert_names(texts, interner, NameIdSet{});
  EXPECT_TRUE(none.empty());
  (void)b;
}

TEST(Mangling, PrivateNamesTakeTheClassName) {
  struct Case {
    const char* name;
    const char* cls;
    const char* expected;  // nullptr: unchanged
  };
  // Leading underscores of the class are dropped and trailing ones kept, so "__Ham_" gives "_Ham_"
  // before "__spam". A name stays as it is if it lacks two leading underscores, ends in two, or
  // contains a dot, and also if the class is empty or all underscores.
  const Case cases[] = {
      {"__spam", "Ham", "_Ham__spam"},
      {"__spam", "_Ham", "_Ham__spam"},
      {"__spam", "__Ham_", "_Ham___spam"},
      {"__ñ", "_Ünï", "_Ünï__ñ"},
      {"__spam__", "Ham", nullptr},
      {"__", "Ham", nullptr},
      {"___", "Ham", nullptr},
      {"_spam", "Ham", nullptr},
      {"spam", "Ham", nullptr},
      {"_", "Ham", nullptr},
      {"__a.b", "Ham", nullptr},
      {"__spam", "", nullptr},
      {"__spam", "___", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> m = mangle_private_name(c.name, c.cls);
    // The quick test before the rule turns away no name the rule changes, and every name
    // outside a class.
    if (m.has_value()) {
      // The check runs one way: the quick test may say yes to a name the rule then leaves alone,
      // but a no for a name the rule changes would lose the mangling.
      EXPECT_TRUE(may_be_mangled(c.name, c.cls)) << c.name << " in " << c.cls;
    }
    if (*c.cls == '\0') {
      EXPECT_FALSE(may_be_mangled(c.name, c.cls)) << c.name;
    }
    if (c.expected == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.name << " in " << c.cls;
      // Where the rule gives no value, mangled_text falls back to the name as written.
      EXPECT_EQ(mangled_text(c.name, c.cls), c.name);
    } else {
      ASSERT_TRUE(m.has_value()) << c.name << " in " << c.cls;
      EXPECT_EQ(*m, c.expected);
    }
  }
}

}  // namespace
}  // namespace tulo::compiler::scope
