/*
 * Runs lock() against a scripted system: attempts take their answers from a list, and sleeping
 * moves a fake clock instead of waiting, so the time waited can be read off exactly.
 */
#include "archive/lock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace archive {
namespace {

using platform::Error;
using platform::Failure;

// Lock attempts answered from a list, on a clock that sleeping moves.
struct Attempts : platform::NativeSystem {
  std::vector<Error> answers;
  std::size_t tries = 0;
  std::int64_t clock_ms = 0;
  Error try_lock(platform::File&) override {
    // Past the end of the list the lock is granted, so an empty list means granted at once.
    return tries < answers.size() ? answers[tries++] : (++tries, Error{});
  }
  std::int64_t monotonic_ms() override { return clock_ms; }
  void sleep_ms(int ms) override { clock_ms += ms; }
};

TEST(Lock, WaitsForAnotherHolderUpToItsLimit) {
  const Error busy = Error::posix(EWOULDBLOCK, Failure::kBusy);
  const Error needs_write = Error::posix(EBADF, Failure::kLockNeedsWrite);
  struct Case {
    const char* what;
    std::vector<Error> answers;
    Error want;
    std::int64_t waited_at_most;
  };
  // Three busy answers cost pauses of 1, 2 and 4 ms, hence the 7.
  const Case cases[] = {
      {"granted at once", {}, {}, 0},
      {"granted after a wait", {busy, busy, busy}, {}, 7},
      {"never granted", std::vector<Error>(100'000, busy), busy, kLockWaitMs},
      {"refused otherwise: no wait", {Error::posix(ENOLCK)}, Error::posix(ENOLCK), 0},
      {"wants a file open for writing", {needs_write}, needs_write, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Attempts sys;
    sys.answers = c.answers;
    platform::File file;
    EXPECT_EQ(lock(sys, file), c.want);
    EXPECT_LE(sys.clock_ms, c.waited_at_most);
    if (c.want.what() == Failure::kBusy) {
      // Exact, since the last pause is cut to the time left: 63 ms of doubling pauses, 58 of 50
      // ms, then 37, which makes 66 attempts.
      EXPECT_EQ(sys.clock_ms, kLockWaitMs);
      EXPECT_LT(sys.tries, 200u);  // the pauses grow: no busy loop
    }
  }
}

}  // namespace
}  // namespace archive
