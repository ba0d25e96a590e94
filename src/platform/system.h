// The operating system as the program sees it: console, environment, clock,
// directories and files. Each method is one step that the program cannot
// split further: mostly one system call, or the few that make it safe (an
// open that looks at the link it follows, before and after). What is built
// on top of them (waiting for a lock, reading a whole file) lives above the
// layer, once for both systems. Failures come back as an
// Error that words itself. Tests derive from NativeSystem and make any
// single step fail.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"

namespace platform {

enum class FileKind { kMissing, kRegular, kDirectory, kOther };

struct FileTime {
  std::int64_t sec = 0;
  long nsec = 0;
  bool operator==(const FileTime&) const = default;
};

struct FileInfo {
  bool regular = false;
  std::uint64_t device = 0, inode = 0;  // which file it is, as long as it exists
  std::int64_t size = 0;
  std::uint64_t links = 0;  // names it has; 0 once removed from every directory
  FileTime atime, mtime, ctime;  // ctime: the last change of data or attributes
  // Marked append-only or immutable, where the system has such marks: no
  // one may open it for writing, its owner included.
  bool write_locked = false;
  bool operator==(const FileInfo&) const = default;
};

struct DirEntry {
  std::string name;                   // exactly as the directory holds it
  FileKind kind = FileKind::kOther;   // links followed
  bool link = false;                  // a symbolic link: opening it follows it
  // Its leading "." keeps wildcards off it (POSIX); where hiding is an
  // attribute instead, such an entry is no kRegular at all.
  bool dot_hidden = false;
  // Marked hidden or system (Windows): a walk through a tree leaves such a
  // directory out, as it leaves out one whose name begins with ".".
  bool hidden = false;
  // No identity: a listing's numbers do not say which file an entry is
  // (FUSE file systems built on libfuse's path API give every entry one
  // placeholder inode); the open file does.
};

// A directory's entries, listed whole and put in byte order of their
// names, handed out one at a time, each once what the listing left open
// about it (what a link leads to, a type it did not give) has been looked
// at. Where looks are slow they are out side by side while the first
// entries are taken, so the taker need not wait for the last of them.
class SortedListing {
 public:
  virtual ~SortedListing() = default;
  // The next entry, complete; false once every one has been handed out.
  // Waits for its look where that is still out.
  virtual bool next(DirEntry& out) = 0;
  // Whether next() would hand one out (or say there is none) at once.
  virtual bool ready() = 0;
};

// One whose entries are all complete already.
class CompleteListing : public SortedListing {
  std::vector<DirEntry> entries_;
  std::size_t next_ = 0;

 public:
  // `entries` in byte order of their names.
  explicit CompleteListing(std::vector<DirEntry> entries) : entries_(std::move(entries)) {}
  bool next(DirEntry& out) override {
    if (next_ == entries_.size()) return false;
    out = std::move(entries_[next_++]);
    return true;
  }
  bool ready() override { return true; }
};

class System {
 public:
  virtual ~System() = default;

  // Writes to standard output at once, unbuffered: a progress line must be on
  // the terminal before its archive is touched. Safe from several threads,
  // though the program prints from one.
  virtual void print(std::string_view text) = 0;
  virtual std::optional<std::string> getenv(const char* name) = 0;
  // The whole command line as one text, where the system hands it over so
  // (the program splits it itself); nothing where the arguments come split.
  virtual std::optional<std::string> command_line() = 0;

  virtual std::int64_t now() = 0;  // seconds since the epoch
  // Local calendar time for `t`, as the system's time zone setting says.
  virtual std::tm local_time(std::int64_t t) = 0;
  // A clock for waiting, in milliseconds, that never goes back.
  virtual std::int64_t monotonic_ms() = 0;
  virtual void sleep_ms(int ms) = 0;
  // Runs `body` on a thread of its own, in `out`. Fails where the system
  // refuses a thread (a process limit, a memory limit): the caller goes on
  // with the threads it has.
  virtual Error start_thread(std::function<void()> body, std::thread& out) = 0;

  // The directory that a mask's drive and directory parts (as typed) name,
  // as a path to list and to open files under; nothing when they name none
  // on this system. "" is the current directory.
  virtual std::optional<std::string> directory_path(std::string_view drive,
                                                    std::string_view dir) = 0;
  // `name` inside `directory` (as directory_path gave it).
  virtual std::string join(const std::string& directory, const std::string& name) = 0;
  // What `path` is, links followed.
  virtual FileKind file_kind(const std::string& path) = 0;
  // Hands each entry of `directory` (a path as directory_path gives it) to
  // `each`, in the directory's own order, none kept: a directory of 100,000
  // archives costs no more memory than the caller keeps of it.
  Error list_directory(const std::string& directory,
                       const std::function<void(const DirEntry&)>& each) {
    return list_directory(directory, nullptr, each);
  }
  // The same for the entries `wanted` takes (all where it is empty), asked
  // before the system looks at an entry further (what a link leads to, a
  // type the listing left out): a look for an entry nobody wants is a round
  // trip saved on a network file system. `wanted` sees the name and
  // dot_hidden as listed.
  virtual Error list_directory(const std::string& directory,
                               const std::function<bool(const DirEntry&)>& wanted,
                               const std::function<void(const DirEntry&)>& each) = 0;
  // The entries `wanted` takes, as list_directory hands them over, in byte
  // order of their names: the directory is read whole before `out` is
  // made, but the looks at its entries need not all be done by then. They
  // are kept whole until handed out (a few tens of bytes each).
  virtual Error list_sorted(const std::string& directory,
                            const std::function<bool(const DirEntry&)>& wanted,
                            std::unique_ptr<SortedListing>& out) = 0;

  // Which directory `directory` (a path as directory_path gives it, links
  // followed) is: `device` and `inode` of `out` alone (on Windows the volume
  // and file index). A walk through a tree enters a directory met again
  // through a bind mount or a loop only once.
  virtual Error identify_directory(const std::string& directory, FileInfo& out) = 0;

  // Every open never creates the file, never blocks (a FIFO must not hang
  // the run) and never makes it the controlling terminal.
  // For reading, links followed: the comment file.
  virtual Error open_read(const std::string& path, File& out) = 0;
  // Standard input, in binary (every byte as it comes), as a file of its
  // own: closing it leaves the process's standard input open.
  virtual Error open_stdin(File& out) = 0;
  // A directory held open, so that the files in it are opened by their
  // names alone, without looking the directory's path up again for each
  // one (a round trip on a network file system). Where the system cannot,
  // `out` stays not valid() and names are joined to the path instead.
  virtual Error open_directory(const std::string& directory, File& out) = 0;
  // For reading, without moving the access time (kTimesNotKept where that
  // is refused); a link is followed only when `follow_links`, so an entry
  // listed as a file and swapped for a link since is not. Where the system
  // has owners (POSIX), a link is followed only where its owner owns the
  // file opened through it, or it is the effective user's own, and only
  // the very link looked at before the open (kForeignLink otherwise, with
  // nothing left open). `path` is a name inside `directory` where that is
  // valid(), else a path as join gives it.
  virtual Error open_archive(const File& directory, const std::string& path, bool follow_links,
                             File& out) = 0;
  // For reading and writing, for the update, the access time kept as
  // open_archive keeps it; where the system can, others may read but not
  // write the file while it is open (kBusy otherwise).
  virtual Error open_update(const std::string& path, bool follow_links, File& out) = 0;
  // The same for the very file `opened` has open, found through it rather
  // than by name where the system can (no lookup, and no other file swapped
  // in under the name meanwhile); by `path` elsewhere.
  virtual Error reopen_update(File& opened, const std::string& path, bool follow_links,
                              File& out) = 0;
  // Whether open_update or reopen_update of `opened` would be refused, asked
  // without opening anything for writing: the effective user's right to
  // write `path` (a name inside `directory` where that is valid(), else a
  // path as join gives it), a mark that refuses every writer (`info` is
  // what stat gave for `opened`), and, where the system can tell, another
  // program that has the file open for writing (kBusy). The same failure
  // the open for writing would give.
  virtual Error foresee_update(const File& directory, const std::string& path, File& opened,
                               const FileInfo& info) = 0;
  // One attempt at an exclusive advisory lock on the file, held until
  // `file` is closed: kBusy when another holder has it, kLockNeedsWrite
  // where the file system grants it only on a file open for writing.
  virtual Error try_lock(File& file) = 0;
  // One attempt at a shared advisory lock, which waits for no other shared
  // holder but for the exclusive one (kBusy while another has that); where
  // the exclusive one needs a file open for writing (NFS), this one is had
  // on a file open for reading.
  virtual Error try_lock_shared(File& file) = 0;
  // Gives up the lock held through `file`, before it is closed.
  virtual Error unlock(File& file) = 0;

  virtual Error stat(File& file, FileInfo& out) = 0;
  // Which file it is: `device` and `inode` alone, as the system already
  // knows them for the open file. They never change while it is open, so
  // nothing is asked of storage far away for them.
  virtual Error identify(File& file, FileInfo& out) = 0;
  // Reads up to `size` bytes at `offset`; `got` < `size` only at end of file.
  virtual Error read_at(File& file, std::int64_t offset, char* buf, std::size_t size,
                        std::size_t& got) = 0;
  // Reads the next bytes of a sequential file; `got` is 0 at end of file.
  virtual Error read(File& file, char* buf, std::size_t size, std::size_t& got) = 0;
  // Writes all of `bytes` at `offset`, or fails.
  virtual Error write_at(File& file, std::int64_t offset, std::string_view bytes) = 0;
  virtual Error set_length(File& file, std::int64_t length) = 0;
  // The file's data, and the length that finds them, on the storage.
  virtual Error flush(File& file) = 0;
  virtual Error set_times(File& file, const FileTime& atime, const FileTime& mtime) = 0;
  // Everything of the file on the storage, its times included, through any
  // file open on it (on POSIX one open for reading will do).
  virtual Error flush_all(File& file) = 0;
  // Whether times set through the file that wrote stay as set when it is
  // closed (Windows: setting a time through a handle stops the system's
  // own stamping for that handle, on a share too). Where they do not, a
  // server may stamp the write time at that close (SMB), so the times are
  // set once it is closed, through another file.
  virtual bool times_outlast_writer() = 0;
  // Whether the file lies where a server may stamp the write time after
  // the file that wrote was closed, when its release reaches the server
  // (a FUSE client, an SMB mount), later than any call here returned. Asked
  // only where a time read back came out later than the one set.
  virtual bool stamps_after_close(File& file) = 0;
  // The file's mount left a write's old time in place and sent no stamp
  // at the writer's release in the time waited (s3fs): stamps_after_close
  // says no for that file system for the rest of the run.
  virtual void no_stamp_at_release(File& file) = 0;

  // Whether each request for the file is a round trip to storage far away
  // (a FUSE, NFS or SMB mount): there those that depend on nothing in
  // between go out together through flush_and_stat; elsewhere each costs
  // microseconds, and the calls are made one by one as ever. `device` is
  // the file's, as identify or stat gave it: the answer is the system's
  // once per file system.
  virtual bool round_trips(File& file, std::uint64_t device) = 0;
  // What the system holds for the open file already, asked of no storage:
  // it may be older than the file.
  virtual Error cached_stat(File& file, FileInfo& out) = 0;
  // try_lock (its result) and read_at (`read_error`, `got`) at once: the
  // read goes out before the lock is answered, so what it read may be older
  // than anything the lock waited for. It reads around the client's cache
  // and leaves nothing there, or fails (`read_error`) where the file system
  // cannot: a read made while another holds the lock must not leave bytes
  // that later reads, under the lock, would take for the file's.
  virtual Error try_lock_reading(File& file, std::int64_t offset, char* buf, std::size_t size,
                                 std::size_t& got, Error& read_error) = 0;
  // What the storage holds for the file now, past any attributes the
  // system keeps for a while (a FUSE mount's cache of a second): a change
  // the server made on its own since the last look shows here.
  virtual Error fresh_stat(File& file, FileInfo& out) = 0;
  // flush (or flush_all, where `all`) and stat at once, both sent after
  // every call made before has returned: `flushed` and `looked` are their
  // results.
  virtual void flush_and_stat(File& file, bool all, Error& flushed, Error& looked,
                              FileInfo& out) = 0;
};

// The system this program was built for: posix.cpp or windows.cpp,
// whichever the build compiled in.
class NativeSystem : public System {
 public:
  void print(std::string_view text) override;
  std::optional<std::string> getenv(const char* name) override;
  std::optional<std::string> command_line() override;
  std::int64_t now() override;
  std::tm local_time(std::int64_t t) override;
  std::int64_t monotonic_ms() override;
  void sleep_ms(int ms) override;
  Error start_thread(std::function<void()> body, std::thread& out) override;
  std::optional<std::string> directory_path(std::string_view drive, std::string_view dir) override;
  std::string join(const std::string& directory, const std::string& name) override;
  FileKind file_kind(const std::string& path) override;
  using System::list_directory;
  Error identify_directory(const std::string& directory, FileInfo& out) override;
  Error list_directory(const std::string& directory,
                       const std::function<bool(const DirEntry&)>& wanted,
                       const std::function<void(const DirEntry&)>& each) override;
  Error list_sorted(const std::string& directory, const std::function<bool(const DirEntry&)>& wanted,
                    std::unique_ptr<SortedListing>& out) override;
  Error open_read(const std::string& path, File& out) override;
  Error open_stdin(File& out) override;
  Error open_directory(const std::string& directory, File& out) override;
  Error open_archive(const File& directory, const std::string& path, bool follow_links,
                     File& out) override;
  Error open_update(const std::string& path, bool follow_links, File& out) override;
  Error reopen_update(File& opened, const std::string& path, bool follow_links,
                      File& out) override;
  Error foresee_update(const File& directory, const std::string& path, File& opened,
                       const FileInfo& info) override;
  Error try_lock(File& file) override;
  Error try_lock_shared(File& file) override;
  Error unlock(File& file) override;
  Error stat(File& file, FileInfo& out) override;
  Error identify(File& file, FileInfo& out) override;
  Error read_at(File& file, std::int64_t offset, char* buf, std::size_t size,
                std::size_t& got) override;
  Error read(File& file, char* buf, std::size_t size, std::size_t& got) override;
  Error write_at(File& file, std::int64_t offset, std::string_view bytes) override;
  Error set_length(File& file, std::int64_t length) override;
  Error flush(File& file) override;
  Error set_times(File& file, const FileTime& atime, const FileTime& mtime) override;
  Error flush_all(File& file) override;
  bool times_outlast_writer() override;
  bool stamps_after_close(File& file) override;
  void no_stamp_at_release(File& file) override;
  bool round_trips(File& file, std::uint64_t device) override;
  Error cached_stat(File& file, FileInfo& out) override;
  Error try_lock_reading(File& file, std::int64_t offset, char* buf, std::size_t size,
                         std::size_t& got, Error& read_error) override;
  Error fresh_stat(File& file, FileInfo& out) override;
  void flush_and_stat(File& file, bool all, Error& flushed, Error& looked,
                      FileInfo& out) override;
};

// Whether the shell expands wildcards in the arguments before the program
// sees them: POSIX shells do, while Windows hands a mask over as typed.
bool shell_expands_wildcards();

// Process-wide setup, once at start: exceeding the file-size limit must be an
// error a write reports, not the end of the run, and a closed output pipe
// must not stop a batch half way.
void prepare_process();

// While it lives, every interruption that can be held back (signals on
// POSIX; Ctrl+C, Ctrl+Break and closing the console on Windows) waits, so an
// archive is never left half rewritten; it takes effect once this ends.
class HeldInterruptions {
  // POSIX: the signals this thread held before, signal n at bit n - 1.
  std::uint64_t held_before_ = 0;

 public:
  HeldInterruptions();
  ~HeldInterruptions();
  HeldInterruptions(const HeldInterruptions&) = delete;
  HeldInterruptions& operator=(const HeldInterruptions&) = delete;
};

// While it lives, an interruption that would end the process (a signal
// whose action is to end it on POSIX; Ctrl+C, Ctrl+Break or a closed console
// on Windows) ends nothing yet: it is noted, so that a batch can finish the
// archives it has begun and print their lines first. Wherever it is
// delivered, to the process or to any one thread, it is noted for all of
// them as soon as that thread no longer holds it. One at a time per process.
class NotedInterruptions {
 public:
  NotedInterruptions();
  ~NotedInterruptions();  // as take_effect()
  NotedInterruptions(const NotedInterruptions&) = delete;
  NotedInterruptions& operator=(const NotedInterruptions&) = delete;
  // Whether one came; safe from any thread.
  bool noted() const;
  // Ends the process as the noted interruption asks; else puts back what
  // was in force before, and returns.
  void take_effect();

 private:
  // POSIX: the signals given a noting handler, signal n at bit n - 1; each
  // had the default action, which take_effect() puts back.
  std::uint64_t caught_ = 0;
  bool done_ = false;
};

}  // namespace platform
