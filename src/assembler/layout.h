// Encoders of the two side tables of a code object, in CPython's 3.11+ formats: the
// location table (one entry per run of up to 8 code units) and the exception table
// (covering records swept into non-overlapping entries, then varint-encoded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulo::assembler::layout {

// ---------------------------------------------------------------------------------------
// Location table

// The four words of a source location read as signed numbers: -1 (all ones) means "none".
struct LocationWords {
  int32_t line = -1;
  int32_t end_line = -1;
  int32_t column = -1;
  int32_t end_column = -1;

  friend bool operator==(const LocationWords&, const LocationWords&) = default;
};

// Builds the signed view of any location record with line/end_line/column/end_column.
template <typename Location>
LocationWords location_words(const Location& location) {
  return LocationWords{static_cast<int32_t>(location.line), static_cast<int32_t>(location.end_line),
                       static_cast<int32_t>(location.column),
                       static_cast<int32_t>(location.end_column)};
}

// Appends the entries for `size` consecutive code units that share `location`, in chunks
// of at most 8 units, and updates `previous_line`. A size of 0 writes nothing.
void encode_location_entries(std::vector<uint8_t>& out, const LocationWords& location,
                             uint32_t size, int32_t& previous_line);

// Appends one entry of `length` (1..8) code units in any form but the short one.
void encode_location_entry_long(std::vector<uint8_t>& out, const LocationWords& location,
                                uint32_t length, int32_t& previous_line);

// ---------------------------------------------------------------------------------------
// Exception table

struct ExceptionTableEntry {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t target = 0;
  uint32_t depth = 0;
  bool lasti = false;

  friend bool operator==(const ExceptionTableEntry&, const ExceptionTableEntry&) = default;
};

// Writes the entries in CPython's encoding (start with bit 0x80, size, target, depth*2+lasti;
// each number in big-endian 6-bit groups with 0x40 as continuation bit).
void encode_exception_entries(const std::vector<ExceptionTableEntry>& entries,
                              std::vector<uint8_t>& out);

// Parses an encoded table back (the inverse of encode_exception_entries); used by tests
// and diagnostics. Returns nothing on malformed input.
std::optional<std::vector<ExceptionTableEntry>> decode_exception_entries(
    const std::vector<uint8_t>& bytes);

// One covering record: a protected range resolved to code offsets, with the priorities
// that decide which record wins where several cover the same code.
struct ResolvedRegion {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t handler = 0;
  uint32_t depth = 0;
  bool lasti = false;
  uint64_t original_start = 0;  // larger wins
  uint64_t original_end = 0;    // smaller wins
  bool secondary = false;       // false wins
  uint64_t region_index = 0;    // smaller wins
};

struct OffsetRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct OwnedRange {
  uint32_t start = 0;
  uint32_t end = 0;
  uint64_t region_index = 0;
};

// What the instruction scan asks of the coverage beyond the regions themselves.
struct CoverageRequests {
  std::vector<OffsetRange> excluded;  // no handler at all
  std::vector<OffsetRange> extended;  // must be covered: copy the best record reaching in
  std::vector<OffsetRange> pinned;    // top-priority copy of the best record reaching in
  std::vector<OwnedRange> owned;      // top-priority copy of the named region
};

// True when `a` beats `b` (first by `secondary`, then original bounds, then region index;
// `a_position`/`b_position` break the remaining ties by record order).
bool region_precedes(const ResolvedRegion& a, size_t a_position, const ResolvedRegion& b,
                     size_t b_position);

// Adds the records that the requests ask for (extended, then pinned, then owned, each pass
// seeing the records added before it). `records` starts with the resolved regions in region
// order, so an owned range's region index is also its record position.
void add_requested_records(std::vector<ResolvedRegion>& records, const CoverageRequests& requests);

// Sweeps the code offsets: every stretch outside the excluded ranges takes the best record
// covering it; equal neighbouring stretches merge.
std::vector<ExceptionTableEntry> sweep_exception_coverage(
    const std::vector<ResolvedRegion>& records, std::vector<OffsetRange> excluded);

}  // namespace tulo::assembler::layout

// ---------------------------------------------------------------------------------------
// Exception table of a laid-out unit

#include "assembler/ir.h"
#include "assembler/records.h"
#include "common/python_version.h"

namespace tulo::assembler::layout {

struct LabelOffset {
  bool bound = false;
  uint32_t offset = 0;
};

struct TableInput {
  const ItemList* items = nullptr;  // the final stream
  // The unit's regions; a region's bounds are read through its labels. A set bit 0 of
  // `reworked` makes it lose to every other region covering the same code.
  const std::vector<ExceptionRegion>* regions = nullptr;
  const LabelSet* extra_target_labels = nullptr;
  PythonVersion target = PythonVersion::Py314;
  const std::vector<uint8_t>* prefix_counts = nullptr;      // per instruction
  const std::vector<LabelOffset>* label_offsets = nullptr;  // per label - 1
  // One slot per instruction from the exception-owner analysis; empty means no decisions.
  const std::vector<uint64_t>* owner_slots = nullptr;
};

// The table bytes, or the text of an internal error (an unbound region label).
struct TableResult {
  std::vector<uint8_t> bytes;
  std::optional<std::string> error;
};

TableResult build_exception_table(const TableInput& input);

}  // namespace tulo::assembler::layout
