/*
 * Checks the exact line and exit status that belong to an outcome, from a table of results built
 * by hand, with no archive touched. A row goes through outcome_line, which takes its words from
 * outcome_reason, and its outcome alone through outcome_status. The expected system wording is
 * asked of Error itself, so the rows hold whatever the platform calls an error.
 */
#include "report/outcome.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace report {
namespace {

using archive::Outcome;
using platform::Error;

TEST(Outcome, WordsEveryOutcomeAndItsStatus) {
  const Error full = Error::posix(ENOSPC), denied = Error::posix(EACCES);
  const std::string why = full.text(), no = denied.text();
  struct Case {
    archive::Result result;
    std::string line;
    int status;
  };
  // kDamaged and kTimesLost stand here twice, with an error and without, since their wording
  // differs. The kTimesNotKept row expects the text of a plain EPERM: the failure kind attached to
  // an error must not show in its wording.
  const Case cases[] = {
      {{Outcome::kUpdated, {}}, "", 0},
      {{Outcome::kNotLocated, {}}, "Skiped A.ZIP, is this a ZIP file ?\r", 1},
      {{Outcome::kTimesNotKept, Error::posix(EPERM, platform::Failure::kTimesNotKept)},
       "Skiped A.ZIP, cannot keep its date and time: " + Error::posix(EPERM).text() + "\r", 1},
      {{Outcome::kCannotRead, denied}, "Skiped A.ZIP, cannot read it: " + no + "\r", 1},
      {{Outcome::kLocked, {}}, "Skiped A.ZIP, another program has it locked\r", 1},
      {{Outcome::kChanged, {}}, "Skiped A.ZIP, it changed while it was read\r", 1},
      {{Outcome::kCannotOpen, denied}, "Skiped A.ZIP, cannot open it for writing: " + no + "\r", 1},
      {{Outcome::kUndone, full}, "Skiped A.ZIP, the update failed and was undone: " + why + "\r", 1},
      {{Outcome::kDamaged, full}, "Error: A.ZIP may be damaged: " + why + "\r", 3},
      {{Outcome::kDamaged, {}},
       "Error: A.ZIP may be damaged: the file system did not keep its new length\r", 3},
      {{Outcome::kTimesLost, denied},
       "Error: A.ZIP was updated but lost its date and time: " + no + "\r", 1},
      {{Outcome::kTimesLost, {}},
       "Error: A.ZIP was updated but lost its date and time: the file system did not keep them\r",
       1},
      {{Outcome::kForeignWrite, {}},
       "Error: A.ZIP was changed by another program during the update\r", 3},
  };
  for (const Case& c : cases) {
    // The expected line names the row in a failure; for kUpdated it is empty.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(outcome_line(c.result, "A.ZIP"), c.line);
    EXPECT_EQ(outcome_status(c.result.outcome), c.status);
  }
}

}  // namespace
}  // namespace report
