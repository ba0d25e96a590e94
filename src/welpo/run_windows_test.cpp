// The run where Windows file systems differ from POSIX ones: drive letters
// are real, and directories are found whatever their letter case.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/recording_system.h"
#include "testkit/temp_dir.h"
#include "testkit/zip_bytes.h"
#include "welpo/run.h"
#include "welpo/switches.h"

namespace welpo {
namespace {

TEST(RunWindows, DrivesAndDirectoriesAsWindowsNamesThem) {
  const std::string banner = "\nWelpo v2.00\n\n";
  testkit::TempDir tmp;
  tmp.write("one.zip", testkit::zip({{"a.txt", "alpha"}}));
  tmp.write("note.txt", "Hi\n");
  std::filesystem::create_directory(tmp.path() / "rel");
  tmp.write("rel/in.zip", testkit::zip({{"a.txt", "alpha"}}));
  testkit::InDirectory in(tmp.path());
  // The temporary directory's drive, in lower case, as a user might type it.
  std::string drive = tmp.path().string().substr(0, 2);
  drive[0] = static_cast<char>(drive[0] | 0x20);
  std::string upper = drive;
  upper[0] = static_cast<char>(upper[0] & ~0x20);
  const std::string full = tmp.path().string() + "\\";
  std::string shown_full = full;
  for (char& c : shown_full) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{drive, "/r"}, banner + "Remove comment mode\n\nRemoving comment from " + upper +
                          "ONE.ZIP\r\nReady\n"},
      {{"REL/", "/r"}, banner + "Remove comment mode\n\nRemoving comment from REL/IN.ZIP\r\nReady\n"},
      {{full + "*.zip", "note.txt"},
       banner + "Comment file: NOTE.TXT \n\nAdding comment to " + shown_full + "ONE.ZIP\r\nReady\n"},
      {{"q:\\none\\", "/r"}, banner + "Error: ZIP file(s) Q:\\NONE\\*.ZIP not found.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testkit::RecordingSystem sys;
    run(sys, c.args);
    EXPECT_EQ(sys.out, c.want);
  }
}

TEST(SwitchesWindows, ADriveAloneIsItsCurrentDirectory) {
  platform::NativeSystem sys;
  EXPECT_EQ(read_switches(sys, "C:/r"), (Switches{"C:/r"}));
  EXPECT_EQ(read_switches(sys, "Q:/r"), (Switches{"Q:", true}));  // no such drive
}

}  // namespace
}  // namespace welpo
