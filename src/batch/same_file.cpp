// The order of two names of one file: the state, and what a task waits for.
#include "batch/same_file.h"

#include <algorithm>

namespace batch {

void SameFile::begin(std::size_t task) {
  // The slot may still hold the flags of task - window_, which would count for this one.
  at(task) = Slot{};
  next_ = std::max(next_, task + 1);
}

SameFile::Wake SameFile::opened(std::size_t task, const FileIdentity& id) {
  Slot& slot = at(task);
  slot.identity = id;
  slot.opened = true;
  slot.retrying = false;
  return touched(task);
}

SameFile::Wake SameFile::pass(std::size_t task) {
  at(task).passed = true;
  return touched(task);
}

SameFile::Wake SameFile::waits_for_descriptor(std::size_t task) {
  Slot& slot = at(task);
  // Both are cleared: a task refused after it passed would otherwise still hold back other names
  // of its file.
  slot.opened = slot.passed = false;
  slot.retrying = true;
  return touched(task);
}

SameFile::Wake SameFile::retries(std::size_t task) {
  at(task).retrying = false;
  return touched(task);
}

SameFile::Wake SameFile::ended(std::size_t task) {
  Slot& slot = at(task);
  slot.ended = true;
  slot.opened = slot.passed = slot.retrying = false;
  return touched(task);
}

SameFile::Wake SameFile::set_floor(std::size_t floor) {
  floor_ = std::max(floor_, floor);
  return touched(floor_);
}

SameFile::Wake SameFile::touched(std::size_t task) {
  // Lifting resolved_ to the floor first keeps the walk off slots that newer tasks may have taken.
  Wake wake{task, resolved_ = std::max(resolved_, floor_), 0};
  while (resolved_ < next_) {
    const Slot& slot = at(resolved_);
    // With 1 and 2 opened but not 0, the walk stops at 0; once 0 opens it reaches 3, waking those
    // asleep on 0, 1 or 2.
    if (!slot.opened && !slot.ended && !slot.retrying) break;
    ++resolved_;
  }
  wake.to = resolved_;
  return wake;
}

std::optional<std::size_t> SameFile::blocker(std::size_t task) const {
  if (resolved_ <= task) return task;
  const FileIdentity& id = at(task).identity;
  // An earlier task blocks once opened, a later one only once passed; if opening sufficed for
  // both, two names would wait for each other.
  for (std::size_t earlier = floor_; earlier < task; ++earlier) {
    const Slot& other = at(earlier);
    if (other.opened && other.identity == id) return earlier;
  }
  for (std::size_t later = task + 1; later < next_; ++later) {
    const Slot& other = at(later);
    if (other.passed && other.identity == id) return later;
  }
  return std::nullopt;
}

}  // namespace batch
