// Directory search: the regular files of one directory whose names match a
// wildcard pattern, handed out one at a time in a fixed order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace welpo {

// One search's state. The matches are all read when the search starts, so
// files changed while it runs are still visited exactly once.
struct Ffblk {
  std::vector<platform::DirEntry> matches;  // sorted by name, in bytes
  std::size_t next = 0;
  std::string ff_name;  // the current match, as the directory holds it
  bool ff_link = false;  // listed as a symbolic link: opening it follows it
};

// True when `name` matches `pattern`: ASCII letter case ignored, "*" any run
// of characters (dots included), "?" exactly one. When `dot_hidden`, a
// leading "." in `name` is matched only by a leading "." in `pattern`, as a
// shell does it.
bool wildcard_match(std::string_view pattern, std::string_view name, bool dot_hidden = true);

// Starts a search in `dir` ("" is the current directory; a path as
// System::directory_path gives it). Only regular files and links to
// them match. Returns 0 with the first match in ff.ff_name, nonzero when
// nothing matches or the directory cannot be read.
int findfirst(platform::System& sys, const std::string& dir, std::string_view pattern, Ffblk& ff);
// Moves to the next match; nonzero when there is none.
int findnext(Ffblk& ff);

}  // namespace welpo
