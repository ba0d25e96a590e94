#include "archive/putcomment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "archive/findend.h"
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

// A write that fails, as a full disk or a file-size limit fails it: after
// `lands` of its bytes have reached the file.
struct WriteFault {
  int error = 0;
  std::size_t lands = 0;
};

// Real files, with chosen steps failing, other programs acting at chosen
// moments, and the bytes moved counted.
struct Faults : platform::NativeSystem {
  int archive_error = 0, lock_error = 0, update_error = 0, read_error = 0, times_error = 0;
  std::vector<WriteFault> write_faults;  // the first writes, in order; then writes succeed
  std::vector<int> length_faults;        // likewise for length changes
  std::function<void()> on_update_open;  // another program, just before the open for writing
  std::function<void()> on_first_write;  // ... just after the new field is written
  bool read_moves_access_time = false;   // a file system that ignores the request not to
  int update_opens = 0;
  std::int64_t bytes_read = 0, bytes_written = 0;

  int open_archive(const std::string& path, bool follow, File& out) override {
    return archive_error ? archive_error : NativeSystem::open_archive(path, follow, out);
  }
  int lock(File& f) override { return lock_error ? lock_error : NativeSystem::lock(f); }
  int open_update(const std::string& path, bool follow, File& out) override {
    ++update_opens;
    if (on_update_open) std::exchange(on_update_open, nullptr)();
    return update_error ? update_error : NativeSystem::open_update(path, follow, out);
  }
  int set_times(File& f, const platform::FileTime& a, const platform::FileTime& m) override {
    return times_error ? times_error : NativeSystem::set_times(f, a, m);
  }
  int read_at(File& f, std::int64_t offset, char* buf, std::size_t size, std::size_t& got) override {
    if (read_error) return std::exchange(read_error, 0);
    int err = NativeSystem::read_at(f, offset, buf, size, got);
    bytes_read += static_cast<std::int64_t>(got);
    if (read_moves_access_time) {
      platform::FileInfo info;
      NativeSystem::stat(f, info);
      NativeSystem::set_times(f, {info.atime.sec + 5000, 0}, info.mtime);
    }
    return err;
  }
  int write_at(File& f, std::int64_t offset, std::string_view bytes) override {
    if (!write_faults.empty()) {
      WriteFault fault = write_faults.front();
      write_faults.erase(write_faults.begin());
      NativeSystem::write_at(f, offset, bytes.substr(0, std::min(fault.lands, bytes.size())));
      return fault.error;
    }
    bytes_written += static_cast<std::int64_t>(bytes.size());
    int err = NativeSystem::write_at(f, offset, bytes);
    if (on_first_write) std::exchange(on_first_write, nullptr)();
    return err;
  }
  int set_length(File& f, std::int64_t length) override {
    if (!length_faults.empty()) {
      int err = length_faults.front();
      length_faults.erase(length_faults.begin());
      return err;
    }
    return NativeSystem::set_length(f, length);
  }
};

class PutcommentTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  Faults sys;
  std::string path = (tmp.path() / "a.zip").string();

  // Runs the writer on `bytes` and checks that the times survive; returns
  // the file's bytes afterwards.
  std::string put(const std::string& bytes, std::string_view new_field, Result want) {
    tmp.write("a.zip", bytes);
    testkit::set_old_times(path);
    platform::FileInfo before = testkit::file_info(path);
    EXPECT_EQ(putcomment(sys, path, false, new_field), want);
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
    ASSERT_EQ(real.open_update(path, false, f), 0);
    ASSERT_EQ(real.stat(f, info), 0);
    ASSERT_EQ(real.write_at(f, info.size, bytes), 0);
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
      {"remove, quick test", plain, field(""), plain},
      {"add, backward scan", commented, field(c10), commented.substr(0, 520) + field(c10)},
      {"longer comment", commented, field(c300), commented.substr(0, 520) + field(c300)},
      {"comment of the same length", commented, field(c100), commented.substr(0, 520) + field(c100)},
      {"remove, backward scan", commented, field(""), commented.substr(0, 522 - 2) + field("")},
      {"bytes reach the file unchanged", plain, field("\r\n\x80\xff"),
       plain.substr(0, 998) + field("\r\n\x80\xff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(put(c.archive, c.field, {}), c.want);
  }
}

TEST_F(PutcommentTest, LeavesAFileWithoutAnOwnedRecordUnopenedForWriting) {
  const std::string not_zip = archive_of(1000) + "trailing";
  EXPECT_EQ(put(not_zip, field("x"), {Outcome::kNotLocated, 0}), not_zip);
  EXPECT_EQ(put("", field("x"), {Outcome::kNotLocated, 0}), "");
  EXPECT_EQ(sys.update_opens, 0);
}

TEST_F(PutcommentTest, SetsAMovedAccessTimeBackOnlyWhereReadingMovedIt) {
  // put() checks the times; here the file system moves the access time.
  sys.read_moves_access_time = true;
  const std::string not_zip = "no archive";
  EXPECT_EQ(put(not_zip, field("x"), {Outcome::kNotLocated, 0}), not_zip);
  sys.read_error = EIO;
  EXPECT_EQ(put(not_zip, field("x"), {Outcome::kCannotRead, EIO}), not_zip);
}

TEST_F(PutcommentTest, SkipsWhatItCannotSafelyReadOrWrite) {
  const std::string plain = archive_of(1000);
  struct Case {
    const char* what;
    int Faults::*step;
    int error;
    Result want;
    bool read;  // whether the tail was read before the skip
  };
  const Case cases[] = {
      {"times cannot be kept", &Faults::archive_error, platform::kTimesNotKept,
       {Outcome::kTimesNotKept, platform::kTimesNotKept}, false},
      {"not readable", &Faults::archive_error, EACCES, {Outcome::kCannotRead, EACCES}, false},
      {"lock not granted in time", &Faults::lock_error, platform::kLocked, {Outcome::kLocked, 0}, false},
      {"locks not supported", &Faults::lock_error, ENOLCK, {Outcome::kCannotRead, ENOLCK}, false},
      {"read error on the tail", &Faults::read_error, EIO, {Outcome::kCannotRead, EIO}, false},
      {"not writable", &Faults::update_error, EACCES, {Outcome::kCannotOpen, EACCES}, true},
      {"open for writing elsewhere", &Faults::update_error, platform::kLocked, {Outcome::kLocked, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys = Faults{};
    sys.*c.step = c.error;
    EXPECT_EQ(put(plain, field("x"), c.want), plain);
    EXPECT_EQ(sys.bytes_read > 0, c.read);
    EXPECT_EQ(sys.bytes_written, 0);
  }
}

TEST_F(PutcommentTest, SkipsAFileThatChangedBetweenReadAndWrite) {
  const std::string plain = archive_of(1000);
  const std::string other = archive_of(1200, "another program's");
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::string want;
  };
  const Case cases[] = {
      {"rewritten", [&] { overwrite_with(other); }, other},
      {"grown", [&] { append("more"); }, plain + "more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tmp.write("a.zip", plain);
    sys.on_update_open = c.meanwhile;
    EXPECT_EQ(putcomment(sys, path, false, field("x")), (Result{Outcome::kChanged, 0}));
    EXPECT_EQ(read_file(path), c.want);
    EXPECT_EQ(sys.bytes_written, 0);
  }
}

TEST_F(PutcommentTest, SkipsAFileReplacedBetweenReadAndWrite) {
  // Another file of the same bytes, size and times renamed over the name:
  // only the file's identity tells them apart.
  testkit::set_old_times(tmp.write("a.zip", archive_of(1000)));
  const std::string other = archive_of(1000);
  sys.on_update_open = [&] {
    std::string replacement = tmp.write("b.zip", other);
    testkit::set_old_times(replacement);
    std::filesystem::rename(replacement, path);
  };
  EXPECT_EQ(putcomment(sys, path, false, field("x")), (Result{Outcome::kChanged, 0}));
  EXPECT_EQ(read_file(path), other);
}

TEST_F(PutcommentTest, NeverCutsWhatAnotherProgramAppendedBeforeTheCut) {
  const std::string commented = archive_of(622, std::string(100, 'c'));
  tmp.write("a.zip", commented);
  sys.on_first_write = [&] { append("appended"); };
  EXPECT_EQ(putcomment(sys, path, false, field("x")), (Result{Outcome::kChanged, 0}));
  std::string after = read_file(path);
  EXPECT_EQ(after.size(), commented.size() + 8);
  EXPECT_EQ(after.substr(commented.size()), "appended");
}

TEST_F(PutcommentTest, PutsTheArchiveBackWhenAChangeFails) {
  const std::string commented = archive_of(622, std::string(100, 'c'));
  struct Case {
    const char* what;
    std::vector<WriteFault> writes;
    std::vector<int> lengths;
    Result want;
  };
  const Case cases[] = {
      {"disk full half way", {{ENOSPC, 150}}, {}, {Outcome::kUndone, ENOSPC}},
      {"file too big", {{EFBIG, 0}}, {}, {Outcome::kUndone, EFBIG}},
      {"the cut fails", {}, {EIO}, {Outcome::kUndone, EIO}},
      {"write and undo fail before changing a byte", {{EFBIG, 0}, {EFBIG, 0}}, {EFBIG},
       {Outcome::kUndone, EFBIG}},
      {"the cut and the undo's cut fail", {}, {EIO, EIO}, {Outcome::kUndone, EIO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys.write_faults = c.writes;
    sys.length_faults = c.lengths;
    // The longer field grows the file, the shorter one needs the cut.
    const std::string f = c.lengths.empty() ? field(std::string(300, 'm')) : field("x");
    EXPECT_EQ(put(commented, f, c.want), commented);
  }
}

TEST_F(PutcommentTest, ReportsDamageOnlyWhenReadingBackShowsIt) {
  const std::string commented = archive_of(622, std::string(100, 'c'));
  sys.write_faults = {{EIO, 60}, {EIO, 0}};  // bytes changed, and the undo changes none back
  std::string after = put(commented, field(std::string(300, 'm')), {Outcome::kDamaged, EIO});
  EXPECT_NE(after, commented);
}

TEST_F(PutcommentTest, ReportsTimesThatCouldNotBeRestored) {
  tmp.write("a.zip", archive_of(1000));
  sys.times_error = EPERM;
  EXPECT_EQ(putcomment(sys, path, false, field("x")), (Result{Outcome::kTimesLost, EPERM}));
}

TEST_F(PutcommentTest, CostDoesNotGrowWithTheArchive) {
  // A sparse file of 5 GiB: its record lies past every 32-bit offset.
  std::string path = tmp.write("big.zip", "");
  File fd;
  ASSERT_EQ(sys.open_update(path, false, fd), 0);
  const std::int64_t gap = std::int64_t{5} << 30;
  ASSERT_EQ(sys.set_length(fd, gap), 0);
  ASSERT_EQ(sys.write_at(fd, gap, testkit::end_record("old comment")), 0);
  fd.close();
  sys.bytes_read = sys.bytes_written = 0;

  const std::string new_field = field(std::string(300, 'n'));
  EXPECT_EQ(putcomment(sys, path, false, new_field), Result{});
  EXPECT_LE(sys.bytes_read, kMaxScanBack);
  EXPECT_EQ(sys.bytes_written, static_cast<std::int64_t>(new_field.size()));
  platform::FileInfo info = testkit::file_info(path);
  EXPECT_EQ(info.size, gap + 20 + static_cast<std::int64_t>(new_field.size()));
}

}  // namespace
}  // namespace archive
