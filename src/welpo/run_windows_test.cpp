// The run where Windows file systems differ from POSIX ones: drive letters
// are real, and directories are found whatever their letter case.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "welpo/filemask.h"
#include "testkit/run_fixture.h"
#include "welpo/settle.h"

namespace welpo {

extern const std::string_view kThisSystem = "windows";

namespace {

TEST_F(RunTest, DrivesAndDirectoriesAsWindowsNamesThem) {
  // The temporary directory's drive, in lower case, as a user might type it.
  std::string drive = tmp.path().string().substr(0, 2);
  drive[0] = static_cast<char>(drive[0] | 0x20);
  const std::string full = tmp.path().string() + "\\";
  const std::string remove = kBanner + "Remove comment mode\n\n";
  const Case cases[] = {
      {"drive alone", {drive, "/r"}, {},
       remove + "Removing comment from " + strupr(drive) + "ONE.ZIP\r" +
           "\nRemoving comment from " + strupr(drive) + "TWO.ZIP\r\nReady\n"},
      {"directory in another case", {"REL/", "/r"}, {},
       remove + "Removing comment from REL/IN.ZIP\r\nReady\n"},
      {"full path", {full + "o*.zip", "note.txt"}, {},
       kBanner + "Comment file: NOTE.TXT \n\nAdding comment to " + strupr(full) +
           "ONE.ZIP\r\nReady\n"},
      {"no such drive", {"q:\\none\\", "/r"}, {},
       kBanner + "Error: ZIP file(s) Q:\\NONE\\*.ZIP not found.\n", 2},
  };
  expect_runs(cases);
}

// Windows hides a directory by a mark, not by its name: a tree run enters
// neither a hidden nor a system one.
TEST_F(RunTest, ATreeRunLeavesOutDirectoriesMarkedHiddenOrSystem) {
  for (const auto& [name, mark] : {std::pair{"hid", FILE_ATTRIBUTE_HIDDEN},
                                   std::pair{"sys", FILE_ATTRIBUTE_SYSTEM}}) {
    std::filesystem::create_directory(tmp.path() / name);
    tmp.write(std::string(name) + "\\x.zip", one);
    ASSERT_TRUE(::SetFileAttributesW((tmp.path() / name).wstring().c_str(), mark));
  }
  const Case cases[] = {
      {"tree", {"-R", "-n", "*", "/r"}, {},
       kBanner + "Dry run: no archive is changed\nRemove comment mode\n"
           "\nRemoving comment from ONE.ZIP\r\nRemoving comment from TWO.ZIP\r"
           "\nRemoving comment from REL\\IN.ZIP\r\nReady\n"},
  };
  expect_runs(cases);
}

TEST(SwitchesWindows, ADriveAloneIsItsCurrentDirectory) {
  platform::NativeSystem sys;
  const IsDirectory is_directory = environment(sys).is_directory;
  EXPECT_EQ(read_switches("C:/r", is_directory), (Switches{"C:/r"}));
  EXPECT_EQ(read_switches("Q:/r", is_directory), (Switches{"Q:", true}));  // no such drive
}

}  // namespace
}  // namespace welpo
