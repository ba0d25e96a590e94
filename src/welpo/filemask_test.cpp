/*
 * Checks how a typed mask is split, completed to an archive mask and shown. Most tests loop over a
 * table of literal cases under SCOPED_TRACE with non-fatal expectations, so a failing row is named
 * and the rows after it still run. normalise calls fnsplit itself, so a wrong directory or name
 * tends to fail both checks of a row, while a wrong extension shows only in the direct split,
 * since normalise overwrites it.
 */
#include "welpo/filemask.h"

#include <gtest/gtest.h>

namespace welpo {
namespace {

TEST(Filemask, NormalisesWorkedExamples) {
  struct Case {
    const char* mask;
    MaskParts split;
    const char* archive_mask;
  };
  // A final dot refers to a directory only where it starts a component: "X/." goes whole into the
  // directory, while "FOO." yields the extension ".". A colon marks a drive only at index 1, so
  // AB:C stays a plain name.
  const Case cases[] = {
      {"*.ZIP", {"", "", "*", ".ZIP"}, "*.ZIP"},
      {"*", {"", "", "*", ""}, "*.ZIP"},
      {"FOO", {"", "", "FOO", ""}, "FOO.ZIP"},
      {"FOO.BAK", {"", "", "FOO", ".BAK"}, "FOO.ZIP"},
      {"FOO.", {"", "", "FOO", "."}, "FOO.ZIP"},
      {".ZIP", {"", "", "", ".ZIP"}, "*.ZIP"},
      {"A.B.C", {"", "", "A.B", ".C"}, "A.B.ZIP"},
      {"ABCDEFGHIJ", {"", "", "ABCDEFGH", ""}, "ABCDEFGH.ZIP"},
      {"FOO.ABCDE", {"", "", "FOO", ".ABC"}, "FOO.ZIP"},
      {"F?O*", {"", "", "F?O*", ""}, "F?O*.ZIP"},
      {"  FOO", {"", "", "FOO", ""}, "FOO.ZIP"},
      {"C:", {"C:", "", "", ""}, "C:*.ZIP"},
      {"C:FOO.BAK", {"C:", "", "FOO", ".BAK"}, "C:FOO.ZIP"},
      {"C:\\ARCH\\", {"C:", "\\ARCH\\", "", ""}, "C:\\ARCH\\*.ZIP"},
      {"C:\\ARCH", {"C:", "\\", "ARCH", ""}, "C:\\ARCH.ZIP"},
      {"C:\\ARCH\\*.*", {"C:", "\\ARCH\\", "*", ".*"}, "C:\\ARCH\\*.ZIP"},
      {"C:\\A.B\\C", {"C:", "\\A.B\\", "C", ""}, "C:\\A.B\\C.ZIP"},
      {"D:/ZIPS/", {"D:", "/ZIPS/", "", ""}, "D:/ZIPS/*.ZIP"},
      {"..\\X", {"", "..\\", "X", ""}, "..\\X.ZIP"},
      {".", {"", ".", "", ""}, ".\\*.ZIP"},
      {"..", {"", "..", "", ""}, "..\\*.ZIP"},
      {"C:..", {"C:", "..", "", ""}, "C:..\\*.ZIP"},
      // Beyond the worked examples: blanks only, tabs kept, POSIX paths.
      {"   ", {"", "", "", ""}, "*.ZIP"},
      {"\tFOO", {"", "", "\tFOO", ""}, "\tFOO.ZIP"},
      {"", {"", "", "", ""}, "*.ZIP"},
      {"/", {"", "/", "", ""}, "/*.ZIP"},
      {"\\", {"", "\\", "", ""}, "\\*.ZIP"},
      {"ZIPS/", {"", "ZIPS/", "", ""}, "ZIPS/*.ZIP"},
      {"./RELEASES/A.ZIP", {"", "./RELEASES/", "A", ".ZIP"}, "./RELEASES/A.ZIP"},
      {"X/.", {"", "X/.", "", ""}, "X/.\\*.ZIP"},
      {"A:B", {"A:", "", "B", ""}, "A:B.ZIP"},
      {"AB:C", {"", "", "AB:C", ""}, "AB:C.ZIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(fnsplit(c.mask), c.split);
    EXPECT_EQ(fnmerge(normalise(c.mask)), c.archive_mask);
  }
}

TEST(Filemask, SearchesTheNameWholeWhileTheTextsShowItCut) {
  struct Case {
    const char* mask;
    const char* shown;
    const char* searched;
  };
  // The wildcard of release-* is its ninth character, so the shown form loses it and the searched
  // form keeps it. Only what follows the last dot is replaced: backup-2024.tar.gz keeps its .tar.
  const Case cases[] = {
      {"my-release-2024.zip", "my-relea.ZIP", "my-release-2024.ZIP"},
      {"release-*", "release-.ZIP", "release-*.ZIP"},
      {"abcdefghij", "abcdefgh.ZIP", "abcdefghij.ZIP"},
      {"abcdefgh", "abcdefgh.ZIP", "abcdefgh.ZIP"},
      {"  backup-2024.tar.gz", "backup-2.ZIP", "backup-2024.tar.ZIP"},
      {"foo.abcde", "foo.ZIP", "foo.ZIP"},
      {"", "*.ZIP", "*.ZIP"},
      {".zip", "*.ZIP", "*.ZIP"},
      {"rel/", "rel/*.ZIP", "rel/*.ZIP"},
      {"c:long-name", "c:long-nam.ZIP", "c:long-name.ZIP"},
      {"old/long-name.x", "old/long-nam.ZIP", "old/long-name.ZIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(fnmerge(normalise(c.mask)), c.shown);
    EXPECT_EQ(fnmerge(normalise(c.mask, Cuts::kNone)), c.searched);
  }
}

TEST(Filemask, CutsShownTextsByCharactersNeverInsideOne) {
  struct Case {
    std::string mask;
    std::string file, ext;  // as shown
  };
  // A literal is split where a hex digit follows an escape, or the digit would be read as part of
  // it. The extension's limit of four counts its dot, which leaves three characters.
  const Case cases[] = {
      {"ABCDEFGHIJ.ABCDE", "ABCDEFGH", ".ABC"},
      {"R\xc3\xa9SUM\xc3\xa9-2024", "R\xc3\xa9SUM\xc3\xa9-2", ""},
      {"1234567\xc3\xa9" "9", "1234567\xc3\xa9", ""},
      {"1234567\xe2\x82\xac" "9", "1234567\xe2\x82\xac", ""},
      {"1234567\xf0\x9f\x98\x80" "9", "1234567\xf0\x9f\x98\x80", ""},
      {"A.\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "A", ".\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"A.ab\xe2\x82\xac", "A", ".ab\xe2\x82\xac"},
      {"A.a\xf0\x9f\x98\x80" "bc", "A", ".a\xf0\x9f\x98\x80" "b"},
      // Bytes that form no sequence count one each.
      {"1234567\x80\x80", "1234567\x80", ""},
      {"1234567\xe2\x82", "1234567\xe2", ""},
      {"1234567\xc0\xaf" "9", "1234567\xc0", ""},  // an overlong "/" is no separator
      {std::string(9, '\xff'), std::string(8, '\xff'), ""},
      {"A.ab\xe2\x82", "A", ".ab\xe2"},
      {"A.\xed\xa0\x80", "A", ".\xed\xa0\x80"},  // a surrogate: three bytes, three characters
      {"A.x\xed\xa0\x80", "A", ".x\xed\xa0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.mask));
    MaskParts shown = fnsplit(c.mask);
    EXPECT_EQ(shown.file, c.file);
    EXPECT_EQ(shown.ext, c.ext);
    MaskParts whole = fnsplit(c.mask, Cuts::kNone);
    // Name and extension alone give back the whole mask only because these masks have no leading
    // blank, drive or separator; a row with one of those would fail here.
    EXPECT_EQ(whole.file + whole.ext, c.mask);
  }
  // In the order of a run: upper-cased (a to z only), then cut.
  EXPECT_EQ(fnmerge(normalise(strupr("r\xc3\xa9sum\xc3\xa9-2024"))), "R\xc3\xa9SUM\xc3\xa9-2.ZIP");
}

TEST(Filemask, KeepsLongDirectoriesWhole) {
  std::string dir(300, 'D');
  std::string mask = dir + "/" + std::string(100, 'N') + ".ZIPPED";
  MaskParts parts = fnsplit(mask);
  EXPECT_EQ(parts.dir, dir + "/");
  EXPECT_EQ(parts.file, "NNNNNNNN");
  // Only this direct split can show the cut of ".ZIPPED", since normalise writes .ZIP whatever was
  // there.
  EXPECT_EQ(parts.ext, ".ZIP");
  EXPECT_EQ(fnmerge(normalise(mask)), dir + "/NNNNNNNN.ZIP");
}

// The lone 0xE4 is a letter in Latin-1, and a conversion that followed such a locale would change
// it.
TEST(Filemask, StruprChangesOnlyAsciiLetters) {
  EXPECT_EQ(strupr("az AZ 09 \xe4\xc3\xa9/\\.*?"), "AZ AZ 09 \xe4\xc3\xa9/\\.*?");
}

TEST(Filemask, ShownNameReplacesControlBytes) {
  struct Case {
    std::string name, want;
  };
  // The explicit length 6 keeps the row that begins with a zero byte, where a plain literal would
  // end at once. One "?" replaces a whole character: the three bytes e2 80 ae shrink to one.
  const Case cases[] = {
      {"plain name.zip", "plain name.zip"},
      {"\x1b[2Jred.zip", "?[2Jred.zip"},
      {"two\nlines\r.zip", "two?lines?.zip"},
      {std::string("\0\x01\x1f\x20\x7e\x7f", 6), "??? ~?"},
      // C1 controls, stray or as UTF-8, and the characters that reorder
      // text show as "?" too; other bytes past 0x7F stay.
      {"\xc3\xa9\x80\xff\x9b", "\xc3\xa9?\xff?"},
      {"photo\xe2\x80\xaegnp.zip", "photo?gnp.zip"},
      {"\xc2\x9b" "2J.zip", "?2J.zip"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(shown_name(c.name), c.want);
  }
}

}  // namespace
}  // namespace welpo
