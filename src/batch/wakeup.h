// Sleeping until another thread makes something true, never spinning.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace batch {

// A condition variable bound to the mutex under which everything its
// sleepers look at changes. A change made without that mutex can fall
// between a sleeper's look and its sleep, and the sleeper then sleeps on a
// change it missed; so every change goes through notify(), or is made with
// the mutex held before wake().
class Wakeup {
 public:
  explicit Wakeup(std::mutex& guarded) : mutex_(guarded) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Sleeps until ready(), which is asked with the mutex held by `held`.
  template <class Ready>
  void wait(std::unique_lock<std::mutex>& held, Ready ready) {
    check(held);
    changed_.wait(held, ready);
  }
  // Makes `change` with the mutex held, then wakes every sleeper.
  template <class Change>
  void notify(Change change) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      change();
    }
    changed_.notify_all();
  }
  // Wakes the sleepers after a change the caller made under `held`.
  void wake(std::unique_lock<std::mutex>& held) {
    check(held);
    changed_.notify_all();
  }
  void wake_one(std::unique_lock<std::mutex>& held) {
    check(held);
    changed_.notify_one();
  }

 private:
  // A wait or a wake-up without the mutex is the fault above: better a
  // crash in every test than a run that hangs once in a while.
  void check(const std::unique_lock<std::mutex>& held) const {
    if (!held.owns_lock() || held.mutex() != &mutex_) std::abort();
  }
  std::mutex& mutex_;
  std::condition_variable changed_;
};

}  // namespace batch
