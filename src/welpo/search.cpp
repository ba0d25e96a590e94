// Directory search and wildcard matching.
#include "welpo/search.h"

#include <algorithm>

#include "welpo/filemask.h"

namespace welpo {

namespace {

// ASCII only and free of the locale: bytes from 0x80 up stay as they are, so names in any encoding
// compare the same everywhere.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool matches_any(const std::vector<std::string>& patterns, const platform::DirEntry& e) {
  return std::any_of(patterns.begin(), patterns.end(), [&e](const std::string& pattern) {
    return wildcard_match(pattern, e.name, e.dot_hidden);
  });
}

// Only what can match is looked at further (a round trip each on a network
// file system); a tree's walk needs every subdirectory too.
bool worth_a_look(const std::vector<std::string>& patterns, bool subdirs, const platform::DirEntry& e) {
  return matches_any(patterns, e) || (subdirs && !e.name.empty() && e.name[0] != '.');
}

enum class Place { kMatch, kSubdir, kNeither };

// Where a complete entry goes in the walk.
Place place_of(const std::vector<std::string>& patterns, bool subdirs, const platform::DirEntry& e) {
  // A name longer than a file system allows is no entry of one.
  if (e.kind == platform::FileKind::kRegular && e.name.size() <= 0xffff && matches_any(patterns, e)) {
    return Place::kMatch;
  }
  // "." and ".." go with the hidden ones; a link to a directory is never
  // followed, so no loop is made of links.
  if (subdirs && e.kind == platform::FileKind::kDirectory && !e.link && !e.hidden && !e.name.empty() &&
      e.name[0] != '.') {
    return Place::kSubdir;
  }
  return Place::kNeither;
}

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
    // Tested before the plain comparison, so a "*" in the pattern is a wildcard even where the
    // name has a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      // Lets the last "*" take one more character and tries the rest again. With "*.ZIP" on
      // "a.b.zip" the first dot matches but "b" is no "Z", so the star grows to "a." and then
      // "a.b", after which ".zip" fits.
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
  // The offset is the length of `names_` before the name is appended, so this must come first.
  matches_.push_back({static_cast<std::uint32_t>(names_.size()),
                      static_cast<std::uint16_t>(entry.name.size()), entry.link});
  names_ += entry.name;
}

// Only the records move; the names stay in place, so the offsets remain valid. The order is by
// byte value, which puts "Z.zip" before "a.zip".
void Ffblk::sort() {
  std::sort(matches_.begin(), matches_.end(), [&](const Match& a, const Match& b) {
    return std::string_view(names_).substr(a.name_at, a.name_size) <
           std::string_view(names_).substr(b.name_at, b.name_size);
  });
}

Entries read_entries(platform::System& sys, const std::string& dir) {
  Entries entries;
  // Only what a mask can match is kept.
  entries.error = sys.list_directory(dir, [&](const platform::DirEntry& e) {
    if (e.kind == platform::FileKind::kRegular) entries.all.push_back(e);
  });
  return entries;
}

int findfirst(platform::System& sys, const std::string& dir, const std::vector<std::string>& patterns,
              Ffblk& ff, std::vector<std::string>* subdirs, const Entries* entries) {
  ff = Ffblk{};
  ff.dir = dir;
  if (subdirs) subdirs->clear();
  auto wanted = [&](const platform::DirEntry& e) { return worth_a_look(patterns, subdirs != nullptr, e); };
  auto each = [&](const platform::DirEntry& e) {
    switch (place_of(patterns, subdirs != nullptr, e)) {
      case Place::kMatch:
        ff.add(e);
        break;
      case Place::kSubdir:
        subdirs->push_back(e.name);
        break;
      case Place::kNeither:
        break;
    }
  };
  if (entries) {
    ff.error = entries->error;
    for (const platform::DirEntry& e : entries->all) each(e);
  } else {
    ff.error = sys.list_directory(dir, wanted, each);
  }
  if (ff.error) {
    if (subdirs) subdirs->clear();
    return 1;
  }
  ff.sort();
  if (subdirs) std::sort(subdirs->begin(), subdirs->end());
  return ff.size() > 0 ? 0 : 1;
}

TreeSearch::TreeSearch(platform::System& sys, std::string root, std::vector<std::string> patterns,
                       bool recursive, std::string separator,
                       std::shared_ptr<const Entries> root_entries)
    : sys_(sys),
      root_(std::move(root)),
      patterns_(std::move(patterns)),
      recursive_(recursive),
      separator_(std::move(separator)),
      root_entries_(std::move(root_entries)) {}

bool TreeSearch::enter(const std::string& dir) {
  platform::FileInfo id;
  // One that cannot be told apart is entered: its listing says the rest.
  if (sys_.identify_directory(dir, id)) return true;
  return entered_.insert({id.device, id.inode}).second;
}

std::shared_ptr<Listing> TreeSearch::list(const std::string& dir, std::string below,
                                          std::optional<Frame> frame) {
  auto listing = std::make_shared<Listing>();
  listing->below = std::move(below);
  if (listing->below.empty() && !frame && root_entries_) {
    findfirst(sys_, dir, patterns_, listing->ff, nullptr, root_entries_.get());
    return listing;
  }
  listing->ff.dir = dir;
  const bool subdirs = frame.has_value();
  std::unique_ptr<platform::SortedListing> entries;
  listing->ff.error = sys_.list_sorted(
      dir, [&](const platform::DirEntry& e) { return worth_a_look(patterns_, subdirs, e); }, entries);
  // One that cannot be read is an item of its own, and nothing below it is.
  if (listing->ff.error) return listing;
  open_ = Open{std::move(entries), std::move(listing), std::move(frame)};
  return take_open();
}

std::shared_ptr<Listing> TreeSearch::take_open() {
  Open& open = *open_;
  auto run = std::make_shared<Listing>();
  run->ff.dir = open.shape->ff.dir;
  run->below = open.shape->below;
  run->held = open.shape->held;
  // The entries come in byte order of their names: the matches in the
  // walk's order, the subdirectories in the order they are entered.
  platform::DirEntry e;
  while (run->ff.size() == 0 || open.entries->ready()) {
    if (!open.entries->next(e)) {
      if (open.frame && !open.frame->subdirs.empty()) stack_.push_back(std::move(*open.frame));
      open_.reset();
      break;
    }
    switch (place_of(patterns_, open.frame.has_value(), e)) {
      case Place::kMatch:
        run->ff.add(e);
        break;
      case Place::kSubdir:
        open.frame->subdirs.push_back(e.name);
        break;
      case Place::kNeither:
        break;
    }
  }
  return run;
}

std::vector<std::shared_ptr<Listing>> TreeSearch::read_more() {
  std::vector<std::shared_ptr<Listing>> out;
  auto keep = [&out](std::shared_ptr<Listing> listing) {
    if (listing->count() > 0) out.push_back(std::move(listing));
  };
  if (!started_) {
    started_ = true;
    // A search of one directory asks nothing more of the system than its
    // listing: on a network file system each look is a round trip.
    if (recursive_) enter(root_);
    std::shared_ptr<Listing> root =
        list(root_, "", recursive_ ? std::optional<Frame>(Frame{root_, "", {}, 0}) : std::nullopt);
    if (root->ff.error) {
      // Told after the not-found line, not in the walk: nothing of the tree
      // can be reached.
      root_error_ = root->ff.error;
      return out;
    }
    keep(std::move(root));
  }
  while (out.empty()) {
    if (open_) {
      keep(take_open());
      continue;
    }
    if (stack_.empty()) break;
    Frame& top = stack_.back();
    if (top.next == top.subdirs.size()) {
      stack_.pop_back();
      continue;
    }
    const std::string& name = top.subdirs[top.next++];
    const std::string dir = sys_.join(top.dir, name);
    // Shown as the design shows names.
    const std::string below = top.below + strupr(name) + separator_;
    if (!enter(dir)) continue;
    // `top` is no longer safe to use once the stack grows.
    keep(list(dir, below, Frame{dir, below, {}, 0}));
  }
  return out;
}

void TreeSearch::read_to(std::unique_lock<std::mutex>& hold, std::size_t i) {
  while (i >= count_ && !done_) {
    if (reading_) {
      read_.wait(hold);
      continue;
    }
    reading_ = true;
    hold.unlock();
    std::vector<std::shared_ptr<Listing>> more = read_more();
    hold.lock();
    reading_ = false;
    // Nothing left to enter: a search of one directory is counted at once,
    // and the batch knows how many archives it has.
    if (more.empty() || (stack_.empty() && !open_)) done_ = true;
    for (std::shared_ptr<Listing>& listing : more) {
      listing->first = count_;
      count_ += listing->count();
      held_.push_back(std::move(listing));
    }
    read_.notify_all();
  }
}

std::optional<Found> TreeSearch::at(std::size_t i) {
  std::unique_lock<std::mutex> hold(mutex_);
  read_to(hold, i);
  if (i >= count_) return std::nullopt;
  // The listing holding item i: the last one that starts at or before it.
  auto it = std::upper_bound(held_.begin(), held_.end(), i,
                             [](std::size_t n, const std::shared_ptr<Listing>& l) { return n < l->first; });
  if (it == held_.begin()) return std::nullopt;  // released already
  --it;
  return Found{*it, i - (*it)->first};
}

bool TreeSearch::has(std::size_t i) {
  std::unique_lock<std::mutex> hold(mutex_);
  read_to(hold, i);
  return i < count_;
}

void TreeSearch::release_below(std::size_t i) {
  std::lock_guard<std::mutex> hold(mutex_);
  while (!held_.empty() && held_.front()->first + held_.front()->count() <= i) held_.pop_front();
}

bool TreeSearch::done() {
  std::lock_guard<std::mutex> hold(mutex_);
  return done_;
}

std::size_t TreeSearch::read() {
  std::lock_guard<std::mutex> hold(mutex_);
  return count_;
}

}  // namespace welpo
