// The per-archive lines and their statuses.
#include "report/outcome.h"

namespace report {

// The text of r.error goes in front of nothing by itself: each case decides whether to append it,
// so the outcomes worded as whole sentences ignore an error they carry. Only kDamaged and
// kTimesLost put words of their own in its place when no call failed.
std::string outcome_reason(const archive::Result& r) {
  std::string reason = r.error ? r.error.text() : "";
  switch (r.outcome) {
    case archive::Outcome::kUpdated:
      return "";
    case archive::Outcome::kNotLocated:
      return "is this a ZIP file ?";
    case archive::Outcome::kCannotRead:
      return "cannot read it: " + reason;
    case archive::Outcome::kLocked:
      return "another program has it locked";
    case archive::Outcome::kChanged:
      return "it changed while it was read";
    case archive::Outcome::kCannotOpen:
      return "cannot open it for writing: " + reason;
    case archive::Outcome::kTimesNotKept:
      return "cannot keep its date and time: " + reason;
    case archive::Outcome::kUndone:
      return "the update failed and was undone: " + reason;
    case archive::Outcome::kDamaged:
      // No call failed: the file system answered the cut and kept the old
      // length.
      if (!r.error) reason = "the file system did not keep its new length";
      return "may be damaged: " + reason;
    case archive::Outcome::kTimesLost:
      // No call failed: the file system kept other times than it was given.
      if (!r.error) reason = "the file system did not keep them";
      return "was updated but lost its date and time: " + reason;
    case archive::Outcome::kForeignWrite:
      return "was changed by another program during the update";
    case archive::Outcome::kForeignLink:
      return "a link to a file of another owner";
  }
  // Reached only by a value that is no enumerator. The switch has no default, so a compiler can
  // warn when a new outcome has no words here.
  return "";
}

// Chooses the wording, not the exit status: kTimesLost is an error here, yet outcome_status gives
// it 1, as it gives a skip.
bool outcome_is_error(archive::Outcome outcome) {
  return outcome == archive::Outcome::kDamaged || outcome == archive::Outcome::kTimesLost ||
         outcome == archive::Outcome::kForeignWrite;
}

// The closing "\r" puts the cursor back at the line's start, and TextReporter looks for it as the
// last character to swap it for "\n" or to note an open line.
std::string outcome_line(const archive::Result& r, const std::string& cfile) {
  if (r.outcome == archive::Outcome::kUpdated) return "";
  if (outcome_is_error(r.outcome)) return "Error: " + cfile + " " + outcome_reason(r) + "\r";
  return "Skiped " + cfile + ", " + outcome_reason(r) + "\r";
}

int outcome_status(archive::Outcome outcome) {
  switch (outcome) {
    case archive::Outcome::kUpdated:
      return kStatusDone;
    case archive::Outcome::kDamaged:
    case archive::Outcome::kForeignWrite:
      return kStatusDamaged;
    // kTimesLost lands here along with the skips, and so would a newly added outcome, without a
    // warning.
    default:
      return kStatusSkipped;
  }
}

}  // namespace report
