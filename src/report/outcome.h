// What one archive's update prints, and the exit status that line means.
#pragma once

#include <string>

#include "archive/putcomment.h"

namespace report {

// Exit statuses, the highest of a run's lines wins.
inline constexpr int kStatusDone = 0;       // everything asked was done
inline constexpr int kStatusSkipped = 1;    // an archive was not updated, or lost its times
inline constexpr int kStatusNotStarted = 2; // the run ended before any archive was touched
inline constexpr int kStatusDamaged = 3;    // an archive may be damaged

// The line printed over an archive's progress line; "" for an update.
// `cfile` is the archive as shown.
std::string outcome_line(const archive::Result& result, const std::string& cfile);

// What the line says of the archive, without its name: "is this a ZIP
// file ?"; "" for an update.
std::string outcome_reason(const archive::Result& result);
// Whether the line is an "Error:" line (the archive was changed, or may
// have been) rather than a "Skiped" one (it was left alone).
bool outcome_is_error(archive::Outcome outcome);

int outcome_status(archive::Outcome outcome);

}  // namespace report
