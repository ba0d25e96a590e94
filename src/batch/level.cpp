// The number in flight, set in one place.
#include "batch/level.h"

#include <algorithm>

namespace batch {

Level::Level(int jobs, std::int64_t start_us)
    : most_(jobs > 0 ? jobs : InFlightRule::kMost), cap_(most_), level_(most_) {
  // With a fixed job count rule_ stays empty, so ended() and opened() return false and only a
  // refusal can lower the level.
  if (jobs <= 0) {
    rule_.emplace(start_us);
    level_ = rule_->limit();
  }
}

bool Level::ended(std::int64_t now_us, std::int64_t duration_us) {
  if (!rule_ || !rule_->finished(now_us, duration_us)) return false;
  return set(rule_->limit());
}

bool Level::opened(std::int64_t now_us, std::int64_t sent_us) {
  if (!rule_ || !rule_->opened(now_us, sent_us)) return false;
  return set(rule_->limit());
}

bool Level::refused_thread(int workers) {
  cap_ = std::max(1, std::min(cap_, workers));
  if (rule_) rule_->cap(cap_);
  // Sending the current level through set() again clamps it to the new cap at once.
  return set(level_);
}

bool Level::refused_descriptor(int in_flight) {
  // With 40 in flight under a cap of 1024 the cap becomes 39; a later refusal at 50 leaves it
  // there.
  cap_ = std::max(1, std::min(cap_, in_flight - 1));
  if (rule_) rule_->cap(cap_);
  return set(level_);
}

bool Level::set(int level) {
  const int before = level_;
  level_ = std::max(1, std::min(level, cap_));
  return level_ != before;
}

}  // namespace batch
