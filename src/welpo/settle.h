// What the command line and the environment ask of a run, settled before
// anything is searched: the mode, the mask, the comment file, a dry run and
// how many archives are in flight at once, how the run reports, or the message that ends the run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "welpo/switches.h"

namespace welpo {

struct Environment {
  std::optional<std::string> cmnt;        // CMNT
  std::optional<std::string> jobs;        // WELPO_JOBS
  IsDirectory is_directory;               // for a switch written onto a path
  // The shell expands wildcards before the program sees them (POSIX), so a
  // third argument means an unquoted mask rather than one to ignore.
  bool shell_expands_wildcards = false;
};

// The environment a run sees on `sys`; the directory test reads "\" as "/"
// wherever the system does.
Environment environment(platform::System& sys);

// What the run does after its banner, in the order the checks are made.
enum class Ask {
  kUsage,    // print the usage text ("/?")
  kHelp,     // the usage text and the options (--help, -h)
  kVersion,  // the banner alone
  kNoCmnt,   // fewer than two arguments and no CMNT value
  kBadJobs,  // WELPO_JOBS is no number from 1 to 1024
  kUnknownOption,     // an argument before "--" that looks like an option and is none
  kTooManyArguments,  // a run that would change archives was given more than two
  kRun,      // search, read and walk
};

// WELPO_JOBS unset: the batch chooses how many are in flight as it goes.
inline constexpr int kChosenJobs = 0;
inline constexpr int kMaxJobs = 1024;

struct Invocation {
  Ask ask = Ask::kRun;
  bool dry_run = false;
  bool list = false;            // show the comments there; nothing read or changed
  bool quiet = false;           // only what went wrong
  bool json = false;            // JSON Lines for programs
  bool recom = false;           // remove mode
  bool recursive = false;       // the mask's directory and every one below it
  bool verbatim = false;        // the comment file's bytes as they are
  std::string typed_mask{};     // as typed; "*.ZIP" for a bare switch, "*" for none
  // A listing's masks, in the order given (the first is typed_mask).
  std::vector<std::string> list_masks{};
  std::string unknown_option{};  // as typed, for kUnknownOption
  std::string cfile{};          // the comment file as given: opened by this name
  bool cfile_from_cmnt = false;
  int jobs = kChosenJobs;
  bool operator==(const Invocation&) const = default;
};

// `args` without the program's own name. Prints nothing; asks the
// environment only whether a text names a directory. The checks rank:
// usage or help asked for, an unknown option, the version, more than two
// arguments, no CMNT, a bad WELPO_JOBS.
Invocation settle(const std::vector<std::string>& args, const Environment& env);

// WELPO_JOBS read as ASCII digits alone, 1 to 1024, leading zeros allowed;
// nothing for any other text. Unset and empty are kChosenJobs.
std::optional<int> jobs_from(const std::optional<std::string>& value);

}  // namespace welpo
