// Date stamp formatting.
#include "comment/datum.h"

#include <cstdio>

namespace comment {

std::string datum(const std::tm& local) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The system's calendar gives every field in range but the year, which a
  // clock far ahead may take past 9999; clamping keeps the stamp 15
  // characters whatever a caller passes.
  int wday = (local.tm_wday % 7 + 7) % 7;
  int mon = (local.tm_mon % 12 + 12) % 12;
  int mday = local.tm_mday < 0 ? 0 : local.tm_mday % 100;
  long year = (1900L + local.tm_year) % 10000;
  if (year < 0) year += 10000;
  char text[32];
  std::snprintf(text, sizeof text, "%s %02d %s %04ld", kDays[wday], mday, kMonths[mon], year);
  return text;
}

std::string datum(platform::System& sys) { return datum(sys.local_time(sys.now())); }

}  // namespace comment
