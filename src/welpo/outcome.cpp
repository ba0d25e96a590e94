// The per-archive lines and their statuses.
#include "welpo/outcome.h"

namespace welpo {

// Each line but the empty one ends in a carriage return without a line feed: a terminal's cursor
// goes back to the start of the row, and what is printed next lands on top.
std::string outcome_line(const archive::Result& r, const std::string& cfile) {
  std::string reason = r.error ? r.error.text() : "";
  switch (r.outcome) {
    case archive::Outcome::kUpdated:
      return "";
    case archive::Outcome::kNotLocated:
      return "Skiped " + cfile + ", is this a ZIP file ?\r";
    case archive::Outcome::kCannotRead:
      return "Skiped " + cfile + ", cannot read it: " + reason + "\r";
    case archive::Outcome::kLocked:
      return "Skiped " + cfile + ", another program has it locked\r";
    case archive::Outcome::kChanged:
      return "Skiped " + cfile + ", it changed while it was read\r";
    case archive::Outcome::kCannotOpen:
      return "Skiped " + cfile + ", cannot open it for writing: " + reason + "\r";
    case archive::Outcome::kTimesNotKept:
      return "Skiped " + cfile + ", cannot keep its date and time: " + reason + "\r";
    case archive::Outcome::kUndone:
      return "Skiped " + cfile + ", the update failed and was undone: " + reason + "\r";
    case archive::Outcome::kDamaged:
      return "Error: " + cfile + " may be damaged: " + reason + "\r";
    case archive::Outcome::kTimesLost:
      // No call failed: the file system kept other times than it was given.
      if (!r.error) reason = "the file system did not keep them";
      // Worded as an error, yet outcome_status ranks it with the skipped archives: the update was
      // made and only the times were lost.
      return "Error: " + cfile + " was updated but lost its date and time: " + reason + "\r";
    case archive::Outcome::kForeignWrite:
      return "Error: " + cfile + " was changed by another program during the update\r";
  }
  // An outcome without a case above prints nothing, just as an update does, so a new one needs its
  // own case to be seen.
  return "";
}

int outcome_status(archive::Outcome outcome) {
  switch (outcome) {
    case archive::Outcome::kUpdated:
      return kStatusDone;
    case archive::Outcome::kDamaged:
    case archive::Outcome::kForeignWrite:
      return kStatusDamaged;
    // Takes kTimesLost as well as the skipped archives. An outcome not named above also counts as
    // 1 here, never as done.
    default:
      return kStatusSkipped;
  }
}

}  // namespace welpo
