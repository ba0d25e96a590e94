// The archive mask on the file system: whether anything matches it, and the
// walk that hands every match to the comment writer.
#pragma once

#include "welpo/search.h"
#include "welpo/context.h"

namespace welpo {

// Starts a search for the archive mask; 0 when at least one archive matches.
int find_archives(const RunContext& ctx, Ffblk& ff);

// Prints a progress line for every match of `ff` (a search that
// find_archives started, at its first match) and updates it, then reports
// what went wrong, if anything, over that line. Returns the highest exit
// status of the lines printed.
int walk(const RunContext& ctx, Ffblk& ff);

}  // namespace welpo
