/*
 * Checks the bytes of the location and exception tables, first against small hand-worked cases and
 * then against tables that CPython itself produced. The fixture tests rebuild the encoder's input
 * from the instruction and entry lists, encode it and compare the result with the stored table.
 * The remaining tests cover the step before encoding, where overlapping protected regions, some
 * added on request, are swept into sorted, disjoint entries with one handler per range.
 */
#include "assembler/layout.h"

#include <gtest/gtest.h>

#include "layout_fixtures.h"

namespace tulo::assembler::layout {
namespace {

using tulo::testing::FixtureUnit;
using tulo::testing::load_layout_fixtures;
using tulo::testing::prefix_count_of;

// previous_line is both input and output: line deltas are measured from it, and the encoder moves
// it to the line of the run just written.
std::vector<uint8_t> encode_run(LocationWords loc, uint32_t size, int32_t& previous_line) {
  std::vector<uint8_t> out;
  encode_location_entries(out, loc, size, previous_line);
  return out;
}

struct LocationCase {
  LocationWords location;
  uint32_t size;
  int32_t previous_line;
  std::vector<uint8_t> bytes;
  int32_t previous_after;
};

TEST(LocationTable, EntryForms) {
  // The first byte is 0x80 | form << 3 | (size - 1), so an entry covers at most 8 units and size
  // 20 becomes 8 + 8 + 4 (0x87, 0x87, 0x83). In the short form, columns 4 to 9 pack into 0x45:
  // start 4, width 5. Signed deltas keep the sign in the low bit, so -5 is 0x0B and +1 is 0x02.
  // The long form stores columns plus one, leaving 0 for "none": 200 is written as 201, low six
  // bits first, giving 0x49, 0x03.
  const LocationCase cases[] = {
      {{5, 5, 4, 9}, 1, 5, {0x80, 0x45}, 5},                              // short
      {{5, 5, 4, 9}, 1, 4, {0xD8, 0x04, 0x09}, 5},                        // one-line, +1
      {{5, 5, 4, 9}, 1, 10, {0xF0, 0x0B, 0x00, 0x05, 0x0A}, 5},           // long, line back
      {{5, 7, 1, 3}, 1, 5, {0xF0, 0x00, 0x02, 0x02, 0x04}, 5},            // long, multi-line
      {{5, 5, 4, 9}, 20, 5, {0x87, 0x45, 0x87, 0x45, 0x83, 0x45}, 5},     // chunks
      {{6, 6, 4, 9}, 20, 5, {0xDF, 0x04, 0x09, 0x87, 0x45, 0x83, 0x45}, 6},
      {{-1, -1, -1, -1}, 3, 5, {0xFA}, 5},                                // no location
      {{5, 5, 80, 81}, 1, 5, {0xD0, 80, 81}, 5},                          // column 80
      {{6, 6, -1, -1}, 1, 5, {0xE8, 0x02}, 6},                            // no column
      {{4, 4, -1, -1}, 1, 5, {0xE8, 0x03}, 4},                            // no column, back
      {{6, -1, -1, -1}, 1, 5, {0xE8, 0x02}, 6},                           // no end line
      {{6, 8, -1, -1}, 1, 5, {0xF0, 0x02, 0x02, 0x00, 0x00}, 6},          // long without column
      {{5, 5, 200, 300}, 1, 5, {0xF0, 0x00, 0x00, 0x49, 0x03, 0x6d, 0x04}, 5},
      {{5, 5, 4, 9}, 0, 5, {}, 5},
  };
  for (const LocationCase& c : cases) {
    // A copy, because the cases are const and the encoder overwrites the value. A run without a
    // location, or of size 0, must leave it unchanged.
    int32_t previous = c.previous_line;
    EXPECT_EQ(encode_run(c.location, c.size, previous), c.bytes)
        << c.location.line << "," << c.location.end_line << "," << c.location.column << ","
        << c.location.end_column << " x" << c.size << " prev " << c.previous_line;
    EXPECT_EQ(previous, c.previous_after);
  }
}

// Every run of equal positions of a real CPython code object, re-encoded, gives its table.
TEST(LocationTable, MatchesCPythonTables) {
  for (const char* version : {"3.12", "3.13", "3.14", "3.15"}) {
    size_t checked = 0;
    for (const FixtureUnit& unit : load_layout_fixtures(version)) {
      // The emptiness check also protects the flush after the loop, which dereferences run.
      if (!unit.line_table || unit.instructions.empty()) continue;
      std::vector<uint8_t> out;
      int32_t previous = static_cast<int32_t>(unit.first_line);
      std::optional<LocationWords> run;
      uint32_t run_size = 0;
      for (const auto& ins : unit.instructions) {
        // Size in code units: the instruction, its prefixes and its inline caches. An operand of
        // 0x1234 with 4 caches takes 1 + 1 + 4 = 6.
        uint32_t size = 1 + prefix_count_of(ins.arg) + ins.caches;
        if (run && *run == ins.location) {
          run_size += size;
          continue;
        }
        // A change of location closes the run. Neighbours with equal locations must be joined
        // first, since encoding them one by one would give more and shorter entries than CPython
        // writes.
        if (run) encode_location_entries(out, *run, run_size, previous);
        run = ins.location;
        run_size = size;
      }
      // The last run has no successor to close it, so it is written here.
      encode_location_entries(out, *run, run_size, previous);
      EXPECT_EQ(out, *unit.line_table) << version << " " << unit.name;
      ++checked;
    }
    // Keeps the test from passing when the fixtures are missing or few units have a line table.
    EXPECT_GT(checked, 40u) << version;
  }
}

TEST(ExceptionTable, EncodesNumbersInSixBitGroups) {
  std::vector<uint8_t> out;
  // An entry is stored as start, length, target and depth << 1 | lasti, so the end 10 appears as
  // length 10 and the last byte is 1 << 1 | 1 = 3. Bit 0x80 marks the first byte of an entry.
  encode_exception_entries({{0, 10, 20, 1, true}}, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0x80, 0x0A, 0x14, 0x03}));
  out.clear();
  // Groups go highest first, and 0x40 says that another follows. Start 64 is 0xC1, 0x00 with the
  // entry mark; length 164 - 64 = 100 is 0x41, 0x24; depth 262144 doubles to 2 << 18 and needs
  // four groups.
  encode_exception_entries({{64, 164, 4096, 262144, false}}, out);
  EXPECT_EQ(out, (std::vector<uint8_t>{0xC1, 0x00, 0x41, 0x24, 0x41, 0x40, 0x00, 0x42, 0x40,
                                       0x40, 0x00}));
  auto decoded = decode_exception_entries(out);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (std::vector<ExceptionTableEntry>{{64, 164, 4096, 262144, false}}));
}

TEST(ExceptionTable, MatchesCPythonTables) {
  for (const char* version : {"3.12", "3.13", "3.14", "3.15"}) {
    size_t with_entries = 0;
    bool saw_large = false;
    for (const FixtureUnit& unit : load_layout_fixtures(version)) {
      std::vector<uint8_t> out;
      encode_exception_entries(unit.exception_entries, out);
      EXPECT_EQ(out, unit.exception_table) << version << " " << unit.name;
      auto decoded = decode_exception_entries(unit.exception_table);
      ASSERT_TRUE(decoded) << unit.name;
      EXPECT_EQ(*decoded, unit.exception_entries) << unit.name;
      if (!unit.exception_entries.empty()) ++with_entries;
      // 262144 is 2^18, the first value that no longer fits in three six-bit groups. Each
      // version's fixtures must contain a range that ends beyond it.
      for (const auto& e : unit.exception_entries) saw_large |= e.end > 262144;
    }
    EXPECT_GE(with_entries, 6u) << version;
    EXPECT_TRUE(saw_large) << version;
  }
}

// Depth 1 and lasti false are fixed, which is why the expected entries below end in "1, false".
// index comes fourth here but last in ResolvedRegion.
ResolvedRegion region(uint32_t start, uint32_t end, uint32_t handler, uint64_t index,
                      uint64_t original_start, uint64_t original_end, bool secondary = false) {
  return ResolvedRegion{start, end, handler, 1, false, original_start, original_end, secondary, index};
}

TEST(ExceptionTable, SweepPicksTheInnermostRecord) {
  // Outer [0, 20) -> 30; inner [5, 10) -> 40 whose end moved past its original end.
  std::vector<ResolvedRegion> records = {region(0, 20, 30, 0, 0, 20), region(5, 12, 40, 1, 5, 10)};
  // The inner record also wins on [10, 12), beyond its original end, and the outer one resumes at
  // 12. The outer range is therefore split into two entries.
  auto entries = sweep_exception_coverage(records, {});
  EXPECT_EQ(entries, (std::vector<ExceptionTableEntry>{
                         {0, 5, 30, 1, false}, {5, 12, 40, 1, false}, {12, 20, 30, 1, false}}));
}

TEST(ExceptionTable, SweepMergesEqualNeighboursAndHonoursExclusions) {
  std::vector<ResolvedRegion> records = {region(0, 10, 30, 0, 0, 10), region(10, 20, 30, 1, 10, 20)};
  EXPECT_EQ(sweep_exception_coverage(records, {}),
            (std::vector<ExceptionTableEntry>{{0, 20, 30, 1, false}}));
  // The two exclusions overlap and act as their union [4, 12). What remains no longer touches, so
  // the equal handlers stay in separate entries.
  EXPECT_EQ(sweep_exception_coverage(records, {{4, 6}, {5, 12}}),
            (std::vector<ExceptionTableEntry>{{0, 4, 30, 1, false}, {12, 20, 30, 1, false}}));
}

TEST(ExceptionTable, SecondaryRecordsLoseEverywhere) {
  std::vector<ResolvedRegion> records = {region(0, 20, 30, 0, 0, 20),
                                         region(5, 10, 40, 1, 5, 10, /*secondary=*/true)};
  // Without the secondary flag the narrower [5, 10) record would win its range, as in the
  // innermost test; with it, the outer record covers everything in one entry.
  EXPECT_EQ(sweep_exception_coverage(records, {}),
            (std::vector<ExceptionTableEntry>{{0, 20, 30, 1, false}}));
}

TEST(ExceptionTable, RequestedRecords) {
  std::vector<ResolvedRegion> records = {region(0, 10, 30, 0, 0, 10), region(2, 6, 40, 1, 2, 6)};
  CoverageRequests requests;
  requests.extended = {{10, 12}, {4, 5}, {20, 22}};  // second is covered; third reaches none
  requests.pinned = {{6, 8}};
  requests.owned = {{3, 4, 0}};
  add_requested_records(records, requests);
  // Two original records plus one extension, one pinned and one owned. They are appended in that
  // order, which the indices below rely on.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[2].start, 10u);  // extension copies the best record reaching offset 10
  EXPECT_EQ(records[2].handler, 30u);
  EXPECT_EQ(records[3].handler, 40u);  // pinned: best reaching 6 is the inner record
  EXPECT_EQ(records[3].original_start, UINT64_MAX);
  EXPECT_EQ(records[4].handler, 30u);  // owned by region 0 inside region 1
  auto entries = sweep_exception_coverage(records, {});
  // The owned record cuts [3, 4) out of the inner region. The inner [4, 6) then merges with the
  // pinned [6, 8), and the outer [8, 10) with the extension [10, 12), since handler, depth and
  // lasti agree.
  EXPECT_EQ(entries, (std::vector<ExceptionTableEntry>{{0, 2, 30, 1, false},
                                                       {2, 3, 40, 1, false},
                                                       {3, 4, 30, 1, false},
                                                       {4, 8, 40, 1, false},
                                                       {8, 12, 30, 1, false}}));
}

}  // namespace
}  // namespace tulo::assembler::layout
