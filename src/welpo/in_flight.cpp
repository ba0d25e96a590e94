// Measuring a level of archives in flight, and choosing the next one.
#include "welpo/in_flight.h"

#include <algorithm>

namespace welpo {

bool InFlightRule::finished(int generation, std::int64_t now_us, std::int64_t duration_us) {
  if (holding_ || generation != generation_) return false;
  busy_us_ += duration_us;
  if (++ended_ < limit_) return false;
  const double rate = ended_ / static_cast<double>(std::max<std::int64_t>(now_us - since_us_, 1));
  const int level = limit_;
  int next = level;
  if (busy_us_ / ended_ < kLocalUs) {
    holding_ = true;
  } else if (last_limit_ == 0 || rate >= 1.25 * last_rate_) {
    const double step = level / static_cast<double>(std::max(last_limit_, 1));
    const bool far_from_knee = last_limit_ == 0 || rate / last_rate_ >= 0.75 * step;
    next = std::min(level * (far_from_knee ? 4 : 2), cap_);
    last_limit_ = level;
    last_rate_ = rate;
    holding_ = next == level;
  } else {
    next = last_limit_;  // the step bought too little: the level before did as well
    holding_ = true;
  }
  limit_ = next;
  ++generation_;
  since_us_ = now_us;
  ended_ = 0;
  busy_us_ = 0;
  return next != level;
}

void InFlightRule::cap(int most) {
  cap_ = std::max(1, std::min(cap_, most));
  limit_ = std::min(limit_, cap_);
}

}  // namespace welpo
