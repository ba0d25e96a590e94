// Measuring a level of archives in flight, and choosing the next one.
#include "batch/in_flight.h"

#include <algorithm>
#include <cmath>

namespace batch {

namespace {

// Where a level of `from` that gained `gain` from more in flight settles:
// the knee the gain shows (as many as before, times the gain), twice over
// for the knee is seldom sharp, as a power of two times `from` and no more
// than `most`; back at `from` where the gain was less than a quarter.
int knee_level(int from, double gain, int most) {
  int next = from;
  if (gain >= 1.25) {
    const double knee = from * gain;
    while (next < 2 * knee && next < most) next *= 2;
    next = std::min(next, most);
  }
  return next;
}

}  // namespace

bool InFlightRule::finished(std::int64_t now_us, std::int64_t duration_us) {
  if (opens_ == Opens::kStepping) {
    // The opens decide a step. Where they do not come back (opens refused,
    // files gone), the archives begun since the step do, once as many have
    // ended as it let in.
    if (now_us - duration_us < opens_since_us_) return false;
    if (++step_ended_ < std::max(limit_ - step_from_, 1)) return false;
    if (!opens_took_.empty()) return stepped(now_us);
    const int level = limit_;
    limit_ = step_from_;
    hold(now_us, 0);
    return limit_ != level;
  }
  if (holding_) return watch(now_us, duration_us);
  if (jumped_) return after_jump(now_us, duration_us);
  // Begun before the rule started over, under a level and storage gone.
  if (now_us - duration_us < start_us_) return false;
  ++ended_;
  busy_us_ += duration_us;
  if (ended_ < limit_) return false;
  if (ended_ == limit_) {
    // The first level's archives all began at the start, with no level
    // before them to settle from: where they waited for round trips, they
    // are a measurement already, and the far share is spared a generation.
    const bool first_far = last_limit_ == 0 && busy_us_ / ended_ >= kFarUs;
    settled_us_ = now_us;
    if (!first_far) {
      busy_us_ = 0;
      return false;
    }
    return decide(now_us, ended_, ended_ / static_cast<double>(std::max<std::int64_t>(now_us - start_us_, 1)));
  }
  // At least kTimedUs: on a local disk a level's archives end within a
  // millisecond or two, too few to tell a trend from a burst.
  const int timed = ended_ - limit_;
  if (timed < limit_ || now_us - settled_us_ < kTimedUs) return false;
  return decide(now_us, timed, timed / static_cast<double>(now_us - settled_us_));
}

bool InFlightRule::decide(std::int64_t now_us, int timed, double rate) {
  const std::int64_t mean_us = busy_us_ / timed;
  const int level = limit_;
  int next = level;
  if (mean_us < kLocalUs) {
    hold(now_us, mean_us);
  } else if (last_limit_ == 0 && mean_us >= kFarUs) {
    next = cap_;
    jumped_ = next > level;
    opens_ = Opens::kNone;  // the jump is measured by its archives
    if (!jumped_) hold(now_us, mean_us);
    last_limit_ = level;
    last_rate_ = rate;
    last_mean_us_ = mean_us;
  } else if (last_limit_ == 0 || rate >= 1.25 * last_rate_) {
    next = std::min(level * 2, cap_);
    last_limit_ = level;
    last_rate_ = rate;
    last_mean_us_ = mean_us;
    if (next == level) hold(now_us, mean_us);
  } else {
    next = last_limit_;  // the step bought too little: the level before did as well
    hold(now_us, last_mean_us_);
  }
  limit_ = next;
  ended_ = 0;
  busy_us_ = 0;
  settled_us_ = now_us;
  return next != level;
}

// Throughput is the level over an archive's duration, and a generation of
// the new level would take longer than most runs over far storage have
// left; so the gain is read off the durations of the first archives begun
// since the jump: the first eighth of the level to end, the quickest ones,
// which errs towards more in flight.
bool InFlightRule::after_jump(std::int64_t now_us, std::int64_t duration_us) {
  if (now_us - duration_us < settled_us_) return false;  // began before the jump
  ++ended_;
  busy_us_ += duration_us;
  if (ended_ < std::max(limit_ / 8, 1)) return false;
  const double mean_us = std::max<double>(static_cast<double>(busy_us_) / ended_, 1);
  const double gain = (limit_ / mean_us) / (last_limit_ / static_cast<double>(std::max<std::int64_t>(last_mean_us_, 1)));
  const int level = limit_;
  const int next = knee_level(last_limit_, gain, cap_);
  limit_ = next;
  hold(now_us, next == level ? static_cast<std::int64_t>(mean_us) : 0);
  jumped_ = false;
  return next != level;
}

// `mean_us`: an archive's duration measured at the level held, or 0 where
// the level changed and its own is still to be timed.
void InFlightRule::hold(std::int64_t now_us, std::int64_t mean_us) {
  holding_ = true;
  opens_ = Opens::kWatching;
  opens_since_us_ = now_us;
  opens_took_.clear();
  held_open_us_ = 0;
  slower_ = 0;
  faster_ = 0;
  drifted_us_ = 0;
  watched_ = 0;
  watched_busy_us_ = 0;
  watched_since_us_ = now_us;
  held_since_us_ = now_us;
  held_mean_us_ = mean_us;
}

bool InFlightRule::watch(std::int64_t now_us, std::int64_t duration_us) {
  // Begun under the level before: while many of those are still in flight
  // (a thousand after the jump), they tell nothing of this one.
  if (now_us - duration_us < held_since_us_) return false;
  ++watched_;
  watched_busy_us_ += duration_us;
  if (watched_ < limit_ || now_us - watched_since_us_ < kTimedUs) return false;
  const std::int64_t mean_us = std::max<std::int64_t>(watched_busy_us_ / watched_, 1);
  const bool drifted = held_mean_us_ > 0 && (mean_us >= kDrift * held_mean_us_ || mean_us * kDrift <= held_mean_us_);
  if (!drifted) {
    if (held_mean_us_ == 0) held_mean_us_ = mean_us;
    watched_ = 0;
    watched_busy_us_ = 0;
    watched_since_us_ = now_us;
    return false;
  }
  const int level = limit_;
  if (mean_us < held_mean_us_) {
    // Faster: measured again from a few in flight, as at the start.
    *this = InFlightRule(now_us, cap_);
    return limit_ != level;
  }
  // Slower: the generation just timed is a measurement at this level
  // already, and a share gone far jumps at once.
  const int timed = watched_;
  const std::int64_t busy_us = watched_busy_us_;
  const std::int64_t since_us = watched_since_us_;
  *this = InFlightRule(since_us, cap_);
  limit_ = std::min(level, cap_);
  busy_us_ = busy_us;
  return decide(now_us, timed, timed / static_cast<double>(std::max<std::int64_t>(now_us - since_us, 1)));
}

bool InFlightRule::opened(std::int64_t now_us, std::int64_t sent_us) {
  if (sent_us < opens_since_us_) return false;  // sent under the level before
  const std::int64_t took_us = std::max<std::int64_t>(now_us - sent_us, 1);
  if (opens_ == Opens::kNone) return false;
  if (opens_ == Opens::kWatching) return watch_open(now_us, took_us);
  opens_took_.push_back(took_us);
  const int seen = static_cast<int>(opens_took_.size());
  if (opens_ == Opens::kStepping) return seen >= limit_ - step_from_ && stepped(now_us);
  if (seen < limit_) return false;
  const std::int64_t open_us = open_time_us();
  // Near: the archives' own times decide, as above, and the opens are
  // watched from here for storage that turns far.
  if (open_us < kFarOpenUs || limit_ >= cap_) {
    opens_ = Opens::kWatching;
    held_open_us_ = std::max<std::int64_t>(open_us, 1);
    return false;
  }
  step(now_us, open_us);
  return true;
}

// The lower quartile of the opens, not their mean: opens sent as the
// storage changed are part near and part far, and their mean would be a
// storage that is neither. And a burst of opens sent at once waits at the
// server for more than the storage's answer: for threads to be started
// there, for one directory's lock. Those answered first, of a burst as of
// a level's steady stream, show what the storage takes; where it answers
// one request at a time, they too queue in proportion to how many wait.
std::int64_t InFlightRule::open_time_us() {
  auto middle = opens_took_.begin() + static_cast<std::ptrdiff_t>(opens_took_.size() / 4);
  std::nth_element(opens_took_.begin(), middle, opens_took_.end());
  return std::max<std::int64_t>(*middle, 1);
}

// From the level held, whose opens took `open_us`, kStep times as many.
void InFlightRule::step(std::int64_t now_us, std::int64_t open_us) {
  step_from_ = limit_;
  step_open_us_ = std::max<std::int64_t>(open_us, 1);
  limit_ = std::min(limit_ * kStep, cap_);
  opens_ = Opens::kStepping;
  confirming_ = false;
  opens_since_us_ = now_us;
  opens_took_.clear();
  step_ended_ = 0;
  holding_ = false;
  jumped_ = false;
  ended_ = 0;
  busy_us_ = 0;
  settled_us_ = now_us;
}

// The opens of as many tasks as the step let in have come back.
bool InFlightRule::stepped(std::int64_t now_us) {
  const double open_us = static_cast<double>(open_time_us());
  // Near after all: what looked far was a pause (a machine that swapped,
  // a scheduler that held every thread), not the storage. Measured again
  // from a few in flight, as at the start.
  if (open_us < kFarOpenUs) {
    const int level = limit_;
    *this = InFlightRule(now_us, cap_);
    return limit_ != level;
  }
  const double gain = (limit_ / open_us) / (step_from_ / static_cast<double>(step_open_us_));
  const int level = limit_;
  // As much as steps of two that each bought a quarter more: far storage
  // often gains less and less with more in flight, with no knee to find,
  // and every step that still pays is worth its threads.
  const double ratio = level / static_cast<double>(step_from_);
  const bool pays = gain >= std::pow(1.25, std::log2(ratio));
  if (pays && level < cap_) {
    step(now_us, static_cast<std::int64_t>(open_us));
    return limit_ != level;
  }
  // Too little: measured once more before the level goes down, from the
  // opens of as many tasks begun from now on. The burst a step lets in can
  // wait at the server for what its steady stream does not (threads that
  // a server starts one by one, on the rig 30 ms for 200 at once).
  if (!pays && !confirming_) {
    confirming_ = true;
    opens_since_us_ = now_us;
    opens_took_.clear();
    step_ended_ = 0;
    return false;
  }
  const int next = knee_level(step_from_, gain, level);
  limit_ = next;
  hold(now_us, 0);
  return next != level;
}

// While holding: the level's own open time, then opens far slower or far
// faster than it, in a row (one open a scheduler held up is no trend).
bool InFlightRule::watch_open(std::int64_t now_us, std::int64_t took_us) {
  if (held_open_us_ == 0) {
    opens_took_.push_back(took_us);
    if (static_cast<int>(opens_took_.size()) >= std::min(limit_, kStart)) held_open_us_ = open_time_us();
    return false;
  }
  if (took_us >= std::max(kFarOpenUs, kDrift * held_open_us_)) {
    faster_ = 0;
    drifted_us_ += took_us;
    if (++slower_ < kWatchedOpens) return false;
    // Gone far: a step up from here, measured from these opens.
    const int level = limit_;
    const std::int64_t open_us = drifted_us_ / slower_;
    *this = InFlightRule(now_us, cap_);
    limit_ = std::min(level, cap_);
    if (limit_ >= cap_) {
      hold(now_us, 0);
      return false;
    }
    step(now_us, open_us);
    return true;
  }
  slower_ = 0;
  drifted_us_ = 0;
  if (held_open_us_ >= kFarOpenUs && took_us * kDrift <= held_open_us_) {
    if (++faster_ < kWatchedOpens) return false;
    // Near again: measured again from a few in flight, as at the start.
    const int level = limit_;
    *this = InFlightRule(now_us, cap_);
    return limit_ != level;
  }
  faster_ = 0;
  return false;
}

InFlightRule::InFlightRule(std::int64_t start_us, int cap) : start_us_(start_us) { this->cap(cap); }

void InFlightRule::cap(int most) {
  cap_ = std::max(1, std::min(cap_, most));
  limit_ = std::min(limit_, cap_);
}

}  // namespace batch
