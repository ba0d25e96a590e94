// What the tests of whole runs share: the system they run on, a case of one
// run, and a directory to run in. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/recording_system.h"
#include "testkit/temp_dir.h"
#include "testkit/zip_bytes.h"
#include "welpo/run.h"

namespace welpo {

// "posix" or "windows", as the shared table of runs names them; defined by
// the test file of that system.
extern const std::string_view kThisSystem;

inline const std::string kBanner = "\nWelpo v2.00\n\n";

struct Case {
  const char* what;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string want;
  int status = 0;
};

// A directory with two archives, a comment file and a subdirectory.
class RunTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  std::string one = testkit::zip({{"a.txt", "alpha"}});
  int status = -1;  // of the last run
  RunTest() {
    tmp.write("one.zip", one);
    tmp.write("two.ZIP", testkit::zip({{"b.txt", "beta"}}, "old"));
    tmp.write("note.txt", "Hi ddd-dd-mmm-jjjj\n");
    std::filesystem::create_directory(tmp.path() / "rel");
    tmp.write("rel/in.zip", one);
  }
  // What one run in the directory prints.
  std::string run_in_tmp(const Case& c) {
    testkit::InDirectory in(tmp.path());
    testkit::RecordingSystem sys;
    sys.env = c.env;
    status = run(sys, c.args);
    return sys.out;
  }
  void expect_runs(std::span<const Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(run_in_tmp(c), c.want);
      EXPECT_EQ(status, c.status);
    }
  }
};

}  // namespace welpo
