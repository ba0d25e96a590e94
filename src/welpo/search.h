// Directory search: the regular files of one directory whose names match a
// wildcard pattern, handed out one at a time in a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace welpo {

// One search's state. The matches are all read when the search starts, so
// files changed while it runs are still visited exactly once. They are kept
// packed (a directory of 100,000 archives costs a few MiB): the names back
// to back, and per match where its name lies and which file it is.
class Ffblk {
 public:
  std::string dir;      // the directory searched, as findfirst was given it
  platform::Error error;  // why the directory could not be read, if it could not
  std::size_t next = 0;   // the match after the current one
  std::string ff_name;    // the current match, as the directory holds it
  bool ff_link = false;   // listed as a symbolic link: opening it follows it

  std::size_t size() const { return matches_.size(); }
  std::string_view name(std::size_t i) const {
    return std::string_view(names_).substr(matches_[i].name_at, matches_[i].name_size);
  }
  bool link(std::size_t i) const { return matches_[i].link; }

  void add(const platform::DirEntry& entry);
  void sort();

 private:
  struct Match {
    std::uint32_t name_at;
    std::uint16_t name_size;
    bool link;
  };
  std::string names_;
  std::vector<Match> matches_;
};

// True when `name` matches `pattern`: ASCII letter case ignored, "*" any run
// of characters (dots included), "?" exactly one. When `dot_hidden`, a
// leading "." in `name` is matched only by a leading "." in `pattern`, as a
// shell does it.
bool wildcard_match(std::string_view pattern, std::string_view name, bool dot_hidden = true);

// Starts a search in `dir` ("" is the current directory; a path as
// System::directory_path gives it). Only regular files and links to
// them match. Returns 0 with the first match in ff.ff_name, nonzero when
// nothing matches or the directory cannot be read (ff.error says why).
int findfirst(platform::System& sys, const std::string& dir, std::string_view pattern, Ffblk& ff);
// The same for the names that match any of `patterns`, each found once.
int findfirst(platform::System& sys, const std::string& dir, const std::vector<std::string>& patterns,
              Ffblk& ff);
// Moves to the next match; nonzero when there is none.
int findnext(Ffblk& ff);

}  // namespace welpo
