#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace text {
namespace {

// Only the character at the start is measured, so bytes after it matter just where they should
// have continued it.
TEST(Utf8, StepsOverWholeSequencesAndSingleBadBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::size_t want;
  };
  // Some literals are split, as in "\x82" "A", because a hex escape would otherwise take the A as
  // a further digit. The zero-byte row gives its length explicitly, or the string would end at the
  // zero.
  const Case cases[] = {
      {"empty", "", 0},
      {"ASCII", "A\xc3\xa9", 1},
      {"zero byte", std::string("\0\xa9", 2), 1},
      {"two bytes", "\xc3\xa9x", 2},
      {"three bytes", "\xe2\x82\xac", 3},
      {"four bytes", "\xf0\x9f\x98\x80", 4},
      {"lowest two-byte", "\xc2\x80", 2},
      {"lowest three-byte", "\xe0\xa0\x80", 3},
      {"last before surrogates", "\xed\x9f\xbf", 3},
      {"first after surrogates", "\xee\x80\x80", 3},
      {"lowest four-byte", "\xf0\x90\x80\x80", 4},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", 4},
      {"lone continuation", "\x80\x80", 1},
      {"truncated at the end", "\xe2\x82", 1},
      {"truncated before ASCII", "\xf0\x9f\x98" "A", 1},
      // Every continuation byte is checked, not the second alone.
      {"three bytes, ASCII third", "\xe2\x82" "A", 1},
      {"three bytes, lead third", "\xe2\x82\xe2\x82\xac", 1},
      {"four bytes, ASCII third", "\xf0\x9f" "A" "\x80", 1},
      {"four bytes, lead third", "\xf0\x9f\xc3\xa9", 1},
      {"lead after lead", "\xc3\xc3\xa9", 1},
      {"overlong two-byte C0", "\xc0\x80", 1},
      {"overlong two-byte C1", "\xc1\xbf", 1},
      {"overlong three-byte", "\xe0\x9f\xbf", 1},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 1},
      {"surrogate", "\xed\xa0\x80", 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 1},
      {"F5 lead", "\xf5\x80\x80\x80", 1},
      {"FE", "\xfe\x80", 1},
      {"FF", "\xff\x80", 1},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; many rows share the expected size 1.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8_char_size(c.bytes), c.want);
  }
}

// `count` is in characters and `want` in bytes, so the two differ once a longer sequence lies
// within the prefix.
TEST(Utf8, PrefixCountsCharactersAndNeverSplitsOne) {
  struct Case {
    std::string bytes;
    std::size_t count;
    std::size_t want;
  };
  // In the fifth row the eight characters are R, é, S, U, M, é, - and 2: six of one byte and two
  // of two, 10 bytes in all. Where a truncated or overlong sequence follows seven digits, its
  // first byte alone is the eighth character, so the prefix ends at 8.
  const Case cases[] = {
      {"ABCDEFGHIJ", 8, 8},
      {"ABC", 8, 3},
      {"ABC", 0, 0},
      {"", 4, 0},
      {"R\xc3\xa9SUM\xc3\xa9-2024", 8, 10},          // RéSUMé-2
      {"1234567\xc3\xa9x", 8, 9},                    // two bytes at the cut
      {"1234567\xe2\x82\xacx", 8, 10},               // three bytes at the cut
      {"1234567\xf0\x9f\x98\x80x", 8, 11},           // four bytes at the cut
      {"1234567\xe2\x82", 8, 8},                     // truncated: a byte each
      {"1234567\xe2\x82" "AB", 8, 8},                 // bad third byte: a byte each
      {"\x80\x80\x80\x80\x80\x80\x80\x80\x80", 8, 8},  // lone continuations
      {"1234567\xc0\x80", 8, 8},                     // overlong: a byte each
      {"\xff\xff\xff\xff\xff", 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(utf8_prefix_size(c.bytes, c.count), c.want);
  }
}

TEST(Utf8, ShowsControlsAndReorderingCharactersAsOneQuestionMarkEach) {
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {"plain \xc3\xa9t\xc3\xa9 \xe2\x82\xac", "plain \xc3\xa9t\xc3\xa9 \xe2\x82\xac"},
      {std::string("\0\x1b\x1f \x7e\x7f", 6), "??? ~?"},
      // C1 as UTF-8, at both ends of its range, and the first character past it.
      {"\xc2\x80|\xc2\x9b|\xc2\x9f|\xc2\xa0", "?|?|?|\xc2\xa0"},
      // C1 as stray bytes; other invalid bytes stay as they are.
      {"\x80|\x9b|\x9f|\xa0|\xff|\xc0\x9b", "?|?|?|\xa0|\xff|\xc0?"},
      // A sequence cut short: its lead stays, the C1-valued byte after it does not.
      {"\xe2\x80", "\xe2?"},
      // The bidirectional formatting characters, and their neighbours that stay.
      {"\xe2\x80\xa9\xe2\x80\xaa\xe2\x80\xae\xe2\x80\xaf", "\xe2\x80\xa9??\xe2\x80\xaf"},
      {"\xe2\x81\xa5\xe2\x81\xa6\xe2\x81\xa9\xe2\x81\xaa", "\xe2\x81\xa5??\xe2\x81\xaa"},
      {"evil\xe2\x80\xaepiz.exe", "evil?piz.exe"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(shown_text(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace text
