// A failure as it crosses the platform layer: what the caller must tell
// apart, and the system's own code, worded once by the system that gave it.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The failures a caller acts on differently; everything else is only worded.
enum class Failure : std::uint8_t {
  kNone,
  kOther,
  // The access time cannot be kept from moving, nor the times set back:
  // the caller is neither the file's owner nor privileged.
  kTimesNotKept,
  // Another program holds the file's lock, or has the file open for
  // writing where the system can tell.
  kBusy,
  // The file system takes an exclusive lock only on a file open for
  // writing (the Linux NFS client refuses one on a file open for reading).
  kLockNeedsWrite,
  // The process or the system has no descriptor or handle to spare (too
  // many open files): the same open may succeed once another is closed.
  kNoDescriptor,
  // A symbolic link that may not be followed: the file it leads to is
  // neither its owner's nor the runner's own link, or another link took
  // its place while it was opened.
  kForeignLink,
};

class Error {
 public:
  enum class Source : std::uint8_t { kPosix, kWindows };

  constexpr Error() = default;
  // An errno value, or a Win32 error code.
  static constexpr Error posix(int code, Failure what = Failure::kOther) {
    return Error(what, Source::kPosix, code);
  }
  static constexpr Error windows(unsigned long code, Failure what = Failure::kOther) {
    return Error(what, Source::kWindows, static_cast<std::int64_t>(code));
  }

  explicit constexpr operator bool() const { return what_ != Failure::kNone; }
  constexpr Failure what() const { return what_; }
  constexpr Source source() const { return source_; }
  constexpr std::int64_t code() const { return code_; }
  // The system's wording, without a line end.
  std::string text() const;
  constexpr bool operator==(const Error&) const = default;

 private:
  constexpr Error(Failure what, Source source, std::int64_t code)
      : what_(what), source_(source), code_(code) {}
  Failure what_ = Failure::kNone;
  Source source_ = Source::kPosix;
  std::int64_t code_ = 0;
};

}  // namespace platform
