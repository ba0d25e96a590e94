// Settling the command line and the environment.
#include "welpo/settle.h"

namespace welpo {

Environment environment(platform::System& sys) {
  Environment env;
  env.cmnt = sys.getenv("CMNT");
  env.jobs = sys.getenv("WELPO_JOBS");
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

Invocation settle(const std::vector<std::string>& args, const Environment& env) {
  Invocation inv;
  // The options come out first, wherever they stand, so the rules below see
  // the arguments as they would without them; "--" ends that, so a mask or a
  // comment file named "-n" can still be given. Only whole arguments count:
  // "-lq" or "--list=x" is an ordinary argument, as any other text is.
  std::vector<std::string> words;
  bool ended = false;
  for (const std::string& arg : args) {
    if (!ended && arg == "--") {
      ended = true;
    } else if (!ended && (arg == "-n" || arg == "--dry-run")) {
      inv.dry_run = true;
    } else if (!ended && (arg == "-l" || arg == "--list")) {
      inv.list = true;
    } else if (!ended && (arg == "-q" || arg == "--quiet")) {
      inv.quiet = true;
    } else if (!ended && arg == "--json") {
      inv.json = true;
    } else if (!ended && (arg == "-R" || arg == "--recursive")) {
      inv.recursive = true;
    } else if (!ended && arg == "--verbatim") {
      inv.verbatim = true;
    } else {
      words.push_back(arg);
    }
  }
  auto end_with = [&inv](Ask ask) {
    Invocation ended_run;
    ended_run.ask = ask;
    ended_run.dry_run = inv.dry_run;
    ended_run.list = inv.list;
    ended_run.quiet = inv.quiet;
    ended_run.json = inv.json;
    ended_run.recursive = inv.recursive;
    ended_run.verbatim = inv.verbatim;
    return ended_run;
  };

  // Only the first two arguments count.
  const bool has_mask = !words.empty(), has_second = words.size() >= 2;
  const Switches first = has_mask ? read_switches(words[0], env.is_directory) : Switches{};
  const Switches second = has_second ? read_switches(words[1], env.is_directory) : Switches{};
  if (first.usage || second.usage) return end_with(Ask::kUsage);
  if (first.version || second.version) return end_with(Ask::kVersion);

  // The text before a switch written onto the mask is the mask: "a.zip/r"
  // takes the comment out of A.ZIP alone.
  inv.typed_mask = first.text;
  if (first.recom && inv.typed_mask.empty()) inv.typed_mask = "*.ZIP";
  inv.recom = first.recom || second.recom;
  if (inv.list) {
    // A listing reads no comment: the second argument is not used, and
    // CMNT is not asked for.
    inv.recom = false;
    if (!has_mask) inv.typed_mask.assign(1, '*');
    if (words.size() > 1) {
      inv.list_masks = words;
      inv.list_masks[0] = inv.typed_mask;
    }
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
