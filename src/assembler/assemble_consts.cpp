// The constants the final layout drops: those no instruction loads, found among the loads its
// walks note (a walk over the instructions it makes anyway).
#include <cstdint>
#include <utility>
#include <vector>

#include "assembler/assemble.h"

namespace tulo::assembler::assemble {

namespace {

// A buffer that an unusually large unit grew past this many loads is dropped at the next unit
// that needs less.
constexpr size_t kKeptLoads = size_t{1} << 16;

}  // namespace

ConstLoad* const_load_room(size_t count) {
  thread_local ScratchArray<ConstLoad> loads(kKeptLoads);
  return loads.room(count);
}

const int32_t* drop_unused_consts(std::vector<constant::ConstantValue>& consts, const ConstLoad* loads,
                                  size_t load_count) {
  const size_t count = consts.size();
  if (count == 0) return nullptr;
  // Per constant: -1 while no load names it, then its new index.
  thread_local std::vector<int32_t> new_index_buffer;
  new_index_buffer.assign(count, -1);
  // Through a local pointer: the stores would otherwise reload the buffer's.
  int32_t* const new_index = new_index_buffer.data();
  new_index[0] = 0;
  for (const ConstLoad* load = loads; load != loads + load_count; ++load) {
    if (load->oparg >= count) return nullptr;
    new_index[load->oparg] = 0;
  }
  // Most units use every constant: the first unused one is looked for before anything moves.
  size_t kept = 0;
  while (kept < count && new_index[kept] == 0) {
    new_index[kept] = static_cast<int32_t>(kept);
    ++kept;
  }
  if (kept == count) return nullptr;
  bool moved = false;
  for (size_t i = kept + 1; i < count; ++i) {
    if (new_index[i] < 0) continue;
    consts[kept] = std::move(consts[i]);
    moved = true;
    new_index[i] = static_cast<int32_t>(kept++);
  }
  consts.erase(consts.begin() + static_cast<std::ptrdiff_t>(kept), consts.end());
  return moved ? new_index : nullptr;
}

}  // namespace tulo::assembler::assemble
