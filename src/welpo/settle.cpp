// Settling the command line and the environment.
#include "welpo/settle.h"

#include <algorithm>

#include "welpo/options.h"

namespace welpo {

Environment environment(platform::System& sys) {
  Environment env;
  env.cmnt = sys.getenv("CMNT");
  env.jobs = sys.getenv("WELPO_JOBS");
  env.shell_expands_wildcards = platform::shell_expands_wildcards();
  // The layer's own reading of a directory part, so that a switch is told
  // from a path by the rule that later finds the archives.
  env.is_directory = [&sys](std::string_view text) {
    std::optional<std::string> path = sys.directory_path("", text);
    return path && sys.file_kind(*path) == platform::FileKind::kDirectory;
  };
  return env;
}

std::optional<int> jobs_from(const std::optional<std::string>& value) {
  if (!value || value->empty()) return kChosenJobs;
  int jobs = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    jobs = jobs * 10 + (c - '0');
    // Stops before a long run of digits can overflow.
    if (jobs > kMaxJobs) return std::nullopt;
  }
  if (jobs < 1) return std::nullopt;
  return jobs;
}

namespace {

// What the option loop leaves: the flags set, the other arguments in their
// order, and the first argument that looked like an option and is none.
struct Taken {
  Invocation flags;
  std::vector<std::string> words;
  std::string unknown;
};

// The options come out first, wherever they stand, so the rules after see
// the arguments as they would without them; "--" ends that, so a mask or a
// comment file named "-n" can still be given. Only whole arguments count:
// "-lq" or "--list=x" is no option. Any other argument before "--" that
// begins with "-" (but "-" alone, standard input) is an unknown option and
// comes out too: "-r" or "-v" must not become a mask or a comment file.
Taken take_options(const std::vector<std::string>& args) {
  Taken taken;
  bool ended = false;
  for (const std::string& arg : args) {
    const Option* option = ended ? nullptr : find_option(arg);
    if (ended || (!option && (arg.size() < 2 || arg[0] != '-'))) {
      taken.words.push_back(arg);
    } else if (!option) {
      if (taken.unknown.empty()) taken.unknown = arg;
    } else if (option->sets) {
      taken.flags.*(option->sets) = true;
    } else if (arg == "--") {
      ended = true;
    } else {
      taken.words.push_back(arg);  // read in place, among the first two
    }
  }
  return taken;
}

// Whether `word` is exactly that option's short or long name.
bool names(std::string_view word, std::string_view option) {
  const Option* found = find_option(word);
  return found && found == find_option(option);
}

}  // namespace

Invocation settle(const std::vector<std::string>& args, const Environment& env) {
  const Taken taken = take_options(args);
  const std::vector<std::string>& words = taken.words;
  // A run that ends early keeps every flag: they say how it reports.
  auto end_with = [&taken](Ask ask) {
    Invocation ended_run = taken.flags;
    ended_run.ask = ask;
    return ended_run;
  };

  // Only the first two arguments are read for switches.
  const bool has_mask = !words.empty(), has_second = words.size() >= 2;
  const Switches first = has_mask ? read_switches(words[0], env.is_directory) : Switches{};
  const Switches second = has_second ? read_switches(words[1], env.is_directory) : Switches{};
  auto either = [&](std::string_view option) {
    return (has_mask && names(words[0], option)) || (has_second && names(words[1], option));
  };
  // Help comes before the unknown option: it lists the options, which is
  // what the error would send the user to.
  if (either("--help")) return end_with(Ask::kHelp);
  if (first.usage || second.usage) return end_with(Ask::kUsage);
  if (!taken.unknown.empty()) {
    Invocation ended_run = end_with(Ask::kUnknownOption);
    ended_run.unknown_option = taken.unknown;
    return ended_run;
  }
  if (either("--version")) return end_with(Ask::kVersion);

  Invocation inv = taken.flags;
  // The text before a switch written onto the mask is the mask: "a.zip/r"
  // takes the comment out of A.ZIP alone.
  inv.typed_mask = first.text;
  if (first.recom && inv.typed_mask.empty()) inv.typed_mask = "*.ZIP";
  inv.recom = first.recom || second.recom;
  if (inv.list) {
    // A listing reads no comment and changes nothing: every argument is a
    // mask, a shell-expanded one too, and CMNT is not asked for. A bare
    // "/r" after the first names no archive.
    inv.recom = false;
    if (has_mask) inv.list_masks.push_back(inv.typed_mask);
    if (has_second && !(second.recom && second.text.empty())) {
      inv.list_masks.push_back(second.text);
    }
    inv.list_masks.insert(inv.list_masks.end(), words.begin() + std::min<std::size_t>(words.size(), 2),
                          words.end());
    if (!has_mask) inv.typed_mask.assign(1, '*');
    if (inv.list_masks.empty()) inv.list_masks.push_back(inv.typed_mask);
  } else if (words.size() > 2 && env.shell_expands_wildcards) {
    // The shell expanded an unquoted mask: the third argument is the rest
    // of it, and the second is an archive, not the comment file.
    return end_with(Ask::kTooManyArguments);
  } else if (has_second) {
    inv.cfile = words[1];
  } else {
    // Remove mode needs CMNT too: a lone "/r" is no exception.
    inv.cfile = env.cmnt.value_or("");
    inv.cfile_from_cmnt = true;
    if (!has_mask) inv.typed_mask.assign(1, '*');  // not = "*": g++ 12 -O3 warns falsely there
    if (inv.cfile.empty()) return end_with(Ask::kNoCmnt);
  }

  const std::optional<int> jobs = jobs_from(env.jobs);
  if (!jobs) return end_with(Ask::kBadJobs);
  inv.jobs = *jobs;
  return inv;
}

}  // namespace welpo
