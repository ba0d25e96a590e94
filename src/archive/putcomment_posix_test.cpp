// The comment writer on what only POSIX systems hold: FIFOs, signals,
// descriptors, append-only and immutable marks.
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "archive/putcomment.h"
#include "testkit/printers.h"
#include "testkit/temp_dir.h"
#include "testkit/zip_bytes.h"

namespace archive {
namespace {

const std::string_view kField("\1\0x", 3);

TEST(PutcommentPosix, NeverBlocksOnAFifo) {
  // No writer and no reader on the other end: a blocking open would hang.
  testkit::TempDir tmp;
  platform::NativeSystem sys;
  std::string fifo = (tmp.path() / "fifo.zip").string();
  testkit::make_fifo(fifo);
  EXPECT_EQ(putcomment(sys, {fifo, false, kField}), (Result{Outcome::kNotLocated, {}}));
}

volatile sig_atomic_t delivered[NSIG];
void note(int sig) { delivered[sig] = 1; }

// Sends itself a signal once the change has begun, as another process
// would, and looks whether it waits until the archive is consistent and its
// times are restored.
struct SignalInTheChange : platform::NativeSystem {
  int sig = 0;
  bool sent = false, pending_in_change = false, delivered_in_change = false;

  bool waiting() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, sig) == 1 && !delivered[sig];
  }
  platform::Error write_at(platform::File& f, std::int64_t offset, std::string_view bytes) override {
    if (!sent) {
      sent = true;
      ::raise(sig);  // this thread's own: the one that holds it
      pending_in_change = waiting();
    }
    return NativeSystem::write_at(f, offset, bytes);
  }
  platform::Error flush_all(platform::File& f) override {
    pending_in_change = pending_in_change && waiting();
    delivered_in_change = delivered_in_change || delivered[sig];
    return NativeSystem::flush_all(f);
  }
};

TEST(PutcommentPosix, HoldsEverySignalAnotherProcessMaySendUntilTheUpdateEnds) {
  testkit::TempDir tmp;
  const std::string path = tmp.write("a.zip", testkit::zip({{"a", "data"}}));
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGABRT, SIGTRAP, SIGSYS,
                  SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
    SCOPED_TRACE(strsignal(sig));
    struct sigaction action {}, saved {};
    action.sa_handler = note;
    ASSERT_EQ(sigaction(sig, &action, &saved), 0);
    delivered[sig] = 0;
    SignalInTheChange sys;
    sys.sig = sig;
    const std::string comment = "c" + std::to_string(sig);
    const std::string field = std::string{static_cast<char>(comment.size()), '\0'} + comment;
    EXPECT_EQ(putcomment(sys, {path, false, field}), Result{});
    EXPECT_TRUE(sys.sent);
    EXPECT_TRUE(sys.pending_in_change);
    EXPECT_FALSE(sys.delivered_in_change);
    EXPECT_TRUE(delivered[sig]);  // let in once the update ended
    sigaction(sig, &saved, nullptr);
  }
}

// How many descriptors of this process have `path` open.
int opened_here(const std::string& path) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec) == path) ++n;
  }
  return n;
}

TEST(PutcommentPosix, SetsTheTimesOnceTheFileThatWroteIsClosed) {
  // A server may stamp the write time when the file that wrote is closed
  // (SMB): times set before that close would not last.
  struct Counting : platform::NativeSystem {
    std::string path;
    int open_at_times = -1;
    platform::Error set_times(platform::File& f, const platform::FileTime& a,
                              const platform::FileTime& m) override {
      open_at_times = opened_here(path);
      return NativeSystem::set_times(f, a, m);
    }
  };
  testkit::TempDir tmp;
  Counting sys;
  sys.path = std::filesystem::canonical(tmp.write("a.zip", testkit::zip({{"a", "data"}}))).string();
  EXPECT_EQ(putcomment(sys, {sys.path, false, kField}), Result{});
  EXPECT_EQ(sys.open_at_times, 1);
}

TEST(PutcommentPosix, HandsTheResultOverOnceWhileTheArchiveIsStillOpen) {
  // The walk reports the archive there; the close comes after.
  testkit::TempDir tmp;
  const std::string path = std::filesystem::canonical(tmp.write("a.zip", "")).string();
  const std::string plain = testkit::zip({{"a", "data"}});
  const std::string commented = testkit::zip({{"a", "data"}}, "x");
  struct Case {
    const char* what;
    const std::string& archive;
    bool dry_run;
    Result want;
  };
  const Case cases[] = {
      {"updated", plain, false, {}},
      {"nothing to change", commented, false, {Outcome::kUpdated, {}, true}},
      {"no archive", "no archive", false, {Outcome::kNotLocated, {}}},
      {"dry run", plain, true, {}},
  };
  platform::NativeSystem sys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp.write("a.zip", c.archive);
    std::vector<Result> handed;
    int open_then = 0;
    Request request{path, false, kField, c.dry_run};
    request.settled = [&](const Result& r) {
      handed.push_back(r);
      open_then = opened_here(path);
    };
    EXPECT_EQ(putcomment(sys, request), c.want);
    EXPECT_EQ(handed, std::vector<Result>{c.want});
    EXPECT_EQ(open_then, 1);
    EXPECT_EQ(opened_here(path), 0);
  }
}

TEST(PutcommentPosix, ADryRunLooksTheArchiveUpInTheDirectoryHeldForTheWalk) {
  // The directory was renamed after it was opened: its old path leads
  // nowhere, its descriptor still to the archive, as for the update.
  testkit::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "dir");
  tmp.write("dir/a.zip", testkit::zip({{"a", "data"}}));
  platform::NativeSystem sys;
  platform::File dir;
  ASSERT_FALSE(sys.open_directory((tmp.path() / "dir").string(), dir));
  std::filesystem::rename(tmp.path() / "dir", tmp.path() / "moved");
  const std::string old_path = (tmp.path() / "dir" / "a.zip").string();
  EXPECT_EQ(putcomment(sys, {old_path, false, kField, true, &dir, "a.zip"}), Result{});
}

#ifdef __linux__
// Sets `flag` on the file while it lives, where the file system and the
// caller's privileges allow it.
class Marked {
  int fd_;
  bool set_ = false;

 public:
  Marked(const std::string& path, int flag) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= flag;
      set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~Marked() {
    int flags = 0;
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~(FS_APPEND_FL | FS_IMMUTABLE_FL);
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Marked(const Marked&) = delete;
  Marked& operator=(const Marked&) = delete;
  bool set() const { return set_; }
};

TEST(PutcommentPosix, ADryRunForeseesAppendOnlyAndImmutableFiles) {
  testkit::TempDir tmp;
  const std::string archive = testkit::zip({{"a", "data"}});
  for (int flag : {FS_APPEND_FL, FS_IMMUTABLE_FL}) {
    SCOPED_TRACE(flag);
    const std::string path = tmp.write("a.zip", archive);
    Marked marked(path, flag);
    if (!marked.set()) GTEST_SKIP() << "cannot mark files here: " << std::strerror(errno);
    platform::NativeSystem sys;
    const Result refused{Outcome::kCannotOpen, platform::Error::posix(EPERM)};
    EXPECT_EQ(putcomment(sys, {path, false, kField, true}), refused);
    EXPECT_EQ(putcomment(sys, {path, false, kField}), refused);
    EXPECT_EQ(testkit::read_file(path), archive);
  }
}

#endif

}  // namespace
}  // namespace archive
