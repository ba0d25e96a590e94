// Reading the comment file: the bytes the text rules are given.
#pragma once

#include <cstdint>
#include <string>

#include "comment/comment.h"
#include "platform/system.h"

namespace welpo {

enum class ReadStatus {
  kOk,
  kTooLarge,
  kUnreadable,
  kEmpty,  // standard input gave nothing: a producer that failed, not a comment
};
struct ReadResult {
  ReadStatus status = ReadStatus::kOk;
  platform::Error error;  // for kUnreadable
};

// Reads the comment file `name` into `bytes`, at most
// comment::kMaxCommentFile of them. Opened before it is measured,
// so a file that is unreadable and too large reports being unreadable; one
// that yields more than the limit while it is read counts as too large.
ReadResult read_comment_file(platform::System& sys, const std::string& name, std::string& bytes);

// The same for standard input, read to its end within the same limit; a
// pipe has no size to measure beforehand, so only what it yields counts.
// Nothing at all is kEmpty.
ReadResult read_comment_stdin(platform::System& sys, std::string& bytes);

}  // namespace welpo
