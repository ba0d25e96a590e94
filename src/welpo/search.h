// Directory search: the regular files whose names match a wildcard pattern,
// in the mask's directory and, when asked, in every directory below it,
// handed out one at a time in the walk's order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system.h"

namespace welpo {

// True when `name` matches `pattern`: ASCII letter case ignored, "*" any run
// of characters (dots included), "?" exactly one. When `dot_hidden`, a
// leading "." in `name` is matched only by a leading "." in `pattern`, as a
// shell does it.
bool wildcard_match(std::string_view pattern, std::string_view name, bool dot_hidden = true);

// One directory's matches, in byte order of their names. They are all read
// when the directory is, so files changed while the walk runs are still
// visited exactly once. Kept packed (a directory of 100,000 archives costs
// a few MiB): the names back to back, and per match where its name lies.
class Ffblk {
 public:
  std::string dir;        // the directory searched, as findfirst was given it
  platform::Error error;  // why the directory could not be read, if it could not

  std::size_t size() const { return matches_.size(); }
  std::string_view name(std::size_t i) const {
    return std::string_view(names_).substr(matches_[i].name_at, matches_[i].name_size);
  }
  bool link(std::size_t i) const { return matches_[i].link; }

  void add(const platform::DirEntry& entry);
  void sort();

 private:
  struct Match {
    std::uint32_t name_at;
    std::uint16_t name_size;
    bool link;
  };
  std::string names_;
  std::vector<Match> matches_;
};

// A directory's entries, read once for many masks of that directory (a
// listing of the names a shell expanded): each mask is matched against
// them instead of the directory being read again for each.
struct Entries {
  platform::Error error;
  std::vector<platform::DirEntry> all;
};
Entries read_entries(platform::System& sys, const std::string& dir);

// Reads `dir` ("" is the current directory; a path as
// System::directory_path gives it) into `ff`: the regular files and links
// to them whose names match any of `patterns`, each once. With `subdirs`,
// also the directories a walk through the tree enters, in byte order: none
// whose name begins with "." or that the system marks hidden, and no link.
// Returns 0 when something matched, nonzero when nothing did or the
// directory cannot be read (ff.error says why). Where `entries` is given,
// they are what `dir` holds, and it is not read again.
int findfirst(platform::System& sys, const std::string& dir, const std::vector<std::string>& patterns,
              Ffblk& ff, std::vector<std::string>* subdirs = nullptr, const Entries* entries = nullptr);

// A directory held open while its archives are in flight, opened by the
// first of them (see System::open_directory), so that a tree of thousands
// of directories does not hold a descriptor for each.
struct HeldDirectory {
  std::once_flag opening;
  platform::File handle;
};

// A directory's part of the walk, or a run of it: its matches (those of a
// directory whose looks are still out come in runs, each handed out as
// soon as it is known), or, where it could not be read, the directory
// itself as the one thing to tell in its place. Fixed once handed out.
struct Listing {
  Ffblk ff;
  std::string below;      // its path below the mask's directory, as shown, "" for that one
  std::size_t first = 0;  // the walk's number of its first item
  std::size_t count() const { return ff.error ? 1 : ff.size(); }
  // One for all the runs of a directory.
  std::shared_ptr<HeldDirectory> held = std::make_shared<HeldDirectory>();
};

// One item of the walk: match `index` of `listing`, or the directory itself.
struct Found {
  std::shared_ptr<Listing> listing;
  std::size_t index = 0;
  bool directory() const { return static_cast<bool>(listing->ff.error); }
};

// The walk over the mask's directory and, with `recursive`, every directory
// below it, depth first: in each directory its matches come first, then its
// subdirectories in byte order, each walked the same way. A directory met
// again (the same device and inode, through a bind mount) is not entered
// twice. Directories are read as the walk reaches them, so memory is
// bounded by the deepest path, the widest directory and the items not yet
// released, never by the size of the tree; only one 16-byte identity is
// kept for each directory entered. A directory's matches are handed out
// in order as soon as their looks are done (see System::list_sorted), not
// once the whole directory has been looked at. Safe from several threads:
// one reads a directory while the others take the items read so far.
class TreeSearch {
 public:
  // `separator` goes after each directory below the root in the names
  // shown (Listing::below); `root_entries`, where given, are the root's,
  // already read.
  TreeSearch(platform::System& sys, std::string root, std::vector<std::string> patterns,
             bool recursive, std::string separator = "/",
             std::shared_ptr<const Entries> root_entries = nullptr);
  // Item i, reading directories until it exists; nothing once the tree
  // holds no item i. Items below the one released last are gone.
  std::optional<Found> at(std::size_t i);
  // Whether the tree holds an item i, released or not, reading directories
  // until it is known.
  bool has(std::size_t i);
  // Items below `i` are done with.
  void release_below(std::size_t i);
  // Every directory has been read: `read()` items in all.
  bool done();
  std::size_t read();
  // The mask's own directory could not be read.
  const platform::Error& root_error() const { return root_error_; }

 private:
  struct Frame {
    std::string dir;                   // as listed
    std::string below;                 // as shown
    std::vector<std::string> subdirs;  // still to enter, in byte order
    std::size_t next = 0;
  };
  // A directory whose entries are still being taken.
  struct Open {
    std::unique_ptr<platform::SortedListing> entries;
    std::shared_ptr<Listing> shape;  // its dir, below and held directory
    std::optional<Frame> frame;      // where the walk enters its subdirectories
  };
  // Reads directories until one gives an item or none is left; on the
  // reading thread alone, outside the lock.
  std::vector<std::shared_ptr<Listing>> read_more();
  // The open directory's next run: at least one match, and every one known
  // by then; empty once it ends, its subdirectories then on the stack.
  std::shared_ptr<Listing> take_open();
  // Reads until item i is read or the tree is; with the lock held.
  void read_to(std::unique_lock<std::mutex>& hold, std::size_t i);
  std::shared_ptr<Listing> list(const std::string& dir, std::string below, std::optional<Frame> frame);
  bool enter(const std::string& dir);

  platform::System& sys_;
  const std::string root_;
  const std::vector<std::string> patterns_;
  const bool recursive_;
  const std::string separator_;
  const std::shared_ptr<const Entries> root_entries_;
  // The reading thread's own.
  bool started_ = false;
  std::vector<Frame> stack_;
  std::optional<Open> open_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> entered_;
  platform::Error root_error_;
  // Under the lock.
  std::mutex mutex_;
  std::condition_variable read_;
  bool reading_ = false;
  bool done_ = false;
  std::size_t count_ = 0;                      // items read so far
  std::deque<std::shared_ptr<Listing>> held_;  // those not yet released, by their first item
};

}  // namespace welpo
