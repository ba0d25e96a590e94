// The table of options.
#include "welpo/options.h"

#include <algorithm>

namespace welpo {

namespace {

// option_lines prints the rows in this order. A row with a null member pointer sets no flag, so a
// caller must test it before use.
constexpr Option kOptions[] = {
    {"-n", "--dry-run", &Invocation::dry_run, "show what would be done; change nothing"},
    {"-l", "--list", &Invocation::list, "show the comments there; every argument is a mask"},
    {"-q", "--quiet", &Invocation::quiet, "say only what went wrong"},
    {"", "--json", &Invocation::json, "JSON Lines on standard output, for programs"},
    {"-R", "--recursive", &Invocation::recursive,
     "the mask's directory and every directory below it"},
    {"", "--verbatim", &Invocation::verbatim,
     "the comment file's bytes as they are: no CR added, no line cut"},
    {"-h", "--help", nullptr, "this text"},
    {"", "--version", nullptr, "the version alone"},
    {"", "--", nullptr, "the end of the options: a name beginning with - follows"},
};

// "-n, --dry-run" or "    --json": long names line up under each other.
std::string names_of(const Option& option) {
  std::string names = option.short_name.empty() ? "    " : std::string(option.short_name) + ", ";
  names += option.long_name;
  return names;
}

}  // namespace

std::span<const Option> options() { return kOptions; }

const Option* find_option(std::string_view arg) {
  // Without this an empty argument would equal the empty short name of --json, the first row
  // without one, and be taken for that option.
  if (arg.empty()) return nullptr;
  for (const Option& option : kOptions) {
    if (arg == option.short_name || arg == option.long_name) return &option;
  }
  return nullptr;
}

std::string option_lines() {
  std::size_t width = 0;
  // The widest entry is "-R, --recursive" with 15 characters.
  for (const Option& option : kOptions) width = std::max(width, names_of(option).size());
  std::string out;
  for (const Option& option : kOptions) {
    const std::string names = names_of(option);
    // The width is the maximum over these same rows, so the unsigned subtraction cannot wrap. "-n,
    // --dry-run" has 13 of the 15 characters and gets 4 blanks; the widest gets 2.
    out += "  " + names + std::string(width - names.size() + 2, ' ') +
           std::string(option.help) + "\n";
  }
  return out;
}

}  // namespace welpo
