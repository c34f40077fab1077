#include "assembler/layout.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <queue>

#include "common/invariant.h"

namespace tulo::assembler::layout {

namespace {

constexpr uint8_t kEntryBit = 0x80;
constexpr uint8_t kFormNoColumn = 13;
constexpr uint8_t kFormLong = 14;
constexpr uint8_t kFormNoLocation = 15;

void write_entry_head(std::vector<uint8_t>& out, uint32_t code, uint32_t length) {
  out.push_back(static_cast<uint8_t>(kEntryBit | (code << 3) | (length - 1)));
}

// Little-endian 6-bit groups, 0x40 on every byte but the last.
void write_varint(std::vector<uint8_t>& out, uint32_t value) {
  while (value >= 0x40) {
    out.push_back(static_cast<uint8_t>(0x40 | (value & 0x3f)));
    value >>= 6;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void write_signed_varint(std::vector<uint8_t>& out, int32_t value) {
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  write_varint(out, value < 0 ? (magnitude << 1) | 1 : magnitude << 1);
}

bool short_form_fits(const LocationWords& loc, int32_t previous_line) {
  return loc.end_line == loc.line && loc.line == previous_line && loc.column >= 0 &&
         loc.column <= 79 && loc.end_column >= loc.column && loc.end_column - loc.column <= 15;
}

void write_short(std::vector<uint8_t>& out, const LocationWords& loc, uint32_t length) {
  write_entry_head(out, static_cast<uint32_t>(loc.column) / 8, length);
  out.push_back(static_cast<uint8_t>(((loc.column % 8) << 4) | (loc.end_column - loc.column)));
}

}  // namespace

void encode_location_entry_long(std::vector<uint8_t>& out, const LocationWords& loc,
                                uint32_t length, int32_t& previous_line) {
  if (loc.line < 0) {
    write_entry_head(out, kFormNoLocation, length);
    return;
  }
  auto delta = static_cast<int32_t>(static_cast<uint32_t>(loc.line) - static_cast<uint32_t>(previous_line));
  if (loc.column < 0 || loc.end_column < 0) {
    if (loc.end_line == loc.line || loc.end_line < 0) {
      write_entry_head(out, kFormNoColumn, length);
      write_signed_varint(out, delta);
      previous_line = loc.line;
      return;
    }
  } else if (loc.end_line == loc.line && delta >= 0 && delta <= 2 && loc.column <= 127 &&
             loc.end_column <= 127) {
    write_entry_head(out, 10 + static_cast<uint32_t>(delta), length);
    out.push_back(static_cast<uint8_t>(loc.column));
    out.push_back(static_cast<uint8_t>(loc.end_column));
    previous_line = loc.line;
    return;
  }
  write_entry_head(out, kFormLong, length);
  write_signed_varint(out, delta);
  write_varint(out, static_cast<uint32_t>(loc.end_line) - static_cast<uint32_t>(loc.line));
  write_varint(out, static_cast<uint32_t>(loc.column) + 1);
  write_varint(out, static_cast<uint32_t>(loc.end_column) + 1);
  previous_line = loc.line;
}

void encode_location_entries(std::vector<uint8_t>& out, const LocationWords& loc, uint32_t size,
                             int32_t& previous_line) {
  if (size == 0) return;
  uint32_t first = std::min<uint32_t>(size, 8);
  if (loc.line >= 0 && short_form_fits(loc, previous_line)) {
    write_short(out, loc, first);
  } else {
    encode_location_entry_long(out, loc, first, previous_line);
  }
  uint32_t remaining = size - first;
  if (remaining == 0) return;
  // After the first chunk the line difference is 0, so every full chunk writes the same
  // bytes: encode one and repeat it.
  size_t chunk_start = out.size();
  uint32_t second = std::min<uint32_t>(remaining, 8);
  if (loc.line >= 0 && short_form_fits(loc, previous_line)) {
    write_short(out, loc, second);
  } else {
    encode_location_entry_long(out, loc, second, previous_line);
  }
  remaining -= second;
  size_t chunk_length = out.size() - chunk_start;
  while (remaining > 0) {
    uint32_t length = std::min<uint32_t>(remaining, 8);
    size_t at = out.size();
    out.resize(at + chunk_length);
    std::memcpy(out.data() + at, out.data() + chunk_start, chunk_length);
    out[at] = static_cast<uint8_t>((out[at] & ~0x07u) | (length - 1));
    remaining -= length;
  }
}

// ---------------------------------------------------------------------------------------

namespace {

// Big-endian 6-bit groups; `first_flag` is or-ed into the first byte.
void write_exception_number(std::vector<uint8_t>& out, uint32_t value, uint8_t first_flag) {
  int groups = value < (1u << 6) ? 1 : value < (1u << 12) ? 2 : value < (1u << 18) ? 3 : value < (1u << 24) ? 4 : 5;
  for (int g = groups - 1; g >= 0; --g) {
    auto byte = static_cast<uint8_t>((value >> (6 * g)) & 0x3f);
    if (g > 0) byte |= 0x40;
    if (g == groups - 1) byte |= first_flag;
    out.push_back(byte);
  }
}

}  // namespace

void encode_exception_entries(const std::vector<ExceptionTableEntry>& entries,
                              std::vector<uint8_t>& out) {
  out.reserve(out.size() + 8 * entries.size());
  for (const ExceptionTableEntry& e : entries) {
    write_exception_number(out, e.start, 0x80);
    write_exception_number(out, e.end - e.start, 0);
    write_exception_number(out, e.target, 0);
    write_exception_number(out, e.depth * 2 + (e.lasti ? 1 : 0), 0);
  }
}

std::optional<std::vector<ExceptionTableEntry>> decode_exception_entries(
    const std::vector<uint8_t>& bytes) {
  std::vector<ExceptionTableEntry> entries;
  size_t i = 0;
  auto read = [&](bool first) -> std::optional<uint32_t> {
    if (i >= bytes.size()) return std::nullopt;
    if (first != ((bytes[i] & 0x80) != 0)) return std::nullopt;
    uint32_t value = bytes[i] & 0x3f;
    while (bytes[i] & 0x40) {
      ++i;
      if (i >= bytes.size() || (bytes[i] & 0x80)) return std::nullopt;
      value = (value << 6) | (bytes[i] & 0x3f);
    }
    ++i;
    return value;
  };
  while (i < bytes.size()) {
    auto start = read(true);
    auto size = read(false);
    auto target = read(false);
    auto depth_lasti = read(false);
    if (!start || !size || !target || !depth_lasti) return std::nullopt;
    entries.push_back(ExceptionTableEntry{*start, *start + *size, *target, *depth_lasti >> 1,
                                          (*depth_lasti & 1) != 0});
  }
  return entries;
}

// ---------------------------------------------------------------------------------------

bool region_precedes(const ResolvedRegion& a, size_t a_position, const ResolvedRegion& b,
                     size_t b_position) {
  if (a.secondary != b.secondary) return !a.secondary;
  if (a.original_start != b.original_start) return a.original_start > b.original_start;
  if (a.original_end != b.original_end) return a.original_end < b.original_end;
  if (a.region_index != b.region_index) return a.region_index < b.region_index;
  return a_position < b_position;
}

namespace {

// The best record with start < s <= end, or none.
std::optional<size_t> best_reaching(const std::vector<ResolvedRegion>& records, uint32_t s) {
  std::optional<size_t> best;
  for (size_t i = 0; i < records.size(); ++i) {
    const ResolvedRegion& r = records[i];
    if (!(r.start < s && s <= r.end)) continue;
    if (!best || region_precedes(r, i, records[*best], *best)) best = i;
  }
  return best;
}

}  // namespace

void add_requested_records(std::vector<ResolvedRegion>& records, const CoverageRequests& requests) {
  for (const OffsetRange& range : requests.extended) {
    bool covered = std::any_of(records.begin(), records.end(), [&](const ResolvedRegion& r) {
      return r.start <= range.start && r.end >= range.end;
    });
    if (covered) continue;
    auto best = best_reaching(records, range.start);
    if (!best) continue;
    ResolvedRegion copy = records[*best];
    copy.start = range.start;
    copy.end = range.end;
    records.push_back(copy);
  }
  for (const OffsetRange& range : requests.pinned) {
    auto best = best_reaching(records, range.start);
    if (!best) continue;
    ResolvedRegion candidate = records[*best];
    bool equal_cover = std::any_of(records.begin(), records.end(), [&](const ResolvedRegion& r) {
      return r.start <= range.start && r.end >= range.end && r.handler == candidate.handler &&
             r.depth == candidate.depth && r.lasti == candidate.lasti;
    });
    if (equal_cover) continue;
    records.push_back(ResolvedRegion{range.start, range.end, candidate.handler, candidate.depth,
                                     candidate.lasti, UINT64_MAX, 0, candidate.secondary,
                                     candidate.region_index});
  }
  for (const OwnedRange& range : requests.owned) {
    TULO_CHECK(range.region_index < records.size(), "exception owner names region ",
               range.region_index, " that does not exist");
    const ResolvedRegion& owner = records[range.region_index];
    records.push_back(ResolvedRegion{range.start, range.end, owner.handler, owner.depth, owner.lasti,
                                     UINT64_MAX, 0, false, owner.region_index});
  }
}

std::vector<ExceptionTableEntry> sweep_exception_coverage(const std::vector<ResolvedRegion>& records,
                                                          std::vector<OffsetRange> excluded) {
  std::vector<ExceptionTableEntry> entries;
  std::vector<uint32_t> bounds;
  bounds.reserve(2 * (records.size() + excluded.size()));
  for (const ResolvedRegion& r : records) {
    bounds.push_back(r.start);
    bounds.push_back(r.end);
  }
  for (const OffsetRange& x : excluded) {
    bounds.push_back(x.start);
    bounds.push_back(x.end);
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  if (bounds.size() < 2) return entries;

  std::vector<size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return records[a].start < records[b].start; });
  std::stable_sort(excluded.begin(), excluded.end(),
                   [](const OffsetRange& a, const OffsetRange& b) { return a.start < b.start; });

  auto worse = [&](size_t a, size_t b) { return region_precedes(records[b], b, records[a], a); };
  std::priority_queue<size_t, std::vector<size_t>, decltype(worse)> queue(worse);
  size_t next_record = 0;
  size_t next_excluded = 0;
  uint32_t excluded_end = 0;
  bool any_excluded = false;
  for (size_t b = 0; b + 1 < bounds.size(); ++b) {
    uint32_t lo = bounds[b];
    uint32_t hi = bounds[b + 1];
    while (next_excluded < excluded.size() && excluded[next_excluded].start <= lo) {
      excluded_end = any_excluded ? std::max(excluded_end, excluded[next_excluded].end)
                                  : excluded[next_excluded].end;
      any_excluded = true;
      ++next_excluded;
    }
    if (any_excluded && excluded_end >= hi) continue;
    while (next_record < order.size() && records[order[next_record]].start <= lo) {
      queue.push(order[next_record]);
      ++next_record;
    }
    while (!queue.empty() && records[queue.top()].end <= lo) queue.pop();
    if (queue.empty()) continue;
    const ResolvedRegion& best = records[queue.top()];
    if (!entries.empty() && entries.back().end == lo && entries.back().target == best.handler &&
        entries.back().depth == best.depth && entries.back().lasti == best.lasti) {
      entries.back().end = hi;
    } else {
      entries.push_back(ExceptionTableEntry{lo, hi, best.handler, best.depth, best.lasti});
    }
  }
  return entries;
}

}  // namespace tulo::assembler::layout
