// The comment file, read whole and within its limit.
#include "welpo/comment_file.h"

namespace welpo {

using comment::kMaxCommentFile;

namespace {

// `bytes` is assigned only once the end is reached; both callers clear it first, so a failed or
// oversized read leaves it empty.
ReadResult read_within_limit(platform::System& sys, platform::File& file, std::string& bytes) {
  // Read one byte past the limit: only a file that grew gets that far.
  char buf[kMaxCommentFile + 1];
  std::size_t total = 0;
  for (;;) {
    std::size_t got = 0;
    // A read may give less than asked for, so each one continues at `total`. The room left is
    // never 0, as a full buffer returns below, so a `got` of 0 can only mean the end.
    if (platform::Error err = sys.read(file, buf + total, sizeof buf - total, got)) {
      return {ReadStatus::kUnreadable, err};
    }
    if (got == 0) break;
    total += got;
    if (total == sizeof buf) return {ReadStatus::kTooLarge, {}};
  }
  bytes.assign(buf, total);
  return {};
}

}  // namespace

ReadResult read_comment_file(platform::System& sys, const std::string& name, std::string& bytes) {
  bytes.clear();
  platform::File file;
  if (platform::Error err = sys.open_read(name, file)) return {ReadStatus::kUnreadable, err};
  platform::FileInfo info;
  if (platform::Error err = sys.stat(file, info)) return {ReadStatus::kUnreadable, err};
  // Exactly the limit still passes, and an empty file gives kOk with no bytes, unlike standard
  // input.
  if (info.size > kMaxCommentFile) return {ReadStatus::kTooLarge, {}};
  return read_within_limit(sys, file, bytes);
}

ReadResult read_comment_stdin(platform::System& sys, std::string& bytes) {
  bytes.clear();
  platform::File file;
  if (platform::Error err = sys.open_stdin(file)) return {ReadStatus::kUnreadable, err};
  const ReadResult read = read_within_limit(sys, file, bytes);
  // Failed and oversized reads leave `bytes` empty too, so the status is checked first to keep
  // their own result.
  if (read.status == ReadStatus::kOk && bytes.empty()) return {ReadStatus::kEmpty, {}};
  return read;
}

}  // namespace welpo
