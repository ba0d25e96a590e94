// Workers over one queue, a printer in task order.
#include "welpo/batch.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace welpo {

namespace {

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
      for (std::size_t owner; (owner = slot.owner.load()) != task;) slot.owner.wait(owner);
      const FileIdentity id = identity(task);
      if (!(id == FileIdentity{})) wait_for_earlier(task, id);
      set(slot, kRunning);
      slot.result = batch_.work(task);
      set(slot, kDone);
    }
    active_.fetch_sub(1);
    bump();
  }

  // The reporting loop, on the calling thread.
  std::size_t report() {
    std::size_t task = 0;
    for (; task < batch_.count; ++task) {
      Slot& slot = slots_[task % window_];
      // Taken by no worker, and none left to take it: stopped before it
      // began, so it prints nothing.
      wait_until([&] {
        return slot.state.load() != kWaiting || (active_.load() == 0 && next_.load() <= task);
      });
      if (slot.state.load() == kWaiting) break;
      batch_.started(task);
      wait_until([&] { return slot.state.load() == kDone; });
      const archive::Result result = slot.result;
      slot.state.store(kWaiting);
      slot.owner.store(task + window_);
      slot.owner.notify_all();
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
  };

  bool stopped() const { return batch_.stop && batch_.stop(); }
  FileIdentity identity(std::size_t task) const {
    return batch_.identity ? batch_.identity(task) : FileIdentity{};
  }

  void set(Slot& slot, std::uint8_t state) {
    slot.state.store(state);
    slot.state.notify_all();  // a later name of the same file may wait on it
    bump();
  }
  // Tells the reporter to look again.
  void bump() {
    events_.fetch_add(1);
    events_.notify_one();
  }
  template <class Ready>
  void wait_until(Ready ready) {
    for (;;) {
      const std::uint32_t seen = events_.load();
      if (ready()) return;
      events_.wait(seen);
    }
  }

  // Every earlier task is taken already, and lies in the window unless it
  // has been reported.
  void wait_for_earlier(std::size_t task, const FileIdentity& id) {
    for (std::size_t t = std::min(reported_floor(), task); t < task; ++t) {
      if (!(identity(t) == id)) continue;
      Slot& slot = slots_[t % window_];
      for (;;) {
        if (slot.owner.load() != t) break;  // reported, so done
        const std::uint8_t state = slot.state.load();
        if (state == kDone) break;
        slot.state.wait(state);
      }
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
  std::atomic<std::uint32_t> events_{0};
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
