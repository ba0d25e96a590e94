/*
 * Checks the comment file reader on real files in a temporary directory: its size limit, growth
 * during the read, and failures to read or open. One FlakyReads serves every call, so its settings
 * carry over until reset.
 */
#include "welpo/comment_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "testkit/temp_dir.h"

namespace welpo {
namespace {

// Reads fail with `read_error`; a file may also pretend to grow.
struct FlakyReads : platform::NativeSystem {
  platform::Error read_error;
  std::size_t extra = 0;  // bytes a growing file yields beyond its size
  platform::Error read(platform::File& file, char* buf, std::size_t size, std::size_t& got) override {
    if (read_error) return read_error;
    platform::Error err = NativeSystem::read(file, buf, size, got);
    // Extra bytes follow the real end of the file, so stat still reports the size without them.
    if (!err && got == 0 && extra > 0) {
      got = std::min(extra, size);
      std::fill(buf, buf + got, 'g');
      extra -= got;
    }
    return err;
  }
};

TEST(ReadCommentFile, MeasuresOnDiskAndRefusesWhatDoesNotFit) {
  testkit::TempDir tmp;
  std::string at_limit = tmp.write("2000", std::string(2000, '\r'));
  std::string over = tmp.write("2001", std::string(2001, 'x'));
  // 1500 + 1 + 600 = 2101 bytes: the 0x1a does not end the count early.
  std::string ctrl_z = tmp.write("z", std::string(1500, 'x') + "\x1a" + std::string(600, 'y'));
  FlakyReads sys;
  std::string bytes;
  EXPECT_EQ(read_comment_file(sys, at_limit, bytes).status, ReadStatus::kOk);
  EXPECT_EQ(bytes.size(), 2000u);
  EXPECT_EQ(read_comment_file(sys, over, bytes).status, ReadStatus::kTooLarge);
  EXPECT_EQ(read_comment_file(sys, ctrl_z, bytes).status, ReadStatus::kTooLarge);

  // The measured 2000 passes; the next read adds one byte, and 2001 fills the buffer.
  sys.extra = 1;  // grew by one byte while it was read
  EXPECT_EQ(read_comment_file(sys, at_limit, bytes).status, ReadStatus::kTooLarge);
  sys.extra = 0;
  sys.read_error = platform::Error::posix(EIO);
  ReadResult r = read_comment_file(sys, at_limit, bytes);
  EXPECT_EQ(r.status, ReadStatus::kUnreadable);
  EXPECT_EQ(r.error, platform::Error::posix(EIO));
  // Cleared so that the next failure comes from opening the file.
  sys.read_error = {};
  r = read_comment_file(sys, tmp.path().string() + "/missing", bytes);
  EXPECT_EQ(r.status, ReadStatus::kUnreadable);
  EXPECT_NE(r.error.what(), platform::Failure::kNone);
}

}  // namespace
}  // namespace welpo
