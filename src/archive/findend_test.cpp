#include "archive/findend.h"

#include <gtest/gtest.h>

#include "testkit/zip_bytes.h"

namespace archive {
namespace {

using testkit::end_record;
using testkit::zip;

std::optional<std::int64_t> locate(const std::string& file) {
  std::size_t keep = std::min<std::size_t>(file.size(), kMaxScanBack);
  auto tail = std::make_unique<Tail>();
  tail->start = static_cast<std::int64_t>(file.size() - keep);
  tail->bytes = std::string_view(file).substr(file.size() - keep);
  return findend(*tail, static_cast<std::int64_t>(file.size()));
}

// `size` bytes of filler without a 'P'.
std::string pad(std::size_t size) { return std::string(size, '.'); }

// An end record whose comment is `filler` bytes long and ends the file.
std::string record_with_comment(std::size_t filler) {
  return end_record(static_cast<std::uint16_t>(filler), pad(filler));
}

TEST(Findend, TakesTheRecordThatOwnsTheEndOfTheFile) {
  const std::string inner = zip({{"in.txt", "inner data"}});
  const std::string inner_commented = zip({{"in.txt", "inner data"}}, "inner comment");
  const std::string outer = zip({{"a.txt", "alpha"}});
  // A record whose comment does not reach the end of the file.
  const std::string short_record = end_record(3, "abc");
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"quick test", outer, outer.size() - 2},
      {"record alone", end_record(0), 20},
      {"comment of 100 in 2500 bytes", pad(2378) + record_with_comment(100), 2398},
      {"record at 0 of a small file", record_with_comment(500), 20},
      {"record in the third window", pad(100) + record_with_comment(2378), 120},
      {"'P' last byte of a window", pad(2500 - 1025) + record_with_comment(1003), 2500 - 1025 + 20},
      {"'P','K' at a window's end", pad(2500 - 1026) + record_with_comment(1004), 2500 - 1026 + 20},
      {"'P','P','K',5,6", pad(10) + "P" + end_record(0), 31},
      {"look-alike before the real record", pad(50) + short_record + pad(7) + end_record(0),
       50 + 25 + 7 + 20},
      {"look-alike after the real record", pad(50) + end_record(28) + short_record + pad(3),
       70},
      {"stored zip as last member", zip({{"inner.zip", inner}}),
       zip({{"inner.zip", inner}}).size() - 2},
      {"zip after zip", inner + outer, inner.size() + outer.size() - 2},
      {"comment holds only a central header", zip({{"a", "b"}}, "PK\x01\x02 only"),
       zip({{"a", "b"}}).size() - 2},
      {"comment holds end before central", zip({{"a", "b"}}, end_record(0) + "PK\x01\x02"),
       zip({{"a", "b"}}).size() - 2},
      {"bytes after the comment", outer + "x", std::nullopt},
      {"comment length past the end", end_record(5, "abc"), std::nullopt},
      {"comment is a zip", zip({{"a", "b"}}, inner), std::nullopt},
      {"comment is a commented zip", zip({{"a", "b"}}, inner_commented), std::nullopt},
      {"no record", pad(5000), std::nullopt},
      {"record beyond reach", record_with_comment(65535) + "x", std::nullopt},
      {"longest comment", pad(10) + record_with_comment(65535), 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(locate(c.file), c.want);
  }
}

TEST(Findend, PrefersTheHighestWindowThenTheLowestRecordInIt) {
  // Records nested in each other's comments, no central header among them:
  // each one counts, and the scan order decides. The inner one has a
  // comment of its own, so the quick test does not take it.
  const std::string inner = end_record("zz");
  EXPECT_EQ(locate(pad(10) + end_record(100, pad(76) + inner)), 30);
  // 800 bytes apart, still one window: the lower one is taken.
  EXPECT_EQ(locate(end_record(800, pad(776) + inner)), 20);
  // The outer record lies a window further back: the inner one is taken.
  const std::string far = end_record(2000, pad(1976) + inner);
  EXPECT_EQ(locate(far), static_cast<std::int64_t>(far.size()) - 4);
}

TEST(Findend, RejectsAForgedRecordInsideTheLastStoredMember) {
  // A stored member whose last bytes are an end record with a length that
  // runs through the real central directory and record to the end.
  for (const std::string trailer : {"", "x"}) {
    SCOPED_TRACE(trailer.size());
    std::string member = "data" + end_record(0);
    std::string file = zip({{"trap.bin", member}}) + trailer;
    std::size_t fake = file.find("PK\x05\x06");
    std::size_t length = file.size() - fake - 22;
    member[member.size() - 2] = static_cast<char>(length & 0xff);
    member[member.size() - 1] = static_cast<char>(length >> 8);
    file = zip({{"trap.bin", member}}) + trailer;
    EXPECT_EQ(locate(file), std::nullopt);
  }
}

TEST(Findend, LocatesNothingInTinyFiles) {
  std::string bytes = std::string("PK\x05\x06", 4) + std::string(17, '\0');
  for (std::size_t size = 0; size <= 21; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(locate(bytes.substr(0, size)), std::nullopt);
    EXPECT_EQ(locate(std::string(size, '\x05')), std::nullopt);
  }
}

}  // namespace
}  // namespace archive
