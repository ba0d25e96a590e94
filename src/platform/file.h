// File: sole owner of one open file, a descriptor or a handle inside.
#pragma once

#include <cstdint>
#include <utility>

namespace platform {

class File {  // movable, not copyable; closes on destruction
  std::intptr_t native_ = -1;

 public:
  File() = default;
  // Takes ownership of what the system opened; only the platform layer
  // makes or looks inside one.
  explicit File(std::intptr_t native) : native_(native) {}
  File(File&& other) noexcept : native_(std::exchange(other.native_, -1)) {}
  File& operator=(File&& other) noexcept {
    std::swap(native_, other.native_);
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  std::intptr_t native() const { return native_; }
  bool valid() const { return native_ != -1; }
  void close();  // by the system that opened it; a closed File stays valid()==false
};

}  // namespace platform
