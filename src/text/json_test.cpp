#include "text/json.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(Json, EscapesWhatWouldEndALineOrDriveATerminal) {
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"a.zip", "\"a.zip\""},
      {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
      {"\r\n\t", "\"\\r\\n\\t\""},
      {std::string("\x1b[2J\0\x7f", 6), "\"\\u001b[2J\\u0000\\u007f\""},
      // The last control byte is escaped too; the first byte past them is not.
      {"\x1f\x20", "\"\\u001f \""},
      {"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"r\xc3\xa9sum\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Each byte that is no UTF-8 is one U+FFFD; what follows it is kept.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},                      // cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},      // overlong "/"
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\x80\xc3\xa9", "\"\xef\xbf\xbd\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(json_string(c.bytes), c.want);
    EXPECT_EQ(valid_utf8(c.bytes), c.want.find("\xef\xbf\xbd") == std::string::npos);
  }
}

TEST(Json, Base64AsTheStandardGivesIt) {
  struct Case {
    std::string bytes, want;
  };
  // Lengths 0 to 6 cover every remainder of 3 twice. The last row has high bytes and a zero: its
  // digits 63, 63, 56 and 0 give "//4A".
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(base64(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace text
