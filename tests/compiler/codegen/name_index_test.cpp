// NameIndex keeps each name's index in a slot addressed by its id: indices and lookups must
// be first-come whether a name comes as an id or as a text, for ids issued before and after
// the slots were sized, and a cleared index must forget every name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/str_cat.h"
#include "compiler/codegen/codegen.h"

namespace tulo::compiler::codegen {
namespace {

TEST(NameIndexTest, IndicesStayFirstComeAsTheSlotsGrow) {
  scope::NameInterner interner;
  NameIndex index;
  index.bind(interner);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(str_cat("name", i));
  EXPECT_FALSE(index.find("name0").has_value());
  for (uint32_t i = 0; i < names.size(); ++i) {
    // Even names come as texts, odd ones as ids interned beforehand.
    ASSERT_EQ(i % 2 == 0 ? index.add(names[i]) : index.add(interner.intern_str(names[i])), i);
    // Every name added so far, again, both ways: its first index, and no growth.
    for (uint32_t j = 0; j <= i; ++j) {
      ASSERT_EQ(index.add(names[j]), j) << "after " << i + 1 << " names";
      ASSERT_EQ(index.add(interner.lookup(names[j])), j) << "after " << i + 1 << " names";
      ASSERT_EQ(index.find(names[j]), j) << "after " << i + 1 << " names";
    }
    ASSERT_EQ(index.size(), i + 1);
    // A prefix and an extension of a present name are other names.
    ASSERT_FALSE(index.find("name").has_value());
    ASSERT_FALSE(index.find(str_cat(names[i], "x")).has_value());
    // A name the module knows (interned) but the table lacks.
    ASSERT_FALSE(index.find(scope::well_known::kSuper).has_value());
  }
  EXPECT_EQ(index.texts(), std::vector<code_object::NameRef>(names.begin(), names.end()));
  EXPECT_EQ(index.add(""), 40u);
  EXPECT_EQ(index.find(""), 40u);
  EXPECT_EQ(index.add(scope::well_known::kEmpty), 40u);
  EXPECT_EQ(index.add(scope::well_known::kClass), 41u);
  EXPECT_EQ(index.texts().back(), "__class__");
}

TEST(NameIndexTest, ClearedIndexStartsOverWithItsBinding) {
  scope::NameInterner interner;
  NameIndex index;
  index.bind(interner);
  for (int i = 0; i < 20; ++i) index.add(str_cat("n", i));
  // The local names leave with room for the cells and free variables after them.
  const std::vector<code_object::NameRef> taken = index.take_texts(13);
  EXPECT_EQ(taken.size(), 20u);
  EXPECT_GE(taken.capacity(), 33u);
  EXPECT_EQ(taken[19], "n19");
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.find("n3").has_value());
  EXPECT_EQ(index.add("n3"), 0u);
  EXPECT_EQ(index.add("n1"), 1u);
  index.clear();
  EXPECT_EQ(index.add("n1"), 0u);
  EXPECT_EQ(index.texts(), std::vector<code_object::NameRef>{"n1"});
  // Cleared again while empty: still no name, and an empty list that keeps the room asked for.
  index.clear();
  index.clear();
  EXPECT_FALSE(index.find("n1").has_value());
  EXPECT_TRUE(index.texts().empty());
  EXPECT_GE(index.texts(5).capacity(), 5u);
  EXPECT_EQ(index.add("n2"), 0u);
  EXPECT_EQ(index.add("n1"), 1u);
  EXPECT_EQ(index.find("n2"), 0u);
}

TEST(NameIndexTest, NamesOfAModuleBeforeAreForgottenUnderTheNextInterner) {
  // A unit record is reused by the next module, whose interner issues the same ids for other
  // texts: no slot of the earlier module may answer.
  scope::NameInterner first;
  NameIndex index;
  index.bind(first);
  for (int i = 0; i < 30; ++i) index.add(str_cat("a", i));
  index.clear();
  scope::NameInterner second;
  index.bind(second);
  const scope::NameId b0 = second.intern_str("b0");
  EXPECT_FALSE(index.find(b0).has_value());
  EXPECT_FALSE(index.find("a5").has_value());
  EXPECT_EQ(index.add("b1"), 0u);
  EXPECT_EQ(index.add(b0), 1u);
  EXPECT_EQ(index.texts(), (std::vector<code_object::NameRef>{"b1", "b0"}));
}

TEST(NameIndexTest, IdsPastTheSlotsAreFirstComeAndForgottenOnClear) {
  // A module with more names than the slots cover: ids from 65,536 on are kept apart from the
  // slots, and must answer exactly as the slotted ones do, also across clears of a unit that
  // held many of them and of one that held a few.
  scope::NameInterner interner;
  std::vector<scope::NameId> ids;
  for (int i = 0; i < 70'000; ++i) ids.push_back(interner.intern_str(str_cat("v", i)));
  ASSERT_GE(ids.back().raw(), uint32_t{1} << 16);
  NameIndex index;
  index.bind(interner);
  for (int round = 0; round < 3; ++round) {
    // Round 0: many high ids; round 1: a few; round 2: ids on both sides of the boundary.
    std::vector<scope::NameId> order;
    const int count = round == 0 ? 3000 : 6;
    for (int k = 0; k < count; ++k) order.push_back(ids[ids.size() - 1 - static_cast<size_t>(k) * 3]);
    if (round == 2) {
      size_t b = 0;  // the first id past the slots
      while (ids[b].raw() < uint32_t{1} << 16) ++b;
      order = {ids[b - 1], ids[b], ids[0], ids.back(), ids[b - 2], ids[b + 1]};
    }
    for (uint32_t k = 0; k < order.size(); ++k) {
      ASSERT_EQ(k % 2 == 0 ? index.add(order[k]) : index.add(interner.name(order[k])), k) << "round " << round;
      ASSERT_EQ(index.add(order[k / 2]), k / 2);
      ASSERT_EQ(index.find(interner.name(order[k])), k);
    }
    ASSERT_EQ(index.size(), order.size());
    EXPECT_EQ(index.name_at(static_cast<uint32_t>(order.size() - 1)), interner.name(order.back()));
    EXPECT_FALSE(index.find(ids[ids.size() - 2]).has_value());  // between the added ones
    EXPECT_EQ(index.texts().front(), interner.name(order.front()));
    index.clear();
    for (const scope::NameId id : order) ASSERT_FALSE(index.find(id).has_value()) << "round " << round;
  }
  EXPECT_EQ(index.add(ids[69'998]), 0u);
  EXPECT_EQ(index.add("v69998"), 0u);
  EXPECT_EQ(index.add("a new name"), 1u);
}

}  // namespace
}  // namespace tulo::compiler::codegen
