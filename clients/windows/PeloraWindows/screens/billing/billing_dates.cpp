// Dates of the billing cards: the kit's local-time month and period texts
// (invoice months and the overview's usage period follow the user's clock)
// and the UTC period of a workspace's bill.
#include "PeloraWindows/screens/billing/billing_dates.h"

#include <ctime>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/strings.h"

namespace PeloraWindows::implementation {

namespace {

const wchar_t* const kShortMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                       L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
const wchar_t* const kLongMonths[] = {L"January", L"February", L"March",     L"April",   L"May",      L"June",
                                      L"July",    L"August",   L"September", L"October", L"November", L"December"};

struct LocalDay {
  int year = 1970;
  int month = 0;  // 0..11
  int day = 1;
};

// A time that cannot be converted reads as 1 January 1970 rather than raising.
LocalDay LocalDayOf(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return {};
  return {tm.tm_year + 1900, tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0, tm.tm_mday};
}

}  // namespace

std::wstring App::MonthYearLocalText(int64_t seconds) {
  if (seconds <= 0) return L"\u2014";
  const LocalDay d = LocalDayOf(seconds);
  return std::wstring(kLongMonths[d.month]) + L" " + std::to_wstring(d.year);
}

std::wstring App::PeriodText(int64_t start, int64_t end) {
  // The period is half-open: its last day is that of the second before its end.
  const LocalDay first = LocalDayOf(start);
  const LocalDay last = LocalDayOf(end > 0 ? end - 1 : 0);
  const std::wstring from = std::wstring(kShortMonths[first.month]) + L" " + std::to_wstring(first.day);
  const std::wstring dash = L" \u2013 ";
  if (first.year != last.year) {
    return from + L", " + std::to_wstring(first.year) + dash + kShortMonths[last.month] + L" " +
           std::to_wstring(last.day) + L", " + std::to_wstring(last.year);
  }
  if (first.month == last.month) return from + dash + std::to_wstring(last.day) + L", " + std::to_wstring(last.year);
  return from + dash + kShortMonths[last.month] + L" " + std::to_wstring(last.day) + L", " + std::to_wstring(last.year);
}

}  // namespace PeloraWindows::implementation

namespace pelora::util {

std::string PeriodRangeText(int64_t start, int64_t end) {
  if (start < 1 || end <= start) return {};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const CivilDate first = CivilFromDays(start / 86400);
  const CivilDate last = CivilFromDays((end - 1) / 86400);
  const std::string from = std::string(kMonths[first.month - 1]) + " " + std::to_string(first.day);
  const std::string dash = " \u2013 ";
  const std::string lastDay = std::to_string(last.day) + ", " + std::to_string(last.year);
  if (first.year != last.year)
    return from + ", " + std::to_string(first.year) + dash + kMonths[last.month - 1] + " " + lastDay;
  if (first.month == last.month) return from + dash + lastDay;
  return from + dash + kMonths[last.month - 1] + " " + lastDay;
}

}  // namespace pelora::util
