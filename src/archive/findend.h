// Locating a ZIP archive's end record: the offset of its comment length
// field, where a new comment is written.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <string_view>


namespace archive {

inline constexpr std::int64_t kEndRecordSize = 22;
inline constexpr std::int64_t kMaxComment = 65535;
// No end record whose comment reaches the end of the file can start
// further back than this.
inline constexpr std::int64_t kMaxScanBack = kEndRecordSize + kMaxComment;
// The window decides which of several counting records is taken, and an
// update cuts the file after the one taken: with any other size than the
// one welpo has always scanned with, updating the same file would keep or
// drop other bytes than it did before.
inline constexpr std::int64_t kScanWindow = 1024;
// The comment length, two bytes low first, last of the record's fixed part.
inline constexpr std::int64_t kLengthFieldOffset = 20;

// The last bytes of a file, as far back as an end record can start. Lives
// on the stack of one update: a heap block this size costs the allocator
// two system calls per archive.
struct Tail {
  std::int64_t start = 0;                // file offset of bytes[0]
  std::string_view bytes;                // into `storage`, or any caller's bytes
  std::array<char, kMaxScanBack> storage;  // left uninitialised: the read fills it
};

// Offset of the end record's comment length field, or nothing when no
// record ends exactly where the file does. A record counts only when its
// comment ends at the end of the file. The quick test takes a record with no
// comment in the last 22 bytes; otherwise windows of kScanWindow bytes are
// searched from the end backwards, each from its start, and the first
// counting record is taken. When a central directory and another end record
// follow the lowest counting record, a second archive lies inside this one
// and either choice would destroy data: nothing is located.
std::optional<std::int64_t> findend(const Tail& tail, std::int64_t filesize);

}  // namespace archive
