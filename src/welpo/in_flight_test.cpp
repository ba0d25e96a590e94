#include "welpo/in_flight.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace welpo {
namespace {

// Runs the rule over storage whose throughput at a level is `rate(level)`
// archives a second: each generation's tasks end together, one generation
// after the level was set. Returns the levels it chose, one per generation.
std::vector<int> levels(const std::function<double(int)>& rate, int generations) {
  std::int64_t now = 0;
  InFlightRule rule(now);
  std::vector<int> chosen{rule.limit()};
  for (int g = 0; g < generations; ++g) {
    const int level = rule.limit();
    const std::int64_t took = static_cast<std::int64_t>(level / rate(level) * 1e6);
    now += took;
    for (int t = 0; t < level; ++t) rule.finished(rule.generation(), now, took);
    chosen.push_back(rule.limit());
  }
  return chosen;
}

TEST(InFlightRule, GrowsWhileMoreInFlightMakeTheRunFaster) {
  struct Case {
    const char* storage;
    std::function<double(int)> rate;
    std::vector<int> want;
  };
  const Case cases[] = {
      // Each archive a few microseconds: nothing waited for, nothing gained.
      {"local disk", [](int level) { return level * 250'000.0; }, {16, 16, 16}},
      // 70 ms an archive, any number at once.
      {"far and wide", [](int level) { return level / 0.07; }, {16, 64, 256, 1024, 1024}},
      // One request at a time: more in flight only queue.
      {"one at a time", [](int) { return 200.0; }, {16, 64, 16, 16}},
      // Gains up to 256 in flight, then no more.
      {"knee at 256", [](int level) { return std::min(level, 256) / 0.07; },
       {16, 64, 256, 1024, 256, 256}},
      // Gains, but less and less: twice as many once a step brings less
      // than three quarters of what it could.
      {"flattening", [](int level) { return level <= 64 ? level / 0.07 : (64 + (level - 64) / 4) / 0.07; },
       {16, 64, 256, 512, 1024, 1024}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    EXPECT_EQ(levels(c.rate, static_cast<int>(c.want.size()) - 1), c.want);
  }
}

TEST(InFlightRule, ACapHoldsWhateverTheMeasurementSays) {
  InFlightRule rule(0);
  rule.cap(40);
  EXPECT_EQ(rule.limit(), 16);
  for (int t = 0; t < 16; ++t) rule.finished(rule.generation(), 100'000, 70'000);
  EXPECT_EQ(rule.limit(), 40);
  rule.cap(3);
  EXPECT_EQ(rule.limit(), 3);
}

}  // namespace
}  // namespace welpo
