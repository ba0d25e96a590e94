// How the listing shows an archive's comment to a person.
#pragma once

#include <string>
#include <string_view>

namespace report {

// The lines of `comment`, each behind two blanks and ended by "\n". An LF,
// a CR LF or a lone CR ends a line, except a CR at the start or right after
// a line's end: the comments this program writes put one before every line
// piece. Every other control and every character that reorders text shows
// as "?" (text::drives_terminal), so a comment cannot drive the terminal. "  (no comment)\n" for an empty one.
std::string listing_lines(std::string_view comment);

}  // namespace report
