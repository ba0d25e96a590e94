// Workers over one queue, a printer in task order.
#include "welpo/batch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace welpo {

namespace {

// What the workers and the reporting thread share, under one lock.
class Queue {
 public:
  explicit Queue(const Batch& batch)
      : batch_(batch),
        window_(static_cast<std::size_t>(std::max(batch.jobs, 1)) * 4),
        slots_(window_) {}

  // A worker's loop: take the next task while the window has room, wait for
  // any earlier task on the same file, work, hand the result over.
  void serve() {
    for (;;) {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] {
        return next_ >= batch_.count || stopped() || next_ < reported_ + window_;
      });
      if (next_ >= batch_.count || stopped()) break;
      const std::size_t task = next_++;
      // Claimed in task order, so the earlier name of a file goes first, as
      // it does one task at a time.
      const FileIdentity id = batch_.identity ? batch_.identity(task) : FileIdentity{};
      const bool known = !(id == FileIdentity{});
      Slot& slot = slots_[task % window_];
      slot = Slot{id, known, false, {}};
      changed_.notify_all();
      changed_.wait(hold, [&] { return !earlier_in_flight(task, id); });
      hold.unlock();
      archive::Result result = batch_.work(task);
      hold.lock();
      slot.result = result;
      slot.done = true;
      changed_.notify_all();
    }
    changed_.notify_all();
  }

  // The reporting loop, on the calling thread.
  std::size_t report() {
    std::size_t task = 0;
    for (; task < batch_.count; ++task) {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [&] { return task < next_ || stopped() || idle_ == workers_; });
      if (task >= next_) break;  // stopped before it began: it prints nothing
      hold.unlock();
      batch_.started(task);
      hold.lock();
      Slot& slot = slots_[task % window_];
      changed_.wait(hold, [&] { return slot.done; });
      const archive::Result result = *slot.result;
      slot = Slot{};
      reported_ = task + 1;
      changed_.notify_all();
      hold.unlock();
      batch_.finished(task, result);
    }
    return task;
  }

  void set_workers(int n) { workers_ = n; }
  void worker_left() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++idle_;
    changed_.notify_all();
  }

 private:
  struct Slot {
    FileIdentity id;
    bool known = false;
    bool done = false;
    std::optional<archive::Result> result;
  };

  bool stopped() const { return batch_.stop && batch_.stop(); }

  // Under the lock: an earlier task on the same file that has not finished.
  bool earlier_in_flight(std::size_t task, const FileIdentity& id) const {
    if (id == FileIdentity{}) return false;
    for (std::size_t t = reported_; t < task; ++t) {
      const Slot& s = slots_[t % window_];
      if (s.known && !s.done && s.id == id) return true;
    }
    return false;
  }

  const Batch& batch_;
  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0;      // the next task to hand out
  std::size_t reported_ = 0;  // tasks before this one are reported
  int workers_ = 0, idle_ = 0;
};

}  // namespace

std::size_t run_batch(const Batch& batch) {
  Queue queue(batch);
  const int workers = static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(std::max(batch.jobs, 1)), batch.count));
  queue.set_workers(workers);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&queue] {
      queue.serve();
      queue.worker_left();
    });
  }
  const std::size_t reported = queue.report();
  for (std::thread& t : threads) t.join();
  return reported;
}

}  // namespace welpo
