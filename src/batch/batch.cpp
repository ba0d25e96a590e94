// Workers over one queue, a printer in task order.
#include "batch/batch.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "batch/in_flight.h"
#include "batch/wakeup.h"

namespace batch {

namespace {

std::int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool refused_descriptor(const archive::Result& result) {
  return result.error.what() == platform::Failure::kNoDescriptor &&
         (result.outcome == archive::Outcome::kCannotRead ||
          result.outcome == archive::Outcome::kCannotOpen);
}

// What the workers and the reporting thread share, under one mutex: a task
// takes microseconds on a local disk and a few lock round trips beside it
// cost nothing measurable, while one lock keeps every rule below plain.
//
// The window: task t begins only while t < floor_ + window_, where floor_ is
// the first task not yet both reported and ended. So every task below
// floor_ is over, every task from floor_ up to t holds its own slot
// (t % window_), and looking at the slots from floor_ to t, with floor_
// read under the lock, sees every earlier task still in flight. (Counted
// from the next task to hand out instead, a scan can miss an earlier task
// once others have been handed out meanwhile.) Results wait in the window
// for their turn, so memory stays four times the most in flight.
class Queue {
 public:
  Queue(const Batch& batch, int most, std::optional<InFlightRule> rule)
      : batch_(batch),
        window_(static_cast<std::size_t>(most) * 4),
        slots_(window_),
        rule_(rule),
        limit_(rule ? rule->limit() : most) {
    for (Slot& slot : slots_) slot.changed = std::make_unique<Wakeup>(mutex_);
  }

  // Starts up to `n` more workers; false once the system refuses one.
  bool add_workers(int n) {
    for (int i = 0; i < n; ++i) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        ++alive_;
      }
      std::thread thread;
      if (batch_.sys->start_thread([this] { serve(); }, thread)) {
        std::unique_lock<std::mutex> hold(mutex_);
        --alive_;
        threads_refused_ = true;
        // Fewer threads than the level asks: the level is what they can do.
        limit_ = std::min(limit_, workers_);
        if (rule_) rule_->cap(workers_);
        reporter_.wake(hold);
        return false;
      }
      {
        std::lock_guard<std::mutex> hold(threads_mutex_);
        threads_.push_back(std::move(thread));
      }
      std::lock_guard<std::mutex> hold(mutex_);
      ++workers_;
    }
    return true;
  }

  // Until now no worker has taken a task: every thread that the first
  // level asks for is started, or refused, before an archive is touched.
  void open_gate() {
    std::unique_lock<std::mutex> hold(mutex_);
    gate_open_ = true;
    idle_.wake(hold);
  }

  int workers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return workers_;
  }

  // The reporting loop, on the calling thread; then the workers' end.
  std::size_t report() {
    std::unique_lock<std::mutex> hold(mutex_);
    std::size_t task = 0;
    for (; task < batch_.count; ++task) {
      Slot& slot = slots_[task % window_];
      // Not begun, and none will begin it: stopped first, so it prints nothing.
      reporter_.wait(hold, [&] { return task < next_ || stopping_ || alive_ == 0; });
      if (task >= next_) break;
      hold.unlock();
      batch_.started(task);
      hold.lock();
      reporter_.wait(hold, [&] { return slot.result.has_value(); });
      const archive::Result result = *slot.result;
      slot.reported = true;
      advance_floor(hold);
      hold.unlock();
      batch_.finished(task, result);
      hold.lock();
    }
    done_ = true;
    idle_.wake(hold);
    reporter_.wait(hold, [&] { return alive_ == 0; });
    hold.unlock();
    std::lock_guard<std::mutex> threads(threads_mutex_);
    for (std::thread& t : threads_) t.join();
    return task;
  }

 private:
  struct Slot {
    bool opened = false;    // `identity` is known
    bool passed = false;    // and no other task on the same file is in flight
    bool retrying = false;  // waiting for a descriptor
    bool ended = false;     // the task has returned: its files are closed
    bool reported = false;
    FileIdentity identity;
    std::optional<archive::Result> result;
    std::unique_ptr<Wakeup> changed;  // opened or ended
    void reset() {
      opened = passed = retrying = ended = reported = false;
      result.reset();
    }
  };

  // A worker's loop: take the next task once there is room for it, run it,
  // hand its result over. A task taken is always done: the tasks begun stay
  // the first ones.
  void serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      idle_.wait(hold, [&] { return done_ || stopping_ || next_ >= batch_.count || room(); });
      if (done_ || stopping_ || next_ >= batch_.count) break;
      hold.unlock();
      const bool stop = batch_.stop && batch_.stop();
      hold.lock();
      if (stop) {
        stopping_ = true;
        idle_.wake(hold);
        break;
      }
      // Others took tasks while stop() was asked.
      if (next_ >= batch_.count || !room()) continue;
      const std::size_t task = next_++;
      if (next_ == batch_.count) idle_.wake(hold);  // the rest have nothing left to take
      ++in_flight_;
      Slot& slot = slots_[task % window_];
      slot.reset();
      reporter_.wake(hold);
      run(hold, task, slot);
    }
    --alive_;
    reporter_.wake(hold);
  }

  // With the lock held; from the start to the end of one task.
  void run(std::unique_lock<std::mutex>& hold, std::size_t task, Slot& slot) {
    for (;;) {
      const std::size_t seen = ended_;
      hold.unlock();
      const std::int64_t began = now_us();
      TaskHooks hooks;
      hooks.opened = [&](const FileIdentity& id) { opened(task, slot, id); };
      hooks.settled = [&](const archive::Result& result) {
        if (!refused_descriptor(result)) publish(slot, result);
      };
      const archive::Result result = batch_.work(task, hooks);
      const std::int64_t ended = now_us();
      hold.lock();
      slot.opened = slot.passed = false;
      if (refused_descriptor(result) && wait_for_descriptor(hold, slot, seen)) continue;
      if (!slot.result) {
        slot.result = result;
        reporter_.wake(hold);
      }
      slot.ended = true;
      slot.changed->wake(hold);
      advance_resolved(hold);
      --in_flight_;
      ++ended_;
      if (retrying_ > 0) {
        ++retry_tokens_;
        retry_.wake(hold);
      }
      advance_floor(hold);
      idle_.wake_one(hold);
      if (rule_ && rule_->finished(ended, ended - began)) grow(hold);
      return;
    }
  }

  void publish(Slot& slot, const archive::Result& result) {
    reporter_.notify([&] { slot.result = result; });
  }

  // The batch's part of TaskHooks::opened. Two names of one file go in task
  // order: a task waits until every earlier one has said which file it has
  // (or has ended, or waits for a descriptor), then for an earlier one on
  // its own file to end. The first wait is on one count, resolved_, so a
  // thousand tasks opening at once each sleep and wake once, not once for
  // every earlier task that opens after them. An earlier task waiting for a
  // descriptor is not waited for (the descriptors this one holds may be the
  // ones it waits for); should it turn out to have the same file, it waits
  // instead, once it has opened, for the later one to end.
  void opened(std::size_t task, Slot& slot, const FileIdentity& id) {
    std::unique_lock<std::mutex> hold(mutex_);
    slot.identity = id;
    slot.opened = true;
    slot.changed->wake(hold);
    advance_resolved(hold);
    slot.changed->wait(hold, [&] { return resolved_ > task; });
    for (std::size_t earlier = floor_; earlier < task; ++earlier) {
      earlier = std::max(earlier, floor_);
      if (earlier >= task) break;
      Slot& other = slots_[earlier % window_];
      other.changed->wait(hold, [&] {
        return earlier < floor_ || other.ended || other.retrying || !other.opened ||
               !(other.identity == id);
      });
    }
    for (std::size_t later = task + 1; later < next_; ++later) {
      Slot& other = slots_[later % window_];
      if (!other.passed || !(other.identity == id)) continue;
      other.changed->wait(hold, [&] { return other.ended || !other.passed; });
    }
    slot.passed = true;
  }

  // resolved_ moves past every task that has opened, ended or waits for a
  // descriptor, and wakes those it passes. It never moves back: a task that
  // opens again after a wait for a descriptor is ordered by its own look at
  // the later tasks above.
  void advance_resolved(std::unique_lock<std::mutex>& hold) {
    const std::size_t from = resolved_ = std::max(resolved_, floor_);
    while (resolved_ < next_) {
      const Slot& slot = slots_[resolved_ % window_];
      if (!slot.opened && !slot.ended && !slot.retrying) break;
      ++resolved_;
    }
    for (std::size_t task = from; task < resolved_; ++task) slots_[task % window_].changed->wake(hold);
  }

  // A task's open was refused for want of a descriptor. Fewer in flight
  // from now on, and the task runs again once another has ended and closed
  // its files; false when none can: every other task in flight waits for a
  // descriptor too. Then not even one more can be
  // opened, and the refusal stands. `seen` is ended_ when the try began: a
  // task that ended since may have freed what was refused.
  bool wait_for_descriptor(std::unique_lock<std::mutex>& hold, Slot& slot, std::size_t seen) {
    const auto others = [&] { return in_flight_ - retrying_; };
    if (ended_ != seen) return true;
    if (others() - 1 <= 0) return false;
    limit_ = std::max(1, in_flight_ - 1);
    if (rule_) rule_->cap(limit_);
    ++retrying_;
    slot.retrying = true;
    slot.changed->wake(hold);  // later names need not wait for it now
    advance_resolved(hold);
    retry_.wake(hold);         // one fewer that can free a descriptor
    retry_.wait(hold, [&] { return retry_tokens_ > 0 || others() <= 0; });
    if (retry_tokens_ > 0) --retry_tokens_;
    slot.retrying = false;
    if (--retrying_ == 0) idle_.wake_one(hold);
    return true;  // even with none left to wait for: the next try decides
  }

  // A task may begin: the level has room, and the window has a slot.
  bool room() const {
    return gate_open_ && in_flight_ < limit_ && next_ < floor_ + window_ && retrying_ == 0;
  }

  // Each slot freed is room for one more task: one idle worker is woken for
  // it, not all of them (a thousand threads woken for every archive).
  void advance_floor(std::unique_lock<std::mutex>& hold) {
    while (floor_ < next_ && slots_[floor_ % window_].reported && slots_[floor_ % window_].ended) {
      ++floor_;
      idle_.wake_one(hold);
    }
  }

  // The rule raised the level: more workers, outside the lock.
  void grow(std::unique_lock<std::mutex>& hold) {
    const int level = rule_->limit();
    const int missing = level - workers_ - starting_;
    if (level > limit_) limit_ = std::min(level, threads_refused_ ? workers_ : level);
    idle_.wake(hold);
    if (missing <= 0 || threads_refused_) return;
    starting_ += missing;
    hold.unlock();
    add_workers(missing);
    hold.lock();
    starting_ -= missing;
  }

  const Batch& batch_;
  const std::size_t window_;
  std::mutex mutex_;
  std::vector<Slot> slots_;
  std::optional<InFlightRule> rule_;
  int limit_;                    // at most this many in flight now
  std::size_t next_ = 0;         // the next task to hand out
  std::size_t floor_ = 0;        // the first task not both reported and ended
  std::size_t resolved_ = 0;     // every task below has opened, ended or waits
  std::size_t ended_ = 0;        // tasks ended so far
  int in_flight_ = 0;            // tasks begun and not ended
  int retrying_ = 0;             // of them, waiting for a descriptor
  int retry_tokens_ = 0;         // ends that they may try again after
  int alive_ = 0;                // workers serving, or being started
  int workers_ = 0;              // workers started
  int starting_ = 0;
  bool threads_refused_ = false;
  bool gate_open_ = false;
  bool stopping_ = false;        // stop() said so: no task begins
  bool done_ = false;            // every task reported
  Wakeup reporter_{mutex_};
  Wakeup idle_{mutex_};          // workers waiting for room
  Wakeup retry_{mutex_};         // tasks waiting for a descriptor
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

// One task at a time, on the calling thread: each progress line is out
// before its task begins, and no thread is handed anything.
std::size_t run_one_by_one(const Batch& batch) {
  std::size_t task = 0;
  // Nothing else is in flight: no task waits for another, and a file need
  // not be looked at before its lock to tell which one it is.
  const TaskHooks hooks{{}, [](const archive::Result&) {}};
  for (; task < batch.count && !(batch.stop && batch.stop()); ++task) {
    batch.started(task);
    batch.finished(task, batch.work(task, hooks));
  }
  return task;
}

}  // namespace

std::size_t run_batch(const Batch& batch) {
  const bool chosen = batch.jobs <= 0;
  const int most = chosen ? InFlightRule::kMost : batch.jobs;
  std::optional<InFlightRule> rule;
  if (chosen) rule.emplace(now_us());
  const int first = static_cast<int>(
      std::min<std::size_t>(static_cast<std::size_t>(rule ? rule->limit() : most), batch.count));
  if (first <= 1 || batch.sys == nullptr) return run_one_by_one(batch);
  Queue queue(batch, most, rule);
  queue.add_workers(first);
  if (queue.workers() == 0) return run_one_by_one(batch);
  queue.open_gate();
  return queue.report();
}

}  // namespace batch
