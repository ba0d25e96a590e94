// How many archives to keep in flight when the user has not said.
#pragma once

#include <cstdint>

namespace welpo {

// More archives in flight help only while the storage answers more
// requests at once: a local disk answers in microseconds, so a few keep it
// busy; a share far away and wide gains up to a thousand; a client that
// answers one request at a time gains nothing from a second, and each one
// in flight holds a thread and a 64 KiB tail. So the rule measures instead
// of guessing. It starts at kStart, where a local disk is already at its
// best, and measures the run's throughput over one generation: the first
// limit() tasks begun at a level, from the moment the level was set until
// the last of them ended. When the archives took under kLocalUs each on
// average, no round trip is being waited for and the rule holds. Else it
// tries four times as many, and keeps growing (four times again while the
// throughput grew at least three quarters as fast as the level, twice as
// many while it still grew by a quarter) until a step brings less than a
// quarter more: then it goes back to the level before and holds it. A
// level costs one generation to measure, so a far share reaches 1024 in
// four generations.
class InFlightRule {
 public:
  static constexpr int kStart = 16;
  static constexpr int kMost = 1024;
  static constexpr std::int64_t kLocalUs = 1000;

  explicit InFlightRule(std::int64_t now_us) : since_us_(now_us) {}

  int limit() const { return limit_; }
  // Tagged onto each task as it begins.
  int generation() const { return generation_; }
  // A task begun in `generation` ended at `now_us`, `duration_us` after it
  // began. True when limit() changed.
  bool finished(int generation, std::int64_t now_us, std::int64_t duration_us);
  // Never more than `most` from now on: a thread or a descriptor was refused.
  void cap(int most);

 private:
  int limit_ = kStart;
  int generation_ = 0;
  bool holding_ = false;
  std::int64_t since_us_;      // when the current level was set
  int ended_ = 0;              // tasks of the current generation that ended
  std::int64_t busy_us_ = 0;   // their durations, summed
  int last_limit_ = 0;         // the level before, and its throughput
  double last_rate_ = 0;
  int cap_ = kMost;
};

}  // namespace welpo
