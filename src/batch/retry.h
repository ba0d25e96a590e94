// Tasks refused a descriptor, waiting to try again.
#pragma once

#include <mutex>

#include "batch/wakeup.h"

namespace batch {

// A task whose open was refused for want of a descriptor waits for another
// task to end and close its files, then tries again: one try for each end
// since it began to wait. It does not wait where no task could free one:
// every task in flight is one of those waiting. Under the batch's lock.
class DescriptorRetry {
 public:
  explicit DescriptorRetry(std::mutex& guarded) : wakeup_(guarded) {}

  int waiting() const { return waiting_; }

  // A task ended, its files closed: one that waits may try again.
  void ended(std::unique_lock<std::mutex>& hold) {
    if (waiting_ == 0) return;
    ++tries_;
    wakeup_.wake(hold);
  }

  // Waits for an end, or until none of the `in_flight` tasks (this one
  // among them) could free a descriptor; the next try decides then. True
  // when no other task is left waiting.
  bool wait(std::unique_lock<std::mutex>& hold, const int& in_flight) {
    ++waiting_;
    wakeup_.wake(hold);  // one fewer that can free a descriptor
    wakeup_.wait(hold, [&] { return tries_ > 0 || in_flight - waiting_ <= 0; });
    if (tries_ > 0) --tries_;
    return --waiting_ == 0;
  }

 private:
  Wakeup wakeup_;
  int waiting_ = 0;
  int tries_ = 0;  // ends that those waiting may try again after
};

}  // namespace batch
