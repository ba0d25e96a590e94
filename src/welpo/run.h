// One run of the program: the banner, the command line and the environment,
// the checks, and the walk over the matching archives.
#pragma once

#include <string>
#include <vector>

#include "platform/system.h"

namespace welpo {

// `args` are the command-line arguments without the program's own name.
// Every outcome is told on standard output; the exit status it returns
// sums them up (welpo/outcome.h): the highest status of the lines printed.
int run(platform::System& sys, const std::vector<std::string>& args);

}  // namespace welpo
