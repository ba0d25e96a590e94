// Reading the comment an archive holds, as a dry run reads the archive:
// opened for reading only, locked where the file system allows it, located,
// and never opened for writing; no time moves.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "archive/putcomment.h"
#include "platform/system.h"

namespace welpo {

// The comment of the archive `request` names (its path, link flag and
// directory; the field and the dry-run flag are not used) into `comment`.
// kUpdated with `unchanged` set when it was read; otherwise the outcome the
// real run would skip the archive with, and `comment` empty.
archive::Result read_comment(platform::System& sys, const archive::Request& request,
                             std::string& comment);

// The comments read by the workers of a listing, each held from its read
// to its report: no more are kept than archives are in flight.
class CommentsInFlight {
  std::mutex mutex_;
  std::map<std::size_t, std::string> held_;

 public:
  // Reads archive `i` as read_comment does, keeping its comment for take().
  archive::Result read(platform::System& sys, const archive::Request& request, std::size_t i);
  // Archive i's comment, once; nothing where it could not be read.
  std::optional<std::string> take(std::size_t i);
};

}  // namespace welpo
