#include "batch/same_file.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace batch {
namespace {

// A single-threaded model of the batch's use of SameFile: every order in
// which a few tasks can take their steps is tried, and in each the tasks
// on one file must go one at a time and the run must come to its end. A
// waiting task only looks again once a change names it (as a sleeper on a
// condition variable is only woken so), so a lost wake-up is a dead end
// here as it would be a hang there.
struct Model {
  enum Phase { kNotBegun, kBegun, kRefused, kWaiting, kPassed, kEnded };
  struct Task {
    Phase phase = kNotBegun;
    bool awake = false;        // kWaiting: may look again
    std::size_t sleeps_on = 0;  // kWaiting and asleep: the blocker it saw
    int refusals_left = 0;
    bool may_skip_open = false;  // may end before it opens its file
  };
  SameFile same{8};
  std::vector<FileIdentity> ids;
  std::vector<Task> tasks;
  std::size_t floor = 0;

  std::string key() const {
    std::string k;
    for (const Task& t : tasks) {
      k += std::to_string(t.phase) + (t.awake ? "a" : "s") + std::to_string(t.sleeps_on) +
           std::to_string(t.refusals_left) + (t.may_skip_open ? "k" : "-") + ",";
    }
    return k + std::to_string(same.resolved());
  }

  void woke(const SameFile::Wake& w) {
    for (Task& t : tasks) {
      if (t.phase != kWaiting || t.awake) continue;
      if (t.sleeps_on == w.task || (w.from <= t.sleeps_on && t.sleeps_on < w.to)) t.awake = true;
    }
  }
  // The task looks at the others: it passes, or sleeps on what holds it.
  void look(std::size_t i) {
    Task& t = tasks[i];
    if (std::optional<std::size_t> b = same.blocker(i)) {
      t.awake = false;
      t.sleeps_on = *b;
      return;
    }
    t.phase = kPassed;
    woke(same.pass(i));
  }
  void end(std::size_t i) {
    tasks[i].phase = kEnded;
    woke(same.ended(i));
    while (floor < tasks.size() && tasks[floor].phase == kEnded) ++floor;
    woke(same.set_floor(floor));
  }

  // The states reachable by one step.
  std::vector<Model> next() const {
    std::vector<Model> out;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const Task& t = tasks[i];
      auto step = [&](auto change) {
        Model m = *this;
        change(m, m.tasks[i]);
        out.push_back(std::move(m));
      };
      switch (t.phase) {
        case kNotBegun:
          if (i == 0 || tasks[i - 1].phase != kNotBegun) {
            step([&](Model& m, Task& u) { m.same.begin(i); u.phase = kBegun; });
          }
          break;
        case kBegun:
          step([&](Model& m, Task& u) {
            u.phase = kWaiting;
            m.woke(m.same.opened(i, m.ids[i]));
            m.look(i);
          });
          if (t.refusals_left > 0) {
            step([&](Model& m, Task& u) {
              --u.refusals_left;
              u.phase = kRefused;
              m.woke(m.same.waits_for_descriptor(i));
            });
          }
          if (t.may_skip_open) step([&](Model& m, Task&) { m.end(i); });
          break;
        case kRefused:
          step([&](Model& m, Task& u) {
            u.phase = kBegun;
            m.woke(m.same.retries(i));
          });
          break;
        case kWaiting:
          if (t.awake) step([&](Model& m, Task&) { m.look(i); });
          break;
        case kPassed:
          step([&](Model& m, Task&) { m.end(i); });
          // The open for writing refused: its files closed, it opens again.
          if (t.refusals_left > 0) {
            step([&](Model& m, Task& u) {
              --u.refusals_left;
              u.phase = kRefused;
              m.woke(m.same.waits_for_descriptor(i));
            });
          }
          break;
        case kEnded:
          break;
      }
    }
    return out;
  }
};

// Walks every reachable state; returns what went wrong first, or "".
std::string explore(const Model& start, std::size_t& states) {
  std::set<std::string> seen;
  std::vector<Model> todo{start};
  while (!todo.empty()) {
    Model m = std::move(todo.back());
    todo.pop_back();
    if (!seen.insert(m.key()).second) continue;
    for (std::size_t i = 0; i < m.tasks.size(); ++i) {
      for (std::size_t j = i + 1; j < m.tasks.size(); ++j) {
        if (m.tasks[i].phase == Model::kPassed && m.tasks[j].phase == Model::kPassed && m.ids[i] == m.ids[j]) {
          return "tasks " + std::to_string(i) + " and " + std::to_string(j) + " on one file at once in " + m.key();
        }
      }
    }
    for (std::size_t i = 0; i < m.tasks.size(); ++i) {
      const Model::Task& t = m.tasks[i];
      // Asleep though it could go on: the change that freed it woke no one.
      if (t.phase == Model::kWaiting && !t.awake && !m.same.blocker(i)) {
        return "task " + std::to_string(i) + " missed its wake-up in " + m.key();
      }
    }
    std::vector<Model> next = m.next();
    bool all_ended = true;
    for (const Model::Task& t : m.tasks) all_ended = all_ended && t.phase == Model::kEnded;
    if (next.empty() && !all_ended) return "stuck in " + m.key();
    for (Model& n : next) todo.push_back(std::move(n));
  }
  states = seen.size();
  return "";
}

TEST(SameFile, NamesOfOneFileGoOneAtATimeInEveryInterleaving) {
  const FileIdentity a{1, 1}, b{1, 2};
  struct Case {
    const char* what;
    std::vector<FileIdentity> ids;
    int refusals;     // each task may be refused a descriptor this often
    bool skip_open;   // each task may end before it opens its file
  };
  const Case cases[] = {
      {"three names", {a, a, a}, 0, false},
      {"three names, refused descriptors", {a, a, a}, 1, false},
      {"three names, ends before opening", {a, a, a}, 0, true},
      {"three names, both", {a, a, a}, 1, true},
      {"two names and another file", {a, b, a}, 1, true},
      {"four names, refused", {a, a, b, a}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m;
    m.ids = c.ids;
    m.tasks.resize(c.ids.size());
    for (Model::Task& t : m.tasks) {
      t.refusals_left = c.refusals;
      t.may_skip_open = c.skip_open;
    }
    std::size_t states = 0;
    EXPECT_EQ(explore(m, states), "");
    EXPECT_GT(states, 10u);
  }
}

// The case that overlapped: a task refused a descriptor is looked past by
// a later name of its file, which then waits for the one before it; once
// that ends, the refused task (open again) and the later name must not
// both go on.
TEST(SameFile, ATaskThatWaitedLooksAtEveryOtherAgain) {
  const FileIdentity a{1, 1};
  SameFile same(8);
  for (std::size_t t = 0; t < 3; ++t) same.begin(t);
  same.waits_for_descriptor(0);
  same.opened(1, a);
  ASSERT_EQ(same.blocker(1), std::nullopt);
  same.pass(1);
  same.opened(2, a);
  EXPECT_EQ(same.blocker(2), 1u);
  same.retries(0);
  same.opened(0, a);
  EXPECT_EQ(same.blocker(0), 1u);  // the later name went on while it waited
  same.ended(1);
  // Both look again; the earlier goes first, and the later waits for it.
  EXPECT_EQ(same.blocker(0), std::nullopt);
  EXPECT_EQ(same.blocker(2), 0u);
  same.pass(0);
  EXPECT_EQ(same.blocker(2), 0u);
  same.ended(0);
  EXPECT_EQ(same.blocker(2), std::nullopt);
}

}  // namespace
}  // namespace batch
