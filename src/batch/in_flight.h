// How many archives to keep in flight when the user has not said.
#pragma once

#include <cstdint>
#include <vector>

namespace batch {

// More archives in flight help only while the storage answers more
// requests at once: a local disk answers in microseconds, so a few keep it
// busy; a share far away and wide gains up to a thousand; a client that
// answers one request at a time gains nothing from a second, and each one
// in flight holds a thread and a 64 KiB tail. So the rule measures instead
// of guessing. It starts at kStart, where a local disk is already at its
// best, and measures each level's throughput once it has settled: the
// first limit() archives to end after a change still began under the level
// before, so the rule waits for them, then times the next limit(), and for
// kTimedUs at least. Where the archives took under kLocalUs each on
// average, no round trip is being waited for, and it holds.
//
// Where the first archives took kFarUs or more, each waits for round trips
// to storage far away, and a run of a few thousand archives there is over
// in a few of their durations: a level found step by step would be found
// too late. So the rule goes to kMost at once, and as soon as the first
// archives begun there have ended it settles where the gain says the
// storage stops answering more at once: as many as were in flight before,
// times the throughput gained, twice over (rounded up to a power of two),
// for the knee is seldom sharp.
// A jump that bought less than a quarter more goes back (a client that
// answers one request at a time loses nothing to it: its requests queue).
//
// Nearer storage grows by steps of two while each step brings at least a
// quarter more throughput (a disk near by must not be handed hundreds of
// threads on one lucky measurement); once a step brings less, it goes back
// to the level before and holds it.
//
// Whole archives tell late, though: at 20 ms a round trip the first 16 end
// a third of a second in, when a run of two thousand could be half done.
// So the rule also times every archive's first request, its open, which
// comes back after one round trip or two, where the storage is far (a
// network or FUSE mount: a local disk's open held up behind a flush now
// and then says nothing of how many in flight pay). Where the first level's opens
// took kFarOpenUs or more (their lower quartile), the storage is far, and
// the rule takes kStep times as many at once, and again each time the
// opens of as many tasks as the step let in come back. Throughput is the
// number in flight over an open's time. A step that bought as much as
// steps of two that each bought a quarter more steps again; one that
// bought less is measured once more, from the opens of tasks begun after
// it, and then settles at the knee the gain shows, as after the jump above
// (twice over, or back where it bought less than a quarter more). Opens
// that came back near after all were a pause, not the storage: the rule
// starts over. Far and wide storage is at kMost within a few round trips;
// a client that answers one request at a time has let in a few dozen
// archives more, not a thousand.
//
// Storage changes under a run (a cache runs cold, a share gets busy, a
// delay ends), so the opens are watched from the first level's on:
// kWatchedOpens in a row, each kDrift times the level's own open time and
// kFarOpenUs or more, and the storage has gone far: the level steps up
// from where it is. As many in a row a quarter of the level's time or
// less, at a far level, start the rule over from kStart. A held level
// keeps timing its archives too: a generation of
// limit() of them, kTimedUs at least, of archives begun since it was set.
// The level's own mean is the one measured when the rule chose it or,
// where the level changed, the first generation's. A generation whose mean
// is a quarter of that or less starts the rule over from kStart, as at the
// start of the run: storage that got fast goes back to a few threads. One
// whose mean is kDrift times that or more is taken as a first measurement
// at the level held: a share gone far jumps at once, one merely slower
// tries a step up.
class InFlightRule {
 public:
  static constexpr int kStart = 16;
  static constexpr int kMost = 1024;
  static constexpr std::int64_t kLocalUs = 1000;
  static constexpr std::int64_t kFarUs = 10'000;
  static constexpr std::int64_t kTimedUs = 50'000;
  static constexpr std::int64_t kDrift = 4;
  static constexpr std::int64_t kFarOpenUs = 1000;
  static constexpr int kStep = 4;
  static constexpr int kWatchedOpens = 4;

  explicit InFlightRule(std::int64_t start_us = 0) : start_us_(start_us) {}
  // As at the start of a run, never more than `cap`.
  InFlightRule(std::int64_t start_us, int cap);

  int limit() const { return limit_; }
  // An archive ended at `now_us`, `duration_us` after it began. True when
  // limit() changed.
  bool finished(std::int64_t now_us, std::int64_t duration_us);
  // An archive's file came open at `now_us`, its open sent at `sent_us`.
  // True when limit() changed.
  bool opened(std::int64_t now_us, std::int64_t sent_us);
  // Never more than `most` from now on: a thread or a descriptor was refused.
  void cap(int most);

 private:
  bool decide(std::int64_t now_us, int timed, double rate);
  bool after_jump(std::int64_t now_us, std::int64_t duration_us);
  bool watch(std::int64_t now_us, std::int64_t duration_us);
  void hold(std::int64_t now_us, std::int64_t mean_us);
  void step(std::int64_t now_us, std::int64_t open_us);
  bool stepped(std::int64_t now_us);
  bool watch_open(std::int64_t now_us, std::int64_t took_us);
  std::int64_t open_time_us();

  std::int64_t start_us_;
  int limit_ = kStart;
  bool holding_ = false;
  int ended_ = 0;               // since the level was set
  std::int64_t settled_us_ = 0;  // when the first limit() of them had ended
  std::int64_t busy_us_ = 0;    // their durations, summed
  int last_limit_ = 0;          // the level before, and its throughput
  double last_rate_ = 0;
  bool jumped_ = false;         // the level is kMost, gone to at once
  std::int64_t last_mean_us_ = 0;  // an archive's duration at the level before
  int cap_ = kMost;
  // While holding: the generation being timed, and the level's own mean
  // (0 until the generation after the change has been timed).
  int watched_ = 0;
  std::int64_t watched_busy_us_ = 0;
  std::int64_t watched_since_us_ = 0;
  std::int64_t held_since_us_ = 0;
  std::int64_t held_mean_us_ = 0;
  // The opens: those of the first level, or of the tasks a step let in,
  // sent since `opens_since_us_`; while holding, the level's own open time
  // (0 until measured) and the opens in a row far slower or faster.
  enum class Opens { kFirst, kStepping, kWatching, kNone };
  Opens opens_ = Opens::kFirst;
  std::int64_t opens_since_us_ = start_us_;
  std::vector<std::int64_t> opens_took_;  // their times
  int step_from_ = 0;          // the level before the step, and its open time
  std::int64_t step_open_us_ = 0;
  int step_ended_ = 0;         // archives begun since the step that ended
  bool confirming_ = false;    // the step bought too little once: measured again
  std::int64_t held_open_us_ = 0;
  int slower_ = 0;
  int faster_ = 0;
  std::int64_t drifted_us_ = 0;  // the slower ones' times, summed
};

}  // namespace batch
