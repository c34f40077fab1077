// The stack of open code units that the code generator and the validation walk keep.
#include "common/unit_stack.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tulo {
namespace {

struct Unit {
  std::string name;
  std::vector<int> buffer;  // grows while the unit is open; kept, emptied, when it closes

  void clear() {
    name.clear();
    buffer.clear();
  }
};

TEST(UnitStack, OpenUnitsStayPutAndClosedRecordsAreReusedCleared) {
  UnitStack<Unit> stack;
  Unit& module = stack.open();
  module.name = "module";
  EXPECT_EQ(stack.enclosing(), nullptr);
  Unit& function = stack.open();
  function.name = "function";
  function.buffer.assign(100, 1);
  const int* grown = function.buffer.data();
  // Many more units open inside: the outer ones do not move.
  for (int i = 0; i < 50; ++i) stack.open().name = "nested";
  EXPECT_EQ(&stack.at(0), &module);
  EXPECT_EQ(&stack.at(1), &function);
  EXPECT_EQ(stack.size(), 52u);
  for (int i = 0; i < 50; ++i) stack.close();
  EXPECT_EQ(&stack.top(), &function);
  EXPECT_EQ(stack.enclosing(), &module);

  stack.close();
  EXPECT_EQ(&stack.top(), &module);
  Unit& next = stack.open();
  // The record just closed, cleared, with the room it grew.
  EXPECT_EQ(&next, &function);
  EXPECT_TRUE(next.name.empty() && next.buffer.empty());
  next.buffer.push_back(2);
  EXPECT_EQ(next.buffer.data(), grown);
}

TEST(UnitStack, AFewRecordsGoOnToTheThreadsNextStack) {
  // A record that comes from the first stack has the room its unit grew there.
  constexpr size_t kRoom = 1000;
  std::thread([] {
    {
      UnitStack<Unit> first;
      for (int i = 0; i < 12; ++i) first.open().buffer.assign(kRoom, i);
      first.top().name = "left open";  // an error ended the walk: closed (cleared) at the end
    }
    UnitStack<Unit> second;
    size_t reused = 0;
    for (int i = 0; i < 12; ++i) {
      const Unit& unit = second.open();
      EXPECT_TRUE(unit.name.empty() && unit.buffer.empty());
      if (unit.buffer.capacity() >= kRoom) ++reused;
    }
    EXPECT_EQ(reused, 8u);
  }).join();
}

}  // namespace
}  // namespace tulo
