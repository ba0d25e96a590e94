#include "comment/datum.h"

#include <gtest/gtest.h>

namespace comment {
namespace {

TEST(Datum, StaysFifteenCharactersForAnyCalendarFields) {
  std::tm odd{};
  odd.tm_year = 12000;
  odd.tm_mday = 7;
  EXPECT_EQ(datum(odd), "Sun 07 Jan 3900");
}

}  // namespace
}  // namespace comment
