// NativeSystem on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ring.h"
#include "platform/system.h"

namespace platform {

namespace {

#ifdef O_NOATIME
constexpr int kNoAtime = O_NOATIME;
#else
constexpr int kNoAtime = 0;  // the caller sets a moved access time back
#endif

FileKind kind_of(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  return FileKind::kOther;
}

int fd_of(const File& file) { return static_cast<int>(file.native()); }

Error last_error() {
  if (errno == EMFILE || errno == ENFILE) return Error::posix(errno, Failure::kNoDescriptor);
  return Error::posix(errno);
}

Error open_file_at(const File& directory, const std::string& path, int flags, File& out) {
  const int at = directory.valid() ? fd_of(directory) : AT_FDCWD;
  int fd = ::openat(at, path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_error();
  out = File(fd);
  return {};
}

Error open_file(const std::string& path, int flags, File& out) {
  return open_file_at(File{}, path, flags, out);
}

FileTime time_of(const struct timespec& t) { return {static_cast<std::int64_t>(t.tv_sec), t.tv_nsec}; }

#ifdef STATX_ATTR_APPEND
void info_of(const struct statx& sx, FileInfo& out) {
  out.regular = S_ISREG(sx.stx_mode);
  out.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.inode = static_cast<std::uint64_t>(sx.stx_ino);
  out.size = static_cast<std::int64_t>(sx.stx_size);
  out.links = sx.stx_nlink;
  out.atime = {sx.stx_atime.tv_sec, static_cast<long>(sx.stx_atime.tv_nsec)};
  out.mtime = {sx.stx_mtime.tv_sec, static_cast<long>(sx.stx_mtime.tv_nsec)};
  out.ctime = {sx.stx_ctime.tv_sec, static_cast<long>(sx.stx_ctime.tv_nsec)};
  out.write_locked = (sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
}

// A look at the open file, `sync` (0, AT_STATX_DONT_SYNC or
// AT_STATX_FORCE_SYNC) saying whether the system may answer from what it
// holds or must ask the storage; nothing where the kernel has no statx.
std::optional<Error> statx_of(int fd, int sync, FileInfo& out) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH | sync, STATX_BASIC_STATS, &sx) == 0) {
    info_of(sx, out);
    return Error{};
  }
  if (errno == ENOSYS) return std::nullopt;
  return last_error();
}
#endif

}  // namespace

void File::close() {
  if (native_ != -1) ::close(static_cast<int>(std::exchange(native_, -1)));
}

void NativeSystem::print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // output gone: the run goes on regardless
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> NativeSystem::getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> NativeSystem::command_line() { return std::nullopt; }

std::string Error::text() const {
  if (source_ == Source::kWindows) return "Windows error " + std::to_string(code_);
  return std::strerror(static_cast<int>(code_));
}

std::int64_t NativeSystem::now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::int64_t NativeSystem::monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void NativeSystem::sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::tm NativeSystem::local_time(std::int64_t t) {
  // localtime_r need not read TZ again by itself; tzset makes a changed
  // setting count.
  ::tzset();
  std::time_t when = static_cast<std::time_t>(t);
  std::tm out{};
  ::localtime_r(&when, &out);
  return out;
}

std::optional<std::string> NativeSystem::directory_path(std::string_view drive,
                                                        std::string_view dir) {
  // No drive letters here: a mask naming one names nothing.
  if (!drive.empty()) return std::nullopt;
  std::string path(dir);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string NativeSystem::join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + '/' + name;
}

FileKind NativeSystem::file_kind(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return FileKind::kMissing;
  return kind_of(st);
}

Error NativeSystem::identify_directory(const std::string& directory, FileInfo& out) {
  struct stat st;
  if (::stat(directory.empty() ? "." : directory.c_str(), &st) != 0) return last_error();
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  return {};
}

Error NativeSystem::open_read(const std::string& path, File& out) {
  return open_file(path, O_RDONLY, out);
}

Error NativeSystem::open_stdin(File& out) {
  // A copy of the descriptor, so that the File may close what it owns.
  const int fd = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_error();
  out = File(fd);
  // A person at a terminal is told what is awaited and how to end it; on
  // standard error, so the output stays what a redirected run writes.
  if (::isatty(fd)) {
    constexpr std::string_view kPrompt = "Type the comment; end it with Ctrl+D\n";
    while (::write(STDERR_FILENO, kPrompt.data(), kPrompt.size()) < 0 && errno == EINTR) {
    }
  }
  return {};
}

Error NativeSystem::open_directory(const std::string& directory, File& out) {
  return open_file(directory.empty() ? "." : directory, O_RDONLY | O_DIRECTORY, out);
}

namespace {

// Opens `path` for reading without moving its access time. Where that is
// refused (EPERM from O_NOATIME, unless the open fails without it too), the
// answer is kTimesNotKept and `out` still holds the file, opened without the
// request, for a look at whose it is.
Error open_unmoved(const File& directory, const std::string& path, int flags, File& out) {
  Error err = open_file_at(directory, path, flags | kNoAtime, out);
  if (err.code() != EPERM || kNoAtime == 0) return err;
  err = open_file_at(directory, path, flags, out);
  return err ? err : Error::posix(EPERM, Failure::kTimesNotKept);
}

// Whether the link that `before` saw is still the entry at `path`, and may
// lead to `opened`: the link's owner owns that file, or the link is the
// runner's own. Anyone who may write the directory may put a link there;
// followed blindly, it would make the runner (root, as like as not) write
// into files that the link's owner could not write.
bool may_follow(int at, const std::string& path, const struct stat& before, int opened) {
  struct stat after, target;
  if (::fstatat(at, path.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // A link put in its place while it was opened, and even the first one
  // moved away and back, is another link or one with a new change time.
  const bool same = after.st_dev == before.st_dev && after.st_ino == before.st_ino &&
                    after.st_uid == before.st_uid &&
                    after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                    after.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
  if (!same || ::fstat(opened, &target) != 0) return false;
  return before.st_uid == ::geteuid() || before.st_uid == target.st_uid;
}

// The link is looked at before and after the open: the same link both
// times is the one that led to the file opened, whose owner the open file
// itself tells.
Error open_through_link(const File& directory, const std::string& path, File& out) {
  const int at = directory.valid() ? fd_of(directory) : AT_FDCWD;
  struct stat link;
  if (::fstatat(at, path.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  // No link any more: then none may be followed either.
  if (!S_ISLNK(link.st_mode)) return open_unmoved(directory, path, O_RDONLY | O_NOFOLLOW, out);
  Error err = open_unmoved(directory, path, O_RDONLY, out);
  if (err && err.what() != Failure::kTimesNotKept) return err;
  // Refused before the times: whose file it is matters more than whether
  // its times could be kept.
  if (!may_follow(at, path, link, fd_of(out))) return Error::posix(EPERM, Failure::kForeignLink);
  return err;
}

}  // namespace

Error NativeSystem::open_archive(const File& directory, const std::string& path,
                                 bool follow_links, File& out) {
  Error err;
  if (follow_links) {
    err = open_through_link(directory, path, out);
  } else {
    err = open_unmoved(directory, path, O_RDONLY | O_NOFOLLOW, out);
  }
  if (err) out.close();
  return err;
}

Error NativeSystem::open_update(const std::string& path, bool follow_links, File& out) {
  // No mandatory sharing modes here: the lock keeps other welpo runs out,
  // and the length checks around the write catch programs that take none.
  // The archive was opened without moving its access time already, so
  // asking again here is granted too.
  return open_file(path, O_RDWR | kNoAtime | (follow_links ? 0 : O_NOFOLLOW), out);
}

Error NativeSystem::reopen_update(File& opened, const std::string& path, bool follow_links,
                                  File& out) {
#ifdef __linux__
  // The descriptor's own entry: the kernel opens the file it names afresh,
  // with the access asked for and the file's permissions checked as for any
  // open, but without looking the name up again (a round trip on a network
  // file system). It is a link to the file itself, so it is followed.
  Error err = open_file("/proc/self/fd/" + std::to_string(fd_of(opened)), O_RDWR | kNoAtime, out);
  if (err.code() != ENOENT && err.code() != ENOTDIR) return err;  // no /proc mounted: by name
#else
  (void)opened;
#endif
  return NativeSystem::open_update(path, follow_links, out);  // this system's own, not an override
}

Error NativeSystem::foresee_update(const File& directory, const std::string& path, File& opened,
                                   const FileInfo& info) {
  (void)opened;
  // The mark refuses the open for writing with EPERM, whoever asks.
  if (info.write_locked) return Error::posix(EPERM);
  // Looked up where the walk holds the directory, as the update opens it:
  // a directory renamed meanwhile leads to the same file here as there.
  const int at = directory.valid() ? fd_of(directory) : AT_FDCWD;
  if (::faccessat(at, path.c_str(), W_OK, AT_EACCESS) != 0) return last_error();
  return {};
}

Error NativeSystem::try_lock(File& file) {
  // flock, not fcntl: its lock belongs to this open file, so opening and
  // closing the archive again for the update cannot drop it, and it may be
  // taken on a descriptor open for reading only, where the file system
  // allows it.
  for (;;) {
    if (::flock(fd_of(file), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Error::posix(errno, Failure::kBusy);
    // The NFS client turns flock into a lock at the server, which takes an
    // exclusive one only on a file open for writing.
    if (errno == EBADF) return Error::posix(errno, Failure::kLockNeedsWrite);
    return last_error();
  }
}

Error NativeSystem::try_lock_shared(File& file) {
  for (;;) {
    if (::flock(fd_of(file), LOCK_SH | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Error::posix(errno, Failure::kBusy);
    return last_error();
  }
}

Error NativeSystem::unlock(File& file) {
  while (::flock(fd_of(file), LOCK_UN) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

Error NativeSystem::stat(File& file, FileInfo& out) {
  out.write_locked = false;
#ifdef STATX_ATTR_APPEND
  // statx tells the append-only and immutable marks in the same answer, so
  // a dry run learns of them without asking again.
  if (std::optional<Error> looked = statx_of(fd_of(file), 0, out)) return *looked;
#endif
  struct stat st;
  if (::fstat(fd_of(file), &st) != 0) return last_error();
  out.regular = S_ISREG(st.st_mode);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
  out.size = static_cast<std::int64_t>(st.st_size);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  out.atime = time_of(st.st_atim);
  out.mtime = time_of(st.st_mtim);
  out.ctime = time_of(st.st_ctim);
  return {};
}

Error NativeSystem::identify(File& file, FileInfo& out) {
#ifdef AT_STATX_DONT_SYNC
  // What the kernel holds for the open file, without a round trip: a
  // network file system would otherwise ask its server for every name.
  struct statx sx;
  if (::statx(fd_of(file), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &sx) == 0) {
    out.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    out.inode = static_cast<std::uint64_t>(sx.stx_ino);
    return {};
  }
  if (errno != ENOSYS) return last_error();
#endif
  FileInfo all;
  if (Error err = stat(file, all)) return err;
  out.device = all.device;
  out.inode = all.inode;
  return {};
}

Error NativeSystem::read_at(File& file, std::int64_t offset, char* buf, std::size_t size,
                          std::size_t& got) {
  got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd_of(file), buf + got, size - got, static_cast<off_t>(offset) + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Error NativeSystem::read(File& file, char* buf, std::size_t size, std::size_t& got) {
  for (;;) {
    ssize_t n = ::read(fd_of(file), buf, size);
    if (n < 0 && errno == EINTR) continue;
    // A descriptor set not to wait (standard input left O_NONBLOCK by the
    // program before) is waited for all the same: its data is still to come.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd ready = {fd_of(file), POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return last_error();
      continue;
    }
    if (n < 0) return last_error();
    got = static_cast<std::size_t>(n);
    return {};
  }
}

Error NativeSystem::write_at(File& file, std::int64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd_of(file), bytes.data() + done, bytes.size() - done,
                         static_cast<off_t>(offset) + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return Error::posix(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Error NativeSystem::set_length(File& file, std::int64_t length) {
  while (::ftruncate(fd_of(file), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

Error NativeSystem::flush(File& file) {
  // The data and the length that finds them; the times set afterwards have
  // a flush of their own.
  while (::fdatasync(fd_of(file)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

Error NativeSystem::set_times(File& file, const FileTime& atime, const FileTime& mtime) {
  const struct timespec times[2] = {{static_cast<time_t>(atime.sec), atime.nsec},
                                    {static_cast<time_t>(mtime.sec), mtime.nsec}};
  if (::futimens(fd_of(file), times) != 0) return last_error();
  return {};
}

Error NativeSystem::flush_all(File& file) {
  while (::fsync(fd_of(file)) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

bool NativeSystem::times_outlast_writer() { return false; }

bool shell_expands_wildcards() { return true; }

namespace {

// The file systems found to send no stamp at a writer's release, this run.
std::mutex quiet_guard;
std::vector<std::uint64_t> quiet_devices;

bool device_of(File& file, std::uint64_t& out) {
  struct stat st;
  if (::fstat(static_cast<int>(file.native()), &st) != 0) return false;
  out = static_cast<std::uint64_t>(st.st_dev);
  return true;
}

}  // namespace

void NativeSystem::no_stamp_at_release(File& file) {
  std::uint64_t device = 0;
  if (!device_of(file, device)) return;
  std::lock_guard<std::mutex> hold(quiet_guard);
  if (std::find(quiet_devices.begin(), quiet_devices.end(), device) == quiet_devices.end()) {
    quiet_devices.push_back(device);
  }
}

bool NativeSystem::stamps_after_close(File& file) {
#ifdef __linux__
  // FUSE sends the release of a closed file without waiting for its
  // answer; an SMB client's close reaches the server the same way.
  constexpr unsigned long kFuse = 0x65735546, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42,
                          kSmb = 0x517B;
  struct statfs fs;
  if (::fstatfs(static_cast<int>(file.native()), &fs) != 0) return false;
  std::uint64_t device = 0;
  if (device_of(file, device)) {
    std::lock_guard<std::mutex> hold(quiet_guard);
    if (std::find(quiet_devices.begin(), quiet_devices.end(), device) != quiet_devices.end()) {
      return false;
    }
  }
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == kFuse || type == kCifs || type == kSmb2 || type == kSmb;
#else
  (void)file;
  return false;
#endif
}

#ifdef __linux__
namespace {

// Whether the mount of `device` is a network or FUSE file system, as
// /proc/self/mountinfo lists it ("36 25 0:52 / /mnt rw - fuse.lagfs ...");
// nothing where the table cannot be read or does not list it.
std::optional<bool> far_in_mount_table(std::uint64_t device) {
  FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return std::nullopt;
  const std::string id = std::to_string(major(static_cast<dev_t>(device))) + ":" +
                         std::to_string(minor(static_cast<dev_t>(device)));
  std::optional<bool> far_away;
  char* line = nullptr;
  std::size_t cap = 0;
  while (!far_away && ::getline(&line, &cap, table) > 0) {
    std::string_view text(line);
    // The third field is the device; the type follows " - ".
    std::size_t at = text.find(' ');
    at = at == std::string_view::npos ? at : text.find(' ', at + 1);
    if (at == std::string_view::npos || text.substr(at + 1, id.size() + 1) != id + " ") continue;
    const std::size_t dash = text.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view type = text.substr(dash + 3);
    type = type.substr(0, type.find(' '));
    far_away = type == "fuse" || type.substr(0, 5) == "fuse." || type == "nfs" ||
               type == "nfs4" || type == "cifs" || type == "smb3" || type == "smbfs";
  }
  std::free(line);
  std::fclose(table);
  return far_away;
}

}  // namespace
#endif

bool NativeSystem::round_trips(File& file, std::uint64_t device) {
#ifdef __linux__
  // Asked once per file system and run: statfs is itself a request to a
  // FUSE or NFS server.
  static std::mutex guard;
  static std::vector<std::pair<std::uint64_t, bool>> known;
  std::lock_guard<std::mutex> hold(guard);
  for (const auto& [dev, far_away] : known) {
    if (dev == device) return far_away;
  }
  // A disk of its own (a device number with a major part) is near. Network
  // and FUSE mounts have none: the mount table says which they are without
  // a request; statfs only where it cannot be read.
  bool far_away = false;
  if (major(static_cast<dev_t>(device)) == 0) {
    std::optional<bool> listed = far_in_mount_table(device);
    if (listed) {
      far_away = *listed;
    } else {
      constexpr unsigned long kFuse = 0x65735546, kNfs = 0x6969, kCifs = 0xFF534D42,
                              kSmb2 = 0xFE534D42, kSmb = 0x517B;
      struct statfs fs;
      if (::fstatfs(fd_of(file), &fs) != 0) return false;
      const auto type = static_cast<unsigned long>(fs.f_type);
      far_away = type == kFuse || type == kNfs || type == kCifs || type == kSmb2 || type == kSmb;
    }
  }
  known.emplace_back(device, far_away);
  return far_away;
#else
  (void)file;
  (void)device;
  return false;
#endif
}

Error NativeSystem::cached_stat(File& file, FileInfo& out) {
#if defined(STATX_ATTR_APPEND) && defined(AT_STATX_DONT_SYNC)
  if (std::optional<Error> looked = statx_of(fd_of(file), AT_STATX_DONT_SYNC, out)) return *looked;
#endif
  return NativeSystem::stat(file, out);
}

Error NativeSystem::try_lock_reading(File& file, std::int64_t offset, char* buf, std::size_t size,
                                     std::size_t& got, Error& read_error) {
  got = 0;
  const int fd = fd_of(file);
  // The archive was opened not to wait, for a FIFO's sake; a regular
  // file's read waits all the same, except in the ring, which would refuse
  // it at once on a file system that cannot read without waiting.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    read_error = last_error();
    return try_lock(file);
  }
  const int plain = flags & ~O_NONBLOCK;
#ifdef O_DIRECT
  // Read around the client's cache, and leave nothing in it. The read may
  // reach the server while another run, holding the lock, is between
  // copying its write into the cache and that write reaching the server;
  // a FUSE client drops its cache at an open meanwhile, and the page such
  // a read brings in then holds the bytes from before that write, and
  // stays after it: every later read of the file on this machine, under
  // the lock too, gets them until the file is opened again.
  if (::fcntl(fd, F_SETFL, plain | O_DIRECT) != 0) {
    read_error = last_error();
    if (plain != flags) ::fcntl(fd, F_SETFL, plain);
    return try_lock(file);
  }
  struct Restore {
    int fd, flags;
    ~Restore() { ::fcntl(fd, F_SETFL, flags); }
  } restore{fd, plain};
#else
  read_error = Error::posix(ENOTSUP);
  if (plain != flags) ::fcntl(fd, F_SETFL, plain);
  return try_lock(file);
#endif
  ring::Request read{ring::Request::kRead, fd, offset, buf, size};
  if (size == 0 || !ring::send(&read, 1)) {
    Error locked = try_lock(file);
    read_error = read_at(file, offset, buf, size, got);
    return locked;
  }
  Error locked = try_lock(file);
  ring::wait(&read, 1);
  if (read.result < 0) {
    // Refused by the ring alone (interrupted): read as ever.
    if (read.result == -EINTR || read.result == -EAGAIN) {
      read_error = read_at(file, offset, buf, size, got);
    } else {
      errno = -read.result;
      read_error = last_error();
    }
    return locked;
  }
  got = static_cast<std::size_t>(read.result);
  read_error = {};
  if (got > 0 && got < size) {
    // A short read short of the end: the rest as read_at reads it.
    std::size_t more = 0;
    read_error = read_at(file, offset + static_cast<std::int64_t>(got), buf + got, size - got, more);
    got += more;
  }
  return locked;
}

Error NativeSystem::fresh_stat(File& file, FileInfo& out) {
#if defined(STATX_ATTR_APPEND) && defined(AT_STATX_FORCE_SYNC)
  if (std::optional<Error> looked = statx_of(fd_of(file), AT_STATX_FORCE_SYNC, out)) return *looked;
#endif
  return NativeSystem::stat(file, out);
}

void NativeSystem::flush_and_stat(File& file, bool all, Error& flushed, Error& looked,
                                  FileInfo& out) {
#ifdef STATX_ATTR_APPEND
  // The look goes to the ring; the flush, the longer of the two, is made
  // here meanwhile, as ever.
  struct statx sx;
  ring::Request look{ring::Request::kStatx, fd_of(file), 0, &sx};
  if (ring::send(&look, 1)) {
    flushed = all ? flush_all(file) : flush(file);
    ring::wait(&look, 1);
    if (look.result < 0) {
      looked = stat(file, out);  // as stat asks, which knows a kernel without statx
    } else {
      out.write_locked = false;
      info_of(sx, out);
      looked = {};
    }
    return;
  }
#endif
  flushed = all ? flush_all(file) : flush(file);
  looked = stat(file, out);
}

void prepare_process() {
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
}

namespace {

static_assert(NSIG - 1 <= 64, "one bit for each signal");

std::uint64_t bits_of(const sigset_t& set) {
  std::uint64_t bits = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&set, sig) == 1) bits |= std::uint64_t{1} << (sig - 1);
  }
  return bits;
}

sigset_t set_of(std::uint64_t bits) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (bits & (std::uint64_t{1} << (sig - 1))) sigaddset(&set, sig);
  }
  return set;
}

}  // namespace

HeldInterruptions::HeldInterruptions() {
  // Everything that another process can send waits, the fault signals
  // included: SIGABRT or SIGSEGV from kill ends a process as surely as
  // SIGTERM. A fault of this program's own still ends it at once: the
  // kernel does not let a processor-raised SIGSEGV, SIGBUS, SIGILL or
  // SIGFPE wait while it is blocked, it kills. SIGKILL and SIGSTOP cannot be
  // held; the system leaves them out by itself.
  sigset_t set, before;
  sigfillset(&set);
  ::pthread_sigmask(SIG_BLOCK, &set, &before);
  held_before_ = bits_of(before);
}

HeldInterruptions::~HeldInterruptions() {
  const sigset_t before = set_of(held_before_);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace platform

namespace platform {

namespace {

// The signals that would end the process by their default action, bar
// SIGKILL, which no one can hold, and the stop signals: a Ctrl+Z stops the
// run where it stands, as it would any other, and the archive in change goes
// on when it continues. The fault signals are noted too when another
// process sends them; a fault of this program's own still ends it at once
// (see note_signal).
bool ends_process(int sig) {
  switch (sig) {
    case SIGKILL: case SIGSTOP:
    case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
    case SIGTSTP: case SIGTTIN: case SIGTTOU:
      return false;
    default:
      return true;
  }
}

// The signal noted while a NotedInterruptions lives, 0 before one comes. A
// handler is handed nothing, so this must live at namespace scope; an atomic
// that needs no lock is all a handler may touch.
std::atomic<int> noted_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Caught, not held: a signal held in every thread's mask and sent to one
// thread waits in that thread's own pending set, where no other thread can
// see it (and it goes when that thread ends), while one held by the thread
// that reports goes unseen by the threads that hand out archives. Caught,
// it is noted for all of them whichever thread it lands on, as soon as that
// thread is not in the middle of an update (which holds every signal).
void note_signal(int sig, siginfo_t* info, void*) {
  // Sent by the kernel for a fault of this very thread (a bad address, a
  // bad instruction, a refused system call): noting it and returning would
  // run into the fault again. Back to the default, and it ends the process
  // as it would have, with its core.
  const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                     sig == SIGTRAP || sig == SIGSYS;
  if (fault && info != nullptr && info->si_code > 0) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
    ::raise(sig);  // in as soon as this handler returns
    return;
  }
  int none = 0;
  noted_signal.compare_exchange_strong(none, sig);
}

}  // namespace

NotedInterruptions::NotedInterruptions() {
  noted_signal = 0;
  struct sigaction noting {};
  noting.sa_sigaction = note_signal;
  // Restarted: a call a signal falls into goes on as if it had not come.
  noting.sa_flags = SA_SIGINFO | SA_RESTART;
  sigfillset(&noting.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!ends_process(sig)) continue;
    // One set to be ignored (nohup) stays ignored and must not end the
    // run; one that a caller catches stays the caller's. The system's own
    // (the C library's thread signals) refuse a new action.
    struct sigaction before {};
    if (::sigaction(sig, nullptr, &before) != 0) continue;
    if ((before.sa_flags & SA_SIGINFO) || before.sa_handler != SIG_DFL) continue;
    if (::sigaction(sig, &noting, nullptr) == 0) caught_ |= std::uint64_t{1} << (sig - 1);
  }
}

NotedInterruptions::~NotedInterruptions() { take_effect(); }

bool NotedInterruptions::noted() const { return noted_signal.load() != 0; }

void NotedInterruptions::take_effect() {
  if (done_) return;
  done_ = true;
  // The defaults back first: one that comes from here on ends the process
  // by itself, and none can fall between the look below and the change.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (caught_ & (std::uint64_t{1} << (sig - 1))) ::sigaction(sig, &fallback, nullptr);
  }
  const int sig = noted_signal.exchange(0);
  if (sig != 0) {
    // It ends the process as it would have (the shell shows 128 + its
    // number, and one that dumps core still does).
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);  // not reached unless the action changed meanwhile
  }
}

}  // namespace platform
