// Settling the command line and the environment.
#include "welpo/settle.h"

namespace welpo {

Environment environment(platform::System& sys) {
  Environment env;
  env.cmnt = sys.getenv("CMNT");
  // The layer's own reading of a directory part, so that a switch is told
  // from a path by the rule that later finds the archives.
  env.is_directory = [&sys](std::string_view text) {
    std::optional<std::string> path = sys.directory_path("", text);
    return path && sys.file_kind(*path) == platform::FileKind::kDirectory;
  };
  return env;
}

Invocation settle(const std::vector<std::string>& words, const Environment& env) {
  Invocation inv;
  auto end_with = [](Ask ask) {
    Invocation ended_run;
    ended_run.ask = ask;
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
  if (has_second) {
    inv.cfile = words[1];
  } else {
    // Remove mode needs CMNT too: a lone "/r" is no exception.
    inv.cfile = env.cmnt.value_or("");
    inv.cfile_from_cmnt = true;
    if (!has_mask) inv.typed_mask = "*";
    if (inv.cfile.empty()) return end_with(Ask::kNoCmnt);
  }
  return inv;
}

}  // namespace welpo
