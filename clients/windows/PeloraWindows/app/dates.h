// Timestamp parsing and date, age and duration texts. Times are signed
// 64-bit Unix seconds; every calendar step is in UTC, with English month names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::util {

// "2025-03-14T09:26:53..." (anything after the seconds ignored) -> seconds;
// nothing for an empty text or fewer than six fields. Out-of-range fields carry over.
std::optional<int64_t> ParseTimestamp(std::wstring_view text);
// The same on UTF-8 text; 0 when it cannot be read.
int64_t ParseTimestampNarrow(std::string_view text);
// ISO 8601 with its zone offset applied ("+02:00"); an offset without a colon
// is not read. 0 when the date and time cannot be read.
int64_t ParseIso8601(std::string_view text);

// "March 2025"; empty for zero or less.
std::string DateText(int64_t t);
// "March 2025"; "Undated" for zero or less.
std::string MonthYearText(int64_t t);
// "5 Mar 2025"; empty for zero or less.
std::string HistoryDateText(int64_t t);
// "14 March" (0 gives "1 January").
std::string LongDateText(int64_t t);
// "14 March".
std::string MonthDayText(int64_t t);

// "just now", "5 m ago", "3 h ago", "2 d ago"; an em dash for no time.
std::wstring FormatAgo(std::optional<int64_t> t, int64_t now);
// "2:05" while the deadline is ahead, else "Retrying…".
std::wstring FormatCountdown(int64_t deadline, int64_t now);
// "1h 2m" from an hour on, else "5m"; "0m" when now is not after start.
std::wstring FormatDuration(int64_t start, int64_t now);
// "1 hour ago", "3 days ago".
std::string RelativeTimeAgo(int64_t count, std::string_view unit);

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
CivilDate CivilFromDays(int64_t days);

}  // namespace pelora::util
