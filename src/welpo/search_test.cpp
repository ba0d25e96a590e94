#include "welpo/search.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/temp_dir.h"

namespace welpo {
namespace {

TEST(WildcardMatch, MatchesLikeAShellIgnoringCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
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
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.want);
  }
  // Where a leading "." hides nothing, it is a character like any other.
  EXPECT_TRUE(wildcard_match("*.ZIP", ".hidden.zip", false));
  EXPECT_TRUE(wildcard_match("?.ZIP", "..zip", false));
}

TEST(Findfirst, FailsWhenNothingMatchesOrTheDirectoryIsMissing) {
  testkit::TempDir tmp;
  tmp.write("a.txt", "x");
  platform::NativeSystem sys;
  Ffblk ff;
  EXPECT_NE(findfirst(sys, tmp.path().string(), "*.ZIP", ff), 0);
  EXPECT_NE(findfirst(sys, (tmp.path() / "nope").string(), "*.ZIP", ff), 0);
  EXPECT_NE(findnext(ff), 0);
}

}  // namespace
}  // namespace welpo
