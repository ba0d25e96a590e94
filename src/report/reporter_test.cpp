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
    testkit::RecordingSystem sys;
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
  report->finished({"C.ZIP", "c.zip"}, {Outcome::kDamaged, Error::posix(EIO)}, nullptr);
  report->ready(3);
  EXPECT_EQ(sys.out.substr(0, sys.out.find('\n')),
            R"({"type":"archive","path":"c.zip","outcome":"error","reason":"may be damaged: )" +
                Error::posix(EIO).text() + R"(","status":3})");
  EXPECT_EQ(sys.out.substr(sys.out.find('\n') + 1),
            R"({"type":"summary","dry_run":true,"list":false,"updated":1,"unchanged":1,)"
            R"("skipped":0,"error":1,"status":3})" "\n");
}

}  // namespace
}  // namespace report
