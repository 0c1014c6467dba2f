/*
 * Turns timestamp texts into Unix seconds and seconds into the short English texts of the screens.
 * Parsing goes through timegm, or through DaysFromCivil where a zone offset has to be applied; the
 * date texts go back through CivilFromDays or gmtime_r. The functions keep no state and never read
 * the clock: those that measure an age or a remaining time take the current time from the caller.
 */
#include "PeloraWindows/app/dates.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "platform/strings.h"

namespace pelora::util {

namespace {

const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                 "July",    "August",   "September", "October", "November", "December"};

// C++ division rounds towards zero, but the calendar steps need rounding down: floor_div(-1, 400)
// is -1, not 0, which keeps the year within its era in the range 0 to 399.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The six fixed-width fields, as the screens' timestamps are read.
bool scan_fixed(const std::string& s, int f[6]) {
  return std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]) == 6;
}

// timegm normalises fields out of range, so 30 February 2025 becomes 2 March.
int64_t utc_seconds(const int f[6]) {
  std::tm tm{};
  tm.tm_year = f[0] - 1900;
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  return static_cast<int64_t>(::timegm(&tm));
}

bool utc_calendar(int64_t t, std::tm& out) {
  std::time_t tt = static_cast<std::time_t>(t);
  return ::gmtime_r(&tt, &out) != nullptr;
}

std::wstring widen(const char* s) { return platform::to_wide(s); }

}  // namespace

// Years are counted from March, which puts the leap day last, and grouped into eras of 400 years
// or 146,097 days. For 1970-01-01 the year becomes 1969, so era 4, year of era 369, day of year
// 306 and day of era 135,080; 4 * 146,097 + 135,080 - 719,468 is 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reverses DaysFromCivil. Day 0 gives day of era 135,080, year 369 and day of year 306; month
// index 10, counted from March, is January, which belongs to the next calendar year, hence the
// added 1.
CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::optional<int64_t> ParseTimestamp(std::wstring_view text) {
  if (text.empty()) return std::nullopt;
  int f[6];
  if (!scan_fixed(platform::to_utf8(text), f)) return std::nullopt;
  return utc_seconds(f);
}

int64_t ParseTimestampNarrow(std::string_view text) {
  int f[6];
  if (!scan_fixed(std::string(text), f)) return 0;
  return utc_seconds(f);
}

int64_t ParseIso8601(std::string_view text) {
  const std::string s(text);
  int y, mo, d, h, mi, se;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &se) != 6) return 0;
  int64_t seconds = 86400 * DaysFromCivil(y, mo, d) + 3600LL * h + 60LL * mi + se;
  // The search for the zone starts at the T, or the hyphens of the date would be taken for a minus
  // sign.
  size_t from = s.find('T');
  if (from == std::string::npos) from = 0;
  size_t zone = s.find_first_of("Z+-", from);
  if (zone == std::string::npos || s[zone] == 'Z') return seconds;
  int oh, om;
  if (std::sscanf(s.c_str() + zone + 1, "%d:%d", &oh, &om) != 2) return seconds;
  const int64_t offset = (60LL * oh + om) * 60;
  // The offset is how far local time is ahead of UTC, so a plus is subtracted: 10:00:00+02:00 is
  // 08:00:00 UTC.
  return s[zone] == '+' ? seconds - offset : seconds + offset;
}

std::string DateText(int64_t t) {
  if (t <= 0) return {};
  auto c = CivilFromDays(t / 86400);
  return std::string(kMonths[c.month - 1]) + " " + std::to_string(c.year);
}

std::string MonthYearText(int64_t t) {
  if (t <= 0) return "Undated";
  std::tm tm{};
  if (!utc_calendar(t, tm)) return "Undated";
  int mon = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
  return std::string(kMonths[mon]) + " " + std::to_string(static_cast<int64_t>(tm.tm_year) + 1900);
}

std::string HistoryDateText(int64_t t) {
  if (t <= 0) return {};
  auto c = CivilFromDays(t / 86400);
  return std::to_string(c.day) + " " + std::string(kMonths[c.month - 1], 3) + " " + std::to_string(c.year);
}

// Times before 1970 are accepted here: -1 falls on day 0 and reads "1 January".
std::string LongDateText(int64_t t) {
  auto c = CivilFromDays(t / 86400);  // division towards zero, as specified for this text
  return std::to_string(c.day) + " " + kMonths[c.month - 1];
}

// gmtime_r rounds down to the day, so -1 reads "31 December" here, unlike in LongDateText.
std::string MonthDayText(int64_t t) {
  std::tm tm{};
  utc_calendar(t, tm);
  int mon = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
  return std::to_string(tm.tm_mday) + " " + kMonths[mon];
}

// Each unit is cut, not rounded: 200,000 seconds are 3,333 minutes, then 55 hours, and read "2 d
// ago". A time in the future reads "just now".
std::wstring FormatAgo(std::optional<int64_t> t, int64_t now) {
  if (!t) return L"\u2014";
  const auto diff = static_cast<int32_t>(now - *t);
  if (*t >= now || diff < 60) return L"just now";
  char buf[32];
  long minutes = diff / 60;
  if (minutes < 60) {
    std::snprintf(buf, sizeof buf, "%ld m ago", minutes);
  } else if (long hours = minutes / 60; hours < 24) {
    std::snprintf(buf, sizeof buf, "%ld h ago", hours);
  } else {
    std::snprintf(buf, sizeof buf, "%ld d ago", hours / 24);
  }
  return widen(buf);
}

// Minutes do not roll over into hours: 3,725 seconds left read "62:05".
std::wstring FormatCountdown(int64_t deadline, int64_t now) {
  if (deadline <= now) return L"Retrying\u2026";
  const auto left = static_cast<int32_t>(deadline - now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld", static_cast<long>(left / 60), static_cast<long>(left % 60));
  return widen(buf);
}

// Seconds are dropped, so 59 of them still read "0m" and 3,720 read "1h 2m".
std::wstring FormatDuration(int64_t start, int64_t now) {
  if (now <= start) return L"0m";
  const long minutes = static_cast<int32_t>(now - start) / 60;
  char buf[32];
  if (minutes >= 60)
    std::snprintf(buf, sizeof buf, "%ldh %ldm", minutes / 60, minutes % 60);
  else
    std::snprintf(buf, sizeof buf, "%ldm", minutes);
  return widen(buf);
}

// Only a count of exactly 1 stays singular; 0 gives "0 days ago".
std::string RelativeTimeAgo(int64_t count, std::string_view unit) {
  return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s") + " ago";
}

}  // namespace pelora::util
