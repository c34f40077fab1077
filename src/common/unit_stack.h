// The open code units of a walk through a module in compile order, innermost last, with the
// records of closed units kept for the units opened next.
//
// A unit's record stays at its address while the unit is open: an exit action replayed while
// an outer unit's frames unwind may open and close units of its own (see unwind_stack.h). A
// closed unit's record is cleared (its `clear()` resets it to a fresh unit's state) and kept
// with the buffers it grew; when the stack ends, a few records go on to the next stack of the
// same kind that the thread makes, so that the next module's units open in them too.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tulo {

template <typename Unit>
class UnitStack {
 public:
  UnitStack() { spare_.swap(thread_spare()); }
  ~UnitStack() {
    // Units still open (an error ended the walk) are closed here.
    while (!open_.empty()) close();
    if (spare_.size() > kKeptRecords) spare_.resize(kKeptRecords);
    // Another stack of the thread may have ended first with more records.
    std::vector<std::unique_ptr<Unit>>& kept = thread_spare();
    if (kept.size() < spare_.size()) kept.swap(spare_);
  }
  UnitStack(const UnitStack&) = delete;
  UnitStack& operator=(const UnitStack&) = delete;

  // Opens a unit: a fresh record, now the innermost.
  Unit& open() {
    if (spare_.empty()) {
      open_.push_back(std::make_unique<Unit>());
    } else {
      open_.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
    top_ = open_.back().get();
    return *top_;
  }
  // Closes the innermost unit; the one around it becomes the innermost.
  void close() {
    top_->clear();
    spare_.push_back(std::move(open_.back()));
    open_.pop_back();
    top_ = open_.empty() ? nullptr : open_.back().get();
  }

  // The innermost open unit (the stack is not empty).
  Unit& top() { return *top_; }
  const Unit& top() const { return *top_; }
  // The unit around the innermost one; null when fewer than two are open.
  Unit* enclosing() { return open_.size() >= 2 ? open_[open_.size() - 2].get() : nullptr; }
  const Unit* enclosing() const { return open_.size() >= 2 ? open_[open_.size() - 2].get() : nullptr; }
  // The open unit at `depth` (0: the outermost; size() - 1: the innermost).
  Unit& at(size_t depth) { return *open_[depth]; }
  const Unit& at(size_t depth) const { return *open_[depth]; }
  size_t size() const { return open_.size(); }
  bool empty() const { return open_.empty(); }

 private:
  // A few levels of nesting are kept from stack to stack.
  static constexpr size_t kKeptRecords = 8;
  static std::vector<std::unique_ptr<Unit>>& thread_spare() {
    thread_local std::vector<std::unique_ptr<Unit>> spare;
    return spare;
  }

  std::vector<std::unique_ptr<Unit>> open_;   // outermost first
  std::vector<std::unique_ptr<Unit>> spare_;  // closed, cleared
  // open_.back(), kept apart: most work asks for the innermost unit.
  Unit* top_ = nullptr;
};

}  // namespace tulo
