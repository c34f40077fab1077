// The linear stream: emission, handles, label binding and insertion, label tables.
#include <algorithm>

#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {
std::atomic<uint64_t> g_next_emission_stream_id{1};
}  // namespace

EmissionStreamId next_emission_stream_id() {
  uint64_t id = g_next_emission_stream_id.fetch_add(1, std::memory_order_relaxed);
  TULO_CHECK(id != 0, "assembler emission stream IDs exhausted");
  return id;
}

Assembler::Assembler(PythonVersion target)
    : stream_id(next_emission_stream_id()),
      records(std::make_unique<AssemblerRecords>()),
      target_(target) {}

OperandPatchId Assembler::emit_with_operand_patch(Opcode opcode, uint32_t stack_depth) {
  OperandPatchId id = OperandPatchId::from_position(operand_patches.size());
  require_open();
  TULO_CHECK(items_.size() <= 0xFFFFFFFFu, "assembler item index should fit in u32");
  operand_patches.push_back({std::nullopt, static_cast<uint32_t>(items_.size())});
  push_instruction(opcode, Oparg::deferred(id), stack_depth, false, 0);
  return id;
}

std::optional<size_t> Assembler::last_instruction_index() const {
  for (size_t i = items_.size(); i-- > 0;) {
    if (items_[i].is_instruction()) return i;
  }
  return std::nullopt;
}

size_t Assembler::resolve_handle(EmittedInstruction handle, std::string_view reason) const {
  TULO_CHECK(handle.stream == stream_id, reason,
             " received a handle from a different assembler (left: ", handle.stream,
             ", right: ", stream_id, ")");
  require_open();
  std::optional<size_t> last = last_instruction_index();
  TULO_CHECK(last.has_value() && *last == handle.index, reason,
             " received a stale emitted-instruction handle");
  return handle.index;
}

LinearItem& Assembler::emitted_instruction_mut(EmittedInstruction handle,
                                               std::string_view reason) {
  return items_[resolve_handle(handle, reason)];
}

LinearItem& Assembler::emitted_jump_mut(EmittedInstruction handle, std::string_view reason) {
  LinearItem& item = items_[resolve_handle(handle, reason)];
  TULO_CHECK(item.has_label_operand(), reason, " requires an emitted jump");
  return item;
}

LinearItem& Assembler::last_instruction_mut(std::string_view reason) {
  require_open();
  std::optional<size_t> last = last_instruction_index();
  TULO_CHECK(last.has_value(), reason, " requires a preceding instruction");
  return items_[*last];
}

LinearItem& Assembler::last_jump_mut(std::string_view reason) {
  LinearItem& item = last_instruction_mut(reason);
  TULO_CHECK(item.has_label_operand(), reason, " requires a jump instruction");
  return item;
}

void Assembler::bind_label_tracked(Label label) {
  bind_label(label);
  records->bound_tracked_labels.insert(label);
}

void Assembler::bind_new_tracked_label() {
  Label label = new_label();
  records->fresh_tracked_labels.insert(label);
  bind_label(label);
}

void Assembler::insert_label_at(size_t index, Label label) {
  TULO_CHECK(index <= 0xFFFFFFFFu, "assembler item index should fit in u32");
  for (OperandPatch& patch : operand_patches) {
    if (patch.item_index >= index) {
      TULO_CHECK(patch.item_index != 0xFFFFFFFFu, "too many assembler items");
      ++patch.item_index;
    }
  }
  require_open();
  TULO_CHECK(index <= items_.size(), "label insertion index ", index, " beyond ", items_.size(),
             " items");
  items_.insert(items_.begin() + static_cast<ptrdiff_t>(index), LinearItem::marker(label));
}

void Assembler::insert_label_after_last_instruction(Label label) {
  require_open();
  std::optional<size_t> last = last_instruction_index();
  insert_label_at(last ? *last + 1 : 0, label);
}

void Assembler::insert_label_before_last_instructions(Label label, uint8_t n) {
  require_open();
  if (std::max<uint64_t>(n, 1) > instruction_count) {
    insert_label_at(items_.size(), label);
    return;
  }
  // The instruction to insert before: the last one (n = 0 or 1) or the one before it (n = 2).
  uint64_t wanted = n == 2 ? 2 : 1;
  uint64_t seen = 0;
  for (size_t i = items_.size(); i-- > 0;) {
    if (items_[i].is_label()) continue;
    if (++seen == wanted) {
      insert_label_at(i, label);
      return;
    }
  }
  invariant_failure("instruction count should match the linear stream");
}

void Assembler::note_label_after_instruction(Label label) {
  require_open();
  if (items_.empty() || items_.back().is_instruction()) label_protection_map.insert(label);
}

void Assembler::note_label_in_sets(Label label, uint64_t value) {
  if (target_ == PythonVersion::Py312 || target_ == PythonVersion::Py313) {
    legacy_label_depths[label] = value;
  }
  if (!normal_finally_borrow_exits.empty()) borrow_exit_labels.insert(label);
}

void Assembler::note_trailing_labels() {
  require_open();
  for (Label label : trailing_labels().second) noted_trailing_labels.insert(label);
}

void Assembler::note_label_pair(Label label, Label native_label) {
  if (!native_label_links) native_label_links = std::make_unique<NativeLabelLinks>();
  auto [it, inserted] = native_label_links->native_labels.insert({label, native_label});
  if (!inserted) {
    if (it->second != native_label) native_label_links->conflict = true;
    it.value() = native_label;
  }
}

void Assembler::settle_native_label_links() {
  if (!native_label_links) {
    native_label_links = std::make_unique<NativeLabelLinks>();
    native_label_links->enabled = true;
    return;
  }
  native_label_links->enabled = !native_label_links->conflict;
}

void Assembler::set_native_label_conflict() {
  if (!native_label_links) native_label_links = std::make_unique<NativeLabelLinks>();
  native_label_links->conflict = true;
  native_label_links->enabled = false;
}

bool Assembler::is_region_handler(Label label) const {
  return std::any_of(exception_regions.begin(), exception_regions.end(),
                     [&](const ExceptionRegion& r) { return r.handler == label; });
}

bool Assembler::is_setup_marker_label(Label label) const {
  const auto& markers = records->setup_markers;
  return std::any_of(markers.begin(), markers.end(),
                     [&](const SetupMarker& m) { return m.label == label; });
}

bool Assembler::any_label_tracked(std::span<const Label> labels) const {
  for (Label label : labels) {
    if (stream_start_labels.contains(label) || jump_tracked_labels.contains(label) ||
        records->fresh_tracked_labels.contains(label) || records->held_labels.contains(label) ||
        is_setup_marker_label(label) || is_region_handler(label)) {
      return true;
    }
  }
  return false;
}

bool Assembler::any_label_in_both_sets(std::span<const Label> labels, const LabelSet& a,
                                       const LabelSet& b) const {
  return std::any_of(labels.begin(), labels.end(),
                     [&](Label label) { return a.contains(label) && b.contains(label); });
}

std::optional<Label> Assembler::last_label_in_set(size_t end, const LabelSet& set) const {
  require_open();
  for (size_t i = std::min(end, items_.size()); i-- > 0;) {
    if (items_[i].is_label() && set.contains(items_[i].label())) return items_[i].label();
  }
  return std::nullopt;
}

std::optional<Label> Assembler::last_label_in_sets(size_t end, const LabelSet& a,
                                                   const LabelSet& b) const {
  require_open();
  for (size_t i = std::min(end, items_.size()); i-- > 0;) {
    if (!items_[i].is_label()) continue;
    Label label = items_[i].label();
    if (a.contains(label) && b.contains(label)) return label;
  }
  return std::nullopt;
}

void Assembler::reset_label_entry(Label label) {
  exit_join_labels.insert(label);
  LoopExitMarker& marker = label_entry_map[label];
  marker.count = 0;
  marker.surviving_break = 0;
  marker.has_small_exit_entry = 0;
}

std::optional<SourceLocation> Assembler::last_instruction_location() const {
  require_open();
  std::optional<size_t> last = last_instruction_index();
  if (!last) return std::nullopt;
  if (location_override && location_override->handle.index == *last) {
    return location_override->location;
  }
  return items_[*last].location;
}

std::pair<size_t, LabelList> Assembler::labels_before(size_t index) const {
  size_t start = std::min(index, items_.size());
  while (start > 0 && items_[start - 1].is_label()) --start;
  LabelList labels;
  labels.reserve(index - start);
  for (size_t i = start; i < index; ++i) labels.push_back(items_[i].label());
  return {start, std::move(labels)};
}

size_t Assembler::marker_count(Label label) const {
  size_t count = 0;
  for (const LinearItem& item : items_) count += item.is_label() && item.label() == label;
  return count;
}

std::optional<size_t> Assembler::first_marker_index(Label label) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].is_label() && items_[i].label() == label) return i;
  }
  return std::nullopt;
}

bool Assembler::any_jump_to(std::span<const Label> labels) const {
  return ir::find_jump_to_label(items_, labels);
}

ItemList Assembler::take_linear_stream() {
  require_open();
  closed_ = true;
  return std::move(items_);
}

}  // namespace tulo::assembler
