// The wait for a lock above the system's single attempt.
#include "archive/lock.h"

#include <algorithm>

namespace archive {

namespace {

template <typename Attempt>
platform::Error wait_for(platform::System& sys, Attempt attempt) {
  const std::int64_t give_up = sys.monotonic_ms() + kLockWaitMs;
  // Short pauses first: another welpo run holds an archive for well under a
  // millisecond on a local disk; longer ones after, so that a program that
  // keeps its lock costs little.
  int pause = 1;
  for (;;) {
    platform::Error err = attempt();
    if (err.what() != platform::Failure::kBusy) return err;
    const std::int64_t left = give_up - sys.monotonic_ms();
    if (left <= 0) return err;
    sys.sleep_ms(static_cast<int>(std::min<std::int64_t>(pause, left)));
    pause = std::min(pause * 2, 50);
  }
}

}  // namespace

platform::Error lock(platform::System& sys, platform::File& file) {
  return wait_for(sys, [&] { return sys.try_lock(file); });
}

platform::Error lock_shared(platform::System& sys, platform::File& file) {
  return wait_for(sys, [&] { return sys.try_lock_shared(file); });
}

}  // namespace archive
