// An archive's comment, read under the same rules as an update reads it.
#include "welpo/read_comment.h"

#include <algorithm>

#include "archive/findend.h"
#include "archive/lock.h"

namespace welpo {

namespace {

using archive::Outcome;
using platform::Error;
using platform::Failure;

// Where the system ignored the request not to move the access time, reading
// moved it: it is set back, and only then, since setting times moves the
// change time.
class AccessTimeKept {
  platform::System& sys_;
  platform::File& file_;
  platform::FileTime atime_;

 public:
  AccessTimeKept(platform::System& sys, platform::File& file, const platform::FileInfo& before)
      : sys_(sys), file_(file), atime_(before.atime) {}
  ~AccessTimeKept() {
    platform::FileInfo now;
    if (!sys_.stat(file_, now) && !(now.atime == atime_)) sys_.set_times(file_, atime_, now.mtime);
  }
  AccessTimeKept(const AccessTimeKept&) = delete;
  AccessTimeKept& operator=(const AccessTimeKept&) = delete;
};

}  // namespace

archive::Result read_comment(platform::System& sys, const archive::Request& request,
                             std::string& comment) {
  comment.clear();
  platform::File file;
  const bool in_directory = request.directory != nullptr && request.directory->valid();
  const platform::File no_directory;
  if (Error err = sys.open_archive(in_directory ? *request.directory : no_directory,
                                   in_directory ? std::string(request.name) : request.path,
                                   request.follow_links, file)) {
    if (err.what() == Failure::kTimesNotKept) return {Outcome::kTimesNotKept, err};
    return {Outcome::kCannotRead, err};
  }
  // Locked, so that a comment another run is rewriting is read whole. Where
  // the lock needs a file open for writing, the listing reads without it: it
  // changes nothing.
  if (Error locked = archive::lock(sys, file); locked && locked.what() != Failure::kLockNeedsWrite) {
    if (locked.what() == Failure::kBusy) return {Outcome::kLocked, {}};
    return {Outcome::kCannotRead, locked};
  }
  platform::FileInfo info;
  if (Error err = sys.stat(file, info)) return {Outcome::kCannotRead, err};
  if (!info.regular) return {Outcome::kNotLocated, {}};

  AccessTimeKept kept(sys, file, info);
  archive::Tail tail;
  const std::int64_t length = std::min(info.size, archive::kMaxScanBack);
  tail.start = info.size - length;
  std::size_t got = 0;
  if (Error err = sys.read_at(file, tail.start, tail.storage.data(),
                              static_cast<std::size_t>(length), got)) {
    return {Outcome::kCannotRead, err};
  }
  if (got != static_cast<std::size_t>(length)) return {Outcome::kChanged, {}};
  tail.bytes = {tail.storage.data(), got};
  const std::optional<std::int64_t> position = archive::findend(tail, info.size);
  if (!position) return {Outcome::kNotLocated, {}};
  // The record owns the end of the file: its comment is everything after
  // the two length bytes.
  comment.assign(tail.bytes.substr(static_cast<std::size_t>(*position - tail.start) + 2));
  return {Outcome::kUpdated, {}, true};
}

archive::Result CommentsInFlight::read(platform::System& sys, const archive::Request& request,
                                       std::size_t i) {
  std::string comment;
  const archive::Result result = read_comment(sys, request, comment);
  if (result.unchanged) {
    std::lock_guard<std::mutex> hold(mutex_);
    held_[i] = std::move(comment);
  }
  return result;
}

std::optional<std::string> CommentsInFlight::take(std::size_t i) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = held_.find(i);
  if (it == held_.end()) return std::nullopt;
  std::optional<std::string> comment = std::move(it->second);
  held_.erase(it);
  return comment;
}

}  // namespace welpo
