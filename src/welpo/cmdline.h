// Splitting a command line handed over as one text into its words, for
// systems that leave that to the program (Windows).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace welpo {

// Words are separated by runs of blanks and tabs. A double quote opens a
// quoted stretch that the next one closes, blanks and tabs inside it
// belonging to the word; a quote also ends the word under way, so text
// written directly before or after a stretch is a word of its own, and an
// empty stretch gives no word. A backslash directly before a double quote
// is a quote character in the word that neither opens nor closes a stretch;
// every other backslash is ordinary, so C:\ARC\*.ZIP stays whole. A stretch
// left open runs to the end of the text.
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace welpo
