#include "archive/putcomment.h"

#include <gtest/gtest.h>

#include "archive/findend.h"
#include "testkit/temp_dir.h"
#include "testkit/zip_bytes.h"

namespace archive {
namespace {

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

// Real files, with chosen steps failing and the bytes moved counted.
struct Faults : platform::NativeSystem {
  int open_error = 0, times_error = 0, write_error = 0, length_error = 0;
  int write_failures = 1, length_failures = 1;  // how many calls fail
  std::int64_t bytes_read = 0, bytes_written = 0;

  int open_update(const std::string& path, bool follow, platform::File& out) override {
    return open_error ? open_error : NativeSystem::open_update(path, follow, out);
  }
  int set_times(platform::File& f, const platform::FileTime& a, const platform::FileTime& m) override {
    return times_error ? times_error : NativeSystem::set_times(f, a, m);
  }
  int read_at(platform::File& f, std::int64_t offset, char* buf, std::size_t size,
              std::size_t& got) override {
    int err = NativeSystem::read_at(f, offset, buf, size, got);
    bytes_read += static_cast<std::int64_t>(got);
    return err;
  }
  int write_at(platform::File& f, std::int64_t offset, std::string_view bytes) override {
    if (write_error && write_failures-- > 0) {
      // Half the bytes reach the file first, as on a disk that fills up.
      NativeSystem::write_at(f, offset, bytes.substr(0, bytes.size() / 2));
      return write_error;
    }
    bytes_written += static_cast<std::int64_t>(bytes.size());
    return NativeSystem::write_at(f, offset, bytes);
  }
  int set_length(platform::File& f, std::int64_t length) override {
    if (length_error && length_failures-- > 0) return length_error;
    return NativeSystem::set_length(f, length);
  }
};

class PutcommentTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  Faults sys;
  std::string put(const std::string& bytes, std::string_view new_field, Result want) {
    std::string path = tmp.write("a.zip", bytes);
    testkit::set_old_times(path);
    platform::FileInfo before = testkit::file_info(path);
    EXPECT_EQ(putcomment(sys, path, false, new_field), want);
    platform::FileInfo after = testkit::file_info(path);
    EXPECT_EQ(after.mtime, before.mtime);
    EXPECT_EQ(after.atime, before.atime);
    return read_file(path);
  }
};

TEST_F(PutcommentTest, RewritesTheCommentFieldAndCutsAfterIt) {
  const std::string plain = archive_of(1000);
  const std::string commented = archive_of(622, std::string(100, 'c'));
  ASSERT_EQ(commented.find("PK\x05\x06"), 500u);
  const std::string c10(10, 'n'), c300(300, 'm');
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
      {"remove, backward scan", commented, field(""), commented.substr(0, 522 - 2) + field("")},
      {"bytes reach the file unchanged", plain, field("\r\n\x80\xff"),
       plain.substr(0, 998) + field("\r\n\x80\xff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(put(c.archive, c.field, {}), c.want);
  }
}

TEST_F(PutcommentTest, LeavesAFileWithoutAnOwnedRecordAlone) {
  const std::string not_zip = archive_of(1000) + "trailing";
  EXPECT_EQ(put(not_zip, field("x"), {Outcome::kNotLocated, 0}), not_zip);
  EXPECT_EQ(put("", field("x"), {Outcome::kNotLocated, 0}), "");
}

TEST_F(PutcommentTest, PutsTheArchiveBackWhenAChangeFails) {
  const std::string commented = archive_of(622, std::string(100, 'c'));
  struct Case {
    const char* what;
    int write_error, length_error;
    Result want;
  };
  const Case cases[] = {
      {"disk full", ENOSPC, 0, {Outcome::kUndone, ENOSPC}},
      {"file too big", EFBIG, 0, {Outcome::kUndone, EFBIG}},
      {"length change", 0, EIO, {Outcome::kUndone, EIO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sys.write_error = c.write_error;
    sys.length_error = c.length_error;
    sys.write_failures = sys.length_failures = 1;
    EXPECT_EQ(put(commented, field(std::string(300, 'm')), c.want), commented);
  }
}

TEST_F(PutcommentTest, ReportsDamageOnlyWhenPuttingBackFails) {
  sys.length_error = EIO;  // the cut fails, and so does the undo's
  sys.length_failures = 2;
  std::string after = put(archive_of(622, std::string(100, 'c')), field("x"), {Outcome::kDamaged, EIO});
  EXPECT_EQ(after.size(), 622u);
}

TEST_F(PutcommentTest, TouchesNothingItCannotPutBack) {
  const std::string plain = archive_of(1000);
  sys.open_error = EACCES;
  EXPECT_EQ(put(plain, field("x"), {Outcome::kCannotOpen, EACCES}), plain);
  sys.open_error = 0;
  std::string path = tmp.write("a.zip", plain);
  sys.times_error = EPERM;
  EXPECT_EQ(putcomment(sys, path, false, field("x")), (Result{Outcome::kTimesNotKept, EPERM}));
  EXPECT_EQ(read_file(path), plain);
}

TEST_F(PutcommentTest, CostDoesNotGrowWithTheArchive) {
  // A sparse file of 5 GiB: its record lies past every 32-bit offset.
  std::string path = tmp.write("big.zip", "");
  platform::File fd;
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
