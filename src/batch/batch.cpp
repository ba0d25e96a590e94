// Workers over one queue, a printer in task order.
#include "batch/batch.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "batch/level.h"
#include "batch/retry.h"
#include "batch/wakeup.h"
#include "batch/window.h"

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
// cost nothing measurable, while one lock keeps every rule plain. Each rule
// is a class of its own, kept under this lock: the hand-out (Window), the
// order of names of one file (SameFile), the retry for a descriptor
// (DescriptorRetry) and the number in flight (Level). This class ties
// them to the threads.
class Queue {
 public:
  Queue(const Batch& batch, const Level& level)
      : batch_(batch),
        level_(level),
        window_(batch.count, static_cast<std::size_t>(level.most()) * 4),
        same_(window_.size()),
        changed_(window_.size()) {
    for (auto& wakeup : changed_) wakeup = std::make_unique<Wakeup>(mutex_);
  }

  // Starts up to `n` more workers; false once the system refuses one.
  bool add_workers(int n) {
    for (int i = 0; i < n; ++i) {
      std::unique_lock<std::mutex> hold(mutex_);
      ++alive_;
      hold.unlock();
      std::thread thread;
      const platform::Error refused = batch_.sys->start_thread([this] { serve(); }, thread);
      hold.lock();
      if (refused) {
        --alive_;
        threads_refused_ = true;
        // Fewer threads than the level asks: the level is what they can do.
        if (level_.refused_thread(workers_)) idle_.wake(hold);
        reporter_.wake(hold);
        return false;
      }
      ++workers_;
      threads_.push_back(std::move(thread));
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
      // Not begun, and none will begin it: stopped first, so it prints nothing.
      reporter_.wait(hold, [&] { return task < window_.next() || stopping_ || alive_ == 0; });
      if (task >= window_.next()) break;
      hold.unlock();
      batch_.started(task);
      hold.lock();
      reporter_.wait(hold, [&] { return window_.result(task).has_value(); });
      const archive::Result result = *window_.result(task);
      floor_moved(hold, window_.reported(task));
      hold.unlock();
      batch_.finished(task, result);
      hold.lock();
    }
    done_ = true;
    idle_.wake(hold);
    reporter_.wait(hold, [&] { return alive_ == 0; });
    std::vector<std::thread> threads = std::move(threads_);
    hold.unlock();
    for (std::thread& t : threads) t.join();
    return task;
  }

 private:
  // A worker's loop: take the next task once there is room for it, run it,
  // hand its result over; leave once there are more workers than the
  // level. A task taken is always done: the tasks begun stay the first ones.
  void serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      idle_.wait(hold, [&] { return over() || surplus() || room(); });
      if (over() || surplus()) break;
      hold.unlock();
      const bool stop = batch_.stop && batch_.stop();
      hold.lock();
      if (stop) {
        stopping_ = true;
        idle_.wake(hold);
        break;
      }
      if (over() || !room()) continue;  // others took tasks while stop() was asked
      const std::size_t task = window_.take();
      if (!window_.has_next()) idle_.wake(hold);  // the rest have nothing left to take
      same_.begin(task);
      ++in_flight_;
      reporter_.wake(hold);
      run(hold, task);
    }
    --workers_;
    --alive_;
    reporter_.wake(hold);
  }

  bool over() const { return done_ || stopping_ || !window_.has_next(); }
  bool surplus() const { return workers_ > level_.now(); }
  // A task may begin: the level has room, and the window has a slot.
  bool room() const {
    return gate_open_ && in_flight_ < level_.now() && window_.has_slot() && retry_.waiting() == 0;
  }

  // With the lock held; from the start to the end of one task.
  void run(std::unique_lock<std::mutex>& hold, std::size_t task) {
    for (;;) {
      const std::size_t seen = ended_;
      hold.unlock();
      const std::int64_t began = now_us();
      std::int64_t sent = began;
      TaskHooks hooks;
      hooks.opening = [&] { sent = now_us(); };
      hooks.opened = [&](const FileIdentity& id, bool far) { opened(task, id, far ? sent : -1); };
      hooks.settled = [&](const archive::Result& result) {
        if (!refused_descriptor(result)) reporter_.notify([&] { window_.publish(task, result); });
      };
      const archive::Result result = batch_.work(task, hooks);
      const std::int64_t ended = now_us();
      hold.lock();
      if (refused_descriptor(result) && try_again(hold, task, seen)) continue;
      end(hold, task, result);
      if (level_.ended(ended, ended - began)) level_changed(hold);
      return;
    }
  }

  void end(std::unique_lock<std::mutex>& hold, std::size_t task, const archive::Result& result) {
    window_.publish(task, result);
    reporter_.wake(hold);
    wake(hold, same_.ended(task));
    --in_flight_;
    ++ended_;
    retry_.ended(hold);
    floor_moved(hold, window_.ended(task));
    idle_.wake_one(hold);
  }

  // The batch's part of TaskHooks::opened: SameFile says what to wait for,
  // and after every wait the task looks at all the others again.
  // `sent`: when the open was sent to storage far away, or -1.
  void opened(std::size_t task, const FileIdentity& id, std::int64_t sent) {
    const std::int64_t came = now_us();
    std::unique_lock<std::mutex> hold(mutex_);
    if (sent >= 0 && level_.opened(came, sent)) level_changed(hold);
    wake(hold, same_.opened(task, id));
    while (const std::optional<std::size_t> blocker = same_.blocker(task)) {
      changed(*blocker).wait(hold, [&] { return same_.blocker(task) != blocker; });
    }
    wake(hold, same_.pass(task));
  }

  // A task's open was refused for want of a descriptor: it runs again once
  // another task has ended and closed its files, and fewer are in flight
  // from now on. False when none can free one (every other task in flight
  // waits for a descriptor too): then not even one more can be opened, and
  // the refusal stands. `seen` is ended_ when the try began: a task that
  // ended since may have freed what was refused.
  bool try_again(std::unique_lock<std::mutex>& hold, std::size_t task, std::size_t seen) {
    wake(hold, same_.waits_for_descriptor(task));  // later names need not wait for it now
    if (ended_ == seen) {
      if (in_flight_ - retry_.waiting() - 1 <= 0) return false;
      if (level_.refused_descriptor(in_flight_)) level_changed(hold);
      if (retry_.wait(hold, in_flight_)) idle_.wake_one(hold);
    }
    wake(hold, same_.retries(task));
    return true;  // even with none left to wait for: the next try decides
  }

  // Each slot freed is room for one more task: one idle worker is woken for
  // it, not all of them (a thousand threads woken for every archive).
  void floor_moved(std::unique_lock<std::mutex>& hold, std::size_t freed) {
    if (freed == 0) return;
    wake(hold, same_.set_floor(window_.floor()));
    for (std::size_t i = 0; i < freed; ++i) idle_.wake_one(hold);
  }

  // Down: every idle worker looks, and those beyond the level leave. Up:
  // more workers, started outside the lock.
  void level_changed(std::unique_lock<std::mutex>& hold) {
    idle_.wake(hold);
    const int missing = level_.now() - workers_ - starting_;
    if (missing <= 0 || threads_refused_) return;
    starting_ += missing;
    hold.unlock();
    add_workers(missing);
    hold.lock();
    starting_ -= missing;
  }

  Wakeup& changed(std::size_t task) { return *changed_[task % changed_.size()]; }
  void wake(std::unique_lock<std::mutex>& hold, const SameFile::Wake& w) {
    changed(w.task).wake(hold);
    for (std::size_t t = w.from; t < w.to; ++t) changed(t).wake(hold);
  }

  const Batch& batch_;
  std::mutex mutex_;
  Level level_;
  Window window_;
  SameFile same_;
  DescriptorRetry retry_{mutex_};
  std::vector<std::unique_ptr<Wakeup>> changed_;  // a task's SameFile state changed
  std::size_t ended_ = 0;        // tasks ended so far
  int in_flight_ = 0;            // tasks begun and not ended
  int alive_ = 0;                // workers serving, or being started
  int workers_ = 0;              // workers serving
  int starting_ = 0;
  bool threads_refused_ = false;
  bool gate_open_ = false;
  bool stopping_ = false;        // stop() said so: no task begins
  bool done_ = false;            // every task reported
  Wakeup reporter_{mutex_};
  Wakeup idle_{mutex_};          // workers waiting for room
  std::vector<std::thread> threads_;
};

// One task at a time, on the calling thread: each progress line is out
// before its task begins, and no thread is handed anything.
std::size_t run_one_by_one(const Batch& batch) {
  std::size_t task = 0;
  // Nothing else is in flight: no task waits for another, and a file need
  // not be looked at before its lock to tell which one it is.
  const TaskHooks hooks{{}, {}, [](const archive::Result&) {}};
  for (; task < batch.count && !(batch.stop && batch.stop()); ++task) {
    batch.started(task);
    batch.finished(task, batch.work(task, hooks));
  }
  return task;
}

}  // namespace

std::size_t run_batch(const Batch& batch) {
  const Level level(batch.jobs, now_us());
  const int first = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(level.now()), batch.count));
  if (first <= 1 || batch.sys == nullptr) return run_one_by_one(batch);
  Queue queue(batch, level);
  queue.add_workers(first);
  if (queue.workers() == 0) return run_one_by_one(batch);
  queue.open_gate();
  return queue.report();
}

}  // namespace batch
