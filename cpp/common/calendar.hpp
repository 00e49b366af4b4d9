// Proleptic Gregorian calendar arithmetic on plain integers: days since 1970-01-01, civil dates,
// wall-clock fields of an instant in microseconds, and reading a timestamp in seconds as datetime
// does (microseconds rounded half to even). No Python object is involved.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace tarvik::calendar {

inline constexpr int64_t kMicrosPerSecond = 1000000;
inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;

constexpr bool is_leap(int64_t year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr int days_in_month(int64_t year, int month) noexcept {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to year-month-day (month 1 to 12, day 1 to 31; years may be negative).
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) noexcept {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The date `days` days after 1970-01-01 (negative: before it).
constexpr CivilDate civil_from_days(int64_t days) noexcept {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  CivilDate date{};
  date.day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  date.month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  date.year = static_cast<int64_t>(year_of_era) + era * 400 + (date.month <= 2 ? 1 : 0);
  return date;
}

// The wall-clock fields of an instant.
struct Clock {
  CivilDate date;
  unsigned hour;
  unsigned minute;
  unsigned second;
  unsigned microsecond;
};

// The fields of the instant `micros` microseconds after 1970-01-01 00:00 (floor division, so
// instants before 1970 have the right time of day).
constexpr Clock clock_of(int64_t micros) noexcept {
  int64_t days = micros / kMicrosPerDay;
  int64_t rest = micros % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  Clock clock{};
  clock.date = civil_from_days(days);
  clock.microsecond = static_cast<unsigned>(rest % kMicrosPerSecond);
  const int64_t seconds = rest / kMicrosPerSecond;
  clock.second = static_cast<unsigned>(seconds % 60);
  clock.minute = static_cast<unsigned>(seconds / 60 % 60);
  clock.hour = static_cast<unsigned>(seconds / 3600);
  return clock;
}

// Microseconds since 1970-01-01 of a civil date and time of day.
constexpr int64_t micros_from_civil(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                                    unsigned second, unsigned microsecond) noexcept {
  return days_from_civil(year, month, day) * kMicrosPerDay +
         ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond + microsecond;
}

// Round half to even, as datetime rounds a timestamp's fraction to microseconds.
inline double round_half_even(double value) noexcept {
  double rounded = std::round(value);
  if (std::fabs(value - rounded) == 0.5) rounded = 2.0 * std::round(value / 2.0);
  return rounded;
}

// A timestamp in seconds as datetime reads it: whole seconds, and the fraction rounded half to
// even to microseconds. Empty when it is not finite or its whole seconds fall outside
// [first_second, last_second] (both well inside the range of int64 microseconds).
inline std::optional<int64_t> micros_of_timestamp(double seconds, int64_t first_second, int64_t last_second) noexcept {
  if (!std::isfinite(seconds)) return std::nullopt;
  double whole = 0.0;
  double fraction = std::modf(seconds, &whole);
  fraction = round_half_even(fraction * 1e6);
  if (fraction >= 1e6) {
    fraction -= 1e6;
    whole += 1.0;
  } else if (fraction < 0) {
    fraction += 1e6;
    whole -= 1.0;
  }
  if (!(whole >= static_cast<double>(first_second) && whole <= static_cast<double>(last_second))) return std::nullopt;
  return static_cast<int64_t>(whole) * kMicrosPerSecond + static_cast<int64_t>(fraction);
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(days_from_civil(1, 1, 1) == -719162);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 && civil_from_days(-1).day == 31);
static_assert(civil_from_days(11016).month == 2 && civil_from_days(11016).day == 29);
static_assert(clock_of(-1).date.year == 1969 && clock_of(-1).hour == 23 && clock_of(-1).microsecond == 999999);

}  // namespace tarvik::calendar
