#include "common/result.h"

#include <atomic>

#include "common/invariant.h"

namespace tulo::detail {

namespace {

// Numbers the errors of every thread's pool, so that a handle never matches a slot it did not
// come from (zero is left out: a handle is never zero).
std::atomic<uint32_t> g_last_error_number{0};

}  // namespace

ErrorPool& ErrorPool::local() {
  thread_local ErrorPool pool;
  return pool;
}

uint64_t ErrorPool::add_slot(void* object, void (*destroy)(void*)) {
  uint32_t number = g_last_error_number.fetch_add(1, std::memory_order_relaxed) + 1;
  if (number == 0) number = g_last_error_number.fetch_add(1, std::memory_order_relaxed) + 1;
  slots_.push_back(Slot{object, destroy, number});
  return (uint64_t{number} << 32) | (slots_.size() - 1);
}

void* ErrorPool::find(uint64_t handle) const {
  const size_t index = static_cast<uint32_t>(handle);
  const uint32_t number = static_cast<uint32_t>(handle >> 32);
  if (index >= slots_.size() || slots_[index].number != number) {
    invariant_failure("the error of a result was read after its scope released it, or on another thread");
  }
  return slots_[index].object;
}

void ErrorPool::release_to(size_t mark) {
  while (slots_.size() > mark) {
    Slot slot = slots_.back();
    slots_.pop_back();
    slot.destroy(slot.object);
  }
}

}  // namespace tulo::detail
