// The run where POSIX file systems differ from Windows ones: no drive
// letters, and directories told apart by letter case (the shared table's
// "posix" cases).
#include <gtest/gtest.h>

#include "testkit/run_fixture.h"
#include "welpo/settle.h"

namespace welpo {

extern const std::string_view kThisSystem = "posix";

namespace {

TEST(SwitchesPosix, ADriveNamesNoDirectory) {
  platform::NativeSystem sys;
  EXPECT_EQ(read_switches("C:/r", environment(sys).is_directory), (Switches{"C:", true}));
}

}  // namespace
}  // namespace welpo
