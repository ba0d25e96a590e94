// The design's command-line switches: "/r" for remove mode, "/?" for the
// usage text. The options beginning with "-" are in options.h.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace welpo {

// Whether a text, as typed, names an existing directory.
using IsDirectory = std::function<bool(std::string_view text)>;

// What one of the first two arguments asks for.
struct Switches {
  std::string text;      // the argument without the switches written onto its end
  bool recom = false;    // "/r" or "/R"
  bool usage = false;    // "/?"
  bool operator==(const Switches&) const = default;
};

// Reads the switches of `arg`. "/r", "/R" and "/?" count as the whole
// argument, or written onto its end ("*.zip/r", "a.zip/r/?"), and then only
// when the text before them names no existing directory: on POSIX "/"
// separates directories, and "releases/r" or "zips/?" may well be a path.
// Anywhere else they are part of the path ("notez/readme.txt" must never
// select remove mode).
Switches read_switches(std::string_view arg, const IsDirectory& is_directory);

}  // namespace welpo
