// Many archives in flight at once, reported as if one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "archive/putcomment.h"

namespace welpo {

// Which file a task works on, so that two names of one file go one after
// the other; both 0 where that is not known.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct Batch {
  std::size_t count = 0;  // tasks 0 to count - 1, handed out in this order
  int jobs = 1;           // at most this many in flight at once
  std::function<FileIdentity(std::size_t)> identity;
  // On a worker thread: the task itself.
  std::function<archive::Result(std::size_t)> work;
  // On the calling thread, in task order: a task has begun, once every task
  // before it has finished; and it has finished.
  std::function<void(std::size_t)> started;
  std::function<void(std::size_t, const archive::Result&)> finished;
  // Once it says so, no task begins; those in flight finish and are
  // reported. Asked often, from any thread.
  std::function<bool()> stop;
};

// Runs the batch. A task waits, with no time limit, while another task
// with the same identity is in flight; tasks of unknown identity never
// wait. Results wait for their turn in a window of a few times `jobs`
// tasks, so memory does not grow with `count`. Returns how many tasks were
// reported.
std::size_t run_batch(const Batch& batch);

}  // namespace welpo
