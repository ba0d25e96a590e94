// Rewriting one archive's comment in place.
#pragma once

#include <string>
#include <string_view>

#include "platform/system.h"

namespace archive {

enum class Outcome {
  kUpdated,
  kNotLocated,    // no end record owns the end of the file, or not a regular file
  kCannotOpen,    // not openable for reading and writing
  kTimesNotKept,  // its date and time could not be set back: left untouched
  kUndone,        // a write or the length change failed; the archive is as it was
  kDamaged,       // ... and putting it back failed too
  kTimesLost,     // updated, but the old date and time could not be restored
};

struct Result {
  Outcome outcome = Outcome::kUpdated;
  int error = 0;  // errno behind every outcome but kUpdated and kNotLocated
  bool operator==(const Result&) const = default;
};

// Writes `field` (the two length bytes, then the comment) at the archive's
// comment length field and ends the file right after it. The archive is
// opened once; its access and modification times are restored on every
// path. Any failure after the first change puts the original bytes and
// length back before returning.
// `follow_links` when the directory listed the archive as a symbolic link.
Result putcomment(platform::System& sys, const std::string& path, bool follow_links,
                  std::string_view field);

}  // namespace archive
