// The comment writer: read and locate under the lock, check, write, flush,
// restore the times and read them back.
#include "archive/putcomment.h"

#include <algorithm>
#include <memory>

#include "archive/findend.h"
#include "archive/lock.h"

namespace archive {

namespace {

using platform::Error;
using platform::Failure;
using platform::File;
using platform::FileInfo;
using platform::FileTime;

// A file system may keep times coarser than it is given them: whole seconds
// over SFTP, two seconds on FAT. A time read back that is not later than the
// one set and less than this before it was kept.
constexpr std::int64_t kTimeSlackNs = 2'000'000'000;

std::int64_t ns_of(const FileTime& t) { return t.sec * 1'000'000'000 + t.nsec; }

bool kept(const FileTime& set, const FileTime& read_back) {
  const std::int64_t lost = ns_of(set) - ns_of(read_back);
  return lost >= 0 && lost < kTimeSlackNs;
}

// The same file, unchanged since it was read: a program that takes no lock
// may have rewritten or replaced it, and only its change time tells a
// rewrite in place of the same length within the same clock tick.
bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime &&
         a.ctime == b.ctime;
}

// Where the system ignored the request not to move the access time, reading
// moved it: on every way out of a file that is left alone, it is set back,
// and only then, since setting times moves the change time. The modification
// time is left as it is now: another program may have changed the file.
class AccessTimeGuard {
  platform::System& sys_;
  File& file_;
  FileTime atime_;
  bool armed_ = true;

 public:
  AccessTimeGuard(platform::System& sys, File& file, const FileInfo& before)
      : sys_(sys), file_(file), atime_(before.atime) {}
  ~AccessTimeGuard() {
    FileInfo now;
    if (armed_ && !sys_.stat(file_, now) && !(now.atime == atime_)) {
      sys_.set_times(file_, atime_, now.mtime);
    }
  }
  AccessTimeGuard(const AccessTimeGuard&) = delete;
  AccessTimeGuard& operator=(const AccessTimeGuard&) = delete;
  // The update restores both times itself from here on.
  void disarm() { armed_ = false; }
};

// The last min(filesize, kMaxScanBack) bytes, in one read. Fewer bytes than
// the length said means the file was cut meanwhile: `short_read`.
Error read_tail(platform::System& sys, File& file, std::int64_t filesize, Tail& tail,
                bool& short_read) {
  const std::int64_t length = std::min(filesize, kMaxScanBack);
  tail.start = filesize - length;
  tail.bytes = {};
  std::size_t got = 0;
  Error err = sys.read_at(file, tail.start, tail.storage.data(), static_cast<std::size_t>(length), got);
  short_read = !err && got != static_cast<std::size_t>(length);
  if (!err && !short_read) tail.bytes = {tail.storage.data(), got};
  return err;
}

// True when the file is `length` bytes long and holds `original` at `offset`
// again: the only bytes the update may have changed.
bool holds_original(platform::System& sys, File& file, std::int64_t offset,
                    std::string_view original, std::int64_t length) {
  FileInfo info;
  if (sys.stat(file, info) || info.size != length) return false;
  auto buf = std::make_unique_for_overwrite<char[]>(original.size());
  std::size_t got = 0;
  return !sys.read_at(file, offset, buf.get(), original.size(), got) &&
         std::string_view(buf.get(), got) == original;
}

// The change itself, from the first write until the archive is consistent
// and on the storage: the new field and length, or, when a step fails, the
// old ones again.
Result change(platform::System& sys, File& file, const FileInfo& info, std::int64_t position,
              std::string_view original, std::string_view field) {
  const std::int64_t end = position + static_cast<std::int64_t>(field.size());
  Error err = sys.write_at(file, position, field);
  if (!err) {
    // A program that takes no lock (another ZIP tool appending in place)
    // may have written meanwhile: then the file is longer than this write
    // left it, and cutting it, or putting the old bytes back, would destroy
    // what that program added. One look serves both checks: nothing of
    // welpo's runs between it and the cut.
    FileInfo now;
    err = sys.stat(file, now);
    if (!err && now.size != std::max(info.size, end)) return {Outcome::kForeignWrite, {}};
    // A longer or equal field leaves the length right by itself.
    if (!err && end < info.size) err = sys.set_length(file, end);
  }
  if (!err) err = sys.flush(file);
  if (!err) return {};

  // Every step of the undo is tried whatever the one before gives: a write
  // that failed half way may have grown the file too.
  Error undo = sys.write_at(file, position, original);
  Error cut = sys.set_length(file, info.size);
  Error flushed = sys.flush(file);
  if (holds_original(sys, file, position, original, info.size)) return {Outcome::kUndone, err};
  return {Outcome::kDamaged, undo ? undo : cut ? cut : flushed ? flushed : err};
}

// Restores the saved times and reads them back.
Result restore_times(platform::System& sys, File& file, const FileInfo& info, Result result) {
  Error err = sys.set_times(file, info.atime, info.mtime);
  FileInfo back;
  if (!err) err = sys.stat(file, back);
  // Only an update reports lost times: an undone or damaged archive has
  // worse news, and its line carries that.
  if (result.outcome != Outcome::kUpdated) return result;
  if (err) return {Outcome::kTimesLost, err};
  if (!kept(info.atime, back.atime) || !kept(info.mtime, back.mtime)) {
    return {Outcome::kTimesLost, {}};
  }
  return result;
}

Result open_failure(const Error& err) {
  if (err.what() == Failure::kBusy) return {Outcome::kLocked, {}};
  return {Outcome::kCannotOpen, err};
}

// The archive's open files, closed only once the result has been handed
// over: a close on a network file system is a round trip whose answer
// nobody needs.
struct OpenFiles {
  File reader, updater;
};

Result update(platform::System& sys, const Request& request, OpenFiles& files) {
  File& reader = files.reader;
  const bool in_directory = request.directory != nullptr && request.directory->valid();
  const File no_directory;
  if (Error err = sys.open_archive(in_directory ? *request.directory : no_directory,
                                   in_directory ? std::string(request.name) : request.path,
                                   request.follow_links, reader)) {
    if (err.what() == Failure::kTimesNotKept) return {Outcome::kTimesNotKept, err};
    return {Outcome::kCannotRead, err};
  }
  if (request.opened) {
    FileInfo known;
    if (Error err = sys.stat(reader, known)) return {Outcome::kCannotRead, err};
    request.opened(known);
  }
  // Locked before anything is read: another welpo run may be rewriting this
  // very tail, and waiting for it means reading what it wrote.
  File& updater = files.updater;
  File* source = &reader;
  Error locked = lock(sys, reader);
  if (locked.what() == Failure::kLockNeedsWrite) {
    // The file system locks only what is open for writing, and its lock is
    // the one that keeps other machines out too: open for writing here,
    // lock that, and read through it. A dry run changes nothing and needs
    // no exclusion.
    if (request.dry_run) {
      locked = {};
    } else {
      if (Error err = sys.reopen_update(reader, request.path, request.follow_links, updater)) {
        return open_failure(err);
      }
      locked = lock(sys, updater);
      source = &updater;
    }
  }
  if (locked) {
    if (locked.what() == Failure::kBusy) return {Outcome::kLocked, {}};
    return {Outcome::kCannotRead, locked};
  }
  FileInfo info;
  if (Error err = sys.stat(*source, info)) return {Outcome::kCannotRead, err};
  if (!info.regular) return {Outcome::kNotLocated, {}};

  AccessTimeGuard guard(sys, *source, info);
  Tail tail;
  bool short_read = false;
  if (Error err = read_tail(sys, *source, info.size, tail, short_read)) {
    return {Outcome::kCannotRead, err};
  }
  if (short_read) return {Outcome::kChanged, {}};
  const std::optional<std::int64_t> position = findend(tail, info.size);
  if (!position) return {Outcome::kNotLocated, {}};

  // Everything from the length field to the end lies in the tail: these are
  // the only bytes the update changes. Where they are the field already,
  // there is nothing to write, and the file is never opened for writing.
  const std::string_view original =
      tail.bytes.substr(static_cast<std::size_t>(*position - tail.start));
  if (original == request.field) return {Outcome::kUpdated, {}, true};
  if (request.dry_run) {
    if (Error err = sys.check_writable(request.path)) return {Outcome::kCannotOpen, err};
    return {};
  }

  // Opened for writing only now that it will be written, and only when it
  // is still the file that was read.
  if (!updater.valid()) {
    if (Error err = sys.reopen_update(reader, request.path, request.follow_links, updater)) {
      return open_failure(err);
    }
    FileInfo reopened;
    if (Error err = sys.stat(updater, reopened)) return {Outcome::kCannotOpen, err};
    if (!same_file(info, reopened)) return {Outcome::kChanged, {}};
  }

  guard.disarm();
  platform::HeldInterruptions held;
  Result result = change(sys, updater, info, *position, original, request.field);
  // After a write by another program the file and its times are that
  // program's now: putting the old modification time back would hide its
  // change from backups.
  if (result.outcome == Outcome::kForeignWrite) return result;
  return restore_times(sys, updater, info, result);
}

}  // namespace

Result putcomment(platform::System& sys, const Request& request) {
  OpenFiles files;
  const Result result = update(sys, request, files);
  if (request.settled) request.settled(result);
  return result;
}

}  // namespace archive
