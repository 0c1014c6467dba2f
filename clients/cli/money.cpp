/*
 * Turns amounts, hourly prices and disk sizes into display text, using integer arithmetic for
 * whole cents and printf rounding for fractional values.
 */
#include "cli/money.h"

#include <cstdio>

namespace pelora::cli {

std::string money(int64_t cents) {
  // The Go-style "$%d.%02d" reads oddly for negatives; write them with a
  // leading minus instead.
  bool negative = cents < 0;
  // Negating after the cast to unsigned keeps the smallest int64_t defined, and -905 becomes 905.
  uint64_t abs = negative ? uint64_t(0) - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s$%llu.%02llu", negative ? "-" : "", static_cast<unsigned long long>(abs / 100),
                static_cast<unsigned long long>(abs % 100));
  return buf;
}

std::string moneyFine(double cents) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", cents / 100.0);
  std::string s = buf;
  // A tiny negative amount rounds to "-0.0000"; without this it would print as "-$0.00".
  if (s == "-0.0000") s = "0.0000";
  size_t dot = s.find('.');
  while (s.size() - dot - 1 > 2 && s.back() == '0') s.pop_back();
  if (!s.empty() && s[0] == '-') return "-$" + s.substr(1);
  return "$" + s;
}

std::string hourlyRate(double hourlyUsd, int64_t hourlyCents) {
  // Whole cents are too coarse here: 0.035 prints as "$0.035".
  if (hourlyUsd > 0 && hourlyUsd < 0.1) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "$%.3f", hourlyUsd);
    return buf;
  }
  return money(hourlyCents);
}

std::string diskSize(int64_t gb) {
  if (gb >= 1024 && gb % 1024 == 0) return std::to_string(gb / 1024) + " TB";
  return std::to_string(gb) + " GB";
}

std::string diskColumn(int64_t gbUsed) { return diskSize(gbUsed) + " used"; }

}  // namespace pelora::cli
