// Exception regions: declaration, keyed groups, and the capture of `await` loops.
#include "assembler/assembler.h"

namespace tulo::assembler {

namespace {

ExceptionRegion make_region(Label original_start, Label original_end, Label handler,
                            uint32_t depth, bool lasti, Label start, Label end) {
  ExceptionRegion region;
  region.start = start;
  region.end = end;
  region.original_start = original_start;
  region.original_end = original_end;
  region.handler = handler;
  region.depth = depth;
  region.lasti = lasti;
  return region;
}

}  // namespace

void Assembler::push_exception_region(Label start, Label end, Label handler, uint32_t depth,
                                      bool lasti) {
  exception_regions.push_back(make_region(start, end, handler, depth, lasti, start, end));
}

void Assembler::push_exception_region_with_range(Label original_start, Label original_end,
                                                 Label handler, uint32_t depth, bool lasti,
                                                 Label start, Label end) {
  exception_regions.push_back(
      make_region(original_start, original_end, handler, depth, lasti, start, end));
}

void Assembler::ensure_exception_region_group(Label start, Label end) {
  records->grouped_exception_regions.try_emplace(region_group_key(start, end));
}

void Assembler::push_keyed_exception_region(Label original_start, Label original_end,
                                            Label handler, uint32_t depth, bool lasti,
                                            Label start, Label end) {
  auto& groups = records->grouped_exception_regions;
  auto it = groups.find(region_group_key(original_start, original_end));
  if (it == groups.end()) return;
  it.value().push_back(
      make_region(original_start, original_end, handler, depth, lasti, start, end));
}

void Assembler::record_await_region(Label start, Label handler) {
  // 1-2: exactly one unreworked region declared with (start, handler).
  const ExceptionRegion* region = nullptr;
  for (const ExceptionRegion& r : exception_regions) {
    if (r.original_start == start && r.handler == handler) {
      if (region != nullptr) return;
      region = &r;
    }
  }
  if (region == nullptr) return;
  if ((region->range_kind & 1) || region->reworked || region->lasti || region->start != start ||
      region->end != region->original_end) {
    return;
  }
  // 3: the copy.
  ExceptionRegion copy = *region;
  copy.range_kind = 0;
  copy.start = copy.original_start = start;
  copy.end = copy.original_end = region->end;
  copy.reworked = 0;
  copy.lasti = 0;
  records->await_region_copies.push_back(copy);

  // 4: the stream ends with the exit label and END_SEND.
  require_open();
  size_t n = items_.size();
  if (n < 2 || !items_[n - 1].is(Opcode::END_SEND) || !items_[n - 2].is_label()) return;
  Label exit = items_[n - 2].label();
  // 5: exactly one SEND targets the exit label.
  const LinearItem* send = nullptr;
  for (const LinearItem& item : items_) {
    if (item.is(Opcode::SEND) && item.jumps_to(exit)) {
      if (send != nullptr) return;
      send = &item;
    }
  }
  if (send == nullptr) return;
  // 6: the handler body, from the handler's marker up to the exit label.
  std::optional<size_t> h;
  for (size_t i = n; i-- > 0;) {
    if (items_[i].is_label() && items_[i].label() == handler) {
      h = i;
      break;
    }
  }
  if (!h) return;
  TULO_CHECK(*h <= n - 2, "await loop handler lies after its exit label");
  AwaitLoop loop;
  loop.handler_items.assign(items_.begin() + static_cast<ptrdiff_t>(*h), items_.end() - 2);
  loop.send = *send;
  loop.end_send = items_[n - 1];
  loop.exit_label = exit;
  records->await_loops.push_back(std::move(loop));
}

}  // namespace tulo::assembler
