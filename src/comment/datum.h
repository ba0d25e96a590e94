// The date stamp: today's local date as "Www DD Mmm YYYY".
#pragma once

#include <ctime>
#include <string>

#include "platform/system.h"

namespace comment {

inline constexpr std::size_t kDatumLength = 15;

// English names whatever the locale: the stamp goes into archives that are
// read anywhere.
std::string datum(const std::tm& local);

// The stamp for the current moment of the system's clock, in local time.
std::string datum(platform::System& sys);

}  // namespace comment
