// The comment writer: read and locate under the lock; then open for
// writing, check, write, flush, restore the times, flush them and read them
// back.
#include "archive/putcomment.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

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
constexpr std::int64_t kTimeSlackSec = 2;
// How long the stamp of a server that stamps at the writer's release is
// waited for: it lands within a few round trips, later where the client
// has many requests queued.
constexpr std::int64_t kReleaseStampWaitMs = 2000;

enum class TimeBack { kKept, kLost, kLater };

// Compared as seconds and nanoseconds apart, never as one count of
// nanoseconds: that overflows 64 bits for a time after 2262.
TimeBack judge(const FileTime& set, const FileTime& read_back) {
  constexpr std::int64_t kNsPerSec = 1'000'000'000;
  std::int64_t sec = set.sec - read_back.sec;
  std::int64_t nsec = std::int64_t{set.nsec} - read_back.nsec;
  if (nsec < 0 && sec > 0) sec -= 1, nsec += kNsPerSec;
  if (nsec > 0 && sec < 0) sec += 1, nsec -= kNsPerSec;
  if (sec < 0 || (sec == 0 && nsec < 0)) return TimeBack::kLater;
  // Not later: `nsec` is now 0 or more, so whole seconds decide.
  return sec < kTimeSlackSec ? TimeBack::kKept : TimeBack::kLost;
}

// The same file, unchanged since it was read: a program that takes no lock
// may have rewritten or replaced it, and only its change time tells a
// rewrite in place of the same length within the same clock tick.
bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime &&
         a.ctime == b.ctime;
}

// Whether the change time of `held` tells every change after it: another
// run puts the modification time back and may leave the same length, so
// only the change time shows it came between. It shows nothing where the
// file system keeps it in whole seconds, or shows the modification time in
// its place (SFTP has no change time of its own).
bool change_time_tells(const FileInfo& held) {
  return held.ctime.nsec != 0 && !(held.ctime == held.mtime);
}

// All but the change time the same: opening for writing may move that
// alone (overlayfs copies a file of a lower layer up then). A file renamed
// over or removed meanwhile moved its change time too, and lost a name.
bool same_but_ctime(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime &&
         a.links == b.links;
}

// The same file under the same names, whatever its length and times did:
// another run may have updated it while it was read without the lock.
bool same_name(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode && a.links == b.links;
}

// Whether the file was written or cut between two looks.
bool moved(const FileInfo& a, const FileInfo& b) {
  return a.size != b.size || !(a.mtime == b.mtime) || !(a.ctime == b.ctime);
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
  // The file as read again, after another run changed it.
  void rebase(const FileInfo& now) { atime_ = now.atime; }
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
// again: the only bytes the update may have changed. Looked at through the
// file that reads: a mount may refuse to read through the one that writes.
bool holds_original(platform::System& sys, File& reader, std::int64_t offset,
                    std::string_view original, std::int64_t length) {
  FileInfo info;
  if (sys.stat(reader, info) || info.size != length) return false;
  auto buf = std::make_unique_for_overwrite<char[]>(original.size());
  std::size_t got = 0;
  return !sys.read_at(reader, offset, buf.get(), original.size(), got) &&
         std::string_view(buf.get(), got) == original;
}

// What the change left, for the looks after it.
struct Left {
  std::int64_t length = 0;  // where the file ends
  // The modification times that welpo's own write and cut gave the file,
  // as looked at after them: a time read back that is one of these is no
  // other program's, the file system ignored the times it was given.
  std::vector<FileTime> own_mtimes;
  bool own(const FileTime& t) const {
    return std::find(own_mtimes.begin(), own_mtimes.end(), t) != own_mtimes.end();
  }
};

// Looks at the length of `writer`; where it is not `left.length`, cuts once
// more and flushes, and looks again: a file system may drop a cut that it
// answered with success (s3fs keeps the old length when it uploads a
// shorter file at the flush; a second cut after that flush is kept).
// `kept` says whether the file ends there now.
Error keep_length(platform::System& sys, File& writer, Left& left, bool& kept, bool cut_first) {
  kept = false;
  FileInfo now;
  Error err;
  if (!cut_first) {
    if ((err = sys.stat(writer, now))) return err;
    left.own_mtimes.push_back(now.mtime);
    if ((kept = now.size == left.length)) return {};
  }
  if (!err) err = sys.set_length(writer, left.length);
  if (!err) err = sys.flush(writer);
  if (!err) err = sys.stat(writer, now);
  if (err) return err;
  left.own_mtimes.push_back(now.mtime);
  kept = now.size == left.length;
  return {};
}

// The change itself, from the first write until the archive is consistent
// and on the storage: the new field and length, or, when a step fails, the
// old ones again. kDamaged without an error: the file system did not keep
// the new length.
Result change(platform::System& sys, File& reader, File& file, const FileInfo& info,
              std::int64_t position, std::string_view original, std::string_view field,
              Left& left, bool distant) {
  const std::int64_t end = position + static_cast<std::int64_t>(field.size());
  left.length = end;
  bool cut = false;
  Error err = sys.write_at(file, position, field);
  if (!err && distant && end >= info.size) {
    // No cut follows: the look after the write and the flush depend on
    // nothing between them, and go out together once the write is done. A
    // program that wrote meanwhile is told as below; the flush it shared
    // moved none of its bytes.
    FileInfo now;
    Error looked;
    sys.flush_and_stat(file, false, err, looked, now);
    if (!looked && now.size != std::max(info.size, end)) return {Outcome::kForeignWrite, {}};
    if (!looked) left.own_mtimes.push_back(now.mtime);
    if (!err) err = looked;
    if (!err) return {};
  } else if (!err) {
    // A program that takes no lock (another ZIP tool appending in place)
    // may have written meanwhile: then the file is longer than this write
    // left it, and cutting it, or putting the old bytes back, would destroy
    // what that program added. One look serves both checks: nothing of
    // welpo's runs between it and the cut.
    FileInfo now;
    err = sys.stat(file, now);
    if (!err && now.size != std::max(info.size, end)) return {Outcome::kForeignWrite, {}};
    if (!err) left.own_mtimes.push_back(now.mtime);
    // A longer or equal field leaves the length right by itself.
    cut = !err && end < info.size;
    if (cut) err = sys.set_length(file, end);
    if (!err) err = sys.flush(file);
  }
  if (!err && !cut) return {};
  if (!err) {
    // The cut is looked at once it is on the storage, not assumed.
    bool kept = false;
    err = keep_length(sys, file, left, kept, false);
    if (!err) return kept ? Result{} : Result{Outcome::kDamaged, {}};
  }

  // Every step of the undo is tried whatever the one before gives: a write
  // that failed half way may have grown the file too. An undo that did not
  // reach the storage is no undo, whatever reading back shows.
  Error undo = sys.write_at(file, position, original);
  Error uncut = sys.set_length(file, info.size);
  Error flushed = sys.flush(file);
  if (!flushed && holds_original(sys, reader, position, original, info.size)) {
    return {Outcome::kUndone, err};
  }
  return {Outcome::kDamaged, undo ? undo : uncut ? uncut : flushed ? flushed : err};
}

// Whether `file` holds `field` at `position` and ends right after it: the
// archive as this update left it.
bool holds_field(platform::System& sys, File& file, std::int64_t position, std::string_view field) {
  auto buf = std::make_unique_for_overwrite<char[]>(field.size() + 1);
  std::size_t got = 0;
  return !sys.read_at(file, position, buf.get(), field.size() + 1, got) &&
         std::string_view(buf.get(), got) == field;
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
  // Each request is a round trip: those that need not wait for each other
  // go out together. The reader's close is still waited for, since the lock
  // lasts until it is done. Handed to the ring instead, a close of a FUSE
  // file goes to the ring's kernel worker (its flush may wait), and there
  // it reached the server 0.1 to 0.5 s late, and its release up to 0.4 s
  // after that, under four runs at once on lagfs (1,514 releases 0.2 s or
  // more after the file's last request in one round; 6 with the close made
  // here). Another run waits at most kLockWaitMs for the lock: its waits
  // grew from at most 0.4 to 0.74 s to 1.5 to 1.9 s, and under load some
  // passed the bound and were told as another program's lock.
  bool distant = false;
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

// Reads the tail of `file`, `found.info.size` bytes long, and locates its
// end record. A result where the archive ends here: not located, cut
// meanwhile, or holding the field already.
std::optional<Result> locate_read(const Request& request, Found& found);

std::optional<Result> locate(platform::System& sys, File& file, const Request& request,
                             Found& found) {
  bool short_read = false;
  if (Error err = read_tail(sys, file, found.info.size, found.tail, short_read)) {
    return Result{Outcome::kCannotRead, err};
  }
  if (short_read) return Result{Outcome::kChanged, {}};
  return locate_read(request, found);
}

// Locates the end record in the tail read already.
std::optional<Result> locate_read(const Request& request, Found& found) {
  const std::optional<std::int64_t> position = findend(found.tail, found.info.size);
  if (!position) return Result{Outcome::kNotLocated, {}};
  found.position = *position;
  // Everything from the length field to the end lies in the tail.
  found.original = found.tail.bytes.substr(static_cast<std::size_t>(*position - found.tail.start));
  // Where those bytes are the field already, there is nothing to write, and
  // the file is never opened for writing.
  if (found.original == request.field) return Result{Outcome::kUpdated, {}, true};
  return std::nullopt;
}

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
    files.distant = sys.round_trips(reader, info.device);
    request.opened(info, files.distant);
  }
  // What the system holds for the open file already, without a request:
  // where each request is a round trip, the tail is read at the length
  // held there while the lock is asked for, and the look under the lock
  // says whether that read counts. That read goes around the client's
  // cache: made while another run updates the file, through the cache it
  // could leave there the bytes from before that run's write, for every
  // later read on this machine (under the lock too) to take, whatever the
  // looks say (runs at once over FUSE then skipped whole archives as no
  // ZIP file).
  FileInfo held;
  bool have_held = false;
  if (!request.opened) have_held = !sys.cached_stat(reader, held);
  if (!request.opened) files.distant = have_held && sys.round_trips(reader, held.device);
  if (files.distant && !have_held) have_held = !sys.cached_stat(reader, held);
  bool read_early = false;  // the tail read beside the lock, at the held length
  // Locked before anything that counts is read: another welpo run may be
  // rewriting this very tail, and waiting for it means reading what it
  // wrote.
  Error locked;
  // Only where a look can tell whether it counts: where the change time
  // tells nothing, the read would be made again under the lock anyway.
  if (files.distant && have_held && held.regular && change_time_tells(held)) {
    const std::int64_t length = std::min(held.size, kMaxScanBack);
    std::size_t got = 0;
    Error read_error;
    locked = sys.try_lock_reading(reader, held.size - length, found.tail.storage.data(),
                                  static_cast<std::size_t>(length), got, read_error);
    read_early = !read_error && got == static_cast<std::size_t>(length);
    // Another holder: waited for as ever; the look under the lock tells
    // whether the file moved meanwhile.
    if (locked.what() == Failure::kBusy) locked = lock(sys, reader);
  } else {
    locked = lock(sys, reader);
  }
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
  // The early read counts only where the file under the lock is the one
  // held when it was read: the same file, length, modification and change
  // time, and a change time that tells. Its access time is the one from
  // before that read, which a file system that ignores the request not to
  // move it may have moved.
  read_early = read_early && change_time_tells(held) && same_file(held, info);
  if (read_early) {
    info.atime = held.atime;
    const std::int64_t length = std::min(info.size, kMaxScanBack);
    found.tail.start = info.size - length;
    found.tail.bytes = {found.tail.storage.data(), static_cast<std::size_t>(length)};
  }
  files.guard.emplace(sys, reader, info);
  if (found.locked) {
    return read_early ? locate_read(request, found) : locate(sys, reader, request, found);
  }

  // Without the lock another run may be changing the tail while it is read:
  // between its write and its cut a shorter comment does not locate. A tail
  // that is not located, or read short, is read again under a shared lock,
  // which waits for any run that holds the exclusive one and is had on a
  // file open for reading, and that read counts; where the file system
  // refuses even that lock, it is read again while the file's length or
  // change time moves, bounded as the wait for a lock is.
  std::optional<Result> ended =
      read_early ? locate_read(request, found) : locate(sys, reader, request, found);
  if (!ended || (ended->outcome != Outcome::kNotLocated && ended->outcome != Outcome::kChanged)) {
    return ended;
  }
  FileInfo now;
  const Error shared = lock_shared(sys, reader);
  // Held for longer than another run holds an archive: not another run.
  if (shared.what() == Failure::kBusy) return Result{Outcome::kLocked, {}};
  if (!shared) {
    Error err = sys.stat(reader, now);
    if (!err && moved(info, now)) {
      info = now;
      files.guard->rebase(now);
      ended = locate(sys, reader, request, found);
    }
    // Given up before anything is opened for writing: the exclusive lock
    // there would wait for this one.
    sys.unlock(reader);
    if (err) return Result{Outcome::kCannotRead, err};
    return ended;
  }
  const std::int64_t give_up = sys.monotonic_ms() + kLockWaitMs;
  int pause = 1;
  for (;;) {
    if (Error err = sys.stat(reader, now)) return Result{Outcome::kCannotRead, err};
    if (!moved(info, now)) return ended;
    if (sys.monotonic_ms() >= give_up) return Result{Outcome::kChanged, {}};
    sys.sleep_ms(pause);
    pause = std::min(pause * 2, 50);
    if (Error err = sys.stat(reader, info)) return Result{Outcome::kCannotRead, err};
    ended = locate(sys, reader, request, found);
    if (!ended || (ended->outcome != Outcome::kNotLocated && ended->outcome != Outcome::kChanged)) {
      return ended;
    }
  }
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
  if (same_but_ctime(found.info, reopened)) {
    // Only the change time moved: by the open itself where that copied the
    // file up into another layer, or by another program. The bytes tell.
    Result same = same_tail(sys, updater, found.tail);
    if (same.outcome == Outcome::kUpdated) return std::nullopt;
    if (found.locked || same.outcome != Outcome::kChanged) return same;
  } else if (found.locked || !same_name(found.info, reopened)) {
    return Result{Outcome::kChanged, {}};
  }
  // Read without the lock, and changed since: another run held the lock and
  // updated it meanwhile. The tail read now, under the lock, is the one that
  // counts, as where the reader holds the lock.
  found.info = reopened;
  files.guard->rebase(reopened);
  return locate(sys, updater, request, found);
}

// A server that puts off the write time of a write until the file that
// wrote is closed (Samba: the look after the write still shows the old
// time) stamps it when the writer's release reaches it, and a FUSE or SMB
// client sends that release after close has returned. Times set before the
// stamp lands are overwritten by it with no trace left for any read back,
// so the stamp is waited for first: the modification time moves from the
// one the archive had. A bounded wait: a server that never stamps costs it
// once, and the file system is not waited for again in this run.
void wait_for_release_stamp(platform::System& sys, File& reader, const FileTime& before) {
  const std::int64_t give_up = sys.monotonic_ms() + kReleaseStampWaitMs;
  int pause = 1;
  for (;;) {
    FileInfo now;
    if (sys.fresh_stat(reader, now) || !(now.mtime == before)) return;
    if (sys.monotonic_ms() >= give_up) {
      sys.no_stamp_at_release(reader);
      return;
    }
    sys.sleep_ms(pause);
    pause = std::min(pause * 2, 50);
  }
}

// Restores the saved times, puts them on the storage and reads them back,
// and the length with them. Where the writer is to be closed first (a
// server may stamp the write time at that close), the times go through the
// reader.
Result restore_times(platform::System& sys, const Request& request, OpenFiles& files,
                     const Found& found, Left& left, bool close_writer, Result result) {
  const FileInfo& info = found.info;
  bool again = false;  // set once more: for a late stamp, or after a second cut
  if (close_writer && result.outcome == Outcome::kUpdated && !left.own_mtimes.empty() &&
      left.own_mtimes.back() == info.mtime && sys.stamps_after_close(files.reader)) {
    files.updater.close();
    wait_for_release_stamp(sys, files.reader, info.mtime);
  }
  for (;;) {
    if (close_writer) files.updater.close();
    File& file = close_writer ? files.reader : files.updater;
    Error err = sys.set_times(file, info.atime, info.mtime);
    FileInfo back;
    if (!err && files.distant && !again && left.length >= info.size) {
      // Once the times are set, their flush and the look at them go out
      // together. Not after a cut: a file system that drops a cut at a
      // flush (s3fs) would show the length from before it.
      Error looked;
      sys.flush_and_stat(file, true, err, looked, back);
      if (!err) err = looked;
    } else {
      if (!err) err = sys.flush_all(file);
      if (!err) err = sys.stat(file, back);
    }
    // Only an update reports lost times: an undone or damaged archive has
    // worse news, and its line carries that.
    if (result.outcome != Outcome::kUpdated) return result;
    if (err) return {Outcome::kTimesLost, err};
    if (back.size != left.length) {
      // The file system dropped the cut after all, at the flush of the
      // times or at the writer's close: cut once more, then set the times
      // again, since the cut moves them.
      if (again) return {Outcome::kDamaged, {}};
      again = true;
      // Whatever comes of it, the times are set again after it.
      Error e;
      if (!files.updater.valid()) {
        e = sys.reopen_update(files.reader, request.path, request.follow_links, files.updater);
      }
      bool kept = false;
      if (!e) e = keep_length(sys, files.updater, left, kept, true);
      if (e || !kept) result = {Outcome::kDamaged, e};
      continue;
    }
    const TimeBack m = judge(info.mtime, back.mtime);
    if (m == TimeBack::kKept) {
      // An access time read back later than the one set was moved by a
      // program that read the archive meanwhile (a backup, an indexer):
      // a read changes no byte. Only one lost is news.
      if (judge(info.atime, back.atime) == TimeBack::kLost) return {Outcome::kTimesLost, {}};
      return result;
    }
    // The very time welpo's own write left: the file system ignored the
    // times it was given.
    if (left.own(back.mtime)) return {Outcome::kTimesLost, {}};
    if (m == TimeBack::kLost) return {Outcome::kTimesLost, {}};
    // Later than the one set. A server that stamps the write time when the
    // writer's release reaches it (after close returned) may do so after
    // the times were set: where the file lies on such a mount and is still
    // exactly as this update left it, that stamp has come now, and the
    // times are set once more. (On a local disk no stamp comes late: a
    // later time there is another program's.)
    if (close_writer && !again && sys.stamps_after_close(files.reader) &&
        holds_field(sys, files.reader, found.position, request.field)) {
      again = true;
      continue;
    }
    // Else another program set the time, or changed the file, meanwhile.
    return {Outcome::kForeignWrite, {}};
  }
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
  Left left;
  Result result = change(sys, files.reader, files.updater, found.info, found.position,
                         found.original, request.field, left, files.distant);
  // After a write by another program the file and its times are that
  // program's now: putting the old modification time back would hide its
  // change from backups.
  if (result.outcome == Outcome::kForeignWrite) return result;
  // The times go through the file that holds the lock, or that wrote where
  // times set there last; else the writer is closed first, since a server
  // may stamp the write time at that close (SMB), and they are set through
  // the reader.
  const bool close_writer = found.locked && !sys.times_outlast_writer();
  return restore_times(sys, request, files, found, left, close_writer, result);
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
