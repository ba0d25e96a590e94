// The Windows entry point: wide, so no argument passes through the ANSI code
// page. MinGW-w64's runtime expands no wildcard here unless CRT_glob.o is
// linked in, and the program takes its words from the command line itself.
#include "platform/entry.h"
#include "platform/windows_native.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(platform::to_utf8(argv[i]));
  return welpo_main(args);
}
