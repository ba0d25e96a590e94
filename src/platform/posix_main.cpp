// The POSIX entry point: the shell has split the arguments already.
#include "platform/entry.h"

int main(int argc, char** argv) { return welpo_main(std::vector<std::string>(argv, argv + argc)); }
