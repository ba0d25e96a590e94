#include "welpo/switches.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/temp_dir.h"
#include "welpo/settle.h"

namespace welpo {
namespace {

TEST(Switches, OnlyAtTheEndAndOnlyWhereNoDirectoryIsMeant) {
  testkit::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "releases" / "r");
  std::filesystem::create_directory(tmp.path() / "notes");
  testkit::InDirectory in(tmp.path());
  struct Case {
    const char* arg;
    Switches want;  // text, recom, usage
  };
  const Case cases[] = {
      {"/r", {"", true}},
      {"/R", {"", true}},
      {"/?", {"", false, true}},
      {"*.zip/r", {"*.zip", true}},   // written onto the mask
      {"a.zip/R", {"a.zip", true}},
      {"*/r", {"*", true}},
      {" /r", {" ", true}},
      {"nodir/r", {"nodir", true}},   // "nodir" does not exist
      {"a.zip/?", {"a.zip", false, true}},
      {"x/r/?", {"x", true, true}},   // several, taken off the end one by one
      {"/?/r", {"", true, true}},
      {"/r/r", {"", true}},
      {"x/r/r", {"x", true}},
      // Inside an argument they are part of a path.
      {"X/rY", {"X/rY"}},
      {"x/?y", {"x/?y"}},
      {"notez/readme.txt", {"notez/readme.txt"}},
      {"Rel/r*", {"Rel/r*"}},
      {"zips/?.zip", {"zips/?.zip"}},
      {"/root", {"/root"}},
      {"/r/", {"/r/"}},
      // After an existing directory they are a path too.
      {"notes/r", {"notes/r"}},
      {"notes/?", {"notes/?"}},
      {"notes\\/r", {"notes\\/r"}},        // "\" read as "/"
      {"./r", {"./r"}},
      {"../r", {"../r"}},
      {"//r", {"//r"}},                    // the root directory
      {"releases/r/r", {"releases/r/r"}},  // "releases/r" exists
      {"releases/r/r/r", {"releases/r/r", true}},
      {"notes/r/?", {"notes/r", false, true}},  // "notes/r" is no directory
      // Not switches at all.
      {"", {""}}, {"/", {"/"}}, {"\\", {"\\"}}, {"r", {"r"}}, {"\\r", {"\\r"}},
      {"*.zip", {"*.zip"}},
      // The options beginning with "-" are no switches here.
      {"--help", {"--help"}}, {"-h", {"-h"}}, {"--version", {"--version"}},
      {"--version/r", {"--version", true}},
  };
  platform::NativeSystem sys;
  const IsDirectory is_directory = environment(sys).is_directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(read_switches(c.arg, is_directory), c.want);
  }
}

}  // namespace
}  // namespace welpo
