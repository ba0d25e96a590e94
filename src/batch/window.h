// Which task is handed out next, and the slots that hold their results.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "archive/putcomment.h"

namespace batch {

// The hand-out: task t begins only while t < floor() + size, where floor()
// is the first task not yet both reported and ended. So every task below
// floor() is over, every task from floor() up to t holds its own slot
// (t % size), and a look at the slots from floor() to t, with floor() read
// under the batch's lock, sees every earlier task still in flight. (Counted
// from the next task to hand out instead, a look can miss an earlier task
// once others have been handed out meanwhile.) A task reported but still
// closing its files keeps its slot: its end is still to be told there.
// Results wait in their slots for their turn, so memory does not grow with
// the number of tasks. Plain state: the caller holds its lock.
class Window {
 public:
  Window(std::size_t count, std::size_t size) : count_(count), slots_(size) {}

  std::size_t size() const { return slots_.size(); }
  std::size_t next() const { return next_; }
  std::size_t floor() const { return floor_; }
  bool has_next() const { return next_ < count_; }
  bool has_slot() const { return next_ < floor_ + size(); }

  // Hands out the next task; has_next() and has_slot() said so.
  std::size_t take() {
    at(next_) = Slot{};
    return next_++;
  }
  // The task's result, once; a later one changes nothing.
  void publish(std::size_t task, const archive::Result& result) {
    if (!at(task).result) at(task).result = result;
  }
  const std::optional<archive::Result>& result(std::size_t task) const { return at(task).result; }

  // Each returns how many slots are free again.
  std::size_t reported(std::size_t task) {
    at(task).reported = true;
    return advance();
  }
  std::size_t ended(std::size_t task) {
    at(task).ended = true;
    return advance();
  }

 private:
  struct Slot {
    bool reported = false;
    bool ended = false;  // the task has returned: its files are closed
    std::optional<archive::Result> result;
  };
  Slot& at(std::size_t task) { return slots_[task % size()]; }
  const Slot& at(std::size_t task) const { return slots_[task % size()]; }

  std::size_t advance() {
    const std::size_t from = floor_;
    while (floor_ < next_ && at(floor_).reported && at(floor_).ended) ++floor_;
    return floor_ - from;
  }

  const std::size_t count_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;
  std::size_t floor_ = 0;
};

}  // namespace batch
