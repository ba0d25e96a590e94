// The run where POSIX file systems differ from Windows ones: no drive
// letters, and directories told apart by letter case.
#include <gtest/gtest.h>

#include "welpo/run_fixture.h"
#include "welpo/settle.h"

namespace welpo {
namespace {

TEST_F(RunTest, DrivesNameNothingAndDirectoriesKeepTheirCase) {
  const Case cases[] = {
      {"drive", {"c:", "note.txt"}, {}, kBanner + "Error: ZIP file(s) C:*.ZIP not found.\n", 2},
      {"directory case", {"REL/", "/r"}, {}, kBanner + "Error: ZIP file(s) REL/*.ZIP not found.\n", 2},
  };
  expect_runs(cases);
}

TEST(SwitchesPosix, ADriveNamesNoDirectory) {
  platform::NativeSystem sys;
  EXPECT_EQ(read_switches("C:/r", environment(sys).is_directory), (Switches{"C:", true}));
}

}  // namespace
}  // namespace welpo
