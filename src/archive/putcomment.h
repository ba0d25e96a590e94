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
  kUndone,        // a write, the length change or the flush failed; the archive is as it was
  kDamaged,       // ... and reading it back shows it is not
  kTimesLost,     // updated, but its old date and time could not be restored
  kForeignWrite,  // another program wrote to it during the update: left as that program left it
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
  // file is in flight in this run. May be empty.
  std::function<void(const platform::FileInfo&)> opened = {};
  // Called exactly once, with the result putcomment then returns, before
  // the archive's files are closed: the walk reports the archive there, so
  // that the next one does not wait for a close. May be empty.
  std::function<void(const Result&)> settled = {};
};

// Writes the request's field at the archive's comment length field and ends
// the file right after it. The archive is read first, under an exclusive
// lock held to the end, and opened for writing only once it is known to be
// updated; a file that is skipped, or already holds the field, keeps its
// bytes, length and times. The data are on the storage before the times
// are restored, and the times are read back. Any failure after the first
// change puts the original bytes and length back, and reading back decides
// between kUndone and kDamaged.
Result putcomment(platform::System& sys, const Request& request);

}  // namespace archive
