// Switch detection.
#include "welpo/switches.h"

namespace welpo {

namespace {

bool names_directory(platform::System& sys, std::string_view text) {
  std::string path(text);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return sys.file_kind(path) == platform::FileKind::kDirectory;
}

}  // namespace

Switches read_switches(platform::System& sys, std::string_view arg) {
  Switches s;
  if (arg == "--help" || arg == "-h") s.usage = true;
  if (arg == "--version") s.version = true;
  if (s.usage || s.version) return s;
  // Switches come off the end one at a time, each only while what stands
  // before it is no directory: "x/r/?" asks for the usage text over the mask
  // "x", while "releases/r" with a directory "releases" stays a path.
  while (arg.size() >= 2 && arg[arg.size() - 2] == '/') {
    const char c = arg.back();
    if (c != 'r' && c != 'R' && c != '?') break;
    std::string_view before = arg.substr(0, arg.size() - 2);
    if (!before.empty() && names_directory(sys, before)) break;
    (c == '?' ? s.usage : s.recom) = true;
    arg = before;
  }
  s.text = std::string(arg);
  return s;
}

}  // namespace welpo
