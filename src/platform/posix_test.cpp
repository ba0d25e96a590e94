#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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

// A signal sent to one thread alone, as tgkill does: once that thread no
// longer holds it, every thread sees it noted, and it ends the process as
// it would have once it takes effect.
TEST(NotedInterruptionsDeathTest, ASignalToAnyOneThreadIsNotedForAll) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool held_there : {false, true}) {
    SCOPED_TRACE(held_there);
    EXPECT_EXIT(
        {
          signal(SIGTERM, SIG_DFL);
          NotedInterruptions noted;
          bool noted_while_held = false;
          std::thread worker([&] {
            if (!held_there) {
              pthread_kill(pthread_self(), SIGTERM);
              return;
            }
            {
              HeldInterruptions held;
              pthread_kill(pthread_self(), SIGTERM);
              noted_while_held = noted.noted();
            }
          });
          worker.join();
          std::fprintf(stderr, "noted %d %d\n", noted.noted() ? 1 : 0, noted_while_held ? 1 : 0);
          noted.take_effect();
          std::exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "noted 1 0");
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

TEST(NativeSystem, FollowsALinkOnlyToItsOwnersFileOrTheRunnersOwnLink) {
  // Made-up owners need root; the runner is root then.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files made-up owners";
  constexpr uid_t kRunner = 0, kStranger = 4401, kVictim = 4402;
  struct Case {
    uid_t link_owner, target_owner;
    Error want;
  };
  const Error refused = Error::posix(EPERM, Failure::kForeignLink);
  const Case cases[] = {
      {kStranger, kStranger, Error{}},  // the link's owner owns the file
      {kStranger, kRunner, refused},    // another user's link into the runner's file
      {kStranger, kVictim, refused},    // ... or into a third user's
      {kRunner, kVictim, Error{}},      // the runner's own link goes anywhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "link of " << c.link_owner << " to a file of "
                                    << c.target_owner);
    testkit::TempDir tmp;
    const std::string target = tmp.write("target.zip", "x");
    ASSERT_EQ(::chown(target.c_str(), c.target_owner, c.target_owner), 0);
    const std::filesystem::path link = tmp.path() / "link.zip";
    std::filesystem::create_symlink(target, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    NativeSystem sys;
    File file;
    EXPECT_EQ(sys.open_archive(File{}, link.string(), true, file), c.want);
    EXPECT_EQ(file.valid(), !c.want);
    // The same through the directory held for the walk.
    File dir, held;
    ASSERT_EQ(sys.open_directory(tmp.path().string(), dir), Error{});
    EXPECT_EQ(sys.open_archive(dir, "link.zip", true, held), c.want);
    EXPECT_EQ(held.valid(), !c.want);
  }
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

TEST(NativeSystem, ListingHandsOverOnlyWantedEntriesWithWhatTheirLinksLeadTo) {
  testkit::TempDir tmp;
  tmp.write("a.zip", "x");
  tmp.write(".h.zip", "x");
  std::filesystem::create_directory(tmp.path() / "d.zip");
  std::filesystem::create_symlink("a.zip", tmp.path() / "l.zip");
  std::filesystem::create_symlink("d.zip", tmp.path() / "ld.zip");
  std::filesystem::create_symlink("missing", tmp.path() / "x.zip");
  std::filesystem::create_symlink("a.zip", tmp.path() / "n.txt");
  struct Seen {
    FileKind kind;
    bool link, dot_hidden;
    bool operator==(const Seen&) const = default;
  };
  std::map<std::string, Seen> asked, handed;
  NativeSystem sys;
  EXPECT_EQ(sys.list_directory(
                tmp.path().string(),
                [&](const DirEntry& e) {
                  asked[e.name] = {FileKind::kOther, e.link, e.dot_hidden};
                  return e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".zip";
                },
                [&](const DirEntry& e) { handed[e.name] = {e.kind, e.link, e.dot_hidden}; }),
            Error{});
  EXPECT_EQ(asked.size(), 9u);  // with "." and ".."
  EXPECT_EQ(asked.at(".h.zip").dot_hidden, true);
  const std::map<std::string, Seen> want{
      {"a.zip", {FileKind::kRegular, false, false}},   {".h.zip", {FileKind::kRegular, false, true}},
      {"d.zip", {FileKind::kDirectory, false, false}}, {"l.zip", {FileKind::kRegular, true, false}},
      {"ld.zip", {FileKind::kDirectory, true, false}}, {"x.zip", {FileKind::kOther, true, false}},
  };
  EXPECT_EQ(handed, want);
  // Sorted, the same entries in byte order of their names.
  std::unique_ptr<SortedListing> sorted;
  ASSERT_EQ(sys.list_sorted(
                tmp.path().string(),
                [](const DirEntry& e) { return e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".zip"; },
                sorted),
            Error{});
  std::vector<std::string> order;
  for (DirEntry e; sorted->next(e);) {
    order.push_back(e.name);
    EXPECT_EQ((Seen{e.kind, e.link, e.dot_hidden}), want.at(e.name)) << e.name;
  }
  EXPECT_EQ(order, (std::vector<std::string>{".h.zip", "a.zip", "d.zip", "l.zip", "ld.zip", "x.zip"}));
  EXPECT_NE(sys.list_sorted((tmp.path() / "missing").string(), nullptr, sorted), Error{});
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

// The calls that send two requests at once answer as the calls one by one
// would: the same look, the same bytes, the same lock, the same failures.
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

  // The read beside the lock goes around the cache: a local disk takes it
  // only in whole blocks into a buffer aligned to them, and refuses others
  // (EINVAL), as a file system that cannot read so does; the caller then
  // reads again under the lock. Either way the reader reads as ever after
  // it, through the cache.
  struct Case {
    std::int64_t offset;
    std::size_t size;
    std::string want;
    bool aligned;
  };
  constexpr std::size_t kBlock = 4096;
  std::unique_ptr<char, decltype(&std::free)> buf(static_cast<char*>(std::aligned_alloc(kBlock, kBlock)),
                                                 &std::free);
  ASSERT_TRUE(buf);
  for (const Case& c : {Case{0, kBlock, "0123456789abc", true}, Case{3, 4, "3456", false},
                        Case{8, 10, "89abc", false}, Case{20, 4, "", false}}) {
    SCOPED_TRACE(c.offset);
    File reader;
    ASSERT_FALSE(sys.open_archive(File{}, path, false, reader));
    std::size_t got = 99;
    Error read_error;
    EXPECT_FALSE(sys.try_lock_reading(reader, c.offset, buf.get(), c.size, got, read_error));
    if (c.aligned || !read_error) {
      EXPECT_FALSE(read_error);
      EXPECT_EQ(std::string(buf.get(), got), c.want);
    } else {
      EXPECT_EQ(read_error.code(), EINVAL);
    }
    char plain[4];
    std::size_t plain_got = 0;
    EXPECT_FALSE(sys.read_at(reader, 3, plain, sizeof plain, plain_got));
    EXPECT_EQ(std::string(plain, plain_got), "3456");
    // The lock is had: another open file of the same file is refused it,
    // and its own read still comes back.
    File other;
    ASSERT_FALSE(sys.open_archive(File{}, path, false, other));
    std::size_t other_got = 0;
    Error other_error;
    EXPECT_EQ(sys.try_lock_reading(other, c.offset, buf.get(), c.size, other_got, other_error).what(),
              Failure::kBusy);
    EXPECT_EQ(other_error.code(), read_error.code());
    if (!read_error) {
      EXPECT_EQ(other_got, got);
    }
  }

  // A file that is not open: both fail, each with its own answer.
  File closed;
  FileInfo none;
  Error flushed, looked;
  sys.flush_and_stat(closed, false, flushed, looked, none);
  EXPECT_EQ(flushed.code(), EBADF);
  EXPECT_EQ(looked.code(), EBADF);
  char byte = 0;
  std::size_t got = 0;
  Error read_error;
  EXPECT_EQ(sys.try_lock_reading(closed, 0, &byte, 1, got, read_error).code(), EBADF);
  EXPECT_EQ(read_error.code(), EBADF);
}

// What a batch meets with the defaults changed by prepare_process(): a
// write past the file-size limit, then output that nobody reads any more
// (`welpo ... | head -1`). By default, SIGXFSZ or SIGPIPE would end the run
// half way through.
void write_past_the_limit_then_print(const std::string& path) {
  signal(SIGXFSZ, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  prepare_process();
  struct rlimit saved {};
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit limit = saved;
  limit.rlim_cur = 8;
  setrlimit(RLIMIT_FSIZE, &limit);
  NativeSystem sys;
  File file;
  if (sys.open_update(path, false, file)) std::exit(3);
  const Error err = sys.write_at(file, 0, "more than eight bytes");
  setrlimit(RLIMIT_FSIZE, &saved);  // the test's own report goes to a file too
  int fds[2] = {-1, -1};
  if (pipe(fds) != 0) std::exit(3);
  close(fds[0]);
  dup2(fds[1], STDOUT_FILENO);
  sys.print("nobody reads this\n");
  std::fprintf(stderr, "went on: %s\n", err == Error::posix(EFBIG) ? "EFBIG" : err.text().c_str());
  std::exit(0);
}

TEST(PrepareProcessDeathTest, AFileSizeLimitAndAClosedOutputAreErrorsNotAnEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::TempDir tmp;
  const std::string path = tmp.write("a.zip", "");
  EXPECT_EXIT(write_past_the_limit_then_print(path), ::testing::ExitedWithCode(0), "went on: EFBIG");
}

}  // namespace
}  // namespace platform
