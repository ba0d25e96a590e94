#include "batch/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace batch {
namespace {

using archive::Outcome;
using archive::Result;
using namespace std::chrono_literals;

// Counts the threads started, and refuses every one from the n-th on.
struct Threads : platform::NativeSystem {
  int refuse_from = 0;  // 1-based; 0 refuses none
  std::atomic<int> asked{0};
  platform::Error start_thread(std::function<void()> body, std::thread& out) override {
    const int n = ++asked;
    if (refuse_from > 0 && n >= refuse_from) return platform::Error::posix(EAGAIN);
    return NativeSystem::start_thread(std::move(body), out);
  }
};

// Tasks that take the given milliseconds, and a log of what happened in
// which order, as the calling thread saw it.
struct Recorder {
  Threads sys;
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::string> work_log;  // as the workers saw it
  std::atomic<int> in_flight{0}, most_in_flight{0};

  void note(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    work_log.push_back(what);
  }
  bool has(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    return std::find(work_log.begin(), work_log.end(), what) != work_log.end();
  }
  std::ptrdiff_t at(const std::string& what) {
    std::lock_guard<std::mutex> hold(mutex);
    return std::find(work_log.begin(), work_log.end(), what) - work_log.begin();
  }

  Batch batch(const std::vector<int>& ms, int jobs) {
    Batch b;
    b.sys = &sys;
    b.count = ms.size();
    b.jobs = jobs;
    b.work = [this, ms](std::size_t i, const TaskHooks&) {
      int now = ++in_flight;
      for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
      }
      note("begin " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(ms[i]));
      note("end " + std::to_string(i));
      --in_flight;
      return Result{i % 2 ? Outcome::kNotLocated : Outcome::kUpdated, {}};
    };
    b.started = [this](std::size_t i) { log.push_back("start " + std::to_string(i)); };
    b.finished = [this](std::size_t i, const Result& r) {
      log.push_back("done " + std::to_string(i) + (r.outcome == Outcome::kUpdated ? "" : " skipped"));
    };
    return b;
  }
};

std::vector<std::string> in_order(std::size_t n) {
  std::vector<std::string> want;
  for (std::size_t i = 0; i < n; ++i) {
    want.push_back("start " + std::to_string(i));
    want.push_back("done " + std::to_string(i) + (i % 2 ? " skipped" : ""));
  }
  return want;
}

TEST(Batch, ReportsInTaskOrderWhateverOrderTheyFinishIn) {
  // The first task is the slowest: all others finish before it.
  const std::vector<int> ms = {60, 5, 1, 20, 1, 1, 10, 1, 1, 1};
  for (int jobs : {1, 3, 16, 0}) {
    SCOPED_TRACE(jobs);
    Recorder rec;
    EXPECT_EQ(run_batch(rec.batch(ms, jobs)), ms.size());
    EXPECT_EQ(rec.log, in_order(ms.size()));
    EXPECT_LE(rec.most_in_flight, jobs == 0 ? 16 : jobs);
    if (jobs != 1) {
      EXPECT_GT(rec.most_in_flight, 1);
    }
  }
}

TEST(Batch, KeepsMemoryToAWindowWhenOneTaskHoldsTheRunUp) {
  // Task 0 is held until the others have run as far ahead as they may.
  std::vector<int> ms(200, 0);
  Recorder rec;
  Batch b = rec.batch(ms, 2);
  std::atomic<bool> release{false};
  std::atomic<std::size_t> furthest{0};
  std::size_t furthest_while_held = 0;
  auto work = b.work;
  b.work = [&](std::size_t i, const TaskHooks& hooks) {
    while (i == 0 && !release) std::this_thread::sleep_for(1ms);
    furthest = std::max(furthest.load(), i);
    return work(i, hooks);
  };
  auto started = b.started;
  b.started = [&](std::size_t i) {
    if (i == 0) {
      std::this_thread::sleep_for(100ms);
      furthest_while_held = furthest;
      release = true;
    }
    started(i);
  };
  run_batch(b);
  EXPECT_EQ(rec.log, in_order(ms.size()));
  EXPECT_EQ(furthest_while_held, 2u * 4u - 1);  // a window of four times the jobs
}

TEST(Batch, TwoNamesOfOneFileGoOneAfterTheOtherInTaskOrder) {
  // Tasks 0 and 11 are one file. Three workers make a window of twelve:
  // while 0 is held, the others run on until 11 is the last one the window
  // lets begin, and 11 looks for earlier names only once the tasks after
  // it have been handed out. Task 0 is held either after it has opened its
  // file or before, still opening it.
  for (const bool held_after_open : {true, false}) {
    SCOPED_TRACE(held_after_open);
    Recorder rec;
    Batch b = rec.batch(std::vector<int>(30, 0), 3);
    const FileIdentity shared{7, 42};
    auto work = b.work;
    b.work = [&](std::size_t i, const TaskHooks& hooks) {
      const FileIdentity id = i == 0 || i == 11 ? shared : FileIdentity{7, 100 + i};
      if (i == 0) {
        if (held_after_open) hooks.opened(id, false);
        // Held until 11 has passed its check, or long enough that it would
        // have: a task that wrongly overtakes does so well within this.
        for (int n = 0; n < 300 && !rec.has("checked 11"); ++n) {
          std::this_thread::sleep_for(1ms);
        }
        if (!held_after_open) hooks.opened(id, false);
        rec.note("end 0");
        return work(i, hooks);
      }
      if (i == 11) std::this_thread::sleep_for(20ms);  // the slow check
      hooks.opened(id, false);
      if (i == 11) rec.note("checked 11");
      return work(i, hooks);
    };
    EXPECT_EQ(run_batch(b), 30u);
    EXPECT_EQ(rec.log, in_order(30));
    EXPECT_LT(rec.at("end 0"), rec.at("checked 11"));
    // Other files wait only for task 0 to say which file it has.
    if (held_after_open) {
      EXPECT_LT(rec.at("end 1"), rec.at("end 0"));
    }
  }
}

TEST(Batch, AStopLetsTasksInFlightFinishAndStartsNoNewOne) {
  const std::vector<int> ms(50, 20);
  Recorder rec;
  Batch b = rec.batch(ms, 4);
  std::atomic<bool> stop{false};
  auto work = b.work;
  b.work = [&](std::size_t i, const TaskHooks& hooks) {
    if (i == 5) stop = true;  // arrives while tasks 2 to 5 or so are in flight
    return work(i, hooks);
  };
  b.stop = [&] { return stop.load(); };
  const std::size_t reported = run_batch(b);
  // Every task that began was reported, in order, and nothing more began.
  int begun = 0;
  for (const std::string& w : rec.work_log) begun += w.rfind("begin", 0) == 0;
  EXPECT_EQ(reported, static_cast<std::size_t>(begun));
  EXPECT_GE(reported, 6u);
  EXPECT_LE(reported, 10u);
  EXPECT_EQ(rec.log, in_order(reported));
}

TEST(Batch, ARefusedThreadLeavesTheBatchWithThoseItHas) {
  struct Case {
    int refuse_from;
    int most_in_flight;  // at most
  };
  // Refused at once: the calling thread does it all, one by one.
  const Case cases[] = {{1, 1}, {3, 2}, {9, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse_from);
    Recorder rec;
    rec.sys.refuse_from = c.refuse_from;
    const std::vector<int> ms(40, 2);
    EXPECT_EQ(run_batch(rec.batch(ms, 16)), ms.size());
    EXPECT_EQ(rec.log, in_order(ms.size()));
    EXPECT_LE(rec.most_in_flight, c.most_in_flight);
    // Every thread was asked for before the first task began.
    EXPECT_EQ(rec.sys.asked, c.refuse_from);
  }
}

// A task needs a descriptor while in flight; a process holds only `spare`.
TEST(Batch, ARefusedDescriptorMeansFewerInFlightNotASkip) {
  struct Case {
    int spare;
    bool all_updated;  // else every one is refused: not even one can be opened
  };
  const Case cases[] = {{3, true}, {1, true}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spare);
    Recorder rec;
    std::atomic<int> free{c.spare};
    std::atomic<int> refusals{0};
    Batch b = rec.batch(std::vector<int>(60, 1), 8);
    auto work = b.work;
    b.work = [&](std::size_t i, const TaskHooks& hooks) {
      if (--free < 0) {
        ++free;
        ++refusals;
        const Result refused{Outcome::kCannotRead,
                             platform::Error::posix(EMFILE, platform::Failure::kNoDescriptor)};
        hooks.settled(refused);
        return refused;
      }
      hooks.opened(FileIdentity{1, i}, false);
      Result r = work(i, hooks);
      hooks.settled(r);
      ++free;
      return r;
    };
    std::vector<Result> results;
    b.finished = [&](std::size_t, const Result& r) { results.push_back(r); };
    EXPECT_EQ(run_batch(b), 60u);
    ASSERT_EQ(results.size(), 60u);
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.all_updated) {
        EXPECT_NE(results[i].outcome, Outcome::kCannotRead);
      } else {
        EXPECT_EQ(results[i].error.what(), platform::Failure::kNoDescriptor);
      }
    }
    if (c.all_updated) {
      EXPECT_GT(refusals, 0);
      EXPECT_LE(rec.most_in_flight, c.spare);
    }
  }
}

// A task reported (its result settled) but still closing its files keeps
// its slot: a later name of its file, handed out once the window moves on,
// must still find it in flight.
TEST(Batch, ATaskReportedButNotEndedStillHoldsItsFile) {
  Recorder rec;
  Batch b = rec.batch(std::vector<int>(20, 0), 2);  // a window of eight
  const FileIdentity shared{7, 42};
  auto work = b.work;
  b.work = [&](std::size_t i, const TaskHooks& hooks) {
    hooks.opened(i == 0 || i == 8 ? shared : FileIdentity{7, 100 + i}, false);
    if (i == 8) rec.note("checked 8");
    if (i != 0) return work(i, hooks);
    hooks.settled(Result{Outcome::kUpdated, {}});
    // Closing, held until 8 has passed its check or long enough that it would have.
    for (int n = 0; n < 300 && !rec.has("checked 8"); ++n) std::this_thread::sleep_for(1ms);
    rec.note("closed 0");
    return work(i, hooks);
  };
  EXPECT_EQ(run_batch(b), 20u);
  EXPECT_EQ(rec.log, in_order(20));
  EXPECT_LT(rec.at("closed 0"), rec.at("checked 8"));
}

// Three names of one file, the first refused a descriptor once: while it
// waits, the second goes on and the third waits for the second; when the
// second ends, the first (open again) and the third must not both go on.
TEST(Batch, ThreeNamesOfOneFileAndARefusedDescriptorNeverOverlap) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Recorder rec;
    Batch b = rec.batch(std::vector<int>(12, 1), 4);
    const FileIdentity shared{7, 42};
    std::atomic<bool> refused{false};
    std::atomic<int> on_shared{0}, most_on_shared{0};
    auto work = b.work;
    b.work = [&](std::size_t i, const TaskHooks& hooks) {
      if (i == 0 && !refused.exchange(true)) {
        // Refused once the second name is open: others are in flight to
        // free a descriptor, so it waits and tries again.
        for (int n = 0; n < 300 && !rec.has("opened 1"); ++n) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
        return Result{Outcome::kCannotRead, platform::Error::posix(EMFILE, platform::Failure::kNoDescriptor)};
      }
      const bool same = i <= 2;
      if (i == 1) rec.note("opened 1");
      hooks.opened(same ? shared : FileIdentity{7, 100 + i}, false);
      if (!same) return work(i, hooks);
      most_on_shared = std::max(most_on_shared.load(), ++on_shared);
      std::this_thread::sleep_for(std::chrono::milliseconds(1 + (i + round) % 4));
      --on_shared;
      return work(i, hooks);
    };
    EXPECT_EQ(run_batch(b), 12u);
    EXPECT_EQ(rec.log, in_order(12));
    EXPECT_EQ(most_on_shared, 1);
  }
}

// Descriptors for `spare` tasks at once. Every task counts itself in work
// as it begins, before it asks for one, so a batch that kept handing out
// as many as before the refusals would show here.
TEST(Batch, ARefusedDescriptorLowersTheLevel) {
  const int spare = 3, jobs = 8, count = 120;
  Recorder rec;
  std::atomic<int> free{spare}, in_work{0}, most_late{0};
  Batch b = rec.batch(std::vector<int>(count, 2), jobs);
  auto work = b.work;
  b.work = [&](std::size_t i, const TaskHooks& hooks) {
    const int now = ++in_work;
    if (i >= count / 2) most_late = std::max(most_late.load(), now);
    Result r{Outcome::kCannotRead, platform::Error::posix(EMFILE, platform::Failure::kNoDescriptor)};
    if (--free < 0) {
      ++free;
    } else {
      hooks.opened(FileIdentity{1, i}, false);
      r = work(i, hooks);
      ++free;
    }
    --in_work;
    return r;
  };
  EXPECT_EQ(run_batch(b), static_cast<std::size_t>(count));
  EXPECT_EQ(rec.log, in_order(count));
  EXPECT_LE(most_late, spare);
}

// Storage that answers one request at a time: the first archives wait in
// its queue long enough to look far away, the rule jumps to the most,
// finds nothing gained, and goes back. The threads and the archives in flight go back with it.
TEST(Batch, ThreadsAndTasksFollowTheLevelDown) {
  struct Counted : Threads {
    std::atomic<int> live{0};
    platform::Error start_thread(std::function<void()> body, std::thread& out) override {
      ++live;
      platform::Error err = Threads::start_thread(
          [this, body = std::move(body)] {
            body();
            --live;
          },
          out);
      if (err) --live;
      return err;
    }
  };
  Counted sys;
  Recorder rec;
  const std::size_t count = 1300;
  Batch b = rec.batch(std::vector<int>(count, 0), 0);
  b.sys = &sys;
  std::mutex server;
  std::chrono::steady_clock::time_point free_at{};
  std::atomic<int> in_work{0}, most_live{0}, most_in_work_late{0}, most_in_work{0};
  b.work = [&](std::size_t i, const TaskHooks&) {
    const int now = ++in_work;
    most_in_work = std::max(most_in_work.load(), now);
    if (i >= count - 100) {
      most_in_work_late = std::max(most_in_work_late.load(), now);
      most_live = std::max(most_live.load(), sys.live.load());
    }
    // Two requests, each answered in its turn, one at a time. Few and
    // long: a sleep may overrun by a millisecond (Wine), and that part of
    // an archive's time does not queue.
    for (int request = 0; request < 2; ++request) {
      std::chrono::steady_clock::time_point answered;
      {
        std::lock_guard<std::mutex> hold(server);
        free_at = std::max(free_at, std::chrono::steady_clock::now()) + 750us;
        answered = free_at;
      }
      std::this_thread::sleep_until(answered);
    }
    --in_work;
    return Result{i % 2 ? Outcome::kNotLocated : Outcome::kUpdated, {}};
  };
  EXPECT_EQ(run_batch(b), count);
  EXPECT_EQ(rec.log, in_order(count));
  // It did jump, and came back well below: how far depends on the
  // clock's grain (under Wine a sleep overruns, and that part of an
  // archive's time gains from more in flight).
  EXPECT_GT(most_in_work, 512);
  EXPECT_LT(most_in_work_late, most_in_work / 2);
  EXPECT_LT(most_live, most_in_work / 2);
}

TEST(Batch, ChoosesMoreInFlightOnlyWhereTheyMakeItFaster) {
  // Tasks that wait, as on a share far away that answers any number at
  // once, earn more than the first level; tasks that wait for nothing, as
  // on a local disk, never get a thread beyond it.
  struct Case {
    int ms;
    bool grows;
  };
  for (const Case& c : {Case{5, true}, Case{0, false}}) {
    SCOPED_TRACE(c.ms);
    Recorder rec;
    const std::vector<int> ms(c.ms ? 400 : 3000, c.ms);
    EXPECT_EQ(run_batch(rec.batch(ms, 0)), ms.size());
    EXPECT_EQ(rec.log, in_order(ms.size()));
    if (c.grows) {
      EXPECT_GT(rec.most_in_flight, 16);
    } else {
      EXPECT_LE(rec.sys.asked, 16);
    }
  }
}

// The opens of far storage step the level up within their round trips,
// before a whole archive has ended; a local disk's opens, which a flush
// can hold up now and then, are not timed at all.
TEST(Batch, OnlyOpensOfFarStorageStepTheLevelUp) {
  for (const bool far : {true, false}) {
    SCOPED_TRACE(far ? "far" : "near");
    Threads sys;
    std::atomic<int> begun{0}, begun_when_first_ended{0};
    Batch b;
    b.sys = &sys;
    b.count = 400;
    b.work = [&](std::size_t i, const TaskHooks& hooks) {
      ++begun;
      hooks.opening();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      hooks.opened(FileIdentity{1, i}, far);
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      if (i == 0) begun_when_first_ended = begun.load();
      return Result{Outcome::kUpdated, {}};
    };
    b.started = [](std::size_t) {};
    b.finished = [](std::size_t, const Result&) {};
    EXPECT_EQ(run_batch(b), b.count);
    if (far) {
      EXPECT_GT(begun_when_first_ended, 16);
    } else {
      EXPECT_EQ(begun_when_first_ended, 16);
    }
  }
}

}  // namespace
}  // namespace batch
