/*
 * Feeds build_exception_table small hand-made streams and checks the decoded entries or the error
 * text. Scan holds the items, regions and owner slots; its run method gives each instruction one
 * code unit and no prefixes, so expected offsets can be counted by hand. The labels field must be
 * set first, because it sizes the offset list that bound labels are written into.
 */
#include <gtest/gtest.h>

#include "assembler/layout.h"

namespace tulo::assembler::layout {
namespace {

Label L(uint32_t n) { return Label::from_raw(n); }
LinearItem nop(uint8_t kind = 0) {
  return LinearItem::instruction(Opcode::NOP, Oparg::plain(0), SourceLocation{1, 1, 0, 1}, 0, kind);
}

ExceptionRegion region(uint32_t start, uint32_t end, uint32_t handler, uint32_t depth) {
  ExceptionRegion r;
  r.start = L(start);
  r.end = L(end);
  r.handler = L(handler);
  r.original_start = r.start;
  r.original_end = r.end;
  r.depth = depth;
  return r;
}

struct Scan {
  ItemList items;
  std::vector<ExceptionRegion> regions;
  std::vector<uint64_t> slots;
  uint32_t labels = 0;

  TableResult run() {
    // Label n lives at index n - 1. A label that no item binds keeps the default LabelOffset,
    // which is how the last test gets its unbound labels.
    std::vector<LabelOffset> offsets(labels);
    std::vector<uint8_t> prefixes;
    uint32_t offset = 0;
    for (const LinearItem& item : items) {
      if (item.is_label()) {
        offsets[item.label().raw() - 1] = {true, offset};
      } else {
        prefixes.push_back(0);
        offset += 1;
      }
    }
    LabelSet extra;
    TableInput input{&items, &regions, &extra, PythonVersion::Py314, &prefixes, &offsets, &slots};
    return build_exception_table(input);
  }
};

std::vector<ExceptionTableEntry> entries_of(const TableResult& result) {
  EXPECT_FALSE(result.error) << *result.error;
  return *decode_exception_entries(result.bytes);
}

TEST(ExceptionTableScan, PseudoOperationsAreLeftUncovered) {
  Scan scan;
  scan.labels = 3;
  // The instructions take units 0 to 3, and L(2) and L(3) both fall on 3. The marker kind at unit
  // 1 splits the region [0, 3) into [0, 1) and [2, 3).
  scan.items = {LinearItem::marker(L(1)), nop(), nop(ir::kPseudoOpMarkerKind), nop(),
                LinearItem::marker(L(2)), LinearItem::marker(L(3)), nop()};
  scan.regions = {region(1, 2, 3, 1)};
  EXPECT_EQ(entries_of(scan.run()),
            (std::vector<ExceptionTableEntry>{{0, 1, 3, 1, false}, {2, 3, 3, 1, false}}));
}

TEST(ExceptionTableScan, OwnedInstructionTakesItsRegionInsideAnother) {
  Scan scan;
  scan.labels = 6;
  // Outer region [L1, L4) -> L5, inner [L2, L3) -> L6; the inner's second instruction is
  // owned by the outer region (owner 2 = region 0, strength 1).
  scan.items = {LinearItem::marker(L(1)), nop(), LinearItem::marker(L(2)), nop(), nop(),
                LinearItem::marker(L(3)), nop(), LinearItem::marker(L(4)), LinearItem::marker(L(5)),
                nop(), LinearItem::marker(L(6)), nop()};
  scan.regions = {region(1, 4, 5, 0), region(2, 3, 6, 1)};
  // Slots are indexed by instruction, not by item, so index 2 is the inner region's second NOP.
  // Units 2 and 3 then share the outer handler and merge into one entry, [2, 4).
  scan.slots = {0, 0, (2u << 2) | 1, 0, 0, 0};
  EXPECT_EQ(entries_of(scan.run()), (std::vector<ExceptionTableEntry>{{0, 1, 4, 0, false},
                                                                       {1, 2, 5, 1, false},
                                                                       {2, 4, 4, 0, false}}));
}

TEST(ExceptionTableScan, UnboundLabelsAndEmptyRegions) {
  Scan scan;
  scan.labels = 3;
  scan.items = {LinearItem::marker(L(1)), nop(), LinearItem::marker(L(2))};
  EXPECT_TRUE(scan.run().bytes.empty());
  scan.regions = {region(1, 2, 3, 0)};
  EXPECT_EQ(scan.run().error, "unbound exception handler target");
  // The handler L(2) is bound this time, so only the region end L(3) can fail.
  scan.regions = {region(1, 3, 2, 0)};
  EXPECT_EQ(scan.run().error, "unbound exception region end");
}

}  // namespace
}  // namespace tulo::assembler::layout
