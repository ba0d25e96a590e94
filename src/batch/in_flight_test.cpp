#include "batch/in_flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <queue>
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

// Where an archive's open is answered from a client's cache, only its
// whole time tells how far the storage is: the rule without opens.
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

// A run over storage whose requests each take `request_us(level, t)`
// microseconds while `level` archives are allowed in flight, `t` seconds
// into the run: an archive's open is its first two requests, the archive
// all of its 17, and an archive begun `t` seconds in while the machine
// pauses waits `paused_us(t)` more for both. Events in time order, as
// the batch reports them.
struct Simulated {
  std::vector<int> levels;      // the first one included
  std::vector<double> changed;  // when each later one was chosen, seconds
  int most = 0;                 // the most in flight at once
};

Simulated run(const std::function<double(int, double)>& request_us, int archives,
              const std::function<double(double)>& paused_us = [](double) { return 0.0; }) {
  struct Event {
    double at;
    double began;
    bool open;
    bool operator>(const Event& o) const { return at > o.at; }
  };
  InFlightRule rule;
  Simulated out{{rule.limit()}, {}, 0};
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events;
  double now = 0;
  int begun = 0, in_flight = 0;
  const auto start = [&] {
    for (; in_flight < rule.limit() && begun < archives; ++begun) {
      const double r = request_us(rule.limit(), now / 1e6);
      const double late = paused_us(now / 1e6);
      events.push({now + late + 2 * r, now, true});
      events.push({now + late + 17 * r, now, false});
      out.most = std::max(out.most, ++in_flight);
    }
  };
  start();
  while (!events.empty()) {
    const Event e = events.top();
    events.pop();
    now = e.at;
    const auto at = static_cast<std::int64_t>(now), began = static_cast<std::int64_t>(e.began);
    const bool changed = e.open ? rule.opened(at, began) : rule.finished(at, at - began);
    if (!e.open) --in_flight;
    if (changed) {
      out.levels.push_back(rule.limit());
      out.changed.push_back(now / 1e6);
    }
    start();
  }
  return out;
}

// Storage that answers `width` requests at once, each `us` late; more in
// flight queue behind them.
std::function<double(int, double)> answers(double us, int width) {
  return [=](int level, double) { return us * std::max(1.0, level / static_cast<double>(width)); };
}

TEST(InFlightRule, FarStorageReachesItsLevelWithinAFewRoundTrips) {
  struct Case {
    const char* storage;
    std::function<double(int, double)> request_us;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"local disk", answers(3, 16), {16}},
      // 2 ms an archive, opens near: the archives decide, by steps of two.
      {"near, knee at 64", answers(120, 64), {16, 32, 64, 128, 64}},
      {"far and wide, 20 ms", answers(20'000, 100'000), {16, 64, 256, 1024}},
      {"far and wide, 1 ms", answers(1'000, 100'000), {16, 64, 256, 1024}},
      // One request at a time: a step lets in a few more, and goes back.
      {"one at a time", answers(300, 1), {16, 64, 16}},
      // 1.5 times the throughput for four times as many: the knee is near
      // 24, and the level twice that.
      {"knee at 24", answers(5'000, 24), {16, 64}},
      {"knee at 256", answers(5'000, 256), {16, 64, 256, 1024, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    const Simulated r = run(c.request_us, 20000);
    EXPECT_EQ(r.levels, c.want);
    // Far: each step up within the round trips of a few opens, all of them
    // before the first archive of the run has ended; a step that did not
    // pay is measured twice, and undone within two archives' time there.
    if (c.want.size() > 1 && c.request_us(16, 0) >= 1'000) {
      const auto top = std::max_element(r.levels.begin(), r.levels.end());
      EXPECT_LT(r.changed[static_cast<std::size_t>(top - r.levels.begin()) - 1], 17 * c.request_us(16, 0) / 1e6);
      EXPECT_LT(r.changed.back(), 2 * 17 * c.request_us(*top, 0) / 1e6);
    }
  }
  EXPECT_LE(run(answers(300, 1), 20000).most, 64) << "a client that answers one at a time got a thousand";
}

TEST(InFlightRule, OpensTellWhenTheStorageChangesUnderTheRun) {
  const auto local = answers(3, 16);
  const auto far = answers(20'000, 100'000);
  struct Case {
    const char* storage;
    std::function<double(int, double)> request_us;
    std::vector<int> want;
    double by;  // the last level chosen by then, seconds into the run
    std::function<double(double)> paused_us = [](double) { return 0.0; };
  };
  const Case cases[] = {
      {"fast, then far from 0.01 s", [&](int l, double t) { return (t < 0.01 ? local : far)(l, t); },
       {16, 64, 256, 1024}, 0.01 + 0.25},
      {"far, then fast from 1 s", [&](int l, double t) { return (t < 1 ? far : local)(l, t); },
       {16, 64, 256, 1024, 16}, 1 + 0.4},
      // A local disk whose requests take three times as long for a while
      // is still a local disk. A machine that pauses 5 ms looks far for a
      // moment: a step lets a few more in, whose opens show it near.
      {"local, three times slower", [&](int l, double t) { return local(l, t) * (t > 0.01 && t < 0.03 ? 3 : 1); },
       {16}, 1},
      {"local, a pause of 5 ms", local, {16, 64, 16}, 1, [](double t) { return t >= 0.004 && t < 0.0045 ? 5'000 : 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    const Simulated r = run(c.request_us, 20000, c.paused_us);
    EXPECT_EQ(r.levels, c.want);
    EXPECT_LE(r.most, *std::max_element(c.want.begin(), c.want.end()));
    if (!r.changed.empty()) {
      EXPECT_LT(r.changed.back(), c.by);
    }
  }
}

// Opens sent as the storage turns far are part near and part far; taken
// together they make a storage in between, against which the far opens
// after a step look like queueing, and the level fell back to 16 for good.
TEST(InFlightRule, OpensSentAsTheStorageTurnsFarAreNotAStorageInBetween) {
  InFlightRule rule;
  std::int64_t now = 100'000;
  for (int t = 0; t < 16; ++t) {
    now += 10;
    rule.opened(now, now - (t < 13 ? 300 : 40'000));
  }
  ASSERT_EQ(rule.limit(), 16) << "mostly near";
  for (int t = 0; t < InFlightRule::kWatchedOpens; ++t) {
    now += 10;
    rule.opened(now, now - 40'000);
  }
  ASSERT_EQ(rule.limit(), 64);
  const std::int64_t step = now;
  for (int t = 0; t < 48; ++t) rule.opened(step + 40'000 + t, step + t);
  EXPECT_EQ(rule.limit(), 256) << "far and wide: the step bought four times as much";
}

// A burst of opens let in by a step can wait at the server for what its
// steady stream does not (threads it starts one by one): a step that
// seems to buy nothing is measured once more before it is undone.
TEST(InFlightRule, AStepThatSeemsToBuyNothingIsMeasuredAgain) {
  for (const bool burst_only : {true, false}) {
    SCOPED_TRACE(burst_only ? "only the burst waited" : "the storage queues");
    InFlightRule rule;
    std::int64_t now = 100'000;
    const auto opens = [&](int n, std::int64_t took_us) {
      const std::int64_t sent = now;
      now += took_us;
      for (int t = 0; t < n; ++t) rule.opened(now + t, sent);
      now += n;
    };
    opens(16, 10'000);
    ASSERT_EQ(rule.limit(), 64);
    opens(48, 10'000);
    ASSERT_EQ(rule.limit(), 256);
    opens(192, 40'000);
    EXPECT_EQ(rule.limit(), 256) << "undone on one measurement";
    opens(192, burst_only ? 10'000 : 40'000);
    EXPECT_EQ(rule.limit(), burst_only ? 1024 : 64);
  }
}

// After the jump the gain is read off archives begun at the new level:
// the fifteen still in flight across it began under the old one and took
// the old level's time, and counted they make a client that answers one
// request at a time look as if it gained.
TEST(InFlightRule, ArchivesBegunBeforeTheJumpDoNotCountInItsGain) {
  InFlightRule rule;
  std::int64_t now = 20'000;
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
