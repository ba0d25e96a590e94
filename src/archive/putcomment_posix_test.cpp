// The comment writer on what only POSIX file systems hold.
#include <gtest/gtest.h>

#include "archive/putcomment.h"
#include "testkit/temp_dir.h"

namespace archive {
namespace {

TEST(PutcommentPosix, NeverBlocksOnAFifo) {
  // No writer and no reader on the other end: a blocking open would hang.
  testkit::TempDir tmp;
  platform::NativeSystem sys;
  std::string fifo = (tmp.path() / "fifo.zip").string();
  testkit::make_fifo(fifo);
  EXPECT_EQ(putcomment(sys, {fifo, false, std::string_view("\1\0x", 3)}),
            (Result{Outcome::kNotLocated, {}}));
}

}  // namespace
}  // namespace archive
