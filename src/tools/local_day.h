// Calendar days in the process's time zone, the zone in which the tools show dates.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"

namespace qp::tools {

struct CivilDay {
  int year = 0, month = 0, day = 0;
};

// "YYYY-MM-DD": four-digit year, two-digit month and day, a day that the month has.
// Error (kind kUsage): "want YYYY-MM-DD, got <text as log::Quoted>".
Result<CivilDay> ParseCivilDay(std::string_view text);

// The first second (Unix time) of `day` in the local time zone: its midnight, or the first
// second after it where a clock change skips midnight.
int64_t LocalDayStart(CivilDay day);

// The day after `day`.
CivilDay NextDay(CivilDay day);

}  // namespace qp::tools
