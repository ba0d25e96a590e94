// Waiting for the archive's lock, once for every system and every worker.
#pragma once

#include "platform/system.h"

namespace archive {

// How long lock() waits for a lock that another program holds. Long enough
// for another welpo run to finish one archive, short enough that a program
// that keeps its lock does not stall a batch.
inline constexpr int kLockWaitMs = 3000;

// Takes the exclusive lock on `file`, trying again while another holder
// has it, up to kLockWaitMs; then fails with Failure::kBusy. Any other
// failure of the attempt is returned at once.
platform::Error lock(platform::System& sys, platform::File& file);

// The same for a shared lock: it waits only for a holder of the exclusive
// one, as a reader that must not see an update half done.
platform::Error lock_shared(platform::System& sys, platform::File& file);

}  // namespace archive
