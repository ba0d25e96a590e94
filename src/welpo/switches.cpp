// Switch detection.
#include "welpo/switches.h"

namespace welpo {

Switches read_switches(std::string_view arg, const IsDirectory& is_directory) {
  Switches s;
  // Switches come off the end one at a time, each only while what stands
  // before it is no directory: "x/r/?" asks for the usage text over the mask
  // "x", while "releases/r" with a directory "releases" stays a path.
  while (arg.size() >= 2 && arg[arg.size() - 2] == '/') {
    const char c = arg.back();
    if (c != 'r' && c != 'R' && c != '?') break;
    std::string_view before = arg.substr(0, arg.size() - 2);
    if (!before.empty() && is_directory(before)) break;
    (c == '?' ? s.usage : s.recom) = true;
    arg = before;
  }
  s.text = std::string(arg);
  return s;
}

}  // namespace welpo
