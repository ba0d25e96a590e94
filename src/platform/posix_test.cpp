#include <signal.h>

#include <gtest/gtest.h>

#include "platform/system.h"

namespace platform {
namespace {

bool is_pending(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

TEST(HeldInterruptions, DefersSignalsUntilReleased) {
  struct sigaction count_delivery {}, old {};
  static volatile sig_atomic_t delivered = 0;
  count_delivery.sa_handler = [](int) { delivered = delivered + 1; };
  sigaction(SIGTERM, &count_delivery, &old);
  delivered = 0;
  {
    HeldInterruptions held;
    raise(SIGTERM);
    EXPECT_TRUE(is_pending(SIGTERM));
    EXPECT_EQ(delivered, 0);
  }
  EXPECT_EQ(delivered, 1);
  EXPECT_FALSE(is_pending(SIGTERM));
  sigaction(SIGTERM, &old, nullptr);
}

TEST(PrepareProcess, MakesAFileSizeLimitAnErrorNotAnEnd) {
  prepare_process();
  struct sigaction current {};
  sigaction(SIGXFSZ, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace platform
