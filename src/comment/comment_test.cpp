/*
 * Runs tables of inputs and exact outputs through the comment text functions: file bytes to line
 * pieces, placeholder overwriting, the search for an end record signature, and the length bytes.
 * Every table row runs under a trace naming its input, and a failed EXPECT does not stop the loop,
 * so one run shows all failing rows. The signature cases build the comment first, since dropped
 * and inserted carriage returns decide whether the four bytes end up side by side.
 */
#include "comment/comment.h"

#include <gtest/gtest.h>

namespace comment {
namespace {

TEST(Comment, ReadsFileBytesAsTextInLinePieces) {
  const std::string l78(78, 'a'), l79(79, 'b'), l80(80, 'c'), l200(200, 'd');
  struct Case {
    std::string file;
    std::string want;
  };
  // A line feed that no longer fits takes a piece of its own: 79 letters and a line feed give two
  // pieces, while 200 letters split as 79, 79 and 42 with the line feed in the last. A zero byte
  // drops the rest of its piece, line feed included; rows holding one pass a length, since a plain
  // literal would end there.
  const Case cases[] = {
      {"Line one\r\nLine two\r\n", "\rLine one\n\rLine two\n"},
      {"Line one\nLine two\n", "\rLine one\n\rLine two\n"},
      {"Line one\r\nLine two", "\rLine one\n\rLine two"},
      {"Line one\r\n\x1aLine two\r\n", "\rLine one\n"},
      {"Line one\r\n\x1a", "\rLine one\n"},
      {"AB\x1a" "CD\r\n", "\rAB"},
      {"", ""},
      {"\x1aText", ""},
      {"\r\r", ""},
      {"\r\n\r\n", "\r\n\r\n"},
      {"A\rB\rC", "\rABC"},
      {"ab\r\r\n", "\rab\n"},
      {l78 + "\r\n", "\r" + l78 + "\n"},
      {l79 + "\r\n", "\r" + l79 + "\r\n"},
      {l80 + "\r\n", "\r" + l80.substr(0, 79) + "\rc\n"},
      {l200 + "\n", "\r" + l200.substr(0, 79) + "\r" + l200.substr(0, 79) + "\r" +
                        l200.substr(0, 42) + "\n"},
      {std::string("AB\0CD\r\nNext\r\n", 13), "\rAB\rNext\n"},
      {std::string("\0\n", 2), "\r"},
      {"\xff\x80\t\n", "\r\xff\x80\t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file));
    EXPECT_EQ(comment_from_file_bytes(c.file), c.want);
  }
}

TEST(Comment, CutsLinePiecesByCharactersNeverInsideOne) {
  const std::string a77(77, 'a'), a78(78, 'a'), a79(79, 'a');
  const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  struct Case {
    std::string file;
    std::string want;
  };
  // After 78 letters one place is left, and a whole sequence takes it whether it has two, three or
  // four bytes; after 79 it moves to the next piece. Of malformed bytes only the first fits there.
  const Case cases[] = {
      {a78 + e + "b\n", "\r" + a78 + e + "\rb\n"},
      {a78 + euro + "b", "\r" + a78 + euro + "\rb"},
      {a78 + smile + "b", "\r" + a78 + smile + "\rb"},
      {a79 + e, "\r" + a79 + "\r" + e},
      {a77 + e + e + "x", "\r" + a77 + e + e + "\rx"},
      {a78 + e + "\r\n", "\r" + a78 + e + "\r\n"},
      {a78 + "\xc3\r\xa9", "\r" + a78 + e},  // the dropped CR joins it
      {e + std::string("\0x\n", 3) + euro, "\r" + e + "\r" + euro},
      // Bytes that form no sequence count one each.
      {a78 + "\x80\x80", "\r" + a78 + "\x80\r\x80"},
      {a78 + "\xe2\x82", "\r" + a78 + "\xe2\r\x82"},
      {a78 + "\xc0\xaf", "\r" + a78 + "\xc0\r\xaf"},
      {a78 + "\xed\xa0\x80", "\r" + a78 + "\xed\r\xa0\x80"},
      {std::string(80, '\xff'), "\r" + std::string(79, '\xff') + "\r\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file));
    EXPECT_EQ(comment_from_file_bytes(c.file), c.want);
  }
}

TEST(Comment, YieldsUpToTwoCharactersPerByteWithoutLoss) {
  // Each line feed is a piece of its own and gains a carriage return, which doubles the size.
  EXPECT_EQ(comment_from_file_bytes(std::string(2000, '\n')).size(), 4000u);
  // 2000 letters make 25 full pieces and a last one of 25 letters, so 26 carriage returns are
  // added.
  EXPECT_EQ(comment_from_file_bytes(std::string(2000, 'x')).size(), 2026u);
}

TEST(Instr, OverwritesEveryPlaceholderLeftToRight) {
  const std::string d = "Tue 05 Mar 1991";
  // 72 letters and seven placeholder characters fill a piece of 79, so the next piece's carriage
  // return splits the placeholder and nothing matches.
  const std::string cut = "\r" + std::string(72, 'x') + "ddd-dd-" + "\rmmm-jjjj\n";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"\rDate: ddd-dd-mmm-jjjj\n", "\rDate: " + d + "\n"},
      {"ddd-dd-mmm-jjjj ddd-dd-mmm-jjjj", d + " " + d},
      {"ddd-dd-mmm-jjjjddd-dd-mmm-jjjj", d + d},
      {"dddd-dd-mmm-jjjj", "d" + d},
      {"DDD-DD-MMM-JJJJ ddd-dd-MMM-jjjj", "DDD-DD-MMM-JJJJ ddd-dd-MMM-jjjj"},
      {"ddd-dd-mmm-jjj", "ddd-dd-mmm-jjj"},
      {cut, cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    instr(text, kPlaceholder, d);
    EXPECT_EQ(text, c.want);
  }
}

TEST(Instr, LooksAgainWhereAnOverwriteCompletesAnOccurrence) {
  struct Case {
    const char* text;
    const char* str2;
    const char* new_text;
    const char* want;
  };
  // In the third row the match at 2 turns aaaab into aabbb; the search resumes at 2 - 2 = 0 and
  // finds aab there. Resuming behind the new text would miss it.
  const Case cases[] = {
      {"aab", "ab", "bb", "bbb"},      // the overwrite makes "ab" one character back
      {"aaab", "ab", "bb", "bbbb"},    // and again, back to the start
      {"aaaab", "aab", "bbb", "bbbbb"},  // two characters back
      {"ab", "ab", "ba", "ba"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    instr(text, c.str2, c.new_text);
    EXPECT_EQ(text, c.want);
  }
}

TEST(Instr, StopsWhenTheNewTextHoldsTheOldOne) {
  std::string text = "abab";
  // The overwrite leaves ab at index 0, where a further search would find it forever, so instr
  // returns after the first one.
  instr(text, "ab", "ab");
  EXPECT_EQ(text, "abab");
}

TEST(Comment, FindsAnEndRecordSignatureAsTheCommentIsBuilt) {
  const std::string sig("PK\x05\x06", 4);
  struct Case {
    std::string file;
    bool want;
  };
  const Case cases[] = {
      {"text " + sig + " text\n", true},
      {std::string("PK\r\x05\x06", 5), true},       // the dropped CR joins it
      {std::string(77, 'x') + sig, false},           // a line piece ends inside it
      {std::string(75, 'x') + sig, true},            // it ends the first line piece
      {std::string("PK\0\x05\x06", 5), false},      // cut at the zero byte
      {std::string("\x1aPK\x05\x06", 5), false},    // after the end of the text
      {std::string("PK\n\x05\x06", 5), false},
      {std::string("pk\x05\x06", 4), false},
      {std::string("PK\x05\x07PK\x01\x02PK\x05", 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.file));
    EXPECT_EQ(holds_end_signature(comment_from_file_bytes(c.file)), c.want);
  }
}

TEST(Cl, IsTheLengthLowByteFirst) {
  struct Case {
    std::size_t length;
    unsigned char low, high;
  };
  // 300 is 1 * 256 + 44, so 44 comes first; 4000 is the longest comment that 2000 file bytes can
  // give.
  const Case cases[] = {{0, 0, 0},     {20, 20, 0},    {255, 255, 0},  {256, 0, 1},
                        {300, 44, 1},  {2026, 234, 7}, {2499, 195, 9}, {4000, 160, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(cl(c.length), std::string({static_cast<char>(c.low), static_cast<char>(c.high)}));
  }
}

}  // namespace
}  // namespace comment
