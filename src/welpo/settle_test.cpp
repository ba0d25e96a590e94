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
      {{"*.zip", "-n"}, {}, {}, {.ask = Ask::kNoCmnt, .dry_run = true}},
      {{"-N", "x"}, {}, {}, {.ask = Ask::kUnknownOption, .unknown_option = "-N"}},
      // "--" ends it: later arguments are ordinary, a later "--" too.
      {{"--", "-n", "x"}, {}, {}, {.typed_mask = "-n", .cfile = "x"}},
      {{"-n", "--", "--dry-run", "--"}, {}, {}, {.dry_run = true, .typed_mask = "--dry-run", .cfile = "--"}},
      {{"*.zip", "--", "x"}, {}, {}, {.typed_mask = "*.zip", .cfile = "x"}},
      // The other switches keep their rules after "--".
      {{"--", "--help"}, {}, {}, {.ask = Ask::kHelp}},
      {{"/?", "-n"}, {}, {}, {.ask = Ask::kUsage, .dry_run = true}},
      {{"-n", "--version"}, {}, {}, {.ask = Ask::kVersion, .dry_run = true}},
      // The other options the same way, combined, before a "--" only.
      {{"-l", "-q", "--json", "x"}, {}, {}, {.list = true, .quiet = true, .json = true,
                                             .typed_mask = "x", .list_masks = {"x"}}},
      {{"--list", "*.zip", "--quiet", "-n"}, {}, {}, {.dry_run = true, .list = true, .quiet = true,
                                                      .typed_mask = "*.zip", .list_masks = {"*.zip"}}},
      {{"-R", "--verbatim", "x", "y"}, {}, {}, {.recursive = true, .verbatim = true,
                                                .typed_mask = "x", .cfile = "y"}},
      {{"--recursive", "-l"}, {}, {}, {.list = true, .recursive = true, .typed_mask = "*",
                                       .list_masks = {"*"}}},
      // A listing needs no comment file: no CMNT, the second argument unused.
      {{"-l"}, {}, {}, {.list = true, .typed_mask = "*", .list_masks = {"*"}}},
      {{"/r", "-l"}, {}, {}, {.list = true, .typed_mask = "*.ZIP", .list_masks = {"*.ZIP"}}},
      {{"x", "/r", "-l"}, {}, {}, {.list = true, .typed_mask = "x", .list_masks = {"x"}}},
      {{"x/r", "y/r", "-l"}, {}, {}, {.list = true, .typed_mask = "x", .list_masks = {"x", "y"}}},
      {{"a*", "note.txt", "--list"}, {}, {}, {.list = true, .typed_mask = "a*",
                                                .list_masks = {"a*", "note.txt"}}},
      // A run that ends early keeps the options: they say how it reports.
      {{"--json", "-q", "*.zip"}, {}, {}, {.ask = Ask::kNoCmnt, .quiet = true, .json = true}},
      {{"-l", "--help"}, {}, {}, {.ask = Ask::kHelp, .list = true}},
      {{"-l"}, {}, "0", {.ask = Ask::kBadJobs, .list = true}},
      // The order of the checks: usage, version, CMNT, WELPO_JOBS.
      {{"--version", "-h"}, {}, "0", {.ask = Ask::kHelp}},
      {{"--version"}, {}, "0", {.ask = Ask::kVersion}},
      {{"*.zip"}, {}, "0", {.ask = Ask::kNoCmnt}},
      {{"*.zip"}, "", "0", {.ask = Ask::kNoCmnt}},
      {{"*.zip", "x"}, {}, "0", {.ask = Ask::kBadJobs}},
      {{"*.zip", "x"}, {}, "7", {.typed_mask = "*.zip", .cfile = "x", .jobs = 7}},
  };
  Environment env;
  env.is_directory = [](std::string_view text) { return text == "releases"; };
  env.shell_expands_wildcards = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    env.cmnt = c.cmnt;
    env.jobs = c.jobs;
    EXPECT_EQ(settle(c.args, env), c.want);
  }
}

TEST(Settle, RefusesWhatLooksLikeAnOptionAndIsNone) {
  struct Case {
    std::vector<std::string> args;
    Invocation want;
  };
  const Case cases[] = {
      // Short and long, any case, bundled or with a value: none is an option.
      {{"-r", "releases/"}, {.ask = Ask::kUnknownOption, .unknown_option = "-r"}},
      {{"-v"}, {.ask = Ask::kUnknownOption, .unknown_option = "-v"}},
      {{"*.zip", "x", "--Recursive"}, {.ask = Ask::kUnknownOption, .unknown_option = "--Recursive"}},
      {{"-lq", "--", "-l"}, {.ask = Ask::kUnknownOption, .unknown_option = "-lq"}},
      {{"--JSON", "-Q"}, {.ask = Ask::kUnknownOption, .unknown_option = "--JSON"}},
      {{"--list=x"}, {.ask = Ask::kUnknownOption, .unknown_option = "--list=x"}},
      {{"---"}, {.ask = Ask::kUnknownOption, .unknown_option = "---"}},
      // The first one is named; the flags still say how the run reports.
      {{"--json", "-x", "-y", "a"}, {.ask = Ask::kUnknownOption, .json = true, .unknown_option = "-x"}},
      // Ranks after the usage text (which lists the options), before the rest.
      {{"-x", "--help"}, {.ask = Ask::kHelp}},
      {{"-x", "a", "/?"}, {.ask = Ask::kUsage}},
      {{"--version", "-x"}, {.ask = Ask::kUnknownOption, .unknown_option = "-x"}},
      {{"-x", "a", "b", "c"}, {.ask = Ask::kUnknownOption, .unknown_option = "-x"}},
      {{"-x"}, {.ask = Ask::kUnknownOption, .unknown_option = "-x"}},  // before CMNT
      // Not options: "-" is standard input; after "--" or as ./-x a name.
      {{"a", "-"}, {.typed_mask = "a", .cfile = "-"}},
      {{"-", "x"}, {.typed_mask = "-", .cfile = "x"}},
      {{"--", "-x", "-y"}, {.typed_mask = "-x", .cfile = "-y"}},
      {{"-n", "--", "-weird.zip", "--"}, {.dry_run = true, .typed_mask = "-weird.zip", .cfile = "--"}},
      {{"./-x", "n"}, {.typed_mask = "./-x", .cfile = "n"}},
      {{"a-b", "n-"}, {.typed_mask = "a-b", .cfile = "n-"}},
  };
  Environment env;
  env.is_directory = [](std::string_view) { return false; };
  env.shell_expands_wildcards = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(settle(c.args, env), c.want);
  }
}

TEST(Settle, MoreThanTwoArgumentsChangeNothingWhereTheShellExpandsMasks) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> cmnt;
    Invocation posix, windows;
  };
  const Invocation too_many{.ask = Ask::kTooManyArguments};
  const Case cases[] = {
      // `welpo *.zip /r` and `welpo *.zip note.txt` with the mask expanded.
      {{"a.zip", "b.zip", "/r"}, {}, too_many, {.typed_mask = "a.zip", .cfile = "b.zip"}},
      {{"a.zip", "b.zip", "note.txt"}, {}, too_many, {.typed_mask = "a.zip", .cfile = "b.zip"}},
      {{"/r", "a.zip", "b.zip"}, {}, too_many,
       {.recom = true, .typed_mask = "*.ZIP", .cfile = "a.zip"}},
      {{"a", "/r", "b", "c"}, {}, too_many, {.recom = true, .typed_mask = "a", .cfile = "/r"}},
      // In every mode that would change archives, a dry run and a quiet one too.
      {{"-n", "a", "b", "c"}, {}, {.ask = Ask::kTooManyArguments, .dry_run = true},
       {.dry_run = true, .typed_mask = "a", .cfile = "b"}},
      {{"a", "b", "c", "-q", "--json"}, {}, {.ask = Ask::kTooManyArguments, .quiet = true, .json = true},
       {.quiet = true, .json = true, .typed_mask = "a", .cfile = "b"}},
      // Options and "--" are not counted; what follows "--" is.
      {{"-n", "-q", "a", "b"}, {}, {.dry_run = true, .quiet = true, .typed_mask = "a", .cfile = "b"},
       {.dry_run = true, .quiet = true, .typed_mask = "a", .cfile = "b"}},
      {{"a", "--", "b", "--"}, {}, too_many, {.typed_mask = "a", .cfile = "b"}},
      // Before CMNT, which two arguments make moot anyway.
      {{"a", "b", "c"}, "c.txt", too_many, {.typed_mask = "a", .cfile = "b"}},
      // The usage text and the version still come first.
      {{"/?", "a", "b"}, {}, {.ask = Ask::kUsage}, {.ask = Ask::kUsage}},
      {{"a", "-h", "b"}, {}, {.ask = Ask::kHelp}, {.ask = Ask::kHelp}},
      {{"--version", "a", "b"}, {}, {.ask = Ask::kVersion}, {.ask = Ask::kVersion}},
      // A listing takes every argument as a mask, in the order given.
      {{"-l", "b.zip", "a.zip", "c.zip", "b.zip"}, {},
       {.list = true, .typed_mask = "b.zip", .list_masks = {"b.zip", "a.zip", "c.zip", "b.zip"}},
       {.list = true, .typed_mask = "b.zip", .list_masks = {"b.zip", "a.zip", "c.zip", "b.zip"}}},
      {{"a", "--list", "-n", "b", "--", "-c", "/r"}, {},
       {.dry_run = true, .list = true, .typed_mask = "a", .list_masks = {"a", "b", "-c", "/r"}},
       {.dry_run = true, .list = true, .typed_mask = "a", .list_masks = {"a", "b", "-c", "/r"}}},
  };
  Environment env;
  env.is_directory = [](std::string_view) { return false; };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    env.cmnt = c.cmnt;
    env.shell_expands_wildcards = true;
    EXPECT_EQ(settle(c.args, env), c.posix);
    env.shell_expands_wildcards = false;
    EXPECT_EQ(settle(c.args, env), c.windows);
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
