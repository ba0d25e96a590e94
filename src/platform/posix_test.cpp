#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/system.h"
#include "testkit/temp_dir.h"

namespace platform {
namespace {

bool is_pending(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

TEST(HeldInterruptions, DefersEverySignalThatEndsAProcess) {
  static volatile sig_atomic_t delivered = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXFSZ}) {
    SCOPED_TRACE(sig);
    struct sigaction count_delivery {}, old {};
    count_delivery.sa_handler = [](int) { delivered = delivered + 1; };
    sigaction(sig, &count_delivery, &old);
    delivered = 0;
    {
      HeldInterruptions held;
      raise(sig);
      EXPECT_TRUE(is_pending(sig));
      EXPECT_EQ(delivered, 0);
    }
    EXPECT_EQ(delivered, 1);
    EXPECT_FALSE(is_pending(sig));
    sigaction(sig, &old, nullptr);
  }
}

TEST(NotedInterruptionsDeathTest, ASignalEndsTheProcessOnlyWhenItTakesEffect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGRTMIN}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          // Started as `cmd &` by a shell without job control, the test
          // begins with SIGINT ignored, which is kept ignored, as it should.
          signal(sig, SIG_DFL);
          NotedInterruptions noted;
          raise(sig);
          std::fprintf(stderr, "noted %d\n", noted.noted() ? 1 : 0);
          noted.take_effect();
          std::fprintf(stderr, "went on\n");
          std::exit(0);
        },
        ::testing::KilledBySignal(sig), "noted 1");
  }
}

TEST(NotedInterruptions, LeavesAnIgnoredSignalIgnoredAndPutsTheMaskBack) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old);  // as nohup leaves it
  {
    NotedInterruptions noted;
    raise(SIGHUP);
    EXPECT_FALSE(noted.noted());
  }
  // The mask in force before is back; the ignored signal went as it came.
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 0);
  EXPECT_FALSE(is_pending(SIGHUP));
  sigaction(SIGHUP, &old, nullptr);
}

TEST(NativeSystem, FollowsALinkOnlyWhereTheListingSawOne) {
  testkit::TempDir tmp;
  std::string target = tmp.write("target.zip", "x");
  std::string link = (tmp.path() / "link.zip").string();
  std::filesystem::create_symlink(target, link);
  NativeSystem sys;
  File file;
  EXPECT_EQ(sys.open_archive(File{}, link, false, file), Error::posix(ELOOP));
  EXPECT_EQ(sys.open_update(link, false, file), Error::posix(ELOOP));
  EXPECT_EQ(sys.open_archive(File{}, link, true, file), Error{});
  EXPECT_EQ(sys.open_update(link, true, file), Error{});
  EXPECT_EQ(sys.open_archive(File{}, target, false, file), Error{});
}

// The descriptors open now, found by asking each number in turn, so that the
// count needs no listing of its own.
int open_descriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
  return count;
}

TEST(NativeSystem, ListingADirectoryLeavesNoDescriptorOpen) {
  // A run lists a directory once per mask; a long-lived caller lists many.
  testkit::TempDir tmp;
  for (int i = 0; i < 5; ++i) tmp.write("a" + std::to_string(i) + ".zip", "x");
  std::filesystem::create_directory(tmp.path() / "empty");
  NativeSystem sys;
  const int before = open_descriptors();
  int seen = 0;
  for (int round = 0; round < 100; ++round) {
    for (const std::string& dir : {tmp.path().string(), (tmp.path() / "empty").string()}) {
      EXPECT_EQ(sys.list_directory(dir, [&](const DirEntry&) { ++seen; }), Error{});
    }
  }
  EXPECT_EQ(seen, 100 * (8 + 2));  // five files, "empty", "." and ".." in each
  EXPECT_EQ(open_descriptors(), before);
  // A directory that cannot be opened leaves nothing open either.
  EXPECT_NE(sys.list_directory((tmp.path() / "missing").string(), [](const DirEntry&) {}), Error{});
  EXPECT_EQ(open_descriptors(), before);
}

TEST(NativeSystem, TellsWhichFileAnOpenFileIsAsALookDoes) {
  // Two names of one file, and a third file: the identity tells them apart
  // from the open descriptors alone, the same as a full look at each.
  testkit::TempDir tmp;
  tmp.write("a.zip", "x");
  tmp.write("b.zip", "y");
  ASSERT_EQ(::link((tmp.path() / "a.zip").c_str(), (tmp.path() / "same.zip").c_str()), 0);
  NativeSystem sys;
  FileInfo ids[3], looks[3];
  const char* names[3] = {"a.zip", "same.zip", "b.zip"};
  for (int i = 0; i < 3; ++i) {
    File file;
    ASSERT_EQ(sys.open_read((tmp.path() / names[i]).string(), file), Error{});
    ASSERT_EQ(sys.identify(file, ids[i]), Error{});
    ASSERT_EQ(sys.stat(file, looks[i]), Error{});
    EXPECT_EQ(ids[i].device, looks[i].device);
    EXPECT_EQ(ids[i].inode, looks[i].inode);
  }
  EXPECT_EQ(ids[0].inode, ids[1].inode);
  EXPECT_NE(ids[0].inode, ids[2].inode);
}

// The flush and the look sent together answer as the calls one by one
// would: the same look, the same failures.
TEST(NativeSystem, RequestsSentTogetherAnswerAsOneByOne) {
  testkit::TempDir tmp;
  const std::string path = (tmp.path() / "f").string();
  tmp.write("f", "0123456789");
  NativeSystem sys;
  File a, b;
  ASSERT_FALSE(sys.open_update(path, false, a));
  ASSERT_FALSE(sys.open_archive(File{}, path, false, b));
  ASSERT_FALSE(sys.write_at(a, 10, "abc"));
  for (bool all : {false, true}) {
    SCOPED_TRACE(all);
    FileInfo together, alone;
    Error flushed, looked;
    sys.flush_and_stat(a, all, flushed, looked, together);
    EXPECT_FALSE(flushed);
    EXPECT_FALSE(looked);
    ASSERT_FALSE(sys.stat(a, alone));
    EXPECT_EQ(together, alone);
    EXPECT_EQ(together.size, 13);
  }
  FileInfo held;
  ASSERT_FALSE(sys.cached_stat(b, held));
  EXPECT_EQ(held.size, 13);

  // A file that is not open: both fail, each with its own answer.
  File closed;
  FileInfo none;
  Error flushed, looked;
  sys.flush_and_stat(closed, false, flushed, looked, none);
  EXPECT_EQ(flushed.code(), EBADF);
  EXPECT_EQ(looked.code(), EBADF);
}

TEST(PrepareProcess, MakesAFileSizeLimitAnErrorNotAnEnd) {
  prepare_process();
  struct sigaction current {};
  sigaction(SIGXFSZ, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace platform
