// Rewriting one archive's comment in place.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/system.h"

namespace archive {

enum class Outcome {
  kUpdated,       // or nothing to change: the field was already there
  kNotLocated,    // no end record owns the end of the file, or not a regular file
  kTimesNotKept,  // its times could not be kept: left unread and untouched
  kCannotRead,    // not openable for reading, or its tail could not be read
  kLocked,        // another program kept it locked, or open for writing
  kChanged,       // another program changed it before the update began
  kCannotOpen,    // not openable for reading and writing
  kUndone,        // a write, the length change or the flush failed; the archive is as it was, on disk
  kDamaged,       // ... and reading it back shows it is not; with no error: the new length was not kept
  kTimesLost,     // updated, but its old date and time could not be restored
  kForeignWrite,  // another program wrote to it, or set its times, during the update: left as it left it
  kForeignLink,   // a symbolic link that may not be followed (see System::open_archive): left unread
};

struct Result {
  Outcome outcome = Outcome::kUpdated;
  platform::Error error;  // the system's failure behind an outcome, where it has one
  // kUpdated with nothing to write: the field was there already, and the
  // file was never opened for writing.
  bool unchanged = false;
  bool operator==(const Result&) const = default;
};

struct Request {
  std::string path;           // the archive, as the directory holds it
  bool follow_links = false;  // the directory listed it as a symbolic link
  std::string_view field;     // the two length bytes, then the comment
  // Everything but the change: opened, locked, read, located and checked
  // for writing, but never opened for writing.
  bool dry_run = false;
  // The directory held open, where the walk has one (see
  // System::open_directory), and the archive's name in it.
  const platform::File* directory = nullptr;
  std::string_view name = {};
  // Called once the archive is open, with what the open file says it is
  // (device and inode; on Windows the volume and file index), before it is
  // locked or read: the walk waits there while an earlier name of the same
  // file is in flight in this run. `far`: each request to it is a round
  // trip to storage far away (System::round_trips). May be empty.
  std::function<void(const platform::FileInfo&, bool far)> opened = {};
  // Called exactly once, with the result putcomment then returns, before
  // the file opened for reading is closed and before a moved access time
  // of a file left alone is set back: the walk reports the archive there,
  // so that the next one does not wait for either. (The file that wrote is
  // closed before, where the times are set after its close.) May be empty.
  std::function<void(const Result&)> settled = {};
};

// Writes the request's field at the archive's comment length field and ends
// the file right after it, in two halves.
//
// Reading: the archive is opened for reading, told which file it is (for
// `opened`, from what the system holds, no round trip), locked, looked at
// (how long it is), and its tail read and located. Where the file system
// locks only files open for writing (NFS), it is read without the lock.
// A file that is not located, is skipped or already holds the field is
// never opened for writing, and keeps its bytes, length and times.
//
// Writing (not in a dry run, which asks instead whether the open for
// writing would be refused): opened for writing, and it must still be the
// file that was read; where the lock could not be had on the reader, it is
// taken here and the tail read again, and it must be the bytes read first.
// Then written, cut, and its data flushed; then its times restored (once
// the file that wrote is closed, unless that one holds the lock), flushed
// and read back: kUpdated means the bytes and the times are on the
// storage. Any failure after the first change puts the original bytes and
// length back, and only an undo that reached the storage and reads back
// (through the reader) with the original length and bytes is kUndone; else
// kDamaged. The new length is looked at after the cut and with the times;
// where it was not kept, the cut is made once more, and kDamaged without an
// error where that is not kept either. A modification time read back later
// than the one set is kForeignWrite, unless it is the time the update's own
// write left (the times were ignored: kTimesLost), or the file still holds
// just what the update wrote and the writer was closed before the times
// were set (a late stamp of the write time: they are set once more). An
// access time read back later is a reader's. Signals wait from the first
// change until the times are read back.
//
// Where the lock could not be had on the reader, a tail that does not
// locate while the file moves is read again; under the lock taken on the
// writer, a file that changed since it was read is read and located again
// there, and that read counts.
Result putcomment(platform::System& sys, const Request& request);

// The reading half alone, for a listing: the comment the archive holds now
// into `comment` (everything after its two length bytes), with kUpdated and
// `unchanged` set; else the outcome an update would skip it with, and
// `comment` empty. The request's field and dry-run flag are not used; the
// archive is never opened for writing and none of its times moves.
Result readcomment(platform::System& sys, const Request& request, std::string& comment);

}  // namespace archive
