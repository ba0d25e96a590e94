// PosixSystem: the System interface on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "platform/system.h"

namespace platform {

namespace {

FileKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  return FileKind::kOther;
}

sigset_t update_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void PosixSystem::print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output gone: the run goes on regardless
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> PosixSystem::getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::int64_t PosixSystem::now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::tm PosixSystem::local_time(std::int64_t t) {
  // localtime_r need not read TZ again by itself; tzset makes a changed
  // setting count.
  ::tzset();
  std::time_t when = static_cast<std::time_t>(t);
  std::tm out{};
  ::localtime_r(&when, &out);
  return out;
}

FileKind PosixSystem::file_kind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileKind::kMissing;
  return kind_of(st);
}

int PosixSystem::list_directory(const std::string& dir, std::vector<DirEntry>& entries) {
  entries.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return errno;
  int dfd = ::dirfd(d);
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    DirEntry entry{e->d_name, FileKind::kOther};
    if (e->d_type == DT_REG) {
      entry.kind = FileKind::kRegular;
    } else if (e->d_type == DT_DIR) {
      entry.kind = FileKind::kDirectory;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      // Only a link or a file system without types costs a stat; a
      // dangling link stays kOther.
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, 0) == 0) entry.kind = kind_of(st);
    }
    entries.push_back(std::move(entry));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  return err;
}

int PosixSystem::open_rw(const std::string& path, Fd& out) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  out = Fd(fd);
  return 0;
}

int PosixSystem::open_read(const std::string& path, Fd& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  out = Fd(fd);
  return 0;
}

int PosixSystem::stat(int fd, FileInfo& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  out.regular = S_ISREG(st.st_mode);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.atime = {static_cast<std::int64_t>(st.st_atim.tv_sec), st.st_atim.tv_nsec};
  out.mtime = {static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
  return 0;
}

int PosixSystem::read_at(int fd, std::int64_t offset, char* buf, std::size_t size,
                         std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf + got, size - got, static_cast<off_t>(offset) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

int PosixSystem::read(int fd, char* buf, std::size_t size, std::size_t& got) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    got = static_cast<std::size_t>(n);
    return 0;
  }
}

int PosixSystem::write_at(int fd, std::int64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int PosixSystem::set_length(int fd, std::int64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int PosixSystem::set_times(int fd, const FileTime& atime, const FileTime& mtime) {
  const struct timespec times[2] = {{static_cast<time_t>(atime.sec), atime.nsec},
                                    {static_cast<time_t>(mtime.sec), mtime.nsec}};
  if (::futimens(fd, times) != 0) return errno;
  return 0;
}

void prepare_process() {
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

static_assert(sizeof(sigset_t) <= 256, "HeldSignals keeps the old mask inline");

HeldSignals::HeldSignals() {
  sigset_t set = update_signals();
  ::sigprocmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(saved_));
}

HeldSignals::~HeldSignals() {
  ::sigprocmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

}  // namespace platform
