// Test helpers on real files: a directory removed after the test, and file
// contents and times read back through the platform layer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace testkit {

class TempDir {
  std::filesystem::path path_;

 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, std::string_view bytes) const;
};

// Makes `dir` the current directory while it lives.
class InDirectory {
  std::filesystem::path saved_;

 public:
  explicit InDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
};

std::string read_file(const std::string& path);
platform::FileInfo file_info(const std::string& path);
// Sets both times to a moment with a nanosecond part, so that a lost
// fraction shows.
void set_old_times(const std::string& path);
// Makes a FIFO at `path` (POSIX only: fifo_posix.cpp).
void make_fifo(const std::string& path);

}  // namespace testkit
