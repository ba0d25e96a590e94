// Workers over one queue, a printer in task order.
#include "welpo/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace welpo {

namespace {

// Sleeping until something another thread changes is true. Waking costs a
// lock only while someone sleeps, so the path where nobody waits stays free
// of locks. (Not std::atomic::wait: g++ 12's, where the system offers it no
// futex, as on Windows, can miss a wake-up for good.)
class Wakeup {
 public:
  template <class Ready>
  void wait(Ready ready) {
    // What is waited for on a local disk comes within microseconds: a
    // short look first spares both sides the lock and the sleep.
    for (int look = 0; look < kLooks; ++look) {
      if (ready()) return;
      std::this_thread::yield();
    }
    sleepers_.fetch_add(1);  // before the look, so that a change after it wakes us
    {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, ready);
    }
    sleepers_.fetch_sub(1);
  }
  // After the change that `ready` looks at is made.
  void notify() {
    if (sleepers_.load() == 0) return;
    // Taken once: a sleeper between its look and its sleep holds it, so
    // the wake-up cannot come before the sleep.
    { std::lock_guard<std::mutex> hold(mutex_); }
    changed_.notify_all();
  }

 private:
  static constexpr int kLooks = 64;
  std::atomic<int> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
};

// What the workers and the reporting thread share. On a local disk a task
// takes microseconds, so they share no lock: tasks are handed out by one
// counter, each slot of the window says whose it is and how far its task
// got, and a thread sleeps only on what it waits for.
class Queue {
 public:
  Queue(const Batch& batch, int workers)
      : batch_(batch),
        window_(static_cast<std::size_t>(workers) * 4),
        slots_(std::make_unique<Slot[]>(window_)),
        active_(workers) {
    for (std::size_t i = 0; i < window_; ++i) slots_[i].owner = i;
  }

  // A worker's loop: take the next task, wait for its slot in the window and
  // for any earlier task on the same file, work, hand the result over. A
  // task taken is always done: the tasks begun stay the first ones.
  void serve() {
    while (!stopped()) {
      const std::size_t task = next_.fetch_add(1);
      if (task >= batch_.count) break;
      Slot& slot = slots_[task % window_];
      slot.changed.wait([&] { return slot.owner.load() == task; });
      const FileIdentity id = identity(task);
      if (!(id == FileIdentity{})) wait_for_earlier(task, id);
      set(slot, kRunning);
      slot.result = batch_.work(task);
      set(slot, kDone);
    }
    active_.fetch_sub(1);
    reporter_.notify();
  }

  // The reporting loop, on the calling thread.
  std::size_t report() {
    std::size_t task = 0;
    for (; task < batch_.count; ++task) {
      Slot& slot = slots_[task % window_];
      // Taken by no worker, and none left to take it: stopped before it
      // began, so it prints nothing.
      reporter_.wait([&] {
        return slot.state.load() != kWaiting || (active_.load() == 0 && next_.load() <= task);
      });
      if (slot.state.load() == kWaiting) break;
      batch_.started(task);
      reporter_.wait([&] { return slot.state.load() == kDone; });
      const archive::Result result = slot.result;
      slot.state.store(kWaiting);
      slot.owner.store(task + window_);
      slot.changed.notify();
      batch_.finished(task, result);
    }
    return task;
  }

 private:
  enum : std::uint8_t { kWaiting, kRunning, kDone };
  struct Slot {
    std::atomic<std::size_t> owner;  // the task that has it, or may have it next
    std::atomic<std::uint8_t> state{kWaiting};
    archive::Result result;          // written before kDone, read after it
    Wakeup changed;                  // its owner or its state changed
  };

  bool stopped() const { return batch_.stop && batch_.stop(); }
  FileIdentity identity(std::size_t task) const {
    return batch_.identity ? batch_.identity(task) : FileIdentity{};
  }

  void set(Slot& slot, std::uint8_t state) {
    slot.state.store(state);
    slot.changed.notify();  // a later name of the same file may wait on it
    reporter_.notify();
  }

  // Every earlier task is taken already, and lies in the window unless it
  // has been reported.
  void wait_for_earlier(std::size_t task, const FileIdentity& id) {
    for (std::size_t t = std::min(reported_floor(), task); t < task; ++t) {
      if (!(identity(t) == id)) continue;
      Slot& slot = slots_[t % window_];
      // Reported (its slot has passed on) or done.
      slot.changed.wait([&] { return slot.owner.load() != t || slot.state.load() == kDone; });
    }
  }
  // No task below this one is unreported: the window ends at it.
  std::size_t reported_floor() const {
    const std::size_t n = next_.load();
    return n > window_ ? n - window_ : 0;
  }

  const Batch& batch_;
  const std::size_t window_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::size_t> next_{0};  // the next task to hand out
  std::atomic<int> active_;           // workers still serving
  Wakeup reporter_;                   // the reporting thread's
};

// One task at a time, on the calling thread: each progress line is out
// before its task begins, and no thread is handed anything.
std::size_t run_one_by_one(const Batch& batch) {
  std::size_t task = 0;
  for (; task < batch.count && !(batch.stop && batch.stop()); ++task) {
    batch.started(task);
    batch.finished(task, batch.work(task));
  }
  return task;
}

}  // namespace

std::size_t run_batch(const Batch& batch) {
  const int workers =
      static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(batch.jobs), batch.count));
  if (workers <= 1) return run_one_by_one(batch);
  Queue queue(batch, workers);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&queue] { queue.serve(); });
  }
  const std::size_t reported = queue.report();
  for (std::thread& t : threads) t.join();
  return reported;
}

}  // namespace welpo
