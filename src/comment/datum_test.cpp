/*
 * Feeds hand-made calendar fields, many out of range, to datum and checks both the exact stamp and
 * its length of 15.
 */
#include "comment/datum.h"

#include <gtest/gtest.h>

namespace comment {
namespace {

std::tm fields(int wday, int mday, int mon, int year) {
  std::tm t{};
  t.tm_wday = wday;
  t.tm_mday = mday;
  t.tm_mon = mon;
  t.tm_year = year;
  return t;
}

TEST(Datum, StaysFifteenCharactersForAnyCalendarFields) {
  struct Case {
    std::tm local;
    const char* want;
  };
  // Year fields count from 1900 and months from 0. In the last row weekday -15 folds to 6, month
  // -13 to 11, the negative day becomes 0, and year -1 wraps to 9999.
  const Case cases[] = {
      {fields(2, 5, 2, 91), "Tue 05 Mar 1991"},
      {fields(0, 7, 0, 12000), "Sun 07 Jan 3900"},
      {fields(6, 31, 11, 8099), "Sat 31 Dec 9999"},
      {fields(13, 131, 25, 8100), "Sat 31 Feb 0000"},  // folded from above
      {fields(-1, 5, 2, 91), "Sat 05 Mar 1991"},       // folded from below, one field each
      {fields(2, 5, -1, 91), "Tue 05 Dec 1991"},
      {fields(2, -5, 2, 91), "Tue 00 Mar 1991"},
      {fields(2, 5, 2, -2900), "Tue 05 Mar 9000"},
      {fields(-15, -100, -13, -1901), "Sat 00 Dec 9999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string stamp = datum(c.local);
    EXPECT_EQ(stamp, c.want);
    EXPECT_EQ(stamp.size(), kDatumLength);
  }
}

}  // namespace
}  // namespace comment
