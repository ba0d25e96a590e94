// Directory search and wildcard matching.
#include "welpo/search.h"

#include <algorithm>

namespace welpo {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name, bool dot_hidden) {
  if (dot_hidden && !name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) {
    return false;
  }
  // Greedy match with one backtrack point, the last "*": linear in practice
  // and never exponential, whatever the pattern.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int findfirst(platform::System& sys, const std::string& dir, std::string_view pattern, Ffblk& ff) {
  ff = Ffblk{};
  std::vector<platform::DirEntry> entries;
  if (sys.list_directory(dir, entries)) return 1;
  for (platform::DirEntry& e : entries) {
    if (e.kind == platform::FileKind::kRegular && wildcard_match(pattern, e.name, e.dot_hidden)) {
      ff.matches.push_back(std::move(e));
    }
  }
  std::sort(ff.matches.begin(), ff.matches.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  return findnext(ff);
}

int findnext(Ffblk& ff) {
  if (ff.next >= ff.matches.size()) return 1;
  const platform::DirEntry& e = ff.matches[ff.next++];
  ff.ff_name = e.name;
  ff.ff_link = e.link;
  return 0;
}

}  // namespace welpo
