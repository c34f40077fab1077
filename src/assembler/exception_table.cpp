// The scan half of the exception-table writer: resolves regions to offsets and turns the
// instruction stream into the coverage requests that the sweep honours.
#include <algorithm>

#include "assembler/layout.h"
#include "common/invariant.h"
#include "target/opcodes.h"

namespace tulo::assembler::layout {

namespace {

using ir::OpargKind;

struct Decision {
  uint64_t owner = 0;
  uint8_t strength = 0;
};

std::optional<uint32_t> offset_of(const std::vector<LabelOffset>& offsets, Label label) {
  if (label.raw() == 0 || label.raw() > offsets.size()) return std::nullopt;
  const LabelOffset& entry = offsets[label.raw() - 1];
  if (!entry.bound) return std::nullopt;
  return entry.offset;
}

bool is_superinstruction(Opcode op) {
  return op == Opcode::LOAD_FAST_BORROW_LOAD_FAST_BORROW || op == Opcode::LOAD_FAST_LOAD_FAST ||
         op == Opcode::STORE_FAST_LOAD_FAST || op == Opcode::STORE_FAST_STORE_FAST;
}

}  // namespace

TableResult build_exception_table(const TableInput& input) {
  TableResult result;
  const std::vector<ExceptionRegion>& regions = *input.regions;
  if (regions.empty()) return result;
  const std::vector<LabelOffset>& offsets = *input.label_offsets;

  // Stage 1: resolve every region.
  std::vector<ResolvedRegion> records;
  records.reserve(regions.size());
  for (size_t i = 0; i < regions.size(); ++i) {
    const ExceptionRegion& region = regions[i];
    auto start = offset_of(offsets, region.start);
    if (!start) return {{}, "unbound exception region start"};
    auto end = offset_of(offsets, region.end);
    if (!end) return {{}, "unbound exception region end"};
    auto handler = offset_of(offsets, region.handler);
    if (!handler) return {{}, "unbound exception handler target"};
    auto original_start = offset_of(offsets, region.original_start);
    if (!original_start) return {{}, "unbound original exception region start"};
    auto original_end = offset_of(offsets, region.original_end);
    if (!original_end) return {{}, "unbound original exception region end"};
    bool secondary = region.reworked & 1;
    records.push_back(ResolvedRegion{*start, *end, *handler, region.depth, region.lasti != 0,
                                     *original_start, *original_end, secondary, i});
  }

  // Stage 2: label flags.
  size_t label_count = offsets.size();
  std::vector<uint8_t> targeted(label_count, 0);
  std::vector<uint8_t> earliest_start(label_count, 0);
  auto flag = [&](std::vector<uint8_t>& flags, Label label) {
    if (label.raw() != 0 && label.raw() <= label_count) flags[label.raw() - 1] = 1;
  };
  {
    FxOrderedMap<Label, size_t> earliest;  // handler label -> record with the smallest start
    for (size_t i = 0; i < records.size(); ++i) {
      flag(targeted, regions[i].handler);
      auto found = earliest.find(regions[i].handler);
      if (found == earliest.end()) {
        earliest.emplace(regions[i].handler, i);
      } else if (records[i].start < records[found->second].start) {
        earliest[regions[i].handler] = i;
      }
    }
    for (const auto& [handler, record] : earliest) flag(earliest_start, regions[record].start);
  }
  for (const LinearItem& item : *input.items) {
    if (item.is_instruction() && item.has_label_operand()) flag(targeted, item.oparg().label());
    if (item.is_label() && input.extra_target_labels &&
        input.extra_target_labels->contains(item.label())) {
      flag(targeted, item.label());
    }
  }
  const std::vector<uint64_t> no_slots;
  const std::vector<uint64_t>& slots = input.owner_slots ? *input.owner_slots : no_slots;

  // Stage 3: the scan.
  CoverageRequests requests;
  // The last straight-line instruction: its opcode and its no-fusion-with-previous mark.
  bool has_previous = false;
  Opcode previous_opcode = Opcode::CACHE;
  bool previous_no_fusion = false;
  bool adjacent = false;
  bool entered = false;
  bool store_run = false;
  uint32_t offset = 0;
  size_t j = 0;
  const std::vector<uint8_t>& prefixes = *input.prefix_counts;
  for (const LinearItem& item : *input.items) {
    if (item.is_label()) {
      uint32_t raw = item.label().raw();
      bool is_targeted = raw != 0 && raw <= label_count && targeted[raw - 1];
      if (adjacent && is_targeted) {
        has_previous = false;
        entered = false;
        store_run = false;
        adjacent = false;
      } else if (!adjacent) {
        adjacent = false;
      }
      if (raw != 0 && raw <= label_count && earliest_start[raw - 1]) entered = true;
      continue;
    }
    TULO_CHECK(j < prefixes.size(), "fewer EXTENDED_ARG counts than instructions");
    Opcode op = item.opcode;
    uint8_t prefix = prefixes[j];
    uint32_t size = 1u + prefix + target::inline_cache_count(op, input.target);
    OffsetRange range{offset, offset + size};
    offset += size;
    bool no_fusion_prev = item.fusion_policy & ir::kFusionNoFusionWithPrevious;
    bool store_follow = op == Opcode::STORE_FAST && no_fusion_prev && has_previous &&
                        (previous_opcode == Opcode::STORE_FAST || previous_opcode == Opcode::POP_TOP) &&
                        !(previous_opcode == Opcode::STORE_FAST && previous_no_fusion);
    bool authored = item.jump_policy & ir::kJumpAuthoredBranchMarker;
    if (input.target == PythonVersion::Py315 && op == Opcode::NOT_TAKEN && !authored) {
      requests.excluded.push_back(range);
    }
    std::optional<Decision> decision;
    bool owned = false;
    if (!authored && j < slots.size() && slots[j] != 0) {
      uint64_t slot = slots[j];
      uint8_t strength = slot & 3;
      TULO_CHECK(strength != 0, "populated owner slots contain a decision strength");
      uint64_t owner = slot >> 2;
      if (owner >= 2) {
        requests.owned.push_back(OwnedRange{range.start, range.end, owner - 2});
        owned = true;
      } else {
        decision = Decision{owner, strength};
      }
    }
    if (!owned) {
      uint8_t kind = item.metadata_kind();
      uint8_t row = ir::metadata_kind_row(kind);
      uint8_t column = ir::metadata_kind_column(kind);
      if (row == 2 || (row == 1 && prefix > 0)) requests.excluded.push_back(range);
      if (decision) {
        if (decision->owner == 0 && decision->strength >= 2) requests.excluded.push_back(range);
        if (decision->owner == 1) {
          requests.extended.push_back(range);
          if (decision->strength == 3) requests.pinned.push_back(range);
        }
      }
      bool owner_one = decision && decision->owner == 1;
      if (column == 3 || (column == 5 && !owner_one)) {
        if (store_run) requests.extended.push_back(range);
        if (!entered) requests.excluded.push_back(range);
      } else if (column == 1) {
        requests.extended.push_back(range);
      } else if (column == 2) {
        requests.pinned.push_back(range);
      }
    }
    entered = entered || store_follow || is_superinstruction(op) ||
              (op == Opcode::LOAD_GLOBAL && item.has_value_operand() && (item.operand & 1));
    bool clears = op == Opcode::NOT_TAKEN || ir::is_scope_exit(op) ||
                  (!ir::is_conditional_jump(op) && !item.has_value_operand());
    if (clears) {
      has_previous = false;
      entered = false;
      store_run = false;
      adjacent = false;
    } else {
      has_previous = true;
      previous_opcode = op;
      previous_no_fusion = no_fusion_prev;
      store_run = store_run || store_follow;
      adjacent = true;
    }
    ++j;
  }

  // Stages 4 to 6.
  add_requested_records(records, requests);
  std::vector<ExceptionTableEntry> entries = sweep_exception_coverage(records, std::move(requests.excluded));
  encode_exception_entries(entries, result.bytes);
  return result;
}

}  // namespace tulo::assembler::layout
