/*
 * Supplies the current time from a replaceable source and converts between time points and RFC
 * 3339 text. Formatting goes through the local zone, while parsing does its own calendar
 * arithmetic and never consults that zone. The replaceable source and its mutex are shared by now
 * and setClockForTests; the conversions don't touch them.
 */
#include "cli/clock.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

namespace pelora::cli {

namespace {

std::mutex& clockMutex() {
  static std::mutex m;
  return m;
}

// A function-local static is built on first use, so a call made during another file's static
// initialisation still finds it ready.
std::function<SystemTime()>& clockSource() {
  static std::function<SystemTime()> f;
  return f;
}

const SystemTime g_sessionStart = std::chrono::system_clock::now();

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: -1 gives
  // era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0. For 2000-03-01 the era is 5 and doy and doe are 0, so the result is 5 *
  // 146097 - 719468 = 11017.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

SystemTime now() {
  std::lock_guard lk(clockMutex());
  // The source runs with the mutex held, so it must not call now or setClockForTests itself.
  if (clockSource()) return clockSource()();
  return std::chrono::system_clock::now();
}

void setClockForTests(std::function<SystemTime()> source) {
  std::lock_guard lk(clockMutex());
  clockSource() = std::move(source);
}

SystemTime sessionStart() { return g_sessionStart; }

// Floor keeps times before 1970 in order: half a second before the epoch gives -1, not 0.
int64_t unixSeconds(SystemTime t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

int64_t unixMillis(SystemTime t) { return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

std::string formatRFC3339(SystemTime t) {
  auto ns = std::chrono::floor<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounds down for negative times too, so frac stays within 0 to 999999999: -1 ns gives secs -1
  // and frac 999999999.
  int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  int64_t frac = ns - secs * 1000000000;
  time_t tt = static_cast<time_t>(secs);
  struct tm lt {};
  localtime_r(&tt, &lt);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string out = buf;
  if (frac) {
    char f[16];
    // The zero padding keeps each digit's place before the trailing zeros go: 50000000 ns becomes
    // "050000000", then "05".
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string digits = f;
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = lt.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char z[32];
    long a = off < 0 ? -off : off;
    // The sign is written separately because an offset of -1800 seconds has zero hours and would
    // otherwise lose it; it gives "-00:30".
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += z;
  }
  return out;
}

bool parseRFC3339(std::string_view s, SystemTime& out) {
  auto num = [&](size_t pos, size_t len, int& v) {
    if (pos + len > s.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test must come before the direct indexing; 20 is the shortest valid text, one
  // ending in "Z".
  if (!num(0, 4, Y) || s.size() < 20 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) || s[16] != ':' ||
      !num(17, 2, sec))
    return false;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return false;
  size_t p = 19;
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    int64_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // ".5" adds 5 * 100000000 ns. After nine digits scale is 0, so further digits are accepted
      // but add nothing.
      nanos += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
    if (p == start) return false;
  }
  if (p >= s.size()) return false;
  int64_t offset = 0;
  if (s[p] == 'Z' || s[p] == 'z') {
    ++p;
  } else if (s[p] == '+' || s[p] == '-') {
    int oh, om;
    if (!num(p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !num(p + 4, 2, om)) return false;
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return false;
  }
  if (p != s.size()) return false;
  int64_t days = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
  // The offset is subtracted to reach UTC: 12:34:56+01:00 is 11:34:56 UTC.
  int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
  // The clock counts nanoseconds in 64 bits (the years 1678 to 2262): a time outside them is refused
  // rather than wrapped into some other time.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return false;
  out = SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  return true;
}

std::string localTime(const std::string& rfc3339) {
  SystemTime t;
  if (!parseRFC3339(rfc3339, t)) return rfc3339;
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace pelora::cli
