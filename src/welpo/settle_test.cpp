#include "welpo/settle.h"

#include <gtest/gtest.h>

namespace welpo {
namespace {

TEST(Settle, AppliesEveryRuleToTheFirstTwoArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> cmnt;
    Invocation want;
  };
  const Case cases[] = {
      {{"*.zip", "note.txt"}, "unused", {.typed_mask = "*.zip", .cfile = "note.txt"}},
      {{}, "c.txt", {.typed_mask = "*", .cfile = "c.txt", .cfile_from_cmnt = true}},
      {{"/r"}, "c.txt", {.recom = true, .typed_mask = "*.ZIP", .cfile = "c.txt",
                         .cfile_from_cmnt = true}},
      {{"a.zip/r", "x"}, {}, {.recom = true, .typed_mask = "a.zip", .cfile = "x"}},
      {{"releases/r", "x"}, {}, {.typed_mask = "releases/r", .cfile = "x"}},
      // The order of the checks: usage, version, CMNT.
      {{"--version", "-h"}, {}, {.ask = Ask::kUsage}},
      {{"--version"}, {}, {.ask = Ask::kVersion}},
      {{"*.zip"}, {}, {.ask = Ask::kNoCmnt}},
      {{"*.zip"}, "", {.ask = Ask::kNoCmnt}},
  };
  Environment env;
  env.is_directory = [](std::string_view text) { return text == "releases"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    env.cmnt = c.cmnt;
    EXPECT_EQ(settle(c.args, env), c.want);
  }
}

}  // namespace
}  // namespace welpo
