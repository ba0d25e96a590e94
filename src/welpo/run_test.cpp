#include "welpo/run.h"

#include <gtest/gtest.h>

#include "comment/comment.h"
#include "welpo/outcome.h"
#include "welpo/run_fixture.h"

namespace welpo {
namespace {

TEST_F(RunTest, PrintsRunLevelMessages) {
  const std::string kDry = "Dry run: no archive is changed\n";
  const std::string kBadJobs = "Error: WELPO_JOBS must be a number from 1 to 256\n";
  const std::string add = kBanner + "Comment file: NOTE.TXT \n\nAdding comment to ONE.ZIP\r" +
                          "\nAdding comment to TWO.ZIP\r\nReady\n";
  const std::string remove = kBanner + "Remove comment mode\n\nRemoving comment from ONE.ZIP\r" +
                             "\nRemoving comment from TWO.ZIP\r\nReady\n";
  const Case cases[] = {
      {"usage first", {"/?"}, {}, kBanner + kUsage},
      {"usage second", {"x", "a/?"}, {}, kBanner + kUsage},
      {"usage with remove", {"/r", "/?"}, {}, kBanner + kUsage},
      {"usage third ignored", {"*.zip", "/r", "/?"}, {}, remove},
      {"no args, no CMNT", {}, {}, kBanner + kNoCmnt, 2},
      {"empty CMNT", {}, {{"CMNT", ""}}, kBanner + kNoCmnt, 2},
      {"CMNT in other case", {}, {{"cmnt", "note.txt"}}, kBanner + kNoCmnt, 2},
      {"remove needs CMNT", {"/r"}, {}, kBanner + kNoCmnt, 2},
      {"one arg needs CMNT", {"*.zip"}, {}, kBanner + kNoCmnt, 2},
      {"no args with CMNT", {}, {{"CMNT", "note.txt"}}, add},
      {"remove alone with CMNT", {"/R"}, {{"CMNT", "missing"}}, remove},
      {"add", {"*.zip", "note.txt"}, {}, add},
      {"add, CMNT ignored", {"*", "note.txt"}, {{"CMNT", "nothing"}}, add},
      {"remove second", {"t*", "/r"}, {}, kBanner + "Remove comment mode\n\n"
                                           "Removing comment from TWO.ZIP\r\nReady\n"},
      {"remove first, second unread", {"/R", "missing.txt"}, {}, remove},
      {"switch inside is a path", {"X/rY", "/r"}, {},
       kBanner + "Error: ZIP file(s) X/RY.ZIP not found.\n", 2},
      {"switch on the mask", {"*.zip/r", "missing.txt"}, {}, remove},
      {"switch on a name", {"one.zip/R", "note.txt"}, {}, kBanner + "Remove comment mode\n\n"
                                           "Removing comment from ONE.ZIP\r\nReady\n"},
      {"switch on the mask needs CMNT", {"*.zip/r"}, {}, kBanner + kNoCmnt, 2},
      {"switch after a directory is a path", {"rel/r", "note.txt"}, {},
       kBanner + "Error: ZIP file(s) REL/R.ZIP not found.\n", 2},
      {"comment path ending in /r", {"*", "rel/r"}, {},
       kBanner + "Error: Comment file REL/R not found.\n", 2},
      {"typo in the comment path", {"*", "rex/readme.txt"}, {},
       kBanner + "Error: Comment file REX/README.TXT not found.\n", 2},
      {"usage on the mask", {"*.zip/?"}, {}, kBanner + kUsage},
      {"--help", {"--help"}, {}, kBanner + kUsage},
      {"-h second", {"*.zip", "-h"}, {}, kBanner + kUsage},
      {"--version", {"--version"}, {}, kBanner},
      {"--version second, no CMNT needed", {"/r", "--version"}, {}, kBanner},
      {"usage before version", {"--version", "-h"}, {}, kBanner + kUsage},
      {"no other options", {"-v", "note.txt"}, {},
       kBanner + "Error: ZIP file(s) -V.ZIP not found.\n", 2},
      {"directory mask", {"rel/", "note.txt"}, {},
       kBanner + "Comment file: NOTE.TXT \n\nAdding comment to REL/IN.ZIP\r\nReady\n"},
      {"path with /R is no switch", {"./rel/in", "note.txt"}, {},
       kBanner + "Comment file: NOTE.TXT \n\nAdding comment to ./REL/IN.ZIP\r\nReady\n"},
      {"both missing", {"none", "gone.txt"}, {},
       kBanner + "Error: Comment file GONE.TXT not found.\nError: ZIP file(s) NONE.ZIP not found.\n", 2},
      {"comment missing", {"*", "gone.txt"}, {}, kBanner + "Error: Comment file GONE.TXT not found.\n", 2},
      {"comment is a directory", {"*", "rel"}, {}, kBanner + "Error: Comment file REL not found.\n", 2},
      {"CMNT shown upper", {}, {{"CMNT", "gone.txt"}},
       kBanner + "Error: Comment file GONE.TXT not found.\n", 2},
      {"archives missing, remove", {"nothing", "/r"}, {},
       kBanner + "Error: ZIP file(s) NOTHING.ZIP not found.\n", 2},
      {"long name cut", {"abcdefghij", "note.txt"}, {},
       kBanner + "Error: ZIP file(s) ABCDEFGH.ZIP not found.\n", 2},
      {"dry run", {"*.zip", "-n", "note.txt"}, {}, kBanner + kDry + add.substr(kBanner.size())},
      {"dry run and usage", {"/?", "--dry-run"}, {}, kBanner + kDry + kUsage},
      {"dry run and version", {"-n", "--version"}, {}, kBanner},
      {"-- ends the dry run", {"--", "-n", "note.txt"}, {},
       kBanner + "Error: ZIP file(s) -N.ZIP not found.\n", 2},
      {"bad WELPO_JOBS", {"*", "note.txt"}, {{"WELPO_JOBS", "0"}}, kBanner + kBadJobs, 2},
      {"WELPO_JOBS after the CMNT lines", {}, {{"WELPO_JOBS", "0"}}, kBanner + kNoCmnt, 2},
      {"good WELPO_JOBS", {"*", "note.txt"}, {{"WELPO_JOBS", "007"}}, add},
      {"control bytes in the mask", {"a\x1b\nb", "/r"}, {},
       kBanner + "Error: ZIP file(s) A??B.ZIP not found.\n", 2},
      {"control bytes in the comment file", {"*", "n\x1b\x7f"}, {},
       kBanner + "Error: Comment file N?? not found.\n", 2},
  };
  expect_runs(cases);
}

TEST_F(RunTest, FindsLongNamesByTheirWholeName) {
  tmp.write("my-release-2024.zip", one);
  tmp.write("release-2023.zip", one);
  tmp.write("abcdefgh.zip", one);
  const std::string remove = kBanner + "Remove comment mode\n\n";
  const Case cases[] = {
      {"whole name", {"my-release-2024.zip", "/r"}, {},
       remove + "Removing comment from MY-RELEASE-2024.ZIP\r\nReady\n"},
      {"wildcard past the eighth character", {"release-*", "/r"}, {},
       remove + "Removing comment from RELEASE-2023.ZIP\r\nReady\n"},
      {"the cut name is not searched", {"abcdefghij", "/r"}, {},
       kBanner + "Error: ZIP file(s) ABCDEFGH.ZIP not found.\n", 2},
      {"not found shows the cut", {"my-release-2025", "/r"}, {},
       kBanner + "Error: ZIP file(s) MY-RELEA.ZIP not found.\n", 2},
      {"eight characters", {"abcdefgh", "/r"}, {},
       remove + "Removing comment from ABCDEFGH.ZIP\r\nReady\n"},
  };
  expect_runs(cases);
}

TEST_F(RunTest, WritesTheStampedCommentIntoEveryArchive) {
  run_in_tmp({"add", {"*", "note.txt"}, {}, ""});
  const std::string comment = "\rHi Tue 05 Mar 1991\n";
  std::string want = one.substr(0, one.size() - 2) + std::string{20, 0} + comment;
  EXPECT_EQ(testkit::read_file((tmp.path() / "one.zip").string()), want);
}

TEST_F(RunTest, CommentFileProblemsEndTheRunBeforeAnyArchive) {
  tmp.write("big.txt", std::string(2001, 'x'));
  tmp.write("max.txt", std::string(2000, 'x'));
  EXPECT_EQ(run_in_tmp({"", {"*", "big.txt"}, {}, ""}), kBanner + "Error: Commentfile BIG.TXT too large\n");
  EXPECT_EQ(status, kStatusNotStarted);
  EXPECT_EQ(run_in_tmp({"", {"*"}, {{"CMNT", "big.txt"}}, ""}),
            kBanner + "Error: Commentfile big.txt too large\n");
  EXPECT_EQ(status, kStatusNotStarted);
  EXPECT_EQ(testkit::read_file((tmp.path() / "one.zip").string()), one);
  EXPECT_NE(run_in_tmp({"", {"*", "max.txt"}, {}, ""}).find("\nReady\n"), std::string::npos);
  EXPECT_EQ(status, kStatusDone);
}

TEST_F(RunTest, RefusesACommentHoldingAnEndRecordSignature) {
  const std::string sig = "holds a ZIP end record signature\n";
  tmp.write("sig.txt", std::string("ok\nPK\r\x05\x06\n", 9));  // joined once CR is dropped
  // The text rules cut an archive at its first zero byte: its signature is lost.
  tmp.write("archive.zip.txt", one);
  ASSERT_FALSE(comment::holds_end_signature(comment::comment_from_file_bytes(one)));
  tmp.write("big.bin", one + std::string(2001, 'x'));
  tmp.write("sig\x1b.txt", "PK\x05\x06");
  const std::string two = testkit::read_file((tmp.path() / "two.ZIP").string());
  const Case cases[] = {
      {"built comment", {"*", "sig.txt"}, {}, kBanner + "Error: Commentfile SIG.TXT " + sig},
      {"from CMNT", {"*"}, {{"CMNT", "sig.txt"}}, kBanner + "Error: Commentfile sig.txt " + sig},
      {"a ZIP archive", {"*", "archive.zip.txt"}, {},
       kBanner + "Error: Commentfile ARCHIVE.ZIP.TXT " + sig},
      {"too large first", {"*", "big.bin"}, {}, kBanner + "Error: Commentfile BIG.BIN too large\n"},
      {"control bytes", {"*", "sig\x1b.txt"}, {}, kBanner + "Error: Commentfile SIG?.TXT " + sig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run_in_tmp(c), c.want);
    EXPECT_EQ(status, kStatusNotStarted);
    EXPECT_EQ(testkit::read_file((tmp.path() / "one.zip").string()), one);
    EXPECT_EQ(testkit::read_file((tmp.path() / "two.ZIP").string()), two);
  }
}

}  // namespace
}  // namespace welpo
