// The archive mask: splitting a path into drive, directory, name and
// extension, merging the parts back, and completing a mask to "*.ZIP" form;
// names as the texts show them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace welpo {

struct MaskParts {
  std::string drive;  // "" or a letter and ":"
  std::string dir;    // as typed, separator kept at its end
  std::string file;   // shown: at most kMaxFile characters
  std::string ext;    // with its "."; shown: at most kMaxExt characters
  bool operator==(const MaskParts&) const = default;
};

// The name and extension shown keep their 8.3 cuts: ABCDEFGHIJ is shown as
// ABCDEFGH.ZIP. They count characters, a whole UTF-8 sequence as one and
// any other byte as one, so RéSUMé-2024 is shown as RéSUMé-2.ZIP. The
// directory is never cut, since a cut one could name another directory
// that exists.
inline constexpr std::size_t kMaxFile = 8;
inline constexpr std::size_t kMaxExt = 4;

// kShown cuts the name and extension as the texts show them; kNone keeps
// them whole, as the archive search needs them: on a file system of long
// names a cut name would make my-release-2024.zip unreachable by its own
// name, and release-* would lose its wildcard.
enum class Cuts { kShown, kNone };

MaskParts fnsplit(std::string_view path, Cuts cuts = Cuts::kShown);
// Joins the parts, adding ":" after the drive letter and "\" after a
// directory that does not end in a separator.
std::string fnmerge(const MaskParts& parts);

// Splits `mask`, replaces any extension with ".ZIP" (and an empty name with
// "*"), and returns the parts; fnmerge of them is the archive mask.
MaskParts normalise(std::string_view mask, Cuts cuts = Cuts::kShown);

// The patterns the last component of a mask is searched with, uncut and in
// the letter case typed. On long names a dot is often part of the name
// (release-1.0.zip), and the design's rule of replacing what follows the
// last dot by ".ZIP" would leave such an archive unreachable; yet taking
// both at once would widen `release-1.0` to release-1.zip, an archive the
// user did not name.
struct SearchPatterns {
  // A name that matches any of these is found.
  std::vector<std::string> first;
  // Searched only where no name of the whole search matches `first`.
  std::vector<std::string> otherwise;
  bool operator==(const SearchPatterns&) const = default;
};

// No extension, or "zip": the design's name alone. An extension of
// wildcards alone (".*", ".?"): the design's name and the typed one with
// ".zip" appended, both at once. Any other: the typed one with ".zip"
// appended, otherwise the design's name (FOO.BAK still finds FOO.ZIP where
// no foo.bak.zip exists).
SearchPatterns search_patterns(std::string_view mask);

// Letters a to z become A to Z; every other byte stays.
std::string strupr(std::string_view text);

// A name fit for the terminal: each control (below 0x20, 0x7F, the C1
// controls) and each character that reorders text becomes "?", as
// text::shown_text says, so that a name holding ESC, CSI, CR or LF can
// neither drive the terminal nor break the lines a script reads, and none
// shows as another name. Only for showing: matching and opening use the
// real name.
std::string shown_name(std::string_view name);

}  // namespace welpo
