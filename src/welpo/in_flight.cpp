// Measuring a level of archives in flight, and choosing the next one.
#include "welpo/in_flight.h"

#include <algorithm>

namespace welpo {

bool InFlightRule::finished(std::int64_t now_us, std::int64_t duration_us) {
  if (holding_) return false;
  ++ended_;
  if (ended_ <= limit_) {
    if (ended_ == limit_) settled_us_ = now_us;
    return false;
  }
  busy_us_ += duration_us;
  const int timed = ended_ - limit_;
  // At least kTimedUs: on a local disk a level's archives end within a
  // millisecond or two, too few to tell a trend from a burst.
  if (timed < limit_ || now_us - settled_us_ < kTimedUs) return false;
  const double rate = timed / static_cast<double>(std::max<std::int64_t>(now_us - settled_us_, 1));
  const int level = limit_;
  int next = level;
  const std::int64_t mean_us = busy_us_ / timed;
  if (mean_us < kLocalUs) {
    holding_ = true;
  } else if (last_limit_ == 0 || rate >= 1.25 * last_rate_) {
    const double step = level / static_cast<double>(std::max(last_limit_, 1));
    const bool far_from_knee =
        mean_us >= kFarUs && (last_limit_ == 0 || rate / last_rate_ >= 0.75 * step);
    next = std::min(level * (far_from_knee ? 4 : 2), cap_);
    last_limit_ = level;
    last_rate_ = rate;
    holding_ = next == level;
  } else {
    next = last_limit_;  // the step bought too little: the level before did as well
    holding_ = true;
  }
  limit_ = next;
  ended_ = 0;
  busy_us_ = 0;
  return next != level;
}

void InFlightRule::cap(int most) {
  cap_ = std::max(1, std::min(cap_, most));
  limit_ = std::min(limit_, cap_);
}

}  // namespace welpo
