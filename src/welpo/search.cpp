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

void Ffblk::add(const platform::DirEntry& entry) {
  matches_.push_back({static_cast<std::uint32_t>(names_.size()),
                      static_cast<std::uint16_t>(entry.name.size()), entry.link});
  names_ += entry.name;
}

void Ffblk::sort() {
  std::sort(matches_.begin(), matches_.end(), [&](const Match& a, const Match& b) {
    return std::string_view(names_).substr(a.name_at, a.name_size) <
           std::string_view(names_).substr(b.name_at, b.name_size);
  });
}

int findfirst(platform::System& sys, const std::string& dir, std::string_view pattern, Ffblk& ff) {
  return findfirst(sys, dir, std::vector<std::string>{std::string(pattern)}, ff);
}

int findfirst(platform::System& sys, const std::string& dir, const std::vector<std::string>& patterns,
              Ffblk& ff) {
  auto matches = [&patterns](const platform::DirEntry& e) {
    return std::any_of(patterns.begin(), patterns.end(), [&e](const std::string& pattern) {
      return wildcard_match(pattern, e.name, e.dot_hidden);
    });
  };
  ff = Ffblk{};
  ff.dir = dir;
  ff.error = sys.list_directory(dir, matches, [&](const platform::DirEntry& e) {
    // A name longer than a file system allows is no entry of one.
    if (e.kind == platform::FileKind::kRegular && e.name.size() <= 0xffff &&
        matches(e)) {
      ff.add(e);
    }
  });
  if (ff.error) return 1;
  ff.sort();
  return findnext(ff);
}

int findnext(Ffblk& ff) {
  if (ff.next >= ff.size()) return 1;
  ff.ff_name = std::string(ff.name(ff.next));
  ff.ff_link = ff.link(ff.next);
  ++ff.next;
  return 0;
}

}  // namespace welpo
