// Temporary directories and file helpers for tests.
#include "testkit/temp_dir.h"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testkit {

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("welpo-test-" + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::string_view bytes) const {
  std::string file = (path_ / name).string();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

platform::FileInfo file_info(const std::string& path) {
  platform::NativeSystem sys;
  platform::File file;
  platform::FileInfo info;
  if (sys.open_archive(platform::File{}, path, true, file) || sys.stat(file, info)) {
    throw std::runtime_error("cannot stat " + path);
  }
#ifdef _WIN32
  // Looking must not move what is looked at: Wine sets the access time of a
  // file it opens and closes, unless the handle set the times itself. Not
  // on POSIX, where setting times would move the change time.
  sys.set_times(file, info.atime, info.mtime);
#endif
  return info;
}

void set_old_times(const std::string& path) {
  platform::NativeSystem sys;
  platform::File file;
  // The archive's own open: not every system lets a handle opened for
  // reading alone set times.
  if (sys.open_archive(platform::File{}, path, true, file) ||
      sys.set_times(file, {1000000000, 123456789}, {1200000000, 987654321})) {
    throw std::runtime_error("cannot set times of " + path);
  }
}

}  // namespace testkit
