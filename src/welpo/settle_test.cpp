#include "welpo/settle.h"

#include <gtest/gtest.h>

namespace welpo {
namespace {

TEST(Settle, TakesTheDryRunOutThenAppliesEveryRule) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> cmnt, jobs;
    Invocation want;
  };
  const Case cases[] = {
      {{"*.zip", "note.txt"}, "unused", {}, {.typed_mask = "*.zip", .cfile = "note.txt"}},
      {{}, "c.txt", {}, {.typed_mask = "*", .cfile = "c.txt", .cfile_from_cmnt = true}},
      {{"/r"}, "c.txt", {}, {.recom = true, .typed_mask = "*.ZIP", .cfile = "c.txt",
                             .cfile_from_cmnt = true}},
      {{"a.zip/r", "x"}, {}, {}, {.recom = true, .typed_mask = "a.zip", .cfile = "x"}},
      {{"releases/r", "x"}, {}, {}, {.typed_mask = "releases/r", .cfile = "x"}},
      // The dry run anywhere, the rest as if it were not there.
      {{"-n", "*.zip", "x"}, {}, {}, {.dry_run = true, .typed_mask = "*.zip", .cfile = "x"}},
      {{"*.zip", "-n", "x"}, {}, {}, {.dry_run = true, .typed_mask = "*.zip", .cfile = "x"}},
      {{"*.zip", "x", "y", "--dry-run"}, {}, {}, {.dry_run = true, .typed_mask = "*.zip", .cfile = "x"}},
      {{"*.zip", "-n"}, {}, {}, {.ask = Ask::kNoCmnt, .dry_run = true}},
      {{"-N", "x"}, {}, {}, {.typed_mask = "-N", .cfile = "x"}},
      // "--" ends it: later arguments are ordinary, a later "--" too.
      {{"--", "-n", "x"}, {}, {}, {.typed_mask = "-n", .cfile = "x"}},
      {{"-n", "--", "--dry-run", "--"}, {}, {}, {.dry_run = true, .typed_mask = "--dry-run", .cfile = "--"}},
      {{"*.zip", "--", "x"}, {}, {}, {.typed_mask = "*.zip", .cfile = "x"}},
      // The other switches keep their rules after "--".
      {{"--", "--help"}, {}, {}, {.ask = Ask::kUsage}},
      {{"/?", "-n"}, {}, {}, {.ask = Ask::kUsage, .dry_run = true}},
      {{"-n", "--version"}, {}, {}, {.ask = Ask::kVersion, .dry_run = true}},
      // The other options the same way, combined, before a "--" only.
      {{"-l", "-q", "--json", "x"}, {}, {}, {.list = true, .quiet = true, .json = true,
                                             .typed_mask = "x"}},
      {{"--list", "*.zip", "--quiet", "-n"}, {}, {}, {.dry_run = true, .list = true, .quiet = true,
                                                      .typed_mask = "*.zip"}},
      {{"-lq", "--", "-l"}, {}, {}, {.typed_mask = "-lq", .cfile = "-l"}},
      {{"--JSON", "-Q"}, {}, {}, {.typed_mask = "--JSON", .cfile = "-Q"}},
      // A listing needs no comment file: no CMNT, the second argument unused.
      {{"-l"}, {}, {}, {.list = true, .typed_mask = "*"}},
      {{"a*", "note.txt", "--list"}, {}, {}, {.list = true, .typed_mask = "a*",
                                                .list_masks = {"a*", "note.txt"}}},
      {{"/r", "-l"}, {}, {}, {.list = true, .typed_mask = "*.ZIP"}},
      {{"x", "/r", "-l"}, {}, {}, {.list = true, .typed_mask = "x", .list_masks = {"x", "/r"}}},
      // A run that ends early keeps the options: they say how it reports.
      {{"--json", "-q", "*.zip"}, {}, {}, {.ask = Ask::kNoCmnt, .quiet = true, .json = true}},
      {{"-l", "--help"}, {}, {}, {.ask = Ask::kUsage, .list = true}},
      {{"-l"}, {}, "0", {.ask = Ask::kBadJobs, .list = true}},
      // The order of the checks: usage, version, CMNT, WELPO_JOBS.
      {{"--version", "-h"}, {}, "0", {.ask = Ask::kUsage}},
      {{"--version"}, {}, "0", {.ask = Ask::kVersion}},
      {{"*.zip"}, {}, "0", {.ask = Ask::kNoCmnt}},
      {{"*.zip"}, "", "0", {.ask = Ask::kNoCmnt}},
      {{"*.zip", "x"}, {}, "0", {.ask = Ask::kBadJobs}},
      {{"*.zip", "x"}, {}, "7", {.typed_mask = "*.zip", .cfile = "x", .jobs = 7}},
  };
  Environment env;
  env.is_directory = [](std::string_view text) { return text == "releases"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    env.cmnt = c.cmnt;
    env.jobs = c.jobs;
    EXPECT_EQ(settle(c.args, env), c.want);
  }
}

TEST(Settle, ReadsWelpoJobsAsDigitsFromOneTo1024) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int> want;
  };
  const Case cases[] = {
      {std::nullopt, kChosenJobs}, {"", kChosenJobs}, {"1", 1}, {"256", 256}, {"1024", 1024},
      {"007", 7}, {"01024", 1024},
      {"000000000000000000000000001", 1},
      {"0", std::nullopt}, {"000", std::nullopt}, {"1025", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"4294967297", std::nullopt},
      {"-1", std::nullopt}, {"+4", std::nullopt}, {" 4", std::nullopt}, {"4 ", std::nullopt},
      {"x", std::nullopt}, {"4x", std::nullopt}, {"0x10", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE: a digit, but not ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(jobs_from(c.value), c.want);
  }
}

}  // namespace
}  // namespace welpo
