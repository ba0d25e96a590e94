// Rewriting one archive's comment in place.
#pragma once

#include <string>
#include <string_view>

#include "platform/system.h"

namespace archive {

enum class Outcome {
  kUpdated,
  kNotLocated,    // no end record owns the end of the file, or not a regular file
  kTimesNotKept,  // its times could not be kept: left unread and untouched
  kCannotRead,    // not openable for reading, or its tail could not be read
  kLocked,        // another program kept it locked, or open for writing
  kChanged,       // another program changed it while it was read, or appended to it
  kCannotOpen,    // not openable for reading and writing
  kUndone,        // a write or the length change failed; the archive is as it was
  kDamaged,       // ... and reading it back shows it is not
  kTimesLost,     // updated, but the old date and time could not be restored
};

struct Result {
  Outcome outcome = Outcome::kUpdated;
  int error = 0;  // the system's code behind an outcome, where it has one
  bool operator==(const Result&) const = default;
};

// Writes `field` (the two length bytes, then the comment) at the archive's
// comment length field and ends the file right after it. The archive is
// read first, under an exclusive lock held to the end, and opened for
// writing only once it is known to be updated; a file that is skipped keeps
// its bytes, length and times. Any failure after the first change puts the
// original bytes and length back, and reading back decides between kUndone
// and kDamaged. `follow_links` when the directory listed the archive as a
// symbolic link.
Result putcomment(platform::System& sys, const std::string& path, bool follow_links,
                  std::string_view field);

}  // namespace archive
