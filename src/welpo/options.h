// The command line's options: one table, read by the option loop and by
// the help text alike, so the two cannot disagree.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "welpo/settle.h"

namespace welpo {

struct Option {
  std::string_view short_name;  // "-n"; empty where there is none
  std::string_view long_name;   // "--dry-run"; empty where there is none
  // The flag it sets, taken out of the arguments wherever it stands before
  // "--". Null for what is read in place instead: the usage and version
  // requests count only as the whole first or second argument, as "/?"
  // does, and "--" itself ends the options.
  bool Invocation::*sets;
  std::string_view help;  // one line, no line end
};

std::span<const Option> options();

// The option of that exact name (no abbreviation, no "=value", no
// bundling such as "-lq"), or null.
const Option* find_option(std::string_view arg);

// The options for the help text, one a line: "  -n, --dry-run  ...\n".
std::string option_lines();

}  // namespace welpo
