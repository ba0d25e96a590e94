#include "archive/putcomment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "archive/findend.h"
#include "archive/lock.h"
#include "testkit/printers.h"
#include "testkit/temp_dir.h"
#include "testkit/zip_bytes.h"

namespace archive {
namespace {

using platform::File;
using testkit::read_file;

std::string field(std::string_view comment) {
  return std::string{static_cast<char>(comment.size() % 256), static_cast<char>(comment.size() / 256)} +
         std::string(comment);
}

// An archive of `size` bytes whose end record carries `comment`.
std::string archive_of(std::size_t size, std::string_view comment = {}) {
  std::size_t overhead = testkit::zip({{"a", ""}}, comment).size();
  return testkit::zip({{"a", std::string(size - overhead, 'd')}}, comment);
}

using platform::Error;
using platform::Failure;

Error posix(int code, Failure what = Failure::kOther) { return Error::posix(code, what); }

// A write that fails, as a full disk or a file-size limit fails it: after
// `lands` of its bytes have reached the file.
struct WriteFault {
  Error error;
  std::size_t lands = 0;
};

// Real files, with chosen steps failing, other programs acting at chosen
// moments, and the bytes moved and the calls made counted.
struct Faults : platform::NativeSystem {
  Error archive_error, update_error, read_error, times_error, foresee_error, flush_all_error;
  std::vector<Error> lock_errors;        // the first attempts, in order; then the real ones
  std::vector<Error> shared_lock_errors; // likewise for shared locks
  std::vector<WriteFault> write_faults;  // the first writes, in order; then writes succeed
  std::vector<Error> length_faults;      // likewise for length changes
  std::vector<Error> flush_faults;       // likewise for flushes of the data
  std::function<void()> on_update_open;  // another program, just before the open for writing
  std::function<void()> on_first_write;  // ... just after the new field is written
  std::function<void()> on_first_read;   // ... just before the tail is read
  std::function<void()> on_lock_refused; // ... while it holds the lock
  std::int64_t clock_ms = 0;             // waiting costs no real time
  bool read_moves_access_time = false;   // a file system that ignores the request not to
  std::int64_t times_kept_ns = 1;        // the file system's step for times: 1 ns, 1 s, 2 s
  std::int64_t times_shift_ns = 0;       // ... or a time of its own, later than the one set
  std::int64_t mtime_shift_ns = 0;       // ... for the modification time alone
  std::int64_t atime_shift_ns = 0;       // ... for the access time alone
  bool times_ignored = false;            // answers success to the times and keeps none
  int late_stamps = 0;                   // times set that a late stamp of the write time follows
  bool stamps_late = false;              // a mount where such stamps come
  bool defers_write_time = false;        // a write leaves the old time until the writer's release
  int release_after_looks = -1;          // ... which stamps it at this fresh look (-1: never)
  bool release_pending = false;          // ... and has not come yet
  int fresh_stats = 0;
  int cuts_dropped = 0;                  // shrinking cuts answered with success and not made
  int cuts_lost_at_flush_all = 0;        // shrinking cuts kept, then lost at the times' flush
  bool writer_unreadable = false;        // reads through a file open for writing fail
  std::function<void()> on_read;         // another program, before every read of the tail
  std::function<void()> on_stamp;        // ... at a late stamp
  bool write_locked = false;             // marked append-only or immutable
  int update_opens = 0, flushes = 0;
  std::int64_t bytes_read = 0, bytes_written = 0;
  std::vector<std::string> calls;        // the file calls, in order
  const File* lock_holder = nullptr;     // the file the granted lock was taken through
  std::vector<bool> lock_held;           // at each set_times: the file that took the lock still open
  std::vector<std::intptr_t> writers;    // what was opened for writing
  std::string lost_tail;                 // the bytes a lost cut brings back
  std::string lost_cut_path;             // ... to this file

  Error open_archive(const File& dir, const std::string& path, bool follow, File& out) override {
    calls.push_back("open_archive");
    return archive_error ? archive_error : NativeSystem::open_archive(dir, path, follow, out);
  }
  Error try_lock(File& f) override {
    calls.push_back("try_lock");
    if (lock_errors.empty()) {
      Error err = NativeSystem::try_lock(f);
      if (!err) lock_holder = &f;
      return err;
    }
    Error err = lock_errors.front();
    lock_errors.erase(lock_errors.begin());
    if (on_lock_refused) on_lock_refused();
    return err;
  }
  Error try_lock_shared(File& f) override {
    calls.push_back("try_lock_shared");
    if (shared_lock_errors.empty()) return NativeSystem::try_lock_shared(f);
    Error err = shared_lock_errors.front();
    shared_lock_errors.erase(shared_lock_errors.begin());
    return err;
  }
  std::int64_t monotonic_ms() override { return clock_ms; }
  void sleep_ms(int ms) override { clock_ms += ms; }
  Error open_update(const std::string& path, bool follow, File& out) override {
    calls.push_back("open_update");
    ++update_opens;
    if (on_update_open) std::exchange(on_update_open, nullptr)();
    return update_error ? update_error : NativeSystem::open_update(path, follow, out);
  }
  Error reopen_update(File& opened, const std::string& path, bool follow, File& out) override {
    calls.push_back("reopen_update");
    ++update_opens;
    if (on_update_open) std::exchange(on_update_open, nullptr)();
    Error err = update_error ? update_error : NativeSystem::reopen_update(opened, path, follow, out);
    if (!err) writers.push_back(out.native());
    return err;
  }
  Error foresee_update(const File& dir, const std::string& path, File& opened,
                       const platform::FileInfo& info) override {
    calls.push_back("foresee_update");
    return foresee_error ? foresee_error : NativeSystem::foresee_update(dir, path, opened, info);
  }
  Error identify(File& f, platform::FileInfo& out) override {
    calls.push_back("identify");
    return NativeSystem::identify(f, out);
  }
  Error stat(File& f, platform::FileInfo& out) override {
    calls.push_back("stat");
    Error err = NativeSystem::stat(f, out);
    out.write_locked = out.write_locked || write_locked;
    return err;
  }
  Error set_times(File& f, const platform::FileTime& a, const platform::FileTime& m) override {
    calls.push_back("set_times");
    lock_held.push_back(lock_holder != nullptr && lock_holder->valid());
    if (times_error) return times_error;
    if (times_ignored) return {};
    // In seconds and nanoseconds apart: a count of nanoseconds overflows
    // after 2262.
    auto coarse = [&](platform::FileTime t, std::int64_t shift) {
      constexpr std::int64_t kNs = 1'000'000'000;
      if (times_kept_ns >= kNs) {
        t.sec -= t.sec % (times_kept_ns / kNs);
        t.nsec = 0;
      }
      std::int64_t ns = t.nsec + times_shift_ns + shift;
      std::int64_t sec = t.sec + ns / kNs;
      ns %= kNs;
      if (ns < 0) sec -= 1, ns += kNs;
      return platform::FileTime{sec, static_cast<long>(ns)};
    };
    Error err = NativeSystem::set_times(f, coarse(a, atime_shift_ns), coarse(m, mtime_shift_ns));
    if (!err && late_stamps > 0) {
      // As the release of the writer reaches a server that stamps the
      // write time then: after the times were set.
      --late_stamps;
      if (on_stamp) on_stamp();
      platform::FileInfo info;
      NativeSystem::stat(f, info);
      NativeSystem::set_times(f, info.atime, {info.mtime.sec + 100, info.mtime.nsec});
    }
    return err;
  }
  Error read_at(File& f, std::int64_t offset, char* buf, std::size_t size, std::size_t& got) override {
    calls.push_back("read_at");
    if (on_first_read) std::exchange(on_first_read, nullptr)();
    if (on_read) on_read();
    if (read_error) return std::exchange(read_error, Error{});
    if (writer_unreadable && std::find(writers.begin(), writers.end(), f.native()) != writers.end()) {
      return posix(ESPIPE);
    }
    Error err = NativeSystem::read_at(f, offset, buf, size, got);
    bytes_read += static_cast<std::int64_t>(got);
    if (read_moves_access_time) {
      platform::FileInfo info;
      NativeSystem::stat(f, info);
      NativeSystem::set_times(f, {info.atime.sec + 5000, 0}, info.mtime);
    }
    return err;
  }
  Error write_at(File& f, std::int64_t offset, std::string_view bytes) override {
    calls.push_back("write_at");
    if (!write_faults.empty()) {
      WriteFault fault = write_faults.front();
      write_faults.erase(write_faults.begin());
      NativeSystem::write_at(f, offset, bytes.substr(0, std::min(fault.lands, bytes.size())));
      return fault.error;
    }
    bytes_written += static_cast<std::int64_t>(bytes.size());
    platform::FileInfo before;
    if (defers_write_time) NativeSystem::stat(f, before);
    Error err = NativeSystem::write_at(f, offset, bytes);
    if (defers_write_time) {
      NativeSystem::set_times(f, before.atime, before.mtime);
      release_pending = true;
    }
    if (on_first_write) std::exchange(on_first_write, nullptr)();
    return err;
  }
  Error set_length(File& f, std::int64_t length) override {
    calls.push_back("set_length");
    if (!length_faults.empty()) {
      Error err = length_faults.front();
      length_faults.erase(length_faults.begin());
      return err;
    }
    platform::FileInfo info;
    NativeSystem::stat(f, info);
    if (length < info.size && cuts_dropped > 0) {
      --cuts_dropped;
      return {};
    }
    if (length < info.size && cuts_lost_at_flush_all > 0) {
      --cuts_lost_at_flush_all;
      lost_tail.resize(static_cast<std::size_t>(info.size - length));
      std::size_t got = 0;
      NativeSystem::read_at(f, length, lost_tail.data(), lost_tail.size(), got);
    }
    return NativeSystem::set_length(f, length);
  }
  Error flush(File& f) override {
    calls.push_back("flush");
    ++flushes;
    if (!flush_faults.empty()) {
      Error err = flush_faults.front();
      flush_faults.erase(flush_faults.begin());
      return err;
    }
    return NativeSystem::flush(f);
  }
  bool stamps_after_close(File&) override { return stamps_late; }
  void no_stamp_at_release(File&) override { stamps_late = false; }
  Error fresh_stat(File& f, platform::FileInfo& out) override {
    calls.push_back("fresh_stat");
    if (release_pending && release_after_looks >= 0 && fresh_stats++ >= release_after_looks) {
      land_release(f);
    }
    return NativeSystem::fresh_stat(f, out);
  }
  // The writer's release reaches the server, which stamps the write time.
  void land_release(File& f) {
    release_pending = false;
    platform::FileInfo info;
    NativeSystem::stat(f, info);
    NativeSystem::set_times(f, info.atime, {info.mtime.sec + 100, info.mtime.nsec});
  }
  Error flush_all(File& f) override {
    calls.push_back("flush_all");
    if (!lost_tail.empty()) {
      // As a mount that uploads the file again from a cache that kept the
      // old length.
      platform::FileInfo info;
      NativeSystem::stat(f, info);
      // Through this file where it writes (Windows: the writer, which
      // shares no writing), else through one of its own.
      const std::string tail = std::exchange(lost_tail, {});
      if (NativeSystem::write_at(f, info.size, tail)) {
        platform::NativeSystem real;
        File w;
        real.open_update(lost_cut_path, false, w);
        real.write_at(w, info.size, tail);
      }
    }
    return flush_all_error ? flush_all_error : NativeSystem::flush_all(f);
  }
};

#ifndef _WIN32
// Storage far away, where the requests that need not wait for each other
// go out together: here one after another through the faults above, so
// that each still fails and acts as chosen, the read beside the lock
// answered before the lock is. What the system holds for the open file is
// what it was at the open, however the file moved since.
struct FarFaults : Faults {
  platform::FileInfo held;
  std::int64_t held_atime_earlier = 0;  // seconds: the access time before a read moved it

  bool round_trips(File&, std::uint64_t) override { return true; }
  Error open_archive(const File& dir, const std::string& path, bool follow, File& out) override {
    Error err = Faults::open_archive(dir, path, follow, out);
    if (!err) NativeSystem::stat(out, held);
    return err;
  }
  Error cached_stat(File&, platform::FileInfo& out) override {
    out = held;
    out.atime.sec -= held_atime_earlier;
    if (ctime_is_mtime) out.ctime = out.mtime;
    return {};
  }
  // As a file system without a change time of its own shows one.
  bool ctime_is_mtime = false;
  Error stat(File& f, platform::FileInfo& out) override {
    Error err = Faults::stat(f, out);
    if (!err && ctime_is_mtime) out.ctime = out.mtime;
    return err;
  }
  Error try_lock_reading(File& f, std::int64_t offset, char* buf, std::size_t size,
                         std::size_t& got, Error& read_error) override {
    calls.push_back("try_lock_reading");
    read_error = read_at(f, offset, buf, size, got);
    return try_lock(f);
  }
  void flush_and_stat(File& f, bool all, Error& flushed, Error& looked,
                      platform::FileInfo& out) override {
    calls.push_back("flush_and_stat");
    flushed = all ? flush_all(f) : flush(f);
    looked = stat(f, out);
  }
};

#endif

class PutcommentTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  Faults sys;
  std::string path = (tmp.path() / "a.zip").string();

  Result run(std::string_view new_field, bool dry_run = false) {
    return putcomment(sys, {path, false, new_field, dry_run});
  }
  // Runs the writer on `bytes` and checks that the times survive; returns
  // the file's bytes afterwards.
  std::string put(const std::string& bytes, std::string_view new_field, Result want,
                  bool dry_run = false) {
    tmp.write("a.zip", bytes);
    testkit::set_old_times(path);
    platform::FileInfo before = testkit::file_info(path);
    EXPECT_EQ(run(new_field, dry_run), want);
    platform::FileInfo after = testkit::file_info(path);
    EXPECT_EQ(after.mtime, before.mtime);
    EXPECT_EQ(after.atime, before.atime);
    return read_file(path);
  }
  // What another program does to the archive meanwhile.
  void overwrite_with(const std::string& bytes) { tmp.write("a.zip", bytes); }
  void append(std::string_view bytes) {
    platform::NativeSystem real;
    File f;
    platform::FileInfo info;
    ASSERT_FALSE(real.open_update(path, false, f));
    ASSERT_FALSE(real.stat(f, info));
    ASSERT_FALSE(real.write_at(f, info.size, bytes));
  }
};

TEST_F(PutcommentTest, RewritesTheCommentFieldAndCutsAfterIt) {
  const std::string plain = archive_of(1000);
  const std::string commented = archive_of(622, std::string(100, 'c'));
  ASSERT_EQ(commented.find("PK\x05\x06"), 500u);
  const std::string c10(10, 'n'), c100(100, 'e'), c300(300, 'm');
  struct Case {
    const char* what;
    const std::string& archive;
    std::string field;
    std::string want;
  };
  const Case cases[] = {
      {"add, quick test", plain, field(c300), plain.substr(0, 998) + "\x2c\x01" + c300},
      {"add, backward scan", commented, field(c10), commented.substr(0, 520) + field(c10)},
      {"longer comment", commented, field(c300), commented.substr(0, 520) + field(c300)},
      {"comment of the same length", commented, field(c100), commented.substr(0, 520) + field(c100)},
      {"remove, backward scan", commented, field(""), commented.substr(0, 522 - 2) + field("")},
      {"bytes reach the file unchanged", plain, field("\r\n\x80\xff"),
       plain.substr(0, 998) + field("\r\n\x80\xff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys.flushes = 0;
    EXPECT_EQ(put(c.archive, c.field, {}), c.want);
    EXPECT_EQ(sys.flushes, 1);
  }
}

TEST_F(PutcommentTest, FlushesTheDataBeforeTheTimesAndTheTimesBeforeReadingThemBack) {
  // Every call of an update, in order: which file it is, for the caller
  // before the lock, from what the system holds already; a look under the
  // lock gives the length the read needs (the file may have changed until
  // the lock was had), a look after the cut that it was kept, and the times
  // reach the storage too.
  tmp.write("a.zip", archive_of(622, std::string(100, 'c')));
  std::vector<std::string> seen_at_opened;
  const std::string new_field = field("x");  // the request only points at it
  Request request{path, false, new_field};
  request.opened = [&](const platform::FileInfo& info, bool) {
    seen_at_opened = sys.calls;
    const platform::FileInfo all = testkit::file_info(path);
    EXPECT_EQ(info.device, all.device);
    EXPECT_EQ(info.inode, all.inode);
  };
  EXPECT_EQ(putcomment(sys, request), Result{});
  const std::vector<std::string> want = {
      "open_archive", "identify",   "try_lock", "stat",      "read_at",   "reopen_update",
      "stat",         "write_at",   "stat",     "set_length", "flush",    "stat",
      "set_times",    "flush_all",  "stat"};
  EXPECT_EQ(sys.calls, want);
  EXPECT_EQ(seen_at_opened, (std::vector<std::string>{"open_archive", "identify"}));
}

TEST_F(PutcommentTest, LeavesWhatAlreadyHoldsTheFieldUnopenedForWriting) {
  const std::string plain = archive_of(1000);
  const std::string commented = archive_of(622, "same");
  struct Case {
    const char* what;
    const std::string& archive;
    std::string field;
  };
  const Case cases[] = {
      {"remove where there is no comment", plain, field("")},
      {"the same comment again", commented, field("same")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys.update_opens = 0;
    tmp.write("a.zip", c.archive);
    testkit::set_old_times(path);
    platform::FileInfo before = testkit::file_info(path);
    EXPECT_EQ(run(c.field), (Result{Outcome::kUpdated, {}, true}));
    EXPECT_EQ(sys.update_opens, 0);
    EXPECT_EQ(testkit::file_info(path), before);  // the change time too
    EXPECT_EQ(read_file(path), c.archive);
  }
}

TEST_F(PutcommentTest, LeavesAFileWithoutAnOwnedRecordUnopenedForWriting) {
  const std::string not_zip = archive_of(1000) + "trailing";
  EXPECT_EQ(put(not_zip, field("x"), {Outcome::kNotLocated, {}}), not_zip);
  EXPECT_EQ(put("", field("x"), {Outcome::kNotLocated, {}}), "");
  EXPECT_EQ(sys.update_opens, 0);
}

TEST_F(PutcommentTest, SetsAMovedAccessTimeBackOnEveryWayOut) {
  // put() checks the times; here the file system moves the access time.
  const std::string not_zip = "no archive", plain = archive_of(1000);
  struct Case {
    const char* what;
    const std::string& archive;
    std::function<void(Faults&)> arrange;
    Result want;
  };
  const Case cases[] = {
      {"not located", not_zip, [](Faults&) {}, {Outcome::kNotLocated, {}}},
      {"nothing to change", plain, [](Faults&) {}, {Outcome::kUpdated, {}, true}},
      {"not writable", plain, [](Faults& f) { f.update_error = posix(EACCES); },
       {Outcome::kCannotOpen, posix(EACCES)}},
      {"open for writing elsewhere", plain,
       [](Faults& f) { f.update_error = posix(EBUSY, Failure::kBusy); }, {Outcome::kLocked, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.read_moves_access_time = true;
    c.arrange(sys);
    EXPECT_EQ(put(c.archive, c.archive == plain && !sys.update_error ? field("") : field("x"), c.want),
              c.archive);
  }
}

TEST_F(PutcommentTest, SkipsWhatItCannotSafelyReadOrWrite) {
  const std::string plain = archive_of(1000);
  struct Case {
    const char* what;
    std::function<void(Faults&)> arrange;
    Result want;
    bool read;  // whether the tail was read before the skip
  };
  const Case cases[] = {
      {"times cannot be kept", [](Faults& f) { f.archive_error = posix(EPERM, Failure::kTimesNotKept); },
       {Outcome::kTimesNotKept, posix(EPERM, Failure::kTimesNotKept)}, false},
      {"not readable", [](Faults& f) { f.archive_error = posix(EACCES); },
       {Outcome::kCannotRead, posix(EACCES)}, false},
      {"locks not supported", [](Faults& f) { f.lock_errors = {posix(ENOLCK)}; },
       {Outcome::kCannotRead, posix(ENOLCK)}, false},
      {"read error on the tail", [](Faults& f) { f.read_error = posix(EIO); },
       {Outcome::kCannotRead, posix(EIO)}, false},
      {"not writable", [](Faults& f) { f.update_error = posix(EACCES); },
       {Outcome::kCannotOpen, posix(EACCES)}, true},
      {"open for writing elsewhere", [](Faults& f) { f.update_error = posix(EBUSY, Failure::kBusy); },
       {Outcome::kLocked, {}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    c.arrange(sys);
    EXPECT_EQ(put(plain, field("x"), c.want), plain);
    EXPECT_EQ(sys.bytes_read > 0, c.read);
    EXPECT_EQ(sys.bytes_written, 0);
  }
}

TEST_F(PutcommentTest, LocksThroughTheFileOpenForWritingWhereTheSystemWantsIt) {
  // As the NFS client refuses an exclusive lock on a file open for reading:
  // read and located without the lock, then opened for writing, locked
  // there, and the tail read again through it.
  const std::string plain = archive_of(1000);
  const Error refused = posix(EBADF, Failure::kLockNeedsWrite);
  sys.lock_errors = {refused};
  EXPECT_EQ(put(plain, field("x"), {}), plain.substr(0, 998) + field("x"));
  const std::vector<std::string> want = {
      "open_archive", "try_lock", "stat",  "read_at",   "reopen_update", "try_lock", "stat",
      "read_at",      "write_at", "stat",  "flush",     "set_times",     "flush_all", "stat"};
  EXPECT_EQ(sys.calls, want);
}

TEST_F(PutcommentTest, OpensForWritingWhereTheSystemLocksOnlySuchFilesOnlyWhatItUpdates) {
  // What another run (or program) did between the read without the lock
  // and the lock had through the file open for writing: the tail read again
  // under the lock is the one that counts.
  const std::string plain = archive_of(1000);
  const std::string theirs = archive_of(1000, "theirs");
  std::string in_place = plain;
  in_place[500] = 'e';
  const Error refused = posix(EBADF, Failure::kLockNeedsWrite);
  const Error busy = posix(EWOULDBLOCK, Failure::kBusy);
  struct Case {
    const char* what;
    std::string archive;
    std::string field;
    std::vector<Error> locks;
    std::function<void()> meanwhile;  // before the open for writing
    Result want;
    int update_opens;
    std::string after;  // the file's bytes afterwards; "" where they are as before
  };
  const Case cases[] = {
      {"no archive", "no archive", field("x"), {refused}, {}, {Outcome::kNotLocated, {}}, 0, ""},
      {"nothing to change", plain, field(""), {refused}, {}, {Outcome::kUpdated, {}, true}, 0, ""},
      {"updated before the lock", plain, field("x"), {refused},
       [&] { overwrite_with(theirs); }, {}, 1, theirs.substr(0, 1000 - 8) + field("x")},
      {"rewritten in place before the lock, times put back", plain, field("x"), {refused},
       [&] {
         overwrite_with(in_place);
         testkit::set_old_times(path);
       },
       {}, 1, in_place.substr(0, 998) + field("x")},
      {"given the field before the lock", plain, field("x"), {refused},
       [&] { overwrite_with(plain.substr(0, 998) + field("x")); }, {Outcome::kUpdated, {}, true}, 1,
       plain.substr(0, 998) + field("x")},
      {"grown past its record before the lock", plain, field("x"), {refused},
       [&] { append("more"); }, {Outcome::kNotLocated, {}}, 1, plain + "more"},
      {"cut before the lock", plain, field("x"), {refused},
       [&] { overwrite_with(plain.substr(0, 999)); }, {Outcome::kNotLocated, {}}, 1,
       plain.substr(0, 999)},
      {"locked there by another", plain, field("x"),
       [&] {
         std::vector<Error> v{refused};
         v.resize(10'000, busy);
         return v;
       }(),
       {}, {Outcome::kLocked, {}}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.lock_errors = c.locks;
    sys.on_update_open = c.meanwhile;
    tmp.write("a.zip", c.archive);
    testkit::set_old_times(path);
    const std::string before = read_file(path);
    EXPECT_EQ(run(c.field), c.want);
    EXPECT_EQ(sys.update_opens, c.update_opens);
    EXPECT_EQ(read_file(path), c.after.empty() ? before : c.after);
    if (c.want != Result{}) {
      EXPECT_EQ(sys.bytes_written, 0);
    }
  }
}

TEST_F(PutcommentTest, WaitsForAnotherHolderOfTheLockThenReadsWhatItLeft) {
  const std::string plain = archive_of(1000);
  const Error busy = posix(EWOULDBLOCK, Failure::kBusy);
  tmp.write("a.zip", plain);
  sys.lock_errors = {busy, busy};
  // It leaves another length: the length looked at before the wait is
  // not the one to read by.
  const std::string theirs = archive_of(1300, "theirs");
  sys.on_lock_refused = [&] { overwrite_with(theirs); };
  EXPECT_EQ(run(field("x")), Result{});
  EXPECT_EQ(read_file(path), theirs.substr(0, 1300 - 8) + field("x"));

  // The same where the other run's whole update falls between the look
  // that tells the walk which file it is and a lock granted at once.
  sys = Faults{};
  tmp.write("a.zip", plain);
  const std::string y = field("y");
  Request request{path, false, y};
  request.opened = [&](const platform::FileInfo&, bool) { overwrite_with(theirs); };
  EXPECT_EQ(putcomment(sys, request), Result{});
  EXPECT_EQ(read_file(path), theirs.substr(0, 1300 - 8) + field("y"));
}

TEST_F(PutcommentTest, SkipsAFileThatChangedBeforeTheUpdateBegan) {
  const std::string plain = archive_of(1000);
  const std::string other = archive_of(1200, "another program's");
  std::string other_bytes = plain;
  other_bytes[500] = 'e';
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::string want;
  };
  const Case cases[] = {
      {"rewritten", [&] { overwrite_with(other); }, other},
      {"grown", [&] { append("more"); }, plain + "more"},
#ifndef _WIN32
      // Same length, same modification time: only the change time tells,
      // and then the bytes. (Windows keeps no change time; there the
      // update's sharing mode keeps other writers out while it changes the
      // file.)
      {"rewritten in place, times put back",
       [&] {
         overwrite_with(other_bytes);
         testkit::set_old_times(path);
       },
       other_bytes},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp.write("a.zip", plain);
    testkit::set_old_times(path);
    sys.on_update_open = c.meanwhile;
    EXPECT_EQ(run(field("x")), (Result{Outcome::kChanged, {}}));
    EXPECT_EQ(read_file(path), c.want);
    EXPECT_EQ(sys.bytes_written, 0);
  }
}

TEST_F(PutcommentTest, GoesOnWhereOpeningForWritingMovedOnlyTheChangeTime) {
  // As overlayfs copies a file of a lower layer up: the same bytes, a new
  // change time. Read again through the file open for writing, it is the
  // archive that was read.
  const std::string plain = archive_of(1000);
  tmp.write("a.zip", plain);
  testkit::set_old_times(path);
  sys.on_update_open = [&] {
    std::filesystem::permissions(path, std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::add);
  };
  EXPECT_EQ(run(field("x")), Result{});
  EXPECT_EQ(read_file(path), plain.substr(0, 998) + field("x"));
}

TEST_F(PutcommentTest, SkipsAFileCutWhileItsTailWasRead) {
  const std::string plain = archive_of(1000);
  tmp.write("a.zip", plain);
  sys.on_first_read = [&] { overwrite_with(plain.substr(0, 500)); };
  EXPECT_EQ(run(field("x")), (Result{Outcome::kChanged, {}}));
  EXPECT_EQ(read_file(path), plain.substr(0, 500));
}

TEST_F(PutcommentTest, SkipsAFileReplacedBetweenReadAndWrite) {
  // Another file of the same bytes, size and times renamed over the name
  // between the read and the open for writing. Reopened through its
  // descriptor, the file read is still the one opened, but the rename moved
  // its change time; reopened by name, it is another file.
  testkit::set_old_times(tmp.write("a.zip", archive_of(1000)));
  const std::string other = archive_of(1000);
  sys.on_update_open = [&] {
    std::string replacement = tmp.write("b.zip", other);
    testkit::set_old_times(replacement);
    std::filesystem::rename(replacement, path);
  };
  EXPECT_EQ(run(field("x")), (Result{Outcome::kChanged, {}}));
  EXPECT_EQ(read_file(path), other);
  EXPECT_EQ(sys.bytes_written, 0);
}

TEST_F(PutcommentTest, LeavesWhatAnotherProgramWroteDuringTheUpdateAsItIs) {
  // A program that takes no lock appends right after welpo's write: for a
  // shorter comment that is before the cut, for a longer one before the
  // flush. Its bytes stay, and so do the times it gave the file.
  const std::string commented = archive_of(622, std::string(100, 'c'));
  for (const std::string& f : {field("x"), field(std::string(300, 'm'))}) {
    SCOPED_TRACE(f.size());
    sys = Faults{};
    tmp.write("a.zip", commented);
    testkit::set_old_times(path);
    platform::FileInfo appended;
    sys.on_first_write = [&] {
      append("appended");
      appended = testkit::file_info(path);
    };
    EXPECT_EQ(run(f), (Result{Outcome::kForeignWrite, {}}));
    std::string after = read_file(path);
    EXPECT_EQ(after.substr(after.size() - 8), "appended");
    EXPECT_EQ(testkit::file_info(path).mtime, appended.mtime);
    EXPECT_EQ(sys.flushes, 0);
  }
}

TEST_F(PutcommentTest, PutsTheArchiveBackWhenAChangeFails) {
  const std::string commented = archive_of(622, std::string(100, 'c'));
  const std::string longer = field(std::string(300, 'm')), shorter = field("x");
  const Error full = posix(ENOSPC), big = posix(EFBIG), io = posix(EIO);
  struct Case {
    const char* what;
    const std::string& field;
    std::vector<WriteFault> writes;
    std::vector<Error> lengths;
    std::vector<Error> flushes;
    Result want;
    bool intact;
  };
  const Case cases[] = {
      {"disk full half way", longer, {{full, 150}}, {}, {}, {Outcome::kUndone, full}, true},
      {"file too big", longer, {{big, 0}}, {}, {}, {Outcome::kUndone, big}, true},
      {"the cut fails", shorter, {}, {io}, {}, {Outcome::kUndone, io}, true},
      {"write and undo fail before changing a byte", shorter, {{big, 0}, {big, 0}}, {big}, {},
       {Outcome::kUndone, big}, true},
      {"the cut and the undo's cut fail", shorter, {}, {io, io}, {}, {Outcome::kUndone, io}, true},
      {"the flush fails", longer, {}, {}, {io}, {Outcome::kUndone, io}, true},
      // The bytes read back are the old ones, but not on the storage.
      {"the undo's flush fails too", longer, {}, {}, {io, io}, {Outcome::kDamaged, io}, true},
      // The old bytes are back, but after them the longer field's end.
      {"the undo cannot cut the grown file", longer, {}, {io}, {io}, {Outcome::kDamaged, io}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.write_faults = c.writes;
    sys.length_faults = c.lengths;
    sys.flush_faults = c.flushes;
    const std::string after = put(commented, c.field, c.want);
    EXPECT_EQ(after == commented, c.intact);
    if (!c.intact) {
      EXPECT_EQ(after.substr(0, commented.size()), commented);
    }
    // Whatever the undo wrote went to the storage before it was judged.
    const auto last = [&](const char* call) {
      return std::find(sys.calls.rbegin(), sys.calls.rend(), call) - sys.calls.rbegin();
    };
    EXPECT_LT(last("flush"), last("write_at"));
  }
}

TEST_F(PutcommentTest, AnUndoneUpdateSaysSoEvenWhereItsTimesAreLostToo) {
  // The worse news wins the line: the archive was not updated at all.
  const std::string commented = archive_of(622, std::string(100, 'c'));
  tmp.write("a.zip", commented);
  sys.write_faults = {{posix(ENOSPC), 0}};
  sys.times_error = posix(EPERM);
  EXPECT_EQ(run(field(std::string(300, 'm'))), (Result{Outcome::kUndone, posix(ENOSPC)}));
  EXPECT_EQ(read_file(path), commented);
}

TEST_F(PutcommentTest, ReportsDamageOnlyWhenReadingBackShowsIt) {
  const std::string commented = archive_of(622, std::string(100, 'c'));
  sys.write_faults = {{posix(EIO), 60}, {posix(EIO), 0}};  // bytes changed, and the undo changes none back
  std::string after = put(commented, field(std::string(300, 'm')), {Outcome::kDamaged, posix(EIO)});
  EXPECT_NE(after, commented);
}

TEST_F(PutcommentTest, ReportsTimesThatWereNotKept) {
  struct Case {
    const char* what;
    Error times_error;
    std::int64_t kept_ns;   // the file system's step for times
    std::int64_t shift_ns;  // and how much later than that it keeps them
    Result want;
  };
  const Case cases[] = {
      {"kept to the nanosecond", {}, 1, 0, {}},
      {"kept to the second", {}, 1'000'000'000, 0, {}},
      {"kept to two seconds", {}, 2'000'000'000, 0, {}},
      {"kept to ten seconds", {}, 10'000'000'000, 0, {Outcome::kTimesLost, {}}},
      {"set later by another program", {}, 1, 1'000'000'000, {Outcome::kForeignWrite, {}}},
      {"refused", posix(EPERM), 1, 0, {Outcome::kTimesLost, posix(EPERM)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.times_error = c.times_error;
    sys.times_kept_ns = c.kept_ns;
    sys.times_shift_ns = c.shift_ns;
    tmp.write("a.zip", archive_of(1000));
    // Late in a second, late in ten: coarser steps lose up to that much.
    platform::NativeSystem real;
    File f;
    ASSERT_FALSE(real.open_update(path, false, f));
    ASSERT_FALSE(real.set_times(f, {1'000'000'009, 500'000'000}, {1'000'000'009, 500'000'000}));
    f.close();
    EXPECT_EQ(run(field("x")), c.want);
  }
}

TEST_F(PutcommentTest, JudgesBothTimesReadBack) {
  // Only the modification time tells another program's change; an access
  // time moved later is a reader's.
  struct Case {
    const char* what;
    std::int64_t mtime_shift_ns;
    std::int64_t atime_shift_ns;
    Error flush_error;
    Result want;
  };
  const Case cases[] = {
      {"modification time later", 1'000'000, 0, {}, {Outcome::kForeignWrite, {}}},
      {"modification time lost", -3'000'000'000, 0, {}, {Outcome::kTimesLost, {}}},
      {"modification time a little coarser", -1'000'000'000, 0, {}, {}},
      {"access time later: read meanwhile", 0, 1'000'000, {}, {}},
      {"access time much later", 0, 86'400'000'000'000, {}, {}},
      {"access time lost", 0, -3'000'000'000, {}, {Outcome::kTimesLost, {}}},
      {"times not flushed", 0, 0, posix(EIO), {Outcome::kTimesLost, posix(EIO)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.mtime_shift_ns = c.mtime_shift_ns;
    sys.atime_shift_ns = c.atime_shift_ns;
    sys.flush_all_error = c.flush_error;
    tmp.write("a.zip", archive_of(1000));
    testkit::set_old_times(path);
    EXPECT_EQ(run(field("x")), c.want);
  }
}

TEST_F(PutcommentTest, JudgesTimesPastTheYear2262) {
  // 10,413,792,000 s is 2300-01-01: as one count of nanoseconds it does
  // not fit 64 bits.
  struct Case {
    const char* what;
    platform::FileTime saved;
    std::int64_t kept_ns;
    std::int64_t mtime_shift_ns;
    Result want;
  };
  const Case cases[] = {
      {"kept", {10'413'792'000, 999'999'999}, 1, 0, {}},
      {"kept to the second", {10'413'792'001, 999'999'999}, 1'000'000'000, 0, {}},
      {"a nanosecond later", {10'413'792'000, 999'999'999}, 1, 1, {Outcome::kForeignWrite, {}}},
      {"lost", {10'413'792'000, 0}, 1, -2'000'000'000, {Outcome::kTimesLost, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.times_kept_ns = c.kept_ns;
    sys.mtime_shift_ns = c.mtime_shift_ns;
    tmp.write("a.zip", archive_of(1000));
    platform::NativeSystem real;
    File f;
    ASSERT_FALSE(real.open_update(path, false, f));
    ASSERT_FALSE(real.set_times(f, c.saved, c.saved));
    f.close();
    if (testkit::file_info(path).mtime != c.saved) GTEST_SKIP() << "no such dates here";
    EXPECT_EQ(run(field("x")), c.want);
  }
}

TEST_F(PutcommentTest, TellsTimesTheFileSystemIgnoredFromAnotherProgramsChange) {
  // Success answered and nothing kept: the time read back is the one the
  // write left. Not another program's: the file system's.
  for (const std::string& f : {field("x"), field(std::string(300, 'm'))}) {
    SCOPED_TRACE(f.size());
    sys = Faults{};
    sys.times_ignored = true;
    tmp.write("a.zip", archive_of(622, std::string(100, 'c')));
    testkit::set_old_times(path);
    EXPECT_EQ(run(f), (Result{Outcome::kTimesLost, {}}));
  }
}

TEST_F(PutcommentTest, SetsTheTimesAgainAfterALateStampOfTheWriteTime) {
  // A server that stamps the write time when the writer's release reaches
  // it, after the times were set: set once more, they are kept. Where the
  // file no longer holds what the update wrote, the later time is another
  // program's and stays.
#ifdef _WIN32
  GTEST_SKIP() << "the times go through the writer there, and outlast its close";
#endif
  const std::string plain = archive_of(1000);
  struct Case {
    const char* what;
    int late_stamps;
    bool mount;      // where such stamps come: else the later time is another program's
    bool rewritten;  // another program writes the comment's bytes at the stamp
    Result want;
  };
  const Case cases[] = {
      {"one late stamp", 1, true, false, {}},
      {"stamped again after that", 2, true, false, {Outcome::kForeignWrite, {}}},
      {"another program wrote", 1, true, true, {Outcome::kForeignWrite, {}}},
      {"a later time on a local disk", 1, false, false, {Outcome::kForeignWrite, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.late_stamps = c.late_stamps;
    sys.stamps_late = c.mount;
    if (c.rewritten) sys.on_stamp = [&] { overwrite_with(plain.substr(0, 998) + field("y")); };
    tmp.write("a.zip", plain);
    testkit::set_old_times(path);
    const platform::FileInfo before = testkit::file_info(path);
    EXPECT_EQ(run(field("x")), c.want);
    if (c.want == Result{}) {
      EXPECT_EQ(testkit::file_info(path).mtime, before.mtime);
    }
  }
}

TEST_F(PutcommentTest, WaitsForTheStampOfTheWritersReleaseBeforeSettingTheTimes) {
  // A server that shows the old write time after a write and stamps it
  // when the writer's release reaches it (Samba through smbnetfs), after
  // close returned: the times are set once that stamp has come, else it
  // overwrites them after every read back. Where the write moved the time
  // itself (sshfs), nothing is waited for.
#ifdef _WIN32
  GTEST_SKIP() << "the times go through the writer there, and outlast its close";
#endif
  struct Case {
    const char* what;
    bool defers;
    int release_after_looks;
    bool kept;      // the archive keeps its time once the release has come
    int max_looks;  // fresh looks made
  };
  const Case cases[] = {
      {"the release comes at once", true, 0, true, 1},
      {"the release comes at the fourth look", true, 3, true, 4},
      {"the write moved the time", false, -1, true, 0},
      {"no stamp in time: the wait is bounded", true, -1, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.stamps_late = true;
    sys.defers_write_time = c.defers;
    sys.release_after_looks = c.release_after_looks;
    tmp.write("a.zip", archive_of(1000));
    testkit::set_old_times(path);
    const platform::FileInfo before = testkit::file_info(path);
    EXPECT_EQ(run(field("x")), Result{});
    if (sys.release_pending) {
      platform::NativeSystem real;
      File f;
      ASSERT_FALSE(real.open_read(path, f));
      sys.land_release(f);
    }
    EXPECT_EQ(testkit::file_info(path).mtime == before.mtime, c.kept);
    const auto looks = std::count(sys.calls.begin(), sys.calls.end(), "fresh_stat");
    EXPECT_LE(looks, c.max_looks);
    if (c.kept) continue;
    // Waited for once: the next archive on that mount is not held.
    EXPECT_LE(sys.clock_ms, 2100);
    tmp.write("a.zip", archive_of(1000));
    testkit::set_old_times(path);
    sys.calls.clear();
    EXPECT_EQ(run(field("x")), Result{});
    EXPECT_EQ(std::count(sys.calls.begin(), sys.calls.end(), "fresh_stat"), 0);
  }
}

TEST_F(PutcommentTest, RestoresTheTimesWhileTheLockIsHeld) {
  // Where the lock is had only on the file open for writing (NFS), that file
  // stays open until the times are read back: closed before, it would let
  // another run in between the change and its times.
  for (bool nfs : {false, true}) {
    SCOPED_TRACE(nfs ? "lock on the writer" : "lock on the reader");
    sys = Faults{};
    if (nfs) sys.lock_errors = {posix(EBADF, Failure::kLockNeedsWrite)};
    tmp.write("a.zip", archive_of(1000));
    testkit::set_old_times(path);
    EXPECT_EQ(run(field("x")), Result{});
    ASSERT_FALSE(sys.lock_held.empty());
    EXPECT_TRUE(std::all_of(sys.lock_held.begin(), sys.lock_held.end(), [](bool b) { return b; }));
  }
}

TEST_F(PutcommentTest, LooksAtTheNewLengthAndCutsOnceMore) {
  // A mount of object storage may answer a shorter cut with success and
  // keep the old length, at once or at the times' flush: the file would end
  // after stale bytes.
  const std::string commented = archive_of(622, std::string(100, 'c'));
  const std::string want = commented.substr(0, 520) + field("x");
  struct Case {
    const char* what;
    int dropped;
    int lost_later;
    Result result;
    bool exact;
  };
  const Case cases[] = {
      {"the first cut dropped", 1, 0, {}, true},
      {"every cut dropped", 100, 0, {Outcome::kDamaged, {}}, false},
      {"lost at the times' flush", 0, 1, {}, true},
      {"lost there every time", 0, 100, {Outcome::kDamaged, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.cuts_dropped = c.dropped;
    sys.cuts_lost_at_flush_all = c.lost_later;
    sys.lost_cut_path = path;
    tmp.write("a.zip", commented);
    testkit::set_old_times(path);
    const platform::FileInfo before = testkit::file_info(path);
    EXPECT_EQ(run(field("x")), c.result);
    const std::string after = read_file(path);
    EXPECT_EQ(after == want, c.exact);
    EXPECT_EQ(after.substr(0, want.size()), want);
    if (c.exact) {
      EXPECT_EQ(testkit::file_info(path).mtime, before.mtime);
    }
  }
}

TEST_F(PutcommentTest, ReadsTheUndoBackThroughTheFileThatReads) {
  // A mount that refuses to read through the file open for writing: the
  // undo is judged by what the reader sees.
  const std::string commented = archive_of(622, std::string(100, 'c'));
  sys.writer_unreadable = true;
  sys.write_faults = {{posix(ESPIPE), 0}};
  EXPECT_EQ(put(commented, field(std::string(300, 'm')), {Outcome::kUndone, posix(ESPIPE)}),
            commented);
}

TEST_F(PutcommentTest, ReadsAgainATailThatMovedWhileReadWithoutTheLock) {
  // Another run updates the archive while this one reads it without the
  // lock (NFS): a tail that did not locate is read again under a shared
  // lock, or where that is refused too, while the file moves; not called no
  // ZIP file. One that holds still is none.
  const std::string plain = archive_of(1000);
  const std::string theirs = archive_of(1300, "theirs");
  const Error refused = posix(EBADF, Failure::kLockNeedsWrite);
  const Error no_locks = posix(ENOLCK);
  struct Case {
    const char* what;
    std::string archive;
    bool shared_lock;
    bool keeps_moving;
    Result want;
    std::string after;
  };
  const Case cases[] = {
      {"grown by another run, read again under a shared lock", plain, true, false, {},
       theirs.substr(0, 1292) + field("x")},
      {"grown by another run, read again as it moved", plain, false, false, {},
       theirs.substr(0, 1292) + field("x")},
      {"no archive, holding still", "no archive", true, false, {Outcome::kNotLocated, {}}, "no archive"},
      {"no archive, no shared lock, holding still", "no archive", false, false,
       {Outcome::kNotLocated, {}}, "no archive"},
      // A program that takes no lock: the read under the shared lock counts.
      {"no archive, moving under the shared lock", "no archive", true, true,
       {Outcome::kNotLocated, {}}, ""},
      {"no archive, no shared lock, never holding still", "no archive", false, true,
       {Outcome::kChanged, {}}, ""},
      {"another program keeps it locked", "no archive", false, false, {Outcome::kLocked, {}},
       "no archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.lock_errors = {refused};
    if (!c.shared_lock) sys.shared_lock_errors = {no_locks};
    if (c.want.outcome == Outcome::kLocked) {
      sys.shared_lock_errors.assign(10'000, posix(EWOULDBLOCK, Failure::kBusy));
    }
    tmp.write("a.zip", c.archive);
    std::string growing = c.archive;
    if (c.keeps_moving) {
      sys.on_read = [&] { overwrite_with(growing += "z"); };
    } else if (c.archive == plain) {
      sys.on_first_read = [&] { overwrite_with(theirs); };
    }
    EXPECT_EQ(run(field("x")), c.want);
    if (!c.after.empty()) {
      EXPECT_EQ(read_file(path), c.after);
    }
    EXPECT_LE(sys.clock_ms, kLockWaitMs + 50);
  }
}

TEST_F(PutcommentTest, ADryRunReadsAndChecksButNeverOpensForWriting) {
  const std::string plain = archive_of(1000);
  struct Case {
    const char* what;
    std::string archive;
    std::function<void(Faults&)> arrange;
    Result want;
  };
  const Case cases[] = {
      {"would be updated", plain, [](Faults&) {}, {}},
      {"no archive", "no archive", [](Faults&) {}, {Outcome::kNotLocated, {}}},
      {"not writable", plain, [](Faults& f) { f.foresee_error = posix(EACCES); },
       {Outcome::kCannotOpen, posix(EACCES)}},
      {"open for writing elsewhere", plain,
       [](Faults& f) { f.foresee_error = posix(EBUSY, Failure::kBusy); }, {Outcome::kLocked, {}}},
#ifndef _WIN32  // marks that only POSIX file systems have
      {"append-only or immutable", plain, [](Faults& f) { f.write_locked = true; },
       {Outcome::kCannotOpen, posix(EPERM)}},
#endif
      {"lock refused as on NFS: read without it", plain,
       [](Faults& f) { f.lock_errors = {posix(EBADF, Failure::kLockNeedsWrite)}; }, {}},
      {"locked", plain,
       [](Faults& f) { f.lock_errors.assign(10'000, posix(EWOULDBLOCK, Failure::kBusy)); },
       {Outcome::kLocked, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    c.arrange(sys);
    tmp.write("a.zip", c.archive);
    testkit::set_old_times(path);
    platform::FileInfo before = testkit::file_info(path);
    EXPECT_EQ(run(field("x"), true), c.want);
    EXPECT_EQ(sys.update_opens, 0);
    EXPECT_EQ(testkit::file_info(path), before);  // before reading moves the access time
    EXPECT_EQ(read_file(path), c.archive);
  }
}

TEST_F(PutcommentTest, ReadsTheCommentThereWithoutOpeningForWriting) {
  struct Case {
    const char* what;
    std::string archive;
    std::function<void(Faults&)> arrange;
    Result want;
    std::string comment;
  };
  const Case cases[] = {
      {"a comment", archive_of(1000, "line 1\r\nline 2"), [](Faults&) {},
       {Outcome::kUpdated, {}, true}, "line 1\r\nline 2"},
      {"none", archive_of(1000), [](Faults&) {}, {Outcome::kUpdated, {}, true}, ""},
      {"no archive", "no archive", [](Faults&) {}, {Outcome::kNotLocated, {}}, ""},
      {"lock refused as on NFS: read without it", archive_of(1000, "nfs"),
       [](Faults& f) { f.lock_errors = {posix(EBADF, Failure::kLockNeedsWrite)}; },
       {Outcome::kUpdated, {}, true}, "nfs"},
      {"locked", archive_of(1000, "x"),
       [](Faults& f) { f.lock_errors.assign(10'000, posix(EWOULDBLOCK, Failure::kBusy)); },
       {Outcome::kLocked, {}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.read_moves_access_time = true;
    c.arrange(sys);
    tmp.write("a.zip", c.archive);
    testkit::set_old_times(path);
    const platform::FileInfo before = testkit::file_info(path);
    std::string comment = "left over";
    int settled = 0;
    EXPECT_EQ(readcomment(sys, {path, false, {}, false, nullptr, {}, {},
                                [&](const Result&) { ++settled; }},
                          comment),
              c.want);
    EXPECT_EQ(comment, c.comment);
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(sys.update_opens, 0);
    EXPECT_EQ(testkit::file_info(path).atime, before.atime);
    EXPECT_EQ(testkit::file_info(path).mtime, before.mtime);
    EXPECT_EQ(read_file(path), c.archive);
  }
}

TEST_F(PutcommentTest, CostDoesNotGrowWithTheArchive) {
  // A sparse file of 5 GiB: its record lies past every 32-bit offset.
  std::string big = tmp.write("big.zip", "");
  File fd;
  ASSERT_FALSE(sys.open_update(big, false, fd));
  const std::int64_t gap = std::int64_t{5} << 30;
  ASSERT_FALSE(sys.set_length(fd, gap));
  ASSERT_FALSE(sys.write_at(fd, gap, testkit::end_record("old comment")));
  fd.close();
  sys.bytes_read = sys.bytes_written = 0;

  const std::string new_field = field(std::string(300, 'n'));
  EXPECT_EQ(putcomment(sys, {big, false, new_field}), Result{});
  EXPECT_LE(sys.bytes_read, kMaxScanBack);
  EXPECT_EQ(sys.bytes_written, static_cast<std::int64_t>(new_field.size()));
  platform::FileInfo info = testkit::file_info(big);
  EXPECT_EQ(info.size, gap + 20 + static_cast<std::int64_t>(new_field.size()));
}

}  // namespace
}  // namespace archive

// POSIX only: Windows sends each request as it comes, and neither moves
// the change time nor lets another writer in as these cases need.
#ifndef _WIN32
namespace archive {
namespace {

class FarPutcommentTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  FarFaults sys;
  std::string path = (tmp.path() / "a.zip").string();

  int count(const char* call) const {
    return static_cast<int>(std::count(sys.calls.begin(), sys.calls.end(), call));
  }
  // As PutcommentTest::put, on storage far away.
  std::string put(const std::string& bytes, std::string_view new_field, Result want) {
    tmp.write("a.zip", bytes);
    testkit::set_old_times(path);
    platform::FileInfo before = testkit::file_info(path);
    EXPECT_EQ(putcomment(sys, {path, false, new_field}), want);
    platform::FileInfo after = testkit::file_info(path);
    EXPECT_EQ(after.mtime, before.mtime);
    EXPECT_EQ(after.atime, before.atime);
    return read_file(path);
  }
};

TEST_F(FarPutcommentTest, ReadsTheTailBesideTheLockAndKeepsItOnlyForTheFileHeld) {
  // Another run updates the archive while this one waits for the lock:
  // the tail read beside the lock is then another file's, and the one read
  // under the lock counts. The same length with the times put back, as
  // that run leaves them, differs in the change time alone.
  const std::string plain = archive_of(1000);
  const std::string longer = archive_of(1300, "theirs");
  const std::string same_length = archive_of(1000, "same!!");
  const Error busy = posix(EWOULDBLOCK, Failure::kBusy);
  struct Case {
    const char* what;
    const std::string* theirs;  // what the other run leaves; none: no other run
    int reads;                  // of the tail
    bool ctime_is_mtime = false;
  };
  const Case cases[] = {
      {"nobody else", nullptr, 1},
      {"another length", &longer, 2},
      {"the same length and times", &same_length, 2},
      // Where the change time is the modification time, which that run
      // put back, nothing tells its update: a tail read beside the lock
      // could never count there, and none is sent (over sshfs each cost a
      // round trip and a half).
      {"the same length and times, no change time", &same_length, 1, true},
      {"nobody else, no change time", nullptr, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = FarFaults{};
    sys.ctime_is_mtime = c.ctime_is_mtime;
    tmp.write("a.zip", plain);
    testkit::set_old_times(path);
    if (c.theirs != nullptr) {
      sys.lock_errors = {busy};
      sys.on_lock_refused = [&] {
        tmp.write("a.zip", *c.theirs);
        testkit::set_old_times(path);
      };
    }
    EXPECT_EQ(putcomment(sys, {path, false, field("x")}), Result{});
    const std::string& base = c.theirs != nullptr ? *c.theirs : plain;
    const std::size_t own = base == plain ? 0 : 6;
    EXPECT_EQ(read_file(path), base.substr(0, base.size() - 2 - own) + field("x"));
    EXPECT_EQ(count("try_lock_reading"), c.ctime_is_mtime ? 0 : 1);
    EXPECT_EQ(count("read_at"), c.reads);
  }
}

TEST_F(FarPutcommentTest, FlushesAndLooksAtOnceOnlyWhereNoCutFollows) {
  const std::string commented = archive_of(622, std::string(100, 'c'));
  struct Case {
    const char* what;
    std::string field;
    int together;  // flushes sent with a look: the data's, the times'
  };
  const Case cases[] = {
      {"longer", field(std::string(300, 'm')), 2},
      {"the same length", field(std::string(100, 'e')), 2},
      {"shorter: the cut is looked at after its flush", field("x"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = FarFaults{};
    EXPECT_EQ(put(commented, c.field, {}), commented.substr(0, 520) + c.field);
    EXPECT_EQ(count("flush_and_stat"), c.together);
  }
}

TEST_F(FarPutcommentTest, KeepsEveryCheckOfTheFlushAndLookSentTogether) {
  const std::string commented = archive_of(622, std::string(100, 'c'));
  const std::string longer = field(std::string(300, 'm'));
  const Error io = posix(EIO);

  // A program that takes no lock appended right after the write.
  tmp.write("a.zip", commented);
  platform::FileInfo appended;
  sys.on_first_write = [&] {
    platform::NativeSystem real;
    File f;
    ASSERT_FALSE(real.open_update(path, false, f));
    ASSERT_FALSE(real.write_at(f, 622 + 200, "appended"));
    appended = testkit::file_info(path);
  };
  EXPECT_EQ(putcomment(sys, {path, false, longer}), (Result{Outcome::kForeignWrite, {}}));
  std::string after = read_file(path);
  EXPECT_EQ(after.substr(after.size() - 8), "appended");
  EXPECT_EQ(testkit::file_info(path).mtime, appended.mtime);

  // The data's flush fails: put back, and the undo on the storage.
  sys = FarFaults{};
  sys.flush_faults = {io};
  EXPECT_EQ(put(commented, longer, {Outcome::kUndone, io}), commented);

  // The times' flush fails.
  sys = FarFaults{};
  sys.flush_all_error = io;
  tmp.write("a.zip", commented);
  EXPECT_EQ(putcomment(sys, {path, false, longer}), (Result{Outcome::kTimesLost, io}));
  EXPECT_EQ(read_file(path), commented.substr(0, 520) + longer);
}

TEST_F(FarPutcommentTest, KeepsTheAccessTimeFromBeforeTheReadBesideTheLock) {
  // The look under the lock comes after that read, which may have moved
  // the access time (a server reads as it likes): the one the system held
  // before it is kept, by the update and where nothing changes alike. (A
  // read moves no change time, so the file is still the one held.)
  const std::string plain = archive_of(1000);
  for (const std::string& f : {field(""), field("x")}) {
    SCOPED_TRACE(f.size());
    sys = FarFaults{};
    tmp.write("a.zip", plain);
    testkit::set_old_times(path);
    const platform::FileInfo before = testkit::file_info(path);
    sys.held_atime_earlier = 1000;
    const bool unchanged = f.size() == 2;
    EXPECT_EQ(putcomment(sys, {path, false, f}), (Result{Outcome::kUpdated, {}, unchanged}));
    const platform::FileInfo after = testkit::file_info(path);
    EXPECT_EQ(after.atime, (platform::FileTime{before.atime.sec - 1000, before.atime.nsec}));
    EXPECT_EQ(after.mtime, before.mtime);
    EXPECT_EQ(read_file(path), unchanged ? plain : plain.substr(0, 998) + f);
  }
}

TEST_F(FarPutcommentTest, ReadsTheTailBesideTheLockWhereOnlyAWriterMayLock) {
  // The read without the lock counts as it does there; the lock on the
  // writer, and the tail read again through it, follow.
  const std::string plain = archive_of(1000);
  tmp.write("a.zip", plain);
  testkit::set_old_times(path);
  sys.lock_errors = {posix(EBADF, Failure::kLockNeedsWrite)};
  EXPECT_EQ(putcomment(sys, {path, false, field("x")}), Result{});
  EXPECT_EQ(read_file(path), plain.substr(0, 998) + field("x"));
  EXPECT_EQ(count("try_lock"), 2);
}


}  // namespace
}  // namespace archive
#endif
