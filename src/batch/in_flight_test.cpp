#include "batch/in_flight.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace batch {
namespace {

// Runs the rule over storage whose throughput at a level is `rate(level)`
// archives a second, each taking level / rate to do. Returns the levels it
// chose, the first one included, over `archives` archives.
// The rate may change with the time into the run, in seconds.
std::vector<int> levels(const std::function<double(int, double)>& rate, int archives) {
  InFlightRule rule;
  std::vector<int> chosen{rule.limit()};
  double now = 0;
  for (int a = 0; a < archives; ++a) {
    const int level = rule.limit();
    const double r = rate(level, now / 1e6);
    now += 1e6 / r;
    if (rule.finished(static_cast<std::int64_t>(now), static_cast<std::int64_t>(level * 1e6 / r))) {
      chosen.push_back(rule.limit());
    }
  }
  return chosen;
}

std::vector<int> levels(const std::function<double(int)>& rate, int archives) {
  return levels([&](int level, double) { return rate(level); }, archives);
}

TEST(InFlightRule, GrowsWhileMoreInFlightMakeTheRunFaster) {
  struct Case {
    const char* storage;
    std::function<double(int)> rate;
    std::vector<int> want;
  };
  const Case cases[] = {
      // Each archive a few microseconds: nothing waited for, nothing gained.
      {"local disk", [](int level) { return level * 250'000.0; }, {16}},
      // 70 ms an archive, any number at once.
      {"far and wide", [](int level) { return level / 0.07; }, {16, 1024}},
      // One request at a time: more in flight only queue.
      {"one at a time", [](int) { return 200.0; }, {16, 1024, 16}},
      // Gains up to 24 in flight, then no more: 1024 bought 1.5 times the
      // throughput of 16, so the knee is near 24, and the rule settles at
      // twice that, rounded up.
      {"knee at 24", [](int level) { return std::min(level, 24) / 0.07; }, {16, 1024, 64}},
      {"knee at 256", [](int level) { return std::min(level, 256) / 0.07; }, {16, 1024, 512}},
      // 2 ms an archive, a disk near by that gains up to 64: steps of two.
      {"near, knee at 64", [](int level) { return std::min(level, 64) / 0.002; }, {16, 32, 64, 128, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    EXPECT_EQ(levels(c.rate, 20000), c.want);
  }
}

TEST(InFlightRule, MeasuresAgainWhenTheStorageChangesUnderTheRun) {
  // 50 us an archive, and no more than 16 gain anything.
  const auto local = [](int level) { return std::min(level, 16) * 20'000.0; };
  const auto far = [](int level) { return level / 0.2; };         // 200 ms, any number at once
  struct Case {
    const char* storage;
    std::function<double(int, double)> rate;
    std::vector<int> want;
  };
  const Case cases[] = {
      // A cache that runs cold, a share that gets busy: late, it jumps.
      {"fast, then far from 0.08 s", [&](int l, double t) { return t < 0.08 ? local(l) : far(l); }, {16, 1024}},
      // A delay that ends: back to a few threads.
      {"far, then fast from 3 s", [&](int l, double t) { return t < 3 ? far(l) : local(l); }, {16, 1024, 16}},
      // Measured again, a client that answers one request at a time
      // gains nothing from the jump either.
      {"fast, then one at a time from 0.08 s", [&](int l, double t) { return t < 0.08 ? local(l) : 200.0; },
       {16, 1024, 16}},
      // A local disk whose archives take three times as long for a while
      // is still a local disk: nothing to measure again.
      {"local, three times slower", [&](int l, double t) { return t > 0.05 && t < 0.15 ? local(l) / 3 : local(l); },
       {16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    EXPECT_EQ(levels(c.rate, 80000), c.want);
  }
}

// After the jump the gain is read off archives begun at the new level:
// the fifteen still in flight across it began under the old one and took
// the old level's time, and counted they make a client that answers one
// request at a time look as if it gained.
TEST(InFlightRule, ArchivesBegunBeforeTheJumpDoNotCountInItsGain) {
  InFlightRule rule;
  std::int64_t now = 0;
  for (int t = 0; t < 16; ++t) rule.finished(now += 1'250, 20'000);  // 16 at once, 20 ms each
  ASSERT_EQ(rule.limit(), 1024);
  const std::int64_t jump = now;
  // In flight across the jump: began before it, end just after it.
  for (int t = 0; t < 15; ++t) {
    now += 100;
    rule.finished(now, now - jump + 19'000);
  }
  // Begun at 1024: one request at a time, so each takes 64 times as long.
  now = jump + 1'280'000;
  for (int t = 0; t < 127; ++t) rule.finished(now += 1'250, 1'280'000);
  EXPECT_EQ(rule.limit(), 1024) << "decided before the 128th archive begun at 1024 had ended";
  rule.finished(now += 1'250, 1'280'000);
  EXPECT_EQ(rule.limit(), 16);
}

TEST(InFlightRule, ACapHoldsWhateverTheMeasurementSays) {
  InFlightRule rule;
  rule.cap(40);
  EXPECT_EQ(rule.limit(), 16);
  for (int t = 0; t < 32; ++t) rule.finished(t * 5'000, 70'000);  // 80 ms timed
  EXPECT_EQ(rule.limit(), 40);
  rule.cap(3);
  EXPECT_EQ(rule.limit(), 3);
}

}  // namespace
}  // namespace batch
