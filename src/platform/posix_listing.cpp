// Directory listings on POSIX, and the looks at entries the listing leaves
// open: a link (what it leads to), or any entry of a file system whose
// listing gives no types (many FUSE and network file systems, some older
// local ones).
//
// Such a look is a lookup of the name, a round trip to the server on a
// network file system. One after another they cost the whole run's
// latency before the first archive is touched (2,000 entries at 5 ms:
// 10 s or more), so once a look proves slow the rest are sent side by
// side from a set of threads, one per look waiting, and the entries are
// still handed over in the directory's order (or, for a sorted listing,
// in byte order of their names, each as soon as it and those before it
// are complete, while the threads go on with the later ones). On a local
// disk a look takes microseconds and is made in place, with no thread.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace platform {

namespace {

// A look slower than this came from storage away from the machine (or a
// cold disk): from then on the looks go out side by side.
constexpr auto kSlowLook = std::chrono::microseconds(300);
// Looks in flight at once, at most: enough for a listing of thousands on a
// link 20 ms away to cost a few round trips.
constexpr std::size_t kMaxLookers = 1024;
// Entries waiting for their looks, at most, before the listing waits for
// them and hands them over: what the listing holds stays bounded whatever
// the size of the directory.
constexpr std::size_t kWindow = 4096;

Error listing_error() {
  if (errno == EMFILE || errno == ENFILE) return Error::posix(errno, Failure::kNoDescriptor);
  return Error::posix(errno);
}

FileKind kind_of_mode(unsigned mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  return FileKind::kOther;
}

// The type of `name` in `dfd`, the link itself unless `follow`. A file's
// type never changes, so what the kernel already holds for it will do:
// the lookup of the name is the only round trip (a plain stat would ask
// for the attributes once more).
bool type_at(int dfd, const char* name, bool follow, unsigned& mode) {
  const int nofollow = follow ? 0 : AT_SYMLINK_NOFOLLOW;
#ifdef AT_STATX_DONT_SYNC
  struct statx sx;
  const int got = ::statx(dfd, name, nofollow | AT_STATX_DONT_SYNC, STATX_TYPE, &sx);
  if (got == 0 && (sx.stx_mask & STATX_TYPE) != 0) {
    mode = sx.stx_mode;
    return true;
  }
  if (got != 0 && errno != ENOSYS) return false;
#endif
  struct stat st;
  if (::fstatat(dfd, name, &st, nofollow) != 0) return false;
  mode = st.st_mode;
  return true;
}

struct Pending {
  DirEntry entry;
  unsigned char type;  // as the listing gave it: DT_LNK or DT_UNKNOWN
};

bool needs_look(unsigned char type) { return type == DT_LNK || type == DT_UNKNOWN; }

// What the listing itself tells of an entry, before any look.
DirEntry entry_of(const struct dirent& e) {
  DirEntry entry{e.d_name, FileKind::kOther, e.d_type == DT_LNK, e.d_name[0] == '.'};
  if (e.d_type == DT_REG) {
    entry.kind = FileKind::kRegular;
  } else if (e.d_type == DT_DIR) {
    entry.kind = FileKind::kDirectory;
  }
  return entry;
}

// Fills in what the listing left open; a dangling link, or an entry gone
// since, stays kOther.
void look(int dfd, const char* name, unsigned char type, FileKind& kind, bool& link) {
  unsigned mode = 0;
  if (type == DT_UNKNOWN) {
    if (!type_at(dfd, name, false, mode)) return;
    if (!S_ISLNK(mode)) {
      kind = kind_of_mode(mode);
      return;
    }
    link = true;
  }
  if (type_at(dfd, name, true, mode)) kind = kind_of_mode(mode);
}

void look(int dfd, Pending& p) { look(dfd, p.entry.name.c_str(), p.type, p.entry.kind, p.entry.link); }

// The entries of one listing waiting for their looks, in the directory's
// order, and the threads that make those looks once they prove slow. An
// entry is handed over once it and every one before it are complete.
class Looks {
 public:
  Looks(System& sys, int dfd, const std::function<void(const DirEntry&)>& each)
      : sys_(sys), dfd_(dfd), each_(each) {
    window_.reserve(kWindow);  // never grows past it: the threads hold no index across a move
  }

  ~Looks() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // An entry complete as listed.
  void ready(DirEntry&& entry) {
    if (window_.empty()) {
      each_(entry);
      return;
    }
    window_.push_back({std::move(entry), DT_REG});
    if (window_.size() == kWindow) drain();
  }

  // An entry that needs a look first.
  void needs_look(DirEntry&& entry, unsigned char type) {
    if (!wide_) {
      Pending p{std::move(entry), type};
      const auto start = std::chrono::steady_clock::now();
      look(dfd_, p);
      wide_ = std::chrono::steady_clock::now() - start >= kSlowLook;
      each_(p.entry);
      return;
    }
    bool more_threads;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      window_.push_back({std::move(entry), type});
      todo_.push_back(window_.size() - 1);
      more_threads = todo_.size() - taken_ > idle_ && !refused_ && threads_.size() < kMaxLookers;
      if (more_threads) ++idle_;  // it takes the next look as soon as it runs
    }
    work_.notify_one();
    if (more_threads) start_looker();
    if (window_.size() == kWindow) drain();
  }

  // Waits for every look, taking a share of them here, and hands every
  // entry over in order.
  void drain() {
    std::unique_lock<std::mutex> hold(mutex_);
    while (taken_ < todo_.size()) {
      const std::size_t i = todo_[taken_++];
      hold.unlock();
      look(dfd_, window_[i]);
      hold.lock();
      ++finished_;
    }
    done_.wait(hold, [&] { return finished_ == todo_.size(); });
    todo_.clear();
    taken_ = finished_ = 0;
    hold.unlock();
    for (Pending& p : window_) each_(p.entry);
    window_.clear();
  }

 private:
  void start_looker() {
    std::thread t;
    if (sys_.start_thread([this] { serve(); }, t)) {
      // Refused (a process or memory limit): those started, and this
      // thread, make the looks.
      std::lock_guard<std::mutex> hold(mutex_);
      --idle_;
      refused_ = true;
      return;
    }
    threads_.push_back(std::move(t));
  }

  void serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      work_.wait(hold, [&] { return closing_ || taken_ < todo_.size(); });
      if (taken_ >= todo_.size()) return;  // closing, nothing left
      const std::size_t i = todo_[taken_++];
      --idle_;
      hold.unlock();
      look(dfd_, window_[i]);
      hold.lock();
      ++idle_;
      if (++finished_ == todo_.size()) done_.notify_one();
    }
  }

  System& sys_;
  const int dfd_;
  const std::function<void(const DirEntry&)>& each_;
  bool wide_ = false;  // a look proved slow: the rest go out side by side
  std::vector<Pending> window_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_, done_;
  // Under mutex_: the window's entries waiting for a look, how many of
  // them a thread has taken and how many are done; threads free to take one.
  std::vector<std::size_t> todo_;
  std::size_t taken_ = 0, finished_ = 0, idle_ = 0;
  bool refused_ = false, closing_ = false;
};

// A sorted listing's entries, kept packed until handed out (a directory of
// 100,000 costs a few MiB): the names back to back, each ended by a NUL for
// its look, and per entry where its name lies and what is known of it.
struct Packed {
  // Where it stands: complete, waiting for a look, or being looked at.
  enum State : unsigned char { kComplete, kQueued, kTaken };
  std::uint32_t name_at;
  std::uint16_t name_size;
  unsigned char type;  // as the listing gave it
  State state;
  FileKind kind;
  bool link, dot_hidden;
};

// A sorted listing being handed out. Where its looks proved slow, those
// not yet made go out side by side from a set of threads, in the
// listing's order, while the entries are taken; each is handed over once
// it is complete, and those before it have been by then.
class SortedLooks : public SortedListing {
 public:
  // `entries` before `from` are complete; the rest that need a look are
  // queued, and `d` (null where none is left) is held open for them.
  SortedLooks(System& sys, DIR* d, std::string names, std::vector<Packed> entries, std::size_t from)
      : sys_(sys), dir_(d), names_(std::move(names)), entries_(std::move(entries)), next_queued_(from) {
    std::size_t queued = 0;
    for (std::size_t i = from; i < entries_.size(); ++i) {
      if (needs_look(entries_[i].type)) {
        entries_[i].state = Packed::kQueued;
        ++queued;
      }
    }
    // The threads are started from a thread of their own: starting a
    // thousand takes milliseconds, and the first entries are wanted now.
    // Where it is refused, next() makes every look itself.
    const std::size_t lookers = std::min(queued, kMaxLookers);
    if (lookers > 0) sys_.start_thread([this, lookers] { start_lookers(lookers); }, starter_);
  }

  ~SortedLooks() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closing_ = true;  // the looks not yet taken are not made
    }
    if (starter_.joinable()) starter_.join();
    for (std::thread& t : lookers_) t.join();
    if (dir_ != nullptr) ::closedir(dir_);
  }

  bool next(DirEntry& out) override {
    if (next_ == entries_.size()) return false;
    Packed& p = entries_[next_];
    std::unique_lock<std::mutex> hold(mutex_);
    if (p.state == Packed::kQueued) {
      // No thread has taken it yet: this one makes the look itself.
      p.state = Packed::kTaken;
      hold.unlock();
      make_look(p);
      hold.lock();
      p.state = Packed::kComplete;
    }
    looked_.wait(hold, [&] { return p.state == Packed::kComplete; });
    hold.unlock();
    out.name.assign(names_, p.name_at, p.name_size);
    out.kind = p.kind;
    out.link = p.link;
    out.dot_hidden = p.dot_hidden;
    out.hidden = false;
    ++next_;
    return true;
  }

  bool ready() override {
    if (next_ == entries_.size()) return true;
    std::lock_guard<std::mutex> hold(mutex_);
    return entries_[next_].state == Packed::kComplete;
  }

 private:
  void make_look(Packed& p) { look(::dirfd(dir_), names_.c_str() + p.name_at, p.type, p.kind, p.link); }

  void start_lookers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      std::thread t;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closing_ || next_queued_ == entries_.size()) return;
      }
      // Refused (a process or memory limit): those started make the looks.
      if (sys_.start_thread([this] { serve(); }, t)) return;
      std::lock_guard<std::mutex> hold(mutex_);
      lookers_.push_back(std::move(t));
    }
  }

  // Takes the queued looks in the listing's order until none is left.
  void serve() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
      while (next_queued_ < entries_.size() && entries_[next_queued_].state != Packed::kQueued) {
        ++next_queued_;
      }
      if (closing_ || next_queued_ == entries_.size()) return;
      Packed& p = entries_[next_queued_++];
      p.state = Packed::kTaken;
      hold.unlock();
      make_look(p);
      hold.lock();
      p.state = Packed::kComplete;
      looked_.notify_all();
    }
  }

  System& sys_;
  DIR* const dir_;
  const std::string names_;  // never changed: the threads read names in it
  // Never resized: the threads hold references into it. An entry's fields
  // belong to whoever took its look until its state is kComplete, and to
  // next() after.
  std::vector<Packed> entries_;
  std::size_t next_ = 0;  // the next to hand over; next()'s own
  std::thread starter_;
  std::mutex mutex_;
  std::condition_variable looked_;
  // Under mutex_: the entries' states, where the threads look for the next
  // queued one, and the threads started.
  std::size_t next_queued_;
  std::vector<std::thread> lookers_;
  bool closing_ = false;
};

}  // namespace

Error NativeSystem::list_sorted(const std::string& directory,
                                const std::function<bool(const DirEntry&)>& wanted,
                                std::unique_ptr<SortedListing>& out) {
  DIR* d = ::opendir(directory.empty() ? "." : directory.c_str());
  if (d == nullptr) return listing_error();
  std::string names;
  std::vector<Packed> entries;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    DirEntry entry = entry_of(*e);
    if (!wanted || wanted(entry)) {
      entries.push_back({static_cast<std::uint32_t>(names.size()), static_cast<std::uint16_t>(entry.name.size()),
                         e->d_type, Packed::kComplete, entry.kind, entry.link, entry.dot_hidden});
      names.append(entry.name).push_back('\0');
    }
    errno = 0;
  }
  if (errno != 0) {
    const Error err = listing_error();
    ::closedir(d);
    return err;
  }
  // Held while the search copies what it takes: no room to spare beside it.
  names.shrink_to_fit();
  entries.shrink_to_fit();
  auto name_of = [&names](const Packed& p) { return std::string_view(names).substr(p.name_at, p.name_size); };
  std::sort(entries.begin(), entries.end(),
            [&](const Packed& a, const Packed& b) { return name_of(a) < name_of(b); });
  // In place, one by one, in the order they are handed over, until a look
  // proves slow: a local disk answers in microseconds and needs no thread.
  std::size_t i = 0;
  for (; i < entries.size(); ++i) {
    if (!needs_look(entries[i].type)) continue;
    const auto start = std::chrono::steady_clock::now();
    look(::dirfd(d), names.c_str() + entries[i].name_at, entries[i].type, entries[i].kind, entries[i].link);
    if (std::chrono::steady_clock::now() - start >= kSlowLook) break;
  }
  const std::size_t from = std::min(i + 1, entries.size());
  if (from == entries.size()) {
    ::closedir(d);
    d = nullptr;
  }
  out = std::make_unique<SortedLooks>(*this, d, std::move(names), std::move(entries), from);
  return {};
}

Error NativeSystem::list_directory(const std::string& directory,
                                   const std::function<bool(const DirEntry&)>& wanted,
                                   const std::function<void(const DirEntry&)>& each) {
  DIR* d = ::opendir(directory.empty() ? "." : directory.c_str());
  if (d == nullptr) return listing_error();
  Error err;
  {
    Looks looks(*this, ::dirfd(d), each);
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
      DirEntry entry = entry_of(*e);
      if (!wanted || wanted(entry)) {
        if (needs_look(e->d_type)) {
          looks.needs_look(std::move(entry), e->d_type);
        } else {
          looks.ready(std::move(entry));
        }
      }
      errno = 0;
    }
    err = errno != 0 ? listing_error() : Error{};
    looks.drain();
  }
  ::closedir(d);
  return err;
}

}  // namespace platform
