#include "welpo/run.h"

#include <gtest/gtest.h>

#include "testkit/run_cases.h"
#include "report/outcome.h"
#include "testkit/run_fixture.h"

namespace welpo {
namespace {

// Every regular file under `dir`: its bytes and modification time.
std::map<std::string, std::pair<std::string, platform::FileTime>> files_under(
    const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::string, platform::FileTime>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    files[std::filesystem::relative(entry.path(), dir).generic_string()] = {
        testkit::read_file(path), testkit::file_info(path).mtime};
  }
  return files;
}

TEST(RunCases, PrintAndEndAsTheSharedTableSays) {
  const std::string dry_line = "Dry run: no archive is changed\n";
  for (const testkit::RunGroup& group : testkit::parse_run_cases(testkit::kRunCases)) {
    if (!group.only.empty() && group.only != kThisSystem) continue;
    SCOPED_TRACE(group.title);
    testkit::TempDir tmp;
    for (const testkit::FixtureFile& f : group.files) {
      switch (f.kind) {
        case testkit::FixtureFile::Kind::kDir:
          std::filesystem::create_directories(tmp.path() / f.name);
          break;
        case testkit::FixtureFile::Kind::kZip:
          tmp.write(f.name, testkit::zip({{"a.txt", "alpha"}}, "old"));
          break;
        case testkit::FixtureFile::Kind::kFile:
          tmp.write(f.name, f.bytes);
          break;
      }
    }
    for (const testkit::RunCase& c : group.cases) {
      if (!c.only.empty() && c.only != kThisSystem) continue;
      SCOPED_TRACE(c.title);
      const auto before = files_under(tmp.path());
      testkit::RecordingSystem sys;
      sys.env = c.env;
      int status;
      {
        testkit::InDirectory in(tmp.path());
        status = run(sys, c.args);
      }
      EXPECT_EQ(sys.out, c.out);
      EXPECT_EQ(status, c.status);
      if (status == report::kStatusNotStarted || sys.out.find(dry_line) != std::string::npos) {
        EXPECT_EQ(files_under(tmp.path()), before);
      }
    }
  }
}

TEST_F(RunTest, WritesTheStampedCommentIntoEveryArchive) {
  EXPECT_EQ(run_in_tmp({"add", {"*", "note.txt"}, {}, ""}),
            kBanner + "Comment file: NOTE.TXT \n\nAdding comment to ONE.ZIP\r" +
                "\nAdding comment to TWO.ZIP\r\nReady\n");
  const std::string comment = "\rHi Tue 05 Mar 1991\n";
  std::string want = one.substr(0, one.size() - 2) + std::string{20, 0} + comment;
  EXPECT_EQ(testkit::read_file((tmp.path() / "one.zip").string()), want);
}

}  // namespace
}  // namespace welpo
