// Directory search over what POSIX directories hold: links, dangling ones
// included, and names hidden by their leading ".".
#include <gtest/gtest.h>

#include <filesystem>

#include "welpo/search.h"
#include "testkit/temp_dir.h"

namespace welpo {
namespace {

TEST(Findfirst, VisitsRegularFilesAndLinksToThemInByteOrder) {
  testkit::TempDir tmp;
  for (const char* name : {"b.zip", "A.ZIP", "c.Zip", ".h.zip", "note.txt"}) tmp.write(name, "x");
  std::filesystem::create_directory(tmp.path() / "dir.zip");
  std::filesystem::create_symlink("b.zip", tmp.path() / "link.zip");
  std::filesystem::create_symlink("missing", tmp.path() / "dangling.zip");
  std::filesystem::create_symlink("dir.zip", tmp.path() / "dirlink.zip");

  platform::NativeSystem sys;
  Ffblk ff;
  std::vector<std::string> seen;
  ASSERT_EQ(findfirst(sys, tmp.path().string(), {"*.ZIP"}, ff), 0);
  for (std::size_t i = 0; i < ff.size(); ++i) seen.emplace_back(ff.name(i));
  EXPECT_EQ(seen, (std::vector<std::string>{"A.ZIP", "b.zip", "c.Zip", "link.zip"}));
}

}  // namespace
}  // namespace welpo
