/*
 * Runs the whole program inside temporary directories and checks what it prints, the status it
 * returns and what it leaves on disk. A shared case table drives the broad checks, and one test
 * pins the exact bytes of a written comment. The last test runs one batch twice, plainly and then
 * with the directory listing held back until an archive is opened or time runs out; there a mutex
 * and a condition variable join the test thread to the run.
 */
#include "welpo/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testkit/run_cases.h"
#include "report/outcome.h"
#include "testkit/run_fixture.h"

namespace welpo {
namespace {

// Every regular file under `dir`: its bytes and modification time.
std::map<std::string, std::pair<std::string, platform::FileTime>> files_under(
    const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::string, platform::FileTime>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().string();
    // Keyed by the path relative to `dir`, with forward slashes, so snapshots of two different
    // directories can be compared name by name.
    files[std::filesystem::relative(entry.path(), dir).generic_string()] = {
        testkit::read_file(path), testkit::file_info(path).mtime};
  }
  return files;
}

TEST(RunCases, PrintAndEndAsTheSharedTableSays) {
  const std::string dry_line = "Dry run: no archive is changed\n";
  for (const testkit::RunGroup& group : testkit::parse_run_cases(testkit::kRunCases)) {
    if (!group.only.empty() && group.only != kThisSystem) continue;
    SCOPED_TRACE(group.title);
    testkit::TempDir tmp;
    for (const testkit::FixtureFile& f : group.files) {
      switch (f.kind) {
        case testkit::FixtureFile::Kind::kDir:
          std::filesystem::create_directories(tmp.path() / f.name);
          break;
        case testkit::FixtureFile::Kind::kZip:
          tmp.write(f.name, testkit::zip({{"a.txt", "alpha"}}, "old"));
          break;
        case testkit::FixtureFile::Kind::kFile:
          tmp.write(f.name, f.bytes);
          break;
      }
    }
    for (const testkit::RunCase& c : group.cases) {
      if (!c.only.empty() && c.only != kThisSystem) continue;
      SCOPED_TRACE(c.title);
      // Taken anew for each case: the cases of a group share one directory, and an earlier one may
      // have changed its archives.
      const auto before = files_under(tmp.path());
      testkit::RecordingSystem sys;
      sys.env = c.env;
      int status;
      {
        testkit::InDirectory in(tmp.path());
        status = run(sys, c.args);
      }
      EXPECT_EQ(sys.out, c.out);
      EXPECT_EQ(status, c.status);
      // Map equality covers names, bytes and times, so a file added, removed or merely touched
      // fails too.
      if (status == report::kStatusNotStarted || sys.out.find(dry_line) != std::string::npos) {
        EXPECT_EQ(files_under(tmp.path()), before);
      }
    }
  }
}

TEST_F(RunTest, WritesTheStampedCommentIntoEveryArchive) {
  EXPECT_EQ(run_in_tmp({"add", {"*", "note.txt"}, {}, ""}),
            kBanner + "Comment file: NOTE.TXT \n\nAdding comment to ONE.ZIP\r" +
                "\nAdding comment to TWO.ZIP\r\nReady\n");
  const std::string comment = "\rHi Tue 05 Mar 1991\n";
  // A ZIP file without a comment ends in its two-byte comment length, low byte first. The comment
  // is 20 bytes, carriage return and newline included, so 20, 0 replaces those two. The braces
  // matter: with parentheses this would be a string of 20 zero bytes.
  std::string want = one.substr(0, one.size() - 2) + std::string{20, 0} + comment;
  EXPECT_EQ(testkit::read_file((tmp.path() / "one.zip").string()), want);
}

// A listing whose looks are out: the first entry of each is complete, and
// every later one waits until the test lets the looks answer.
struct LooksHeldBack : testkit::RecordingSystem {
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;                 // the looks have answered
  std::vector<std::string> opened_early;  // archives opened before they did

  class Held : public platform::SortedListing {
   public:
    Held(LooksHeldBack& sys, std::unique_ptr<platform::SortedListing> real)
        : sys_(sys), real_(std::move(real)) {}
    bool next(platform::DirEntry& out) override {
      // The first call finds 0 and goes straight through; each later one waits for the answer.
      if (handed_++ > 0) {
        std::unique_lock<std::mutex> hold(sys_.mutex);
        sys_.changed.wait(hold, [&] { return sys_.answered; });
      }
      return real_->next(out);
    }
    bool ready() override {
      std::lock_guard<std::mutex> hold(sys_.mutex);
      // False after the first entry, so TreeSearch::take_open ends its run at that one match; true
      // would send it into next(), to block with a.zip still in hand.
      return (handed_ == 0 || sys_.answered) && real_->ready();
    }

   private:
    LooksHeldBack& sys_;
    std::unique_ptr<platform::SortedListing> real_;
    std::size_t handed_ = 0;
  };

  platform::Error list_sorted(const std::string& dir,
                              const std::function<bool(const platform::DirEntry&)>& wanted,
                              std::unique_ptr<platform::SortedListing>& out) override {
    std::unique_ptr<platform::SortedListing> real;
    // Named with its class, or the call would come back to this override.
    const platform::Error err = NativeSystem::list_sorted(dir, wanted, real);
    if (!err) out = std::make_unique<Held>(*this, std::move(real));
    return err;
  }
  platform::Error open_archive(const platform::File& dir, const std::string& path, bool follow,
                               platform::File& out) override {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (!answered) opened_early.push_back(path);
    }
    changed.notify_all();
    return NativeSystem::open_archive(dir, path, follow, out);
  }
};

TEST(RunStreamed, TheFirstArchiveStartsWhileLaterLooksAreOut) {
  const std::string archive = testkit::zip({{"a.txt", "alpha"}});
  auto fixture = [&](testkit::TempDir& tmp) {
    // Written out of order, so that a.zip coming first shows the sorted walk, not the order of
    // creation.
    for (const char* name : {"d.zip", "b.zip", "a.zip", "c.zip"}) tmp.write(name, archive);
    tmp.write("note.txt", "Hi\n");
  };
  const std::vector<std::string> args{"*.zip", "note.txt"};
  testkit::TempDir plain_dir, held_dir;
  fixture(plain_dir);
  fixture(held_dir);
  testkit::RecordingSystem plain;
  {
    testkit::InDirectory in(plain_dir.path());
    ASSERT_EQ(run(plain, args), report::kStatusDone);
  }
  const auto held_before = files_under(held_dir.path());
  LooksHeldBack held;
  int status = -1;
  {
    testkit::InDirectory in(held_dir.path());
    // No fatal assertion may stand between here and the join: leaving the test with the thread
    // still joinable would end the whole process.
    std::thread running([&] { status = run(held, args); });
    {
      // Bounded: a search that waits for every look never opens one, and
      // the looks answer anyway once the time is up.
      std::unique_lock<std::mutex> hold(held.mutex);
      held.changed.wait_for(hold, std::chrono::seconds(10), [&] { return !held.opened_early.empty(); });
      // Set under the lock, so a next() that has just found it false cannot miss the notice before
      // it sleeps.
      held.answered = true;
    }
    held.changed.notify_all();
    running.join();
  }
  ASSERT_FALSE(held.opened_early.empty());
  EXPECT_EQ(held.opened_early.front(), "a.zip");
  // Output and archives as the run whose looks all answer at once.
  EXPECT_EQ(status, report::kStatusDone);
  EXPECT_EQ(held.out, plain.out);
  const auto held_after = files_under(held_dir.path());
  const auto plain_after = files_under(plain_dir.path());
  ASSERT_EQ(held_after.size(), plain_after.size());
  for (const auto& [name, file] : held_after) {
    SCOPED_TRACE(name);
    EXPECT_EQ(file.first, plain_after.at(name).first);
    // Compared with this directory's own earlier snapshot, as the two fixtures were written at
    // different moments.
    EXPECT_EQ(file.second, held_before.at(name).second);  // the time kept
  }
}

}  // namespace
}  // namespace welpo
