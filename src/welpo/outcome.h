// What one archive's update prints, and the exit status that line means.
#pragma once

#include <string>

#include "archive/putcomment.h"

namespace welpo {

// Exit statuses, the highest of a run's lines wins.
inline constexpr int kStatusDone = 0;       // everything asked was done
inline constexpr int kStatusSkipped = 1;    // an archive was not updated, or lost its times
inline constexpr int kStatusNotStarted = 2; // the run ended before any archive was touched
inline constexpr int kStatusDamaged = 3;    // an archive may be damaged

// The line printed over an archive's progress line; "" for an update.
// `cfile` is the archive as shown.
std::string outcome_line(const archive::Result& result, const std::string& cfile);

int outcome_status(archive::Outcome outcome);

}  // namespace welpo
