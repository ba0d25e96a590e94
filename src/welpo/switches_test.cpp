#include "welpo/switches.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/temp_dir.h"

namespace welpo {
namespace {

TEST(Switches, RemoveSwitchUnlessItContinuesAnExistingDirectory) {
  testkit::TempDir tmp;
  std::filesystem::create_directory(tmp.path() / "releases");
  testkit::InDirectory in(tmp.path());
  struct Case {
    const char* arg;
    bool want;
  };
  const Case cases[] = {
      {"/r", true}, {"/R", true}, {"X/rY", true}, {"x/Ry", true}, {"*.zip", false},
      {"./releases/", false},        // "." is a directory
      {".\\releases\\", false},      // so is "." with backslashes
      {"releases/rc.zip", false},    // "releases" exists
      {"nodir/rc.zip", true},        // "nodir" does not
      {"/root", false},              // the root before a leading "/"
      {"/r/", false},
      {"./releases/Rnodir/r", true},  // one occurrence as the switch is enough
      {"/", false}, {"\\", false}, {"", false}, {"/?", false},
  };
  platform::NativeSystem sys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(is_remove_switch(sys, c.arg), c.want);
  }
}

TEST(Switches, UsageAnywhereInTheArgument) {
  EXPECT_TRUE(asks_usage("/?"));
  EXPECT_TRUE(asks_usage("a/?b"));
  EXPECT_FALSE(asks_usage("?/"));
  EXPECT_FALSE(asks_usage("/r"));
}

}  // namespace
}  // namespace welpo
