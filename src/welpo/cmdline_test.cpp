#include "welpo/cmdline.h"

#include <gtest/gtest.h>

namespace welpo {
namespace {

TEST(SplitCommandLine, SplitsByBlanksQuotesAndEscapedQuotes) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* line;
    Words want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"welpo C:\\ARC\\*.ZIP NOTE.TXT", {"welpo", "C:\\ARC\\*.ZIP", "NOTE.TXT"}},
      {"  a \t\t b  ", {"a", "b"}},
      {"\"my notes.txt\"", {"my notes.txt"}},
      {"\" \"", {" "}},
      {"a\"b c\"d", {"a", "b c", "d"}},          // a quote ends the word under way
      {"x \"\" y", {"x", "y"}},                  // an empty stretch gives no word
      {"a\"\"b", {"a", "b"}},
      {"\"\"\"\"", {}},
      {"say\\\"hi\\\"", {"say\"hi\""}},         // \" neither opens nor closes
      {"\"in \\\" side\"", {"in \" side"}},
      {"\\\"", {"\""}},
      {"\\\\\"a b\"", {"\\\"a", "b"}},           // only the backslash before the quote
      {"C:\\ \\\\server\\share\\", {"C:\\", "\\\\server\\share\\"}},
      {"\"open to the end", {"open to the end"}},
      {"\"C:\\Program Files\\welpo.exe\" /r", {"C:\\Program Files\\welpo.exe", "/r"}},
      {"\xc3\xa4\"\xc3\xb6 \"", {"\xc3\xa4", "\xc3\xb6 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_line(c.line), c.want);
  }
}

}  // namespace
}  // namespace welpo
