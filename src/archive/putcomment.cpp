// The comment writer: lock, read and locate, check, write, cut, restore.
#include "archive/putcomment.h"

#include <algorithm>
#include <memory>

#include "archive/findend.h"

namespace archive {

namespace {

using platform::File;
using platform::FileInfo;

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime;
}

// Where the system ignored the request not to move the access time, reading
// moved it: set it back, so a skipped file keeps its times. Only then, since
// setting times moves the status-change time.
void keep_access_time(platform::System& sys, File& file, const FileInfo& before) {
  FileInfo after;
  if (sys.stat(file, after) == 0 && !(after.atime == before.atime)) {
    sys.set_times(file, before.atime, before.mtime);
  }
}

// True when the file is `length` bytes long and holds `original` at `offset`
// again: the only bytes the update may have changed.
bool holds_original(platform::System& sys, File& file, std::int64_t offset,
                    std::string_view original, std::int64_t length) {
  FileInfo info;
  if (sys.stat(file, info) != 0 || info.size != length) return false;
  auto buf = std::make_unique_for_overwrite<char[]>(original.size());
  std::size_t got = 0;
  return sys.read_at(file, offset, buf.get(), original.size(), got) == 0 &&
         std::string_view(buf.get(), got) == original;
}

// The change itself, from the first write until the archive is consistent:
// the new field and length, or, when either fails, the old ones again.
Result change(platform::System& sys, File& file, const FileInfo& info, std::int64_t position,
              std::string_view original, std::string_view field) {
  const std::int64_t end = position + static_cast<std::int64_t>(field.size());
  int err = sys.write_at(file, position, field);
  // A longer or equal field leaves the length right by itself; only a
  // shorter one needs the cut.
  if (err == 0 && end < info.size) {
    // A program that takes no lock (another ZIP tool appending in place)
    // may have written past the old end meanwhile: cutting there would
    // destroy what it added, and so would putting the old bytes back.
    FileInfo now;
    err = sys.stat(file, now);
    if (err == 0 && now.size != info.size) return {Outcome::kChanged, 0};
    if (err == 0) err = sys.set_length(file, end);
  }
  if (err == 0) return {};

  // Both steps of the undo are tried whatever the first one gives: a write
  // that failed half way may have grown the file too.
  int undo = sys.write_at(file, position, original);
  int cut = sys.set_length(file, info.size);
  if (holds_original(sys, file, position, original, info.size)) return {Outcome::kUndone, err};
  return {Outcome::kDamaged, undo != 0 ? undo : cut != 0 ? cut : err};
}

}  // namespace

Result putcomment(platform::System& sys, const std::string& path, bool follow_links,
                  std::string_view field) {
  File reader;
  if (int err = sys.open_archive(path, follow_links, reader)) {
    if (err == platform::kTimesNotKept) return {Outcome::kTimesNotKept, err};
    return {Outcome::kCannotRead, err};
  }
  // Locked before anything is read: another welpo run may be rewriting this
  // very tail, and waiting for it means reading what it wrote.
  if (int err = sys.lock(reader)) {
    if (err == platform::kLocked) return {Outcome::kLocked, 0};
    return {Outcome::kCannotRead, err};
  }
  FileInfo info;
  if (int err = sys.stat(reader, info)) return {Outcome::kCannotRead, err};
  if (!info.regular) return {Outcome::kNotLocated, 0};

  Tail tail;
  if (int err = read_tail(sys, reader, info.size, tail)) {
    keep_access_time(sys, reader, info);
    return {Outcome::kCannotRead, err};
  }
  const std::optional<std::int64_t> position = findend(tail, info.size);
  if (!position) {
    keep_access_time(sys, reader, info);
    return {Outcome::kNotLocated, 0};
  }

  // Opened for writing only now that it will be written, and only when it
  // is still the file that was read.
  File updater;
  if (int err = sys.open_update(path, follow_links, updater)) {
    keep_access_time(sys, reader, info);
    if (err == platform::kLocked) return {Outcome::kLocked, 0};
    return {Outcome::kCannotOpen, err};
  }
  FileInfo reopened;
  if (int err = sys.stat(updater, reopened)) {
    keep_access_time(sys, reader, info);
    return {Outcome::kCannotOpen, err};
  }
  if (!same_file(info, reopened)) return {Outcome::kChanged, 0};

  // Everything from the length field to the end lies in the tail: these are
  // the only bytes the update changes.
  const std::string_view original =
      tail.bytes.substr(static_cast<std::size_t>(*position - tail.start));
  platform::HeldInterruptions held;
  Result result = change(sys, updater, info, *position, original, field);
  // After an append by another program the file and its times are that
  // program's now.
  if (result.outcome == Outcome::kChanged) return result;
  if (int lost = sys.set_times(updater, info.atime, info.mtime)) {
    if (result.outcome == Outcome::kUpdated) return {Outcome::kTimesLost, lost};
  }
  return result;
}

}  // namespace archive
