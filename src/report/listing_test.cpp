#include "report/listing.h"

#include <gtest/gtest.h>

namespace report {
namespace {

TEST(Listing, ShowsEachLineBehindTwoBlanks) {
  struct Case {
    std::string comment, want;
  };
  const Case cases[] = {
      {"", "  (no comment)\n"},
      {"one line", "  one line\n"},
      // As this program writes them: a CR before every line piece.
      {"\rHi Tue 05 Mar 1991\n\rsecond\n", "  Hi Tue 05 Mar 1991\n  second\n"},
      {"a\nb\n", "  a\n  b\n"},
      {"a\r\nb\r\n", "  a\n  b\n"},
      {"a\rb", "  a\n  b\n"},                 // a lone CR ends a line
      {"a\r\rb", "  a\n  b\n"},               // ... but not right after a line's end
      {"a\n\nb", "  a\n  \n  b\n"},           // an empty line stays
      {"\r\n", "  \n"},
      {"\r", "  \n"},
      {"\r\r", "  \n"},
      {std::string("\x1b[2J\x07\0\x7f\tx", 9), "  ?[2J????x\n"},
      {"caf\xc3\xa9 \xff", "  caf\xc3\xa9 \xff\n"},  // other bytes past 0x7F are the reader's
      // C1 controls and the characters that reorder text, in any line.
      {"\rphoto\xe2\x80\xaegnp.zip\n\r\x9b" "2J \xc2\x85x", "  photo?gnp.zip\n  ?2J ?x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.comment));
    EXPECT_EQ(listing_lines(c.comment), c.want);
  }
}

}  // namespace
}  // namespace report
