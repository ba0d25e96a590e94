#include "welpo/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace welpo {
namespace {

using archive::Outcome;
using archive::Result;

// Tasks that take the given milliseconds, and a log of what happened in
// which order, as the calling thread saw it.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> log;
  std::vector<std::string> work_log;  // as the workers saw it
  std::atomic<int> in_flight{0}, most_in_flight{0};

  Batch batch(const std::vector<int>& ms, int jobs) {
    Batch b;
    b.count = ms.size();
    b.jobs = jobs;
    b.work = [this, ms](std::size_t i) {
      int now = ++in_flight;
      for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard<std::mutex> hold(mutex);
        work_log.push_back("begin " + std::to_string(i));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms[i]));
      {
        std::lock_guard<std::mutex> hold(mutex);
        work_log.push_back("end " + std::to_string(i));
      }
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
  for (int jobs : {1, 3, 16}) {
    SCOPED_TRACE(jobs);
    Recorder rec;
    EXPECT_EQ(run_batch(rec.batch(ms, jobs)), ms.size());
    EXPECT_EQ(rec.log, in_order(ms.size()));
    EXPECT_LE(rec.most_in_flight, jobs);
    if (jobs > 1) {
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
  b.work = [&](std::size_t i) {
    while (i == 0 && !release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    furthest = std::max(furthest.load(), i);
    return work(i);
  };
  auto started = b.started;
  b.started = [&](std::size_t i) {
    if (i == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      furthest_while_held = furthest;
      release = true;
    }
    started(i);
  };
  run_batch(b);
  EXPECT_EQ(rec.log, in_order(ms.size()));
  EXPECT_EQ(furthest_while_held, 2u * 4u - 1);  // a window of four times the jobs
}

TEST(Batch, TwoNamesOfOneFileGoOneAfterTheOther) {
  // Tasks 0, 2 and 5 are one file; 0 is slow, so 2 would overtake it.
  const std::vector<int> ms = {40, 1, 1, 1, 1, 1};
  Recorder rec;
  Batch b = rec.batch(ms, 6);
  b.identity = [](std::size_t i) {
    return i == 0 || i == 2 || i == 5 ? FileIdentity{7, 42} : FileIdentity{7, 100 + i};
  };
  run_batch(b);
  EXPECT_EQ(rec.log, in_order(ms.size()));
  auto at = [&](const std::string& what) {
    return std::find(rec.work_log.begin(), rec.work_log.end(), what) - rec.work_log.begin();
  };
  EXPECT_LT(at("end 0"), at("begin 2"));
  EXPECT_LT(at("end 2"), at("begin 5"));
  EXPECT_LT(at("begin 1"), at("end 0"));  // other files did not wait
}

TEST(Batch, AStopLetsTasksInFlightFinishAndStartsNoNewOne) {
  const std::vector<int> ms(50, 20);
  Recorder rec;
  Batch b = rec.batch(ms, 4);
  std::atomic<bool> stop{false};
  auto work = b.work;
  b.work = [&](std::size_t i) {
    if (i == 5) stop = true;  // arrives while tasks 2 to 5 or so are in flight
    return work(i);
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

}  // namespace
}  // namespace welpo
