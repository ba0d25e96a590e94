// The number of tasks in flight at once, and the one place that sets it.
#pragma once

#include <cstdint>
#include <optional>

#include "batch/in_flight.h"

namespace batch {

// Everything that changes the number in flight goes through here: the
// rule's step up or down, a thread the system refused, a descriptor it
// refused. The batch hands out a task only while fewer than now() are in
// flight, and a worker leaves while there are more workers than now(), so
// threads and open files follow the level down as well as up.
class Level {
 public:
  // `jobs` fixed by the user, or 0: chosen by InFlightRule, which begins
  // measuring at `start_us`.
  Level(int jobs, std::int64_t start_us);

  int now() const { return level_; }
  // Never more than this in flight: the size of the batch's window.
  int most() const { return most_; }
  bool chosen() const { return rule_.has_value(); }

  // Each is true where now() changed.
  // A task ended at `now_us`, having begun `duration_us` before.
  bool ended(std::int64_t now_us, std::int64_t duration_us);
  // A task's file came open at `now_us`, its open sent at `sent_us`.
  bool opened(std::int64_t now_us, std::int64_t sent_us);
  // The system refused a thread: those started are all there will be.
  bool refused_thread(int workers);
  // A task was refused a descriptor while `in_flight` were in flight,
  // itself included: one fewer from now on, one at least.
  bool refused_descriptor(int in_flight);

 private:
  bool set(int level);
  std::optional<InFlightRule> rule_;
  int most_;
  int cap_;     // no more than this, whatever the rule says
  int level_;
};

}  // namespace batch
