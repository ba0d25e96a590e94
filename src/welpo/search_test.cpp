#include "welpo/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "testkit/temp_dir.h"
#include "welpo/filemask.h"
#include "welpo/walk.h"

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

// What a mask reaches, decided over the whole search: the typed name with
// ".zip" appended first, the design's name only where that finds nothing,
// both at once where the extension is wildcards alone.
TEST(FindArchives, FindsNamesOfSeveralDots) {
  struct Case {
    const char* mask;
    std::vector<std::string> found;
  };
  const std::vector<std::string> names = {
      "a.jar",  "a.jar.zip", "b.ZIP",    "b.zip.zip", "note.zip",     "release-1.0.zip", "release-1.0rc.zip",
      "release-1.1.ZIP", "release-1.zip", "release-10.zip", "v2.1-beta.zip", "v2.zip", "x.y.z.zip"};
  const std::vector<std::string> every_zip = {
      "a.jar.zip", "b.ZIP", "b.zip.zip", "note.zip", "release-1.0.zip", "release-1.0rc.zip",
      "release-1.1.ZIP", "release-1.zip", "release-10.zip", "v2.1-beta.zip", "v2.zip", "x.y.z.zip"};
  const Case cases[] = {
      {"*", every_zip},
      {"NOTE", {"note.zip"}},
      // "zip" in any letter case is the design's own extension, never a
      // name to append ".zip" to.
      {"b.zip", {"b.ZIP"}},
      {"b.ZIP", {"b.ZIP"}},
      {"B.Zip", {"b.ZIP"}},
      {"*.*", every_zip},
      {"release-1.*", {"release-1.0.zip", "release-1.0rc.zip", "release-1.1.ZIP", "release-1.zip"}},
      {"release-1.?", {"release-1.0.zip", "release-1.1.ZIP", "release-1.zip"}},
      {"RELEASE-1.0", {"release-1.0.zip"}},
      {"release-1.0*", {"release-1.0.zip", "release-1.0rc.zip"}},
      {"*.0", {"release-1.0.zip"}},
      {"*1.0*", {"release-1.0.zip", "release-1.0rc.zip"}},
      {"v2.1-*", {"v2.1-beta.zip"}},
      {"*.jar", {"a.jar.zip"}},
      {"a.JAR", {"a.jar.zip"}},
      {"x.y.z", {"x.y.z.zip"}},
      {"release-1.", {"release-1.zip"}},  // a lone dot is no extension
      // Where the typed name finds nothing, the design's rule holds.
      {"note.bak", {"note.zip"}},
      {"v2.2-*", {"v2.zip"}},
      {"*.rar", every_zip},
      {"release-1.9", {"release-1.zip"}},
      {"none.bak", {}},
  };
  testkit::TempDir tmp;
  for (const std::string& name : names) tmp.write(name, "x");
  platform::NativeSystem sys;
  const RunContext ctx(sys);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    MaskSearch mask = find_archives(ctx, (tmp.path() / c.mask).string());
    EXPECT_EQ(mask.found, !c.found.empty());
    // One directory is counted once read: the batch knows how many it has.
    if (mask.found) {
      EXPECT_TRUE(mask.search->done());
    }
    std::vector<std::string> found;
    for (std::size_t i = 0; std::optional<Found> item = mask.search->at(i); ++i) {
      found.emplace_back(item->listing->ff.name(item->index));
    }
    EXPECT_EQ(found, c.found);
  }
}

TEST(Findfirst, FailsWhenNothingMatchesOrTheDirectoryIsMissing) {
  testkit::TempDir tmp;
  tmp.write("a.txt", "x");
  platform::NativeSystem sys;
  Ffblk ff;
  EXPECT_NE(findfirst(sys, tmp.path().string(), {"*.ZIP"}, ff), 0);
  EXPECT_FALSE(ff.error);
  EXPECT_NE(findfirst(sys, (tmp.path() / "nope").string(), {"*.ZIP"}, ff), 0);
  EXPECT_TRUE(ff.error);
}

// Real directories, with what the tree search asks of the system
// recorded, and chosen directories refused or made one.
struct WatchedTree : platform::NativeSystem {
  std::vector<std::string> listed;  // below the root, "/" as separator
  std::string root;
  std::string refused;              // listing this one fails
  std::string same_as_root;         // this one is the root again
  std::string below(const std::string& dir) const {
    return std::filesystem::path(dir).lexically_relative(root).generic_string();
  }
  platform::Error list_sorted(const std::string& dir,
                              const std::function<bool(const platform::DirEntry&)>& wanted,
                              std::unique_ptr<platform::SortedListing>& out) override {
    listed.push_back(below(dir));
    if (below(dir) == refused) return platform::Error::posix(13);
    return NativeSystem::list_sorted(dir, wanted, out);
  }
  platform::Error identify_directory(const std::string& dir, platform::FileInfo& out) override {
    return NativeSystem::identify_directory(below(dir) == same_as_root ? root : dir, out);
  }
};

std::string item_text(const Found& f) {
  if (f.directory()) return f.listing->below + " unreadable";
  return f.listing->below + std::string(f.listing->ff.name(f.index));
}

TEST(TreeSearch, ReadsEachDirectoryOnlyWhenTheWalkReachesIt) {
  testkit::TempDir tmp;
  for (const char* name : {"a.zip", "d1/b.zip", "d1/e/c.zip", "d2/d.zip", "d2/x.txt", "d3/f.zip"}) {
    std::filesystem::create_directories((tmp.path() / name).parent_path());
    tmp.write(name, "x");
  }
  WatchedTree sys;
  sys.root = tmp.path().string();
  sys.refused = "d2";
  sys.same_as_root = "d3";
  const std::string sep = "\\";
  TreeSearch search(sys, sys.root, {"*.ZIP"}, true, sep);
  const std::vector<std::pair<std::vector<std::string>, std::string>> steps = {
      {{"."}, "a.zip"},
      {{".", "d1"}, "D1" + sep + "b.zip"},
      {{".", "d1", "d1/e"}, "D1" + sep + "E" + sep + "c.zip"},
      // A directory that cannot be read is an item in its place; one that
      // is the root again is not entered.
      {{".", "d1", "d1/e", "d2"}, "D2" + sep + " unreadable"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<Found> item = search.at(i);
    ASSERT_TRUE(item);
    EXPECT_EQ(item_text(*item), steps[i].second);
    EXPECT_EQ(sys.listed, steps[i].first);
    EXPECT_FALSE(search.done());
  }
  EXPECT_FALSE(search.at(steps.size()));
  EXPECT_TRUE(search.done());
  EXPECT_EQ(search.read(), steps.size());
  EXPECT_EQ(sys.listed.size(), 4u);
  // What the walk is done with is gone; the rest stays.
  search.release_below(2);
  EXPECT_FALSE(search.at(1));
  EXPECT_TRUE(search.at(2));
}

TEST(TreeSearch, TheMasksOwnDirectoryThatCannotBeReadHoldsNothing) {
  testkit::TempDir tmp;
  tmp.write("a.zip", "x");
  WatchedTree sys;
  sys.root = tmp.path().string();
  sys.refused = ".";
  TreeSearch search(sys, sys.root, {"*.ZIP"}, true);
  EXPECT_FALSE(search.at(0));
  EXPECT_TRUE(search.root_error());
}

}  // namespace
}  // namespace welpo
