// The comments a listing reads (as an update reads an archive, never
// opening it for writing), each held from its worker to its report.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "archive/putcomment.h"
#include "platform/system.h"

namespace welpo {

// The comments read by the workers of a listing, each held from its read
// to its report: no more are kept than archives are in flight.
class CommentsInFlight {
  std::mutex mutex_;
  std::map<std::size_t, std::string> held_;

 public:
  // Reads archive `i` as archive::readcomment does, keeping its comment for take().
  archive::Result read(platform::System& sys, const archive::Request& request, std::size_t i);
  // Archive i's comment, once; nothing where it could not be read.
  std::optional<std::string> take(std::size_t i);
};

}  // namespace welpo
