#include "batch/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace batch {
namespace {

using namespace std::chrono_literals;

TEST(Wakeup, AChangeMadeBetweenALookAndTheSleepStillWakes) {
  // The sleeper looks, finds nothing, and lingers before it sleeps while the
  // waker makes its change: made under the sleeper's mutex, the change has
  // to wait for the sleep and then wakes it; made without it, it falls in
  // between and the sleeper would sleep for good.
  std::mutex mutex;
  Wakeup wakeup(mutex);
  bool ready = false;
  std::atomic<bool> looked{false}, changed{false}, woke{false};
  std::thread sleeper([&] {
    std::unique_lock<std::mutex> hold(mutex);
    wakeup.wait(hold, [&] {
      const bool now = ready;
      if (!looked.exchange(true)) {
        for (int n = 0; n < 200 && !changed; ++n) std::this_thread::sleep_for(1ms);
      }
      return now;
    });
    woke = true;
  });
  while (!looked) std::this_thread::sleep_for(1ms);
  wakeup.notify([&] { ready = true; });
  changed = true;
  for (int n = 0; n < 2000 && !woke; ++n) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(woke);
  if (!woke) {  // let the test end either way
    std::unique_lock<std::mutex> hold(mutex);
    wakeup.wake(hold);
  }
  sleeper.join();
}

}  // namespace
}  // namespace batch
