// The program proper, started by the system's own entry point (main on
// POSIX in posix_main.cpp, wmain on Windows in windows_main.cpp) with the
// arguments as the C runtime split them, in UTF-8, the program's path first.
#pragma once

#include <string>
#include <vector>

int welpo_main(const std::vector<std::string>& argv);
