// NameTuples finds a tuple by the ids of its names, in order and in full: a prefix, a
// reordering or a longer tuple is another tuple, and a tuple holding a name without an id
// (a text of the code object's own) is never entered.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/str_cat.h"
#include "compiler/codegen/name_tuples.h"
#include "compiler/scope/name_interner.h"

namespace tulo::compiler::codegen {
namespace {

TEST(NameTuplesTest, FindsTuplesByTheirIdsInOrder) {
  scope::NameInterner interner;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(str_cat("n", i));
  std::vector<code_object::NameRef> names;
  for (const std::string& t : texts) names.emplace_back(t, interner.intern_str(t));
  auto ids = [&](std::initializer_list<int> positions) {
    std::vector<uint32_t> out;
    for (int p : positions) out.push_back(names[p].id().raw());
    return out;
  };
  NameTuples tuples;
  EXPECT_TRUE(tuples.empty());
  tuples.add(std::span(names).subspan(0, 2));
  tuples.add(std::span(names).subspan(0, 2));  // once only
  // Many one-name tuples, whose chains of equal hashes (if any) are walked.
  for (size_t i = 10; i < names.size(); ++i) tuples.add(std::span(names).subspan(i, 1));
  EXPECT_TRUE(tuples.contains(ids({0, 1})));
  EXPECT_FALSE(tuples.contains(ids({1, 0})));
  EXPECT_FALSE(tuples.contains(ids({0})));
  EXPECT_FALSE(tuples.contains(ids({0, 1, 2})));
  for (int i = 10; i < 200; ++i) EXPECT_TRUE(tuples.contains(ids({i}))) << i;
  EXPECT_FALSE(tuples.contains(ids({5})));

  const std::string own = "format";
  std::vector<code_object::NameRef> with_own = {names[3], code_object::NameRef(own)};
  tuples.add(with_own);
  EXPECT_FALSE(tuples.contains(ids({3})));
}

}  // namespace
}  // namespace tulo::compiler::codegen
