// The order of two names of one file in flight at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace batch {

// Which file a task works on, as the open file says.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The invariant: of the tasks on one file, at most one has passed and not
// ended, so two names of one file are updated one after the other.
//
// A task passes once every earlier task has said which file it has (or has
// ended, or waits for a descriptor), no earlier task that has opened the
// same file is still in flight, and no later one on it has passed and not
// ended. An earlier task waiting for a descriptor is not waited for: the
// descriptors a later one holds may be those it waits for. When it opens
// again it finds the later one passed and waits for it to end instead.
//
// A task that waits looks at every other task again once what it waited
// for has changed: a task it had looked past may have passed meanwhile.
//
// Plain state, no locks and no waiting: the caller holds its own lock
// around every call, sleeps where blocker() says and wakes the sleepers
// that each change names. Tasks are numbered in hand-out order; those
// from floor() up to the last begun share `window` slots.
class SameFile {
 public:
  explicit SameFile(std::size_t window) : window_(window), slots_(window) {}

  // Whose sleepers a change must wake: those waiting on its task, and
  // each task from `from` to `to`, which every earlier task has now told
  // about.
  struct Wake {
    std::size_t task = 0;
    std::size_t from = 0, to = 0;
  };

  // Task `task` was handed out; every task below it was handed out before.
  void begin(std::size_t task);
  // Its file is open and is `id`.
  Wake opened(std::size_t task, const FileIdentity& id);
  // It passed: blocker() said nothing for it.
  Wake pass(std::size_t task);
  // Its open was refused for want of a descriptor: it will open again.
  Wake waits_for_descriptor(std::size_t task);
  // It is trying again to open its file.
  Wake retries(std::size_t task);
  // It has returned, its files closed.
  Wake ended(std::size_t task);
  // Every task below `floor` has ended: their slots may be handed out again.
  Wake set_floor(std::size_t floor);

  // What an opened task waits for before it may pass: the task whose next
  // change may let it go (itself, for the earlier ones to say which file
  // they have), or nothing when it may pass now.
  std::optional<std::size_t> blocker(std::size_t task) const;

  // For a model of the interleavings to tell its states apart.
  std::size_t resolved() const { return resolved_; }

 private:
  struct Slot {
    bool opened = false;    // `identity` is known
    bool passed = false;
    bool retrying = false;  // refused a descriptor, not open again yet
    bool ended = false;
    FileIdentity identity;
  };
  Slot& at(std::size_t task) { return slots_[task % window_]; }
  const Slot& at(std::size_t task) const { return slots_[task % window_]; }
  Wake touched(std::size_t task);

  const std::size_t window_;
  std::vector<Slot> slots_;
  std::size_t floor_ = 0;
  std::size_t next_ = 0;      // one past the last task begun
  // Every task below has opened, ended or waited for a descriptor at least
  // once. One count, so that a thousand tasks opening at once each sleep
  // and wake once, not once for every earlier task that opens after them.
  // It never moves back: a task that opens again after a wait for a
  // descriptor is ordered by its own look at the later tasks.
  std::size_t resolved_ = 0;
};

}  // namespace batch
