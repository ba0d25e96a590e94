// The operating system as the program sees it: console, environment, clock,
// directories and files. Each method is one system call's worth of work and
// reports failure as an errno value (0 is success), so tests can derive from
// PosixSystem and make any single step fail.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace platform {

enum class FileKind { kMissing, kRegular, kDirectory, kOther };

struct FileTime {
  std::int64_t sec = 0;
  long nsec = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileInfo {
  bool regular = false;
  std::int64_t size = 0;
  FileTime atime, mtime;
};

struct DirEntry {
  std::string name;  // exactly as the directory holds it
  FileKind kind = FileKind::kOther;  // links followed
};

class System {
 public:
  virtual ~System() = default;

  // Writes to standard output at once, unbuffered: a progress line must be on
  // the terminal before its archive is touched.
  virtual void print(std::string_view text) = 0;
  virtual std::optional<std::string> getenv(const char* name) = 0;

  virtual std::int64_t now() = 0;  // seconds since the epoch
  // Local calendar time for `t`, as the TZ setting says.
  virtual std::tm local_time(std::int64_t t) = 0;

  virtual FileKind file_kind(const std::string& path) = 0;
  virtual int list_directory(const std::string& dir, std::vector<DirEntry>& entries) = 0;

  // Opens for reading and writing, never creating, never blocking on a FIFO
  // and never becoming the controlling terminal.
  virtual int open_rw(const std::string& path, Fd& out) = 0;
  virtual int open_read(const std::string& path, Fd& out) = 0;
  virtual int stat(int fd, FileInfo& out) = 0;
  // Reads up to `size` bytes at `offset`; `got` < `size` only at end of file.
  virtual int read_at(int fd, std::int64_t offset, char* buf, std::size_t size,
                      std::size_t& got) = 0;
  // Reads the next bytes of a sequential file; `got` is 0 at end of file.
  virtual int read(int fd, char* buf, std::size_t size, std::size_t& got) = 0;
  // Writes all of `bytes` at `offset`, or fails.
  virtual int write_at(int fd, std::int64_t offset, std::string_view bytes) = 0;
  virtual int set_length(int fd, std::int64_t length) = 0;
  virtual int set_times(int fd, const FileTime& atime, const FileTime& mtime) = 0;
};

class PosixSystem : public System {
 public:
  void print(std::string_view text) override;
  std::optional<std::string> getenv(const char* name) override;
  std::int64_t now() override;
  std::tm local_time(std::int64_t t) override;
  FileKind file_kind(const std::string& path) override;
  int list_directory(const std::string& dir, std::vector<DirEntry>& entries) override;
  int open_rw(const std::string& path, Fd& out) override;
  int open_read(const std::string& path, Fd& out) override;
  int stat(int fd, FileInfo& out) override;
  int read_at(int fd, std::int64_t offset, char* buf, std::size_t size,
              std::size_t& got) override;
  int read(int fd, char* buf, std::size_t size, std::size_t& got) override;
  int write_at(int fd, std::int64_t offset, std::string_view bytes) override;
  int set_length(int fd, std::int64_t length) override;
  int set_times(int fd, const FileTime& atime, const FileTime& mtime) override;
};

// Process-wide signal setup, once at start: exceeding the file-size limit
// must be an error a write reports, not the end of the run, and a closed
// output pipe must not stop a batch half way.
void prepare_process();

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so an archive is
// never left half rewritten; they take effect once it is consistent again.
class HeldSignals {
  alignas(16) unsigned char saved_[256];  // the previous mask, opaque here

 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
};

}  // namespace platform
