// The run where POSIX file systems differ from Windows ones: no drive
// letters, and directories told apart by letter case.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/recording_system.h"
#include "testkit/temp_dir.h"
#include "testkit/zip_bytes.h"
#include "welpo/run.h"
#include "welpo/switches.h"

namespace welpo {
namespace {

TEST(RunPosix, DrivesNameNothingAndDirectoriesKeepTheirCase) {
  const std::string banner = "\nWelpo v2.00\n\n";
  testkit::TempDir tmp;
  tmp.write("one.zip", testkit::zip({{"a.txt", "alpha"}}));
  tmp.write("note.txt", "Hi\n");
  std::filesystem::create_directory(tmp.path() / "rel");
  tmp.write("rel/in.zip", testkit::zip({{"a.txt", "alpha"}}));
  testkit::InDirectory in(tmp.path());
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"c:", "note.txt"}, banner + "Error: ZIP file(s) C:*.ZIP not found.\n"},
      {{"REL/", "/r"}, banner + "Error: ZIP file(s) REL/*.ZIP not found.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testkit::RecordingSystem sys;
    run(sys, c.args);
    EXPECT_EQ(sys.out, c.want);
  }
}

TEST(SwitchesPosix, ADriveNamesNoDirectory) {
  platform::NativeSystem sys;
  EXPECT_EQ(read_switches(sys, "C:/r"), (Switches{"C:", true}));
}

}  // namespace
}  // namespace welpo
