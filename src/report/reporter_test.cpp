/*
 * Drives the reporters by hand, calling started, finished, failed and ready as a run would, and
 * compares what they print byte for byte. A RecordingSystem collects the output in a string, so no
 * archive is opened and outcomes that are hard to provoke can simply be passed in. The JSON tests
 * cover the objects for archives, errors and the summary; the last test covers how the text
 * reporter ends its lines in three styles.
 */
#include "report/reporter.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "testkit/recording_system.h"

namespace report {
namespace {

using archive::Outcome;
using platform::Error;

// What each outcome is to a program, including those no end-to-end run
// can provoke on purpose.
TEST(JsonReport, TellsEveryOutcomeWithItsReasonAndStatus) {
  struct Case {
    archive::Result result;
    std::string object;
  };
  const std::string eio = Error::posix(EIO).text();
  // Each entry is the middle of an object, from "outcome" to "status"; the loop adds the type and
  // path before it and the brace after it. The third value of a result is its unchanged flag,
  // which turns "updated" into "unchanged" while the status stays 0.
  const Case cases[] = {
      {{Outcome::kUpdated, {}}, R"("outcome":"updated","reason":null,"status":0)"},
      {{Outcome::kUpdated, {}, true}, R"("outcome":"unchanged","reason":null,"status":0)"},
      {{Outcome::kChanged, {}},
       R"("outcome":"skipped","reason":"it changed while it was read","status":1)"},
      {{Outcome::kUndone, Error::posix(EIO)},
       R"("outcome":"skipped","reason":"the update failed and was undone: )" + eio +
           R"(","status":1)"},
      {{Outcome::kDamaged, Error::posix(EIO)},
       R"("outcome":"error","reason":"may be damaged: )" + eio + R"(","status":3)"},
      {{Outcome::kForeignWrite, {}},
       R"("outcome":"error","reason":"was changed by another program during the update","status":3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    // A new system and reporter for each case, so that the output holds one object and nothing of
    // the case before.
    testkit::RecordingSystem sys;
    // The default style is neither quiet nor a listing: successes are printed and no "comment"
    // field appears. Of the two names only the path reaches the object.
    json_reporter(sys, {})->finished({"A.ZIP", "dl/a.zip"}, c.result, nullptr);
    EXPECT_EQ(sys.out, R"({"type":"archive","path":"dl/a.zip",)" + c.object + "}\n");
  }
}

TEST(JsonReport, CountsWhatQuietLeavesOut) {
  testkit::RecordingSystem sys;
  auto report = json_reporter(sys, {.dry_run = true, .quiet = true});
  report->started({"A.ZIP", "a.zip"});
  report->finished({"A.ZIP", "a.zip"}, {Outcome::kUpdated, {}}, nullptr);
  report->finished({"B.ZIP", "b.zip"}, {Outcome::kUpdated, {}, true}, nullptr);
  // The one archive a quiet run prints. As the counters are raised before finished() returns
  // early, the two successes above still show up in the summary.
  report->finished({"C.ZIP", "c.zip"}, {Outcome::kDamaged, Error::posix(EIO)}, nullptr);
  report->ready(3);
  // The first line of output being c.zip proves that nothing was printed for a.zip and b.zip.
  EXPECT_EQ(sys.out.substr(0, sys.out.find('\n')),
            R"({"type":"archive","path":"c.zip","outcome":"error","reason":"may be damaged: )" +
                Error::posix(EIO).text() + R"(","status":3})");
  EXPECT_EQ(sys.out.substr(sys.out.find('\n') + 1),
            R"({"type":"summary","dry_run":true,"list":false,"updated":1,"unchanged":1,)"
            R"("skipped":0,"error":1,"status":3})" "\n");
}

// Scripts tell run-level errors apart by these names: they never change.
TEST(JsonReport, NamesTheKindOfEveryRunLevelError) {
  const std::pair<ErrorKind, const char*> cases[] = {
      {ErrorKind::kArchivesNotFound, "archives_not_found"},
      {ErrorKind::kCommentFileNotFound, "comment_file_not_found"},
      {ErrorKind::kCommentFileUnreadable, "comment_file_unreadable"},
      {ErrorKind::kCommentFileTooLarge, "comment_file_too_large"},
      {ErrorKind::kCommentFileSignature, "comment_file_signature"},
      {ErrorKind::kCommentFileEmpty, "comment_file_empty"},
      {ErrorKind::kNoCommentFile, "no_comment_file"},
      {ErrorKind::kBadJobs, "bad_jobs"},
      {ErrorKind::kUnknownOption, "unknown_option"},
      {ErrorKind::kTooManyArguments, "too_many_arguments"},
  };
  for (const auto& [kind, name] : cases) {
    SCOPED_TRACE(name);
    testkit::RecordingSystem sys;
    // The text ends in "\n" but the expected message does not: message_of drops line ends and
    // joins what remains.
    json_reporter(sys, {})->failed({kind, "Error: it\n"}, 2);
    EXPECT_EQ(sys.out, std::string(R"({"type":"error","kind":")") + name +
                           R"(","message":"Error: it","status":2})" "\n");
  }
  // The mask exactly as typed, its bytes too where they are no UTF-8.
  testkit::RecordingSystem sys;
  // The byte FF never occurs in UTF-8. In "mask" it becomes U+FFFD, the bytes EF BF BD;
  // "mask_base64" encodes the four original bytes 72 65 6C FF, three as "cmVs" and the last as
  // "/w==".
  const std::string mask = "rel\xff";
  json_reporter(sys, {})->failed({ErrorKind::kArchivesNotFound, "Error: x\n", &mask}, 1);
  EXPECT_EQ(sys.out, R"({"type":"error","kind":"archives_not_found","message":"Error: x",)"
                     "\"mask\":\"rel\xef\xbf\xbd\",\"mask_base64\":\"cmVs/w==\",\"status\":1}\n");
}

TEST(TextReport, TellsADirectoryThatCannotBeReadOnALineOfItsOwn) {
  const ArchiveSeen dir{"R/LOCKED/", "r/locked", true};
  const archive::Result refused{Outcome::kCannotRead, Error::posix(EACCES)};
  // Stops short of the line end, because that is what differs between the styles below.
  const std::string line = "\nSkiped R/LOCKED/, cannot read it: " + Error::posix(EACCES).text();
  struct Case {
    ReportStyle style;
    std::string want;
  };
  // By default finished() ends the line with "\r" and ready() adds "\nReady\n". Quiet has no
  // "Ready", so ready() closes the open line with a bare "\n". A listing turns the "\r" into "\n",
  // which leaves an empty line before "Ready".
  const Case cases[] = {
      {{}, line + "\r\nReady\n"},
      {{.quiet = true}, line + "\r\n"},
      {{.list = true}, line + "\n\nReady\n"},
  };
  for (const Case& c : cases) {
    testkit::RecordingSystem sys;
    auto report = text_reporter(sys, c.style);
    // Prints nothing for a directory in any of these styles, so the expected text starts with the
    // line from finished().
    report->started(dir);
    report->finished(dir, refused, nullptr);
    report->ready(1);
    EXPECT_EQ(sys.out, c.want);
  }
}

}  // namespace
}  // namespace report
