// Many archives in flight at once, reported as if one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "archive/putcomment.h"
#include "batch/same_file.h"
#include "platform/system.h"

namespace batch {

// What a task tells the batch as it runs, on its worker.
struct TaskHooks {
  // The task is about to open its file: from here to `opened` is one
  // answer of the storage, which the batch times to choose how many to
  // keep in flight where the storage is far. Where it is not called, the
  // time runs from the task's start.
  std::function<void()> opening;
  // The task's file is open and is this one. Returns once no earlier task
  // of the batch is on the same file: it waits, with no time limit, for an
  // earlier task on it to end, and for every earlier task still opening its
  // file to say which one it is. Empty where no other task can be in
  // flight. `far`: each request to the file is a round trip to storage far
  // away (a local disk's opens are not timed: one held up behind a flush
  // says nothing of how many more in flight would pay).
  std::function<void(const FileIdentity&, bool far)> opened;
  // The result the task will return, before it closes its files, so that
  // its lines need not wait for the closes.
  std::function<void(const archive::Result&)> settled;
};

struct Batch {
  platform::System* sys = nullptr;  // starts the threads
  std::size_t count = 0;            // tasks 0 to count - 1, handed out in this order
  // At most this many in flight at once; 0: the batch chooses, and changes
  // its choice as the run goes (see InFlightRule). Threads and open files
  // follow the number in flight down as well as up.
  int jobs = 0;
  // On a worker thread: the task itself. A task whose open was refused for
  // want of a descriptor (Failure::kNoDescriptor, before it changed
  // anything) is run again once another task has closed its files.
  std::function<archive::Result(std::size_t, const TaskHooks&)> work;
  // On the calling thread, in task order: a task has begun, once every task
  // before it has finished; and it has finished.
  std::function<void(std::size_t)> started;
  std::function<void(std::size_t, const archive::Result&)> finished;
  // Once it says so, no task begins; those in flight finish and are
  // reported. Asked once for every task handed out, from any thread.
  std::function<bool()> stop;
};

// Runs the batch, its workers all started before the first task begins (a
// thread the system refuses leaves the batch with fewer, the calling
// thread at least). Results wait for their turn in a window of four times
// the most in flight, so memory does not grow with `count`. Returns how
// many tasks were reported.
std::size_t run_batch(const Batch& batch);

}  // namespace batch
