// Directory search and wildcard matching.
#include "platform/search.h"

#include <algorithm>

namespace platform {

namespace {

// Folds ASCII letters only, whatever the locale; bytes of any other letter must match exactly.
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
      // The star first stands for nothing; a later mismatch widens it.
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries what follows it: for "*.zip" on
      // "a.b.zip", the mismatch of "z" with "b" resumes at n = 2.
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int findfirst(System& sys, const std::string& dir, std::string_view pattern, Ffblk& ff) {
  ff = Ffblk{};
  std::vector<DirEntry> entries;
  if (sys.list_directory(dir, entries) != 0) return 1;
  for (DirEntry& e : entries) {
    if (e.kind == FileKind::kRegular && wildcard_match(pattern, e.name, e.dot_hidden)) {
      ff.matches.push_back(std::move(e));
    }
  }
  // Byte order, so the results don't depend on the directory's own order: "B.zip" comes before
  // "a.zip", though matching ignores case.
  std::sort(ff.matches.begin(), ff.matches.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return findnext(ff);
}

int findnext(Ffblk& ff) {
  // Once the matches run out, ff_name and ff_link keep the last one, and further calls return 1
  // again.
  if (ff.next >= ff.matches.size()) return 1;
  const DirEntry& e = ff.matches[ff.next++];
  ff.ff_name = e.name;
  ff.ff_link = e.link;
  return 0;
}

}  // namespace platform
