// The comment writer: read and locate under the lock; then open for
// writing, check, write, flush, restore the times, flush them and read them
// back.
#include "archive/putcomment.h"

#include <algorithm>
#include <memory>
#include <optional>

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

enum class TimeBack { kKept, kLost, kLater };

TimeBack judge(const FileTime& set, const FileTime& read_back) {
  const std::int64_t lost = ns_of(set) - ns_of(read_back);
  if (lost < 0) return TimeBack::kLater;
  return lost < kTimeSlackNs ? TimeBack::kKept : TimeBack::kLost;
}

// The same file, unchanged since it was read: a program that takes no lock
// may have rewritten or replaced it, and only its change time tells a
// rewrite in place of the same length within the same clock tick.
bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime &&
         a.ctime == b.ctime;
}

// All but the change time the same: opening for writing may move that
// alone (overlayfs copies a file of a lower layer up then). A file renamed
// over or removed meanwhile moved its change time too, and lost a name.
bool same_but_ctime(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime &&
         a.links == b.links;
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

// Whether `file`, of the length it had when read, still holds the tail
// read first. (Asking for a byte more than the tail would show the length
// too, but a read past the end costs a FUSE client a look at the file, and
// the pread loop a second one.)
Result same_tail(platform::System& sys, File& file, const Tail& tail) {
  auto buf = std::make_unique_for_overwrite<char[]>(tail.bytes.size());
  std::size_t got = 0;
  if (Error err = sys.read_at(file, tail.start, buf.get(), tail.bytes.size(), got)) {
    return {Outcome::kCannotRead, err};
  }
  if (std::string_view(buf.get(), got) != tail.bytes) return {Outcome::kChanged, {}};
  return {};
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
  // that failed half way may have grown the file too. An undo that did not
  // reach the storage is no undo, whatever reading back shows.
  Error undo = sys.write_at(file, position, original);
  Error cut = sys.set_length(file, info.size);
  Error flushed = sys.flush(file);
  if (!flushed && holds_original(sys, file, position, original, info.size)) {
    return {Outcome::kUndone, err};
  }
  return {Outcome::kDamaged, undo ? undo : cut ? cut : flushed ? flushed : err};
}

// Restores the saved times, puts them on the storage and reads them back.
Result restore_times(platform::System& sys, File& file, const FileInfo& info, Result result) {
  Error err = sys.set_times(file, info.atime, info.mtime);
  if (!err) err = sys.flush_all(file);
  FileInfo back;
  if (!err) err = sys.stat(file, back);
  // Only an update reports lost times: an undone or damaged archive has
  // worse news, and its line carries that.
  if (result.outcome != Outcome::kUpdated) return result;
  if (err) return {Outcome::kTimesLost, err};
  const TimeBack a = judge(info.atime, back.atime), m = judge(info.mtime, back.mtime);
  // No file system keeps a time later than it was given: another program
  // set it, or changed the file, between the restore and the read back.
  if (a == TimeBack::kLater || m == TimeBack::kLater) return {Outcome::kForeignWrite, {}};
  if (a != TimeBack::kKept || m != TimeBack::kKept) return {Outcome::kTimesLost, {}};
  return result;
}

Result open_failure(const Error& err) {
  if (err.what() == Failure::kBusy) return {Outcome::kLocked, {}};
  return {Outcome::kCannotOpen, err};
}

Result lock_failure(const Error& err) {
  if (err.what() == Failure::kBusy) return {Outcome::kLocked, {}};
  return {Outcome::kCannotRead, err};
}

// The archive's open files, closed only once the result has been handed
// over (a close on a network file system is a round trip whose answer
// nobody needs), and the access time of a file left alone set back then
// too, for the same reason.
struct OpenFiles {
  File reader, updater;
  std::optional<AccessTimeGuard> guard;  // before the files in its end: it uses them
};

// Where the archive is looked up: by its name in the directory held for the
// walk, where there is one, else by its path.
struct Lookup {
  const File& directory;
  std::string path;
};

Lookup lookup_of(const Request& request, const File& no_directory) {
  if (request.directory != nullptr && request.directory->valid()) {
    return {*request.directory, std::string(request.name)};
  }
  return {no_directory, request.path};
}

// What the reading half found, for the writing half.
struct Found {
  FileInfo info;  // the file as its tail was read
  Tail tail;
  std::int64_t position = 0;   // of the comment length field
  std::string_view original;   // from there to the end: the only bytes the update changes
  bool locked = false;         // the lock is held on the reader
};

// Opens the archive, tells the caller which file it is, locks it, and reads
// and locates its tail. A result where the archive ends here.
std::optional<Result> read_and_locate(platform::System& sys, const Request& request,
                                      OpenFiles& files, Found& found) {
  File& reader = files.reader;
  const File no_directory;
  const Lookup at = lookup_of(request, no_directory);
  if (Error err = sys.open_archive(at.directory, at.path, request.follow_links, reader)) {
    if (err.what() == Failure::kTimesNotKept) return Result{Outcome::kTimesNotKept, err};
    if (err.what() == Failure::kForeignLink) return Result{Outcome::kForeignLink, {}};
    return Result{Outcome::kCannotRead, err};
  }
  // Which file it is, for the caller, before the lock: the walk waits here
  // while an earlier name of the same file is in flight.
  FileInfo& info = found.info;
  if (request.opened) {
    if (Error err = sys.identify(reader, info)) return Result{Outcome::kCannotRead, err};
    request.opened(info);
  }
  // Locked before anything is read: another welpo run may be rewriting this
  // very tail, and waiting for it means reading what it wrote.
  Error locked = lock(sys, reader);
  if (locked.what() == Failure::kLockNeedsWrite) {
    // The file system locks only what is open for writing: the tail is
    // read without the lock, and taken again under it once the archive is
    // known to be updated.
    locked = {};
  } else if (locked) {
    return lock_failure(locked);
  } else {
    found.locked = true;
  }
  // Looked at once the lock is had, whether or not it had to wait: another
  // run may have updated the file before, and a length read earlier would
  // send the read to the wrong place.
  if (Error err = sys.stat(reader, info)) return Result{Outcome::kCannotRead, err};
  if (!info.regular) return Result{Outcome::kNotLocated, {}};

  files.guard.emplace(sys, reader, info);
  bool short_read = false;
  if (Error err = read_tail(sys, reader, info.size, found.tail, short_read)) {
    return Result{Outcome::kCannotRead, err};
  }
  if (short_read) return Result{Outcome::kChanged, {}};
  const std::optional<std::int64_t> position = findend(found.tail, info.size);
  if (!position) return Result{Outcome::kNotLocated, {}};
  found.position = *position;
  // Everything from the length field to the end lies in the tail.
  found.original = found.tail.bytes.substr(static_cast<std::size_t>(*position - found.tail.start));
  // Where those bytes are the field already, there is nothing to write, and
  // the file is never opened for writing.
  if (found.original == request.field) return Result{Outcome::kUpdated, {}, true};
  return std::nullopt;
}

// Opens the archive for writing, takes the lock there where the reader
// could not have it, and makes sure it is still the file that was read.
std::optional<Result> open_for_writing(platform::System& sys, const Request& request,
                                       OpenFiles& files, Found& found) {
  File& updater = files.updater;
  if (Error err = sys.reopen_update(files.reader, request.path, request.follow_links, updater)) {
    return open_failure(err);
  }
  // The lock of this file system's server, which keeps other machines out
  // too, where the reader could not have it.
  if (!found.locked) {
    if (Error err = lock(sys, updater)) return lock_failure(err);
  }
  FileInfo reopened;
  if (Error err = sys.stat(updater, reopened)) return Result{Outcome::kCannotOpen, err};
  if (found.locked && same_file(found.info, reopened)) return std::nullopt;
  if (!same_but_ctime(found.info, reopened)) return Result{Outcome::kChanged, {}};
  // What was read without the lock must be what is there under it. Under
  // the lock, only the change time moved: by the open itself where that
  // copied the file up into another layer, or by another program. The
  // bytes tell.
  if (Result same = same_tail(sys, updater, found.tail); same.outcome != Outcome::kUpdated) {
    return same;
  }
  return std::nullopt;
}

Result update(platform::System& sys, const Request& request, OpenFiles& files) {
  Found found;
  if (std::optional<Result> ended = read_and_locate(sys, request, files, found)) return *ended;
  if (request.dry_run) {
    // What the open for writing would meet, asked without opening it so.
    const File no_directory;
    const Lookup at = lookup_of(request, no_directory);
    if (Error err = sys.foresee_update(at.directory, at.path, files.reader, found.info)) {
      return open_failure(err);
    }
    return {};
  }
  if (std::optional<Result> ended = open_for_writing(sys, request, files, found)) return *ended;

  files.guard->disarm();
  platform::HeldInterruptions held;
  Result result = change(sys, files.updater, found.info, found.position, found.original,
                         request.field);
  // After a write by another program the file and its times are that
  // program's now: putting the old modification time back would hide its
  // change from backups.
  if (result.outcome == Outcome::kForeignWrite) return result;
  // The times go through the file that holds the lock, or that wrote where
  // times set there last; else the writer is closed first, since a server
  // may stamp the write time at that close (SMB), and they are set through
  // the reader.
  File* times = &files.updater;
  if (found.locked && !sys.times_outlast_writer()) {
    files.updater.close();
    times = &files.reader;
  }
  return restore_times(sys, *times, found.info, result);
}

}  // namespace

Result putcomment(platform::System& sys, const Request& request) {
  OpenFiles files;
  const Result result = update(sys, request, files);
  if (request.settled) request.settled(result);
  return result;
}

Result readcomment(platform::System& sys, const Request& request, std::string& comment) {
  comment.clear();
  OpenFiles files;
  Found found;
  Result result{Outcome::kUpdated, {}, true};
  if (std::optional<Result> ended = read_and_locate(sys, request, files, found);
      ended && !ended->unchanged) {
    result = *ended;
  } else {
    comment.assign(found.original.substr(2));
  }
  if (request.settled) request.settled(result);
  return result;
}

}  // namespace archive
