// Switch detection.
#include "welpo/switches.h"

#include <string>

namespace welpo {

bool is_remove_switch(platform::System& sys, std::string_view arg) {
  if (arg == "/r" || arg == "/R") return true;
  for (std::size_t at = arg.find('/'); at != std::string_view::npos; at = arg.find('/', at + 1)) {
    if (at + 1 >= arg.size() || (arg[at + 1] != 'r' && arg[at + 1] != 'R')) continue;
    std::string before(arg.substr(0, at));
    for (char& c : before) {
      if (c == '\\') c = '/';
    }
    if (before.empty()) before.push_back('/');
    if (sys.file_kind(before) != platform::FileKind::kDirectory) return true;
  }
  return false;
}

bool asks_usage(std::string_view arg) { return arg.find("/?") != std::string_view::npos; }

}  // namespace welpo
