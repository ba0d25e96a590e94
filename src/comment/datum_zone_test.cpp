// The date stamp under time zones set through TZ, as POSIX systems read it.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "comment/datum.h"
#include "testkit/recording_system.h"

namespace comment {
namespace {

// Sets TZ for one test and puts the old value back.
class ZoneTest : public ::testing::Test {
  std::string saved_;
  bool had_ = false;

 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      saved_ = tz;
      had_ = true;
    }
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  std::string stamp_at(const char* zone, std::int64_t t) {
    setenv("TZ", zone, 1);
    testkit::RecordingSystem sys;
    sys.clock = t;
    return datum(sys);
  }
};

TEST_F(ZoneTest, StampsTheLocalDate) {
  // Central Europe with its daylight-saving rules spelled out, so the test
  // needs no time-zone database.
  const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  struct Case {
    const char* zone;
    std::int64_t t;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 668131200, "Tue 05 Mar 1991"},          // 1991-03-05 00:00:00
      {"UTC0", 693662399, "Wed 25 Dec 1991"},          // 1991-12-25 11:59:59
      {"UTC0", 699321600, "Sat 29 Feb 1992"},          // 1992-02-29 00:00:00
      {"UTC0", 946684800, "Sat 01 Jan 2000"},          // 2000-01-01 00:00:00
      {"UTC0", 946684799, "Fri 31 Dec 1999"},          // 1999-12-31 23:59:59
      {"EST5", 946702799, "Fri 31 Dec 1999"},          // 23:59:59 in New York, 04:59:59 UTC
      {"EST5", 946702800, "Sat 01 Jan 2000"},          // 00:00:00 there
      {kBerlin, 1711839599, "Sat 30 Mar 2024"},  // 23:59:59 CET before the change
      {kBerlin, 1711839600, "Sun 31 Mar 2024"},  // 00:00:00 CET, DST starts at 02:00
      {kBerlin, 1711846800, "Sun 31 Mar 2024"},         // 03:00 CEST
      {kBerlin, 1711922399, "Sun 31 Mar 2024"},         // 23:59:59 CEST
      {kBerlin, 1711922400, "Mon 01 Apr 2024"},         // 00:00:00 CEST
      {kBerlin, 1729979999, "Sat 26 Oct 2024"},  // 23:59:59 CEST
      {kBerlin, 1729980000, "Sun 27 Oct 2024"},      // 00:00:00 CEST, DST ends at 03:00
      {kBerlin, 1730069999, "Sun 27 Oct 2024"},             // 23:59:59 CET
      {kBerlin, 1730070000, "Mon 28 Oct 2024"},             // 00:00:00 CET
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.t));
    std::string got = stamp_at(c.zone, c.t);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.size(), kDatumLength);
  }
}

TEST_F(ZoneTest, NamesAreEnglishWhateverTheLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  // The names never come from the locale; where a German locale exists this
  // proves it, elsewhere it still checks the C locale.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(stamp_at("UTC0", 693662399), "Wed 25 Dec 1991");
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace comment
