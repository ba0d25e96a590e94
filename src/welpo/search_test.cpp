/*
 * Checks the wildcard matcher on bare strings, then the directory search on real files in a
 * temporary directory. The search tests walk as callers do, with findfirst loading the first match
 * and findnext each later one until a nonzero return. The mask test also goes through
 * search_patterns, so it covers how a typed mask and the matcher work together.
 */
#include "welpo/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "testkit/temp_dir.h"
#include "welpo/filemask.h"

namespace welpo {
namespace {

TEST(WildcardMatch, MatchesLikeAShellIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  // Some rows guard particular rules. The pattern of many stars has no "b" to find in a long run
  // of "a", which would take a matcher that retries every star exponential time. The last two rows
  // show that 0xe4 matches itself but not 0xc4: bytes beyond ASCII have no letter case here.
  const Case cases[] = {
      {"*.ZIP", "a.zip", true},      {"*.ZIP", "A.Zip", true},
      {"*.ZIP", "a.zip.bak", false}, {"*.ZIP", "a.b.c.zip", true},
      {"*.ZIP", ".hidden.zip", false}, {".*.ZIP", ".hidden.zip", true},
      {"?.ZIP", "a.zip", true},      {"?.ZIP", "ab.zip", false},
      {"?.ZIP", ".zip", false},      {"F?O*.ZIP", "foo-1.zip", true},
      {"ABCDEFGH.ZIP", "abcdefgh.zip", true}, {"ABCDEFGH.ZIP", "abcdefghij.zip", false},
      {"*", "", true},               {"", "", true},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"\xe4*.ZIP", "\xe4x.zip", true}, {"\xc4*.ZIP", "\xe4x.zip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    // Leaves `dot_hidden` at its default of true, which is why "?.ZIP" must not match ".zip" and
    // "*.ZIP" must not match ".hidden.zip".
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.want);
  }
  // Where a leading "." hides nothing, it is a character like any other.
  EXPECT_TRUE(wildcard_match("*.ZIP", ".hidden.zip", false));
  // The "?" takes the first dot, and ".ZIP" matches the rest.
  EXPECT_TRUE(wildcard_match("?.ZIP", "..zip", false));
}

// A name is found when any pattern of the mask matches it: the mask's dots
// may belong to the name, and its extension may be one a ZIP archive has.
TEST(Findfirst, FindsNamesOfSeveralDots) {
  struct Case {
    const char* mask;
    std::vector<std::string> found;
  };
  const std::vector<std::string> names = {
      "a.jar",  "a.jar.zip", "b.ZIP",    "note.zip",     "release-1.0.zip", "release-1.0rc.zip",
      "release-1.1.ZIP", "release-1.zip", "release-10.zip", "v2.1-beta.zip", "v2.zip", "x.y.z.zip"};
  // Each list is in byte order, as the sorted result is: "release-1.0.zip" comes before
  // "release-1.0rc.zip" because "." is below "r". A mask can find more than its literal name:
  // "RELEASE-1.0" also finds "release-1.zip", and "*.jar" finds the .zip names but not "a.jar".
  const Case cases[] = {
      {"*", {"a.jar.zip", "b.ZIP", "note.zip", "release-1.0.zip", "release-1.0rc.zip",
             "release-1.1.ZIP", "release-1.zip", "release-10.zip", "v2.1-beta.zip", "v2.zip",
             "x.y.z.zip"}},
      {"NOTE", {"note.zip"}},
      {"b.zip", {"b.ZIP"}},
      {"b.ZIP", {"b.ZIP"}},
      {"*.*", {"a.jar.zip", "b.ZIP", "note.zip", "release-1.0.zip", "release-1.0rc.zip",
               "release-1.1.ZIP", "release-1.zip", "release-10.zip", "v2.1-beta.zip", "v2.zip",
               "x.y.z.zip"}},
      {"release-1.*", {"release-1.0.zip", "release-1.0rc.zip", "release-1.1.ZIP", "release-1.zip"}},
      {"RELEASE-1.0", {"release-1.0.zip", "release-1.zip"}},
      {"release-1.0*", {"release-1.0.zip", "release-1.0rc.zip", "release-1.zip"}},
      {"v2.1-*", {"v2.1-beta.zip", "v2.zip"}},
      {"*.jar", {"a.jar.zip", "b.ZIP", "note.zip", "release-1.0.zip", "release-1.0rc.zip",
                 "release-1.1.ZIP", "release-1.zip", "release-10.zip", "v2.1-beta.zip", "v2.zip",
                 "x.y.z.zip"}},
      {"a.JAR", {"a.jar.zip"}},
      {"x.y.z", {"x.y.z.zip"}},
      {"release-1.", {"release-1.zip"}},  // a lone dot is no extension
      {"release-1.?", {"release-1.0.zip", "release-1.1.ZIP", "release-1.zip"}},
  };
  testkit::TempDir tmp;
  for (const std::string& name : names) tmp.write(name, "x");
  platform::NativeSystem sys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    std::vector<std::string> found;
    Ffblk ff;
    // A name that fits several of the mask's patterns must still turn up once, since a second copy
    // would make the lists differ.
    for (int s = findfirst(sys, tmp.path().string(), search_patterns(c.mask), ff); s == 0;
         s = findnext(ff)) {
      found.push_back(ff.ff_name);
    }
    // This test is about which names are found, so it does not depend on the order of the search.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.found);
  }
}

TEST(Findfirst, FailsWhenNothingMatchesOrTheDirectoryIsMissing) {
  testkit::TempDir tmp;
  tmp.write("a.txt", "x");
  platform::NativeSystem sys;
  Ffblk ff;
  // The directory can be read but holds only a .txt file; the next call fails for the other
  // reason, a directory that does not exist.
  EXPECT_NE(findfirst(sys, tmp.path().string(), "*.ZIP", ff), 0);
  EXPECT_NE(findfirst(sys, (tmp.path() / "nope").string(), "*.ZIP", ff), 0);
  // Asking on after a failed search is allowed: with no matches stored, it reports the end again.
  EXPECT_NE(findnext(ff), 0);
}

}  // namespace
}  // namespace welpo
