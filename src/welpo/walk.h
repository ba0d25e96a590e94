// The archive mask on the file system: whether anything matches it, and the
// walk that hands every match to the comment writer.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "welpo/context.h"
#include "welpo/filemask.h"
#include "welpo/search.h"

namespace welpo {

// One mask, searched.
struct MaskSearch {
  std::string typed;     // as typed
  std::string filemask;  // the archive mask as the not-found line shows it
  MaskParts shown;       // its drive and directory as shown: the start of every cfile
  std::unique_ptr<TreeSearch> search;
  bool found = false;  // at least one archive
  // Where nothing was found and a directory of the search could not be
  // read: "Error: the directory ... cannot be read: ...\n", else "".
  std::string unreadable;
};

// The directories already read for the masks of one run, by path: a
// listing of many masks reads each directory once.
using ReadDirectories = std::map<std::string, std::shared_ptr<const Entries>>;

// Searches for `typed_mask` (the whole tree below its directory where the
// run is recursive), as far as the first archive: first with the typed
// name, and only where the whole search finds nothing with the design's.
// With `read`, a directory searched alone is read only where no mask
// before read it.
MaskSearch find_archives(const RunContext& ctx, const std::string& typed_mask,
                         ReadDirectories* read = nullptr);

// Prints a progress line for every item of a search that found archives and
// updates each archive, then reports what went wrong, if anything, over
// that line; a directory that could not be read is told in its place.
// Returns the highest exit status of the lines printed.
int walk(const RunContext& ctx, MaskSearch& mask);

}  // namespace welpo
