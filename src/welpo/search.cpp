// Directory search and wildcard matching.
#include "welpo/search.h"

#include <algorithm>

#include "welpo/filemask.h"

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
  auto matches = [&patterns](const platform::DirEntry& e) {
    return std::any_of(patterns.begin(), patterns.end(), [&e](const std::string& pattern) {
      return wildcard_match(pattern, e.name, e.dot_hidden);
    });
  };
  ff = Ffblk{};
  ff.dir = dir;
  if (subdirs) subdirs->clear();
  // Only what can match is looked at further (a round trip each on a
  // network file system); a tree's walk needs every subdirectory too.
  auto wanted = [&](const platform::DirEntry& e) {
    return matches(e) || (subdirs && !e.name.empty() && e.name[0] != '.');
  };
  auto each = [&](const platform::DirEntry& e) {
    // A name longer than a file system allows is no entry of one.
    if (e.kind == platform::FileKind::kRegular && e.name.size() <= 0xffff && matches(e)) {
      ff.add(e);
    } else if (subdirs && e.kind == platform::FileKind::kDirectory && !e.link && !e.hidden &&
               !e.name.empty() && e.name[0] != '.') {
      // "." and ".." go with the hidden ones; a link to a directory is
      // never followed, so no loop is made of links.
      subdirs->push_back(e.name);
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

std::shared_ptr<Listing> TreeSearch::list(const std::string& dir, std::string below, Frame* frame) {
  auto listing = std::make_shared<Listing>();
  const bool root = below.empty();
  listing->below = std::move(below);
  findfirst(sys_, dir, patterns_, listing->ff, frame ? &frame->subdirs : nullptr,
            root && !frame ? root_entries_.get() : nullptr);
  return listing;
}

std::vector<std::shared_ptr<Listing>> TreeSearch::read_more() {
  std::vector<std::shared_ptr<Listing>> out;
  if (!started_) {
    started_ = true;
    // A search of one directory asks nothing more of the system than its
    // listing: on a network file system each look is a round trip.
    if (recursive_) enter(root_);
    Frame frame{root_, "", {}, 0};
    std::shared_ptr<Listing> root = list(root_, "", recursive_ ? &frame : nullptr);
    if (root->ff.error) {
      // Told after the not-found line, not in the walk: nothing of the tree
      // can be reached.
      root_error_ = root->ff.error;
      return out;
    }
    if (root->count() > 0) out.push_back(root);
    if (!frame.subdirs.empty()) stack_.push_back(std::move(frame));
    if (!out.empty()) return out;
  }
  while (!stack_.empty() && out.empty()) {
    Frame& top = stack_.back();
    if (top.next == top.subdirs.size()) {
      stack_.pop_back();
      continue;
    }
    const std::string& name = top.subdirs[top.next++];
    const std::string dir = sys_.join(top.dir, name);
    // Shown as the design shows names.
    std::string below = top.below + strupr(name) + separator_;
    if (!enter(dir)) continue;
    Frame frame{dir, below, {}, 0};
    std::shared_ptr<Listing> listing = list(dir, std::move(below), &frame);
    if (listing->count() > 0) out.push_back(std::move(listing));
    // `top` is no longer safe to use once the stack grows.
    if (!frame.subdirs.empty()) stack_.push_back(std::move(frame));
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
    if (more.empty() || stack_.empty()) done_ = true;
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
