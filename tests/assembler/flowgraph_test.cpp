// Block numbering of the flow graph: blocks are numbered by their place in the arena, the "no
// block" value is none of them, and the layout, the empty-block skip and the text dump follow
// the `next` links and print arena positions.
#include "assembler/flowgraph.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace tulo::assembler::cfg {
namespace {

// The passes index by block number at nearly every step: it must stay a plain 32-bit value.
static_assert(sizeof(BlockId) == sizeof(uint32_t));
static_assert(std::is_trivially_copyable_v<BlockId>);

TEST(FlowGraphBlocks, NumbersLayoutAndDump) {
  FlowGraph g(PythonVersion::Py314);
  BlockId a = g.new_block();
  BlockId empty = g.new_block();
  BlockId c = g.new_block();
  EXPECT_EQ(a.position(), 0u);
  EXPECT_EQ(empty.position(), 1u);
  EXPECT_EQ(c.position(), 2u);
  for (BlockId b : {a, empty, c}) EXPECT_NE(b, kNoBlock);
  EXPECT_EQ(g.arena_size(), 3u);

  // Layout a -> c -> (empty): the empty block is last.
  g.entry = a;
  g[a].next = c;
  g[c].next = empty;
  Location where{1, 1, 0, 4};
  g[a].add(Opcode::NOP, 0, where);
  g[c].add(Opcode::JUMP, 0, where, a).except = c;
  EXPECT_EQ(g.layout(), (std::vector<BlockId>{a, c, empty}));
  EXPECT_EQ(g.next_nonempty(empty), kNoBlock);
  EXPECT_EQ(g.next_nonempty(c), c);
  EXPECT_EQ(g.next_nonempty(kNoBlock), kNoBlock);
  EXPECT_EQ(g.reset_visited(), 3u);

  const std::string dump = describe_graph(g);
  EXPECT_NE(dump.find("block 0 "), std::string::npos) << dump;
  EXPECT_NE(dump.find("block 2 "), std::string::npos) << dump;
  EXPECT_NE(dump.find("-> 0 @1:1:0:4 except 2"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("except 4294967295"), std::string::npos) << dump;
}

}  // namespace
}  // namespace tulo::assembler::cfg
