// The command-line switches: "/R" for remove mode, "/?" for the usage text.
#pragma once

#include <string_view>

#include "platform/system.h"

namespace welpo {

// True when `arg` selects remove mode: it is "/r" or "/R", or holds "/R" in
// either case somewhere. An occurrence whose preceding text names an
// existing directory is part of a path ("./releases/", "/srv/releases")
// and does not count: taken as the switch it would strip every archive
// in the current directory.
bool is_remove_switch(platform::System& sys, std::string_view arg);

bool asks_usage(std::string_view arg);

}  // namespace welpo
