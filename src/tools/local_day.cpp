#include "tools/local_day.h"

#include "log/quote.h"
#include "os/system.h"

namespace qp::tools {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Result<CivilDay> ParseCivilDay(std::string_view text) {
  auto bad = [&] { return Error(ErrorKind::kUsage, "want YYYY-MM-DD, got " + log::Quoted(text)); };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return bad();
  auto number = [&](size_t at, size_t n, int& out) {
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  CivilDay day;
  if (!number(0, 4, day.year) || !number(5, 2, day.month) || !number(8, 2, day.day)) return bad();
  if (day.month < 1 || day.month > 12 || day.day < 1 || day.day > DaysInMonth(day.year, day.month)) return bad();
  return day;
}

CivilDay NextDay(CivilDay day) {
  if (++day.day > DaysInMonth(day.year, day.month)) {
    day.day = 1;
    if (++day.month > 12) {
      day.month = 1;
      ++day.year;
    }
  }
  return day;
}

int64_t LocalDayStart(CivilDay day) {
  const int64_t want = DaysFromCivil(day.year, day.month, day.day);
  // The local date only moves forward with time, and no zone is more than a day off UTC, so the
  // first second whose local date is not before `want` lies within two days of its UTC midnight.
  auto before = [&](int64_t t) {
    std::optional<os::CivilTime> c = os::LocalTime(t);
    return c && DaysFromCivil(c->year, c->month, c->day) < want;
  };
  int64_t lo = want * 86400 - 2 * 86400, hi = want * 86400 + 2 * 86400;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (before(mid) ? lo : hi) = mid;
  }
  return hi;
}

}  // namespace qp::tools
