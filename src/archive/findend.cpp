// End record location within the tail of an archive.
#include "archive/findend.h"

#include <algorithm>

namespace archive {

namespace {

constexpr std::string_view kEndSignature{"PK\x05\x06", 4};
constexpr std::string_view kCentralSignature{"PK\x01\x02", 4};
constexpr std::size_t kSignatureSize = kEndSignature.size();

// True when a whole end record starts at tail offset `p` and its comment
// ends exactly at the end of the file (the end of the tail).
bool counts(std::string_view t, std::size_t p) {
  if (p + kEndRecordSize > t.size() || t.compare(p, kSignatureSize, kEndSignature) != 0) {
    return false;
  }
  std::size_t length =
      static_cast<unsigned char>(t[p + kLengthFieldOffset]) |
      static_cast<std::size_t>(static_cast<unsigned char>(t[p + kLengthFieldOffset + 1])) << 8;
  return p + kEndRecordSize + length == t.size();
}

// A central directory header and, after it, an end record: a whole archive.
bool holds_archive(std::string_view bytes) {
  std::size_t central = bytes.find(kCentralSignature);
  return central != std::string_view::npos &&
         bytes.find(kEndSignature, central + kCentralSignature.size()) != std::string_view::npos;
}

// The first end signature that starts in [from, to), or npos; it may run
// past `to`. Searched by its last byte: 'P' starts every header of a
// central directory, so a tail full of one holds a 'P' every few dozen
// bytes, while 0x06 is rare there.
std::size_t next_end_signature(std::string_view t, std::size_t from, std::size_t to) {
  constexpr std::size_t kLast = kSignatureSize - 1;
  if (t.size() < kSignatureSize) return std::string_view::npos;
  // Cut where the last byte of a signature that starts before `to` can be,
  // or a window without one would be searched to the end of the tail.
  const std::string_view head = t.substr(0, std::min(to, t.size() - kLast) + kLast);
  for (std::size_t at = from + kLast; at < head.size(); ++at) {
    at = head.find(kEndSignature[kLast], at);
    if (at == std::string_view::npos) break;
    if (head.compare(at - kLast, kLast, kEndSignature.substr(0, kLast)) == 0) return at - kLast;
  }
  return std::string_view::npos;
}

std::optional<std::size_t> scan(std::string_view t) {
  std::size_t size = t.size();
  if (size >= kEndRecordSize && counts(t, size - kEndRecordSize)) return size - kEndRecordSize;
  // Windows end where the previous one began, counted from the file's end;
  // the lowest record within the highest window that holds one wins.
  for (std::size_t window_end = size; window_end > 0;) {
    std::size_t window_start = window_end > kScanWindow ? window_end - kScanWindow : 0;
    for (std::size_t p = next_end_signature(t, window_start, window_end); p < window_end;
         p = next_end_signature(t, p + 1, window_end)) {
      if (counts(t, p)) return p;
    }
    window_end = window_start;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> findend(const Tail& tail, std::int64_t filesize) {
  std::string_view t = tail.bytes;
  if (filesize < 0 || tail.start + static_cast<std::int64_t>(t.size()) != filesize) {
    return std::nullopt;
  }
  std::optional<std::size_t> found = scan(t);
  if (!found) return std::nullopt;

  std::size_t lowest = *found;
  for (std::size_t p = next_end_signature(t, 0, lowest); p < lowest;
       p = next_end_signature(t, p + 1, lowest)) {
    if (counts(t, p)) {
      lowest = p;
      break;
    }
  }
  if (holds_archive(t.substr(lowest + kLengthFieldOffset))) return std::nullopt;
  return tail.start + static_cast<std::int64_t>(*found) + kLengthFieldOffset;
}

}  // namespace archive
