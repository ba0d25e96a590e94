// What the command line and the environment ask of a run, settled before
// anything is searched: the mode, the mask and the comment file, or the
// message that ends the run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "welpo/switches.h"

namespace welpo {

struct Environment {
  std::optional<std::string> cmnt;        // CMNT
  IsDirectory is_directory;               // for a switch written onto a path
};

// The environment a run sees on `sys`; the directory test reads "\" as "/"
// wherever the system does.
Environment environment(platform::System& sys);

// What the run does after its banner, in the order the checks are made.
enum class Ask {
  kUsage,    // print the usage text
  kVersion,  // the banner alone
  kNoCmnt,   // fewer than two arguments and no CMNT value
  kRun,      // search, read and walk
};

struct Invocation {
  Ask ask = Ask::kRun;
  bool recom = false;           // remove mode
  std::string typed_mask{};     // as typed; "*.ZIP" for a bare switch, "*" for none
  std::string cfile{};          // the comment file as given: opened by this name
  bool cfile_from_cmnt = false;
  bool operator==(const Invocation&) const = default;
};

// `args` without the program's own name. Prints nothing; asks the
// environment only whether a text names a directory.
Invocation settle(const std::vector<std::string>& args, const Environment& env);

}  // namespace welpo
