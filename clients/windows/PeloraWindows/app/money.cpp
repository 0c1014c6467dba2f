/*
 * Formats integer cents, storage sizes and byte counts as text, without locale or shared state.
 * The money functions split an unsigned magnitude into whole units and cents, group the whole part
 * by thousands and put any sign in front. MoneyText uses the same grouping but places codes other
 * than usd after the number.
 */
#include "PeloraWindows/app/money.h"

#include <cmath>
#include <cstdio>

#include "platform/strings.h"

namespace pelora::util {

namespace {

// Negating in unsigned arithmetic keeps the lowest int64_t value defined: it gives 2^63, which a
// signed negation could not hold.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

std::string group(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  size_t lead = digits.size() % 3;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose distance from the leading group is a multiple of three.
    // "1234567" has lead 1, so commas fall before indexes 1 and 4. The added 3 keeps the unsigned
    // subtraction from wrapping while i is below lead.
    if (i != 0 && (i + 3 - lead) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string two(uint64_t n) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02llu", static_cast<unsigned long long>(n));
  return buf;
}

}  // namespace

std::wstring TwoDigits(uint32_t n) {
  std::wstring s = std::to_wstring(n);
  return s.size() == 1 ? L"0" + s : s;
}

std::string GroupThousands(int64_t n) { return n < 0 ? "-" + group(magnitude(n)) : group(magnitude(n)); }

std::string DollarsText(int64_t cents) {
  uint64_t abs = magnitude(cents);
  return std::string(cents < 0 ? "-" : "") + "$" + group(abs / 100) + "." + two(abs % 100);
}

std::string DollarsShortText(int64_t cents) {
  // The remainder keeps the sign, but only zero matters: -120000 gives "-$1,200", while -5 goes to
  // DollarsText and gives "-$0.05".
  if (cents % 100 != 0) return DollarsText(cents);
  return std::string(cents < 0 ? "-" : "") + "$" + group(magnitude(cents) / 100);
}

std::string PriceText(int64_t cents) {
  uint64_t abs = magnitude(cents);
  std::string s = "$" + group(abs / 100);
  if (abs % 100 != 0) s += "." + two(abs % 100);
  return s;
}

std::string AmountText(int64_t cents, std::string_view code) {
  uint64_t abs = magnitude(cents);
  std::string symbol;
  if (code.empty() || code == "usd" || code == "USD") {
    symbol = "$";
  } else if (code == "eur" || code == "EUR") {
    symbol = "\xE2\x82\xAC";
  } else if (code == "gbp" || code == "GBP") {
    symbol = "\xC2\xA3";
  } else {
    // Only a to z are raised, and the sign goes before the code: -150 in "chf" gives "-CHF 1.50".
    for (char c : code) symbol.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    symbol.push_back(' ');
  }
  return std::string(cents < 0 ? "-" : "") + symbol + group(abs / 100) + "." + two(abs % 100);
}

std::wstring StorageSizeText(int32_t gb) {
  if (gb < 1024) return std::to_wstring(gb) + L" GB";
  return std::to_wstring(gb / 1024) + L" TB";
}

std::wstring DiskSizeText(int32_t gb) { return StorageSizeText(gb); }

std::wstring GbText(double gb) {
  // Written as a negated comparison so that NaN also gives empty text.
  if (!(gb > 0)) return {};
  char buf[64];
  // The decimal appears only for a fraction below 10: 2.5 gives "2.5 GB", 3 gives "3 GB" and 12.4
  // gives "12 GB".
  if (gb < 10 && gb != std::floor(gb))
    std::snprintf(buf, sizeof buf, "%.1f GB", gb);
  else
    std::snprintf(buf, sizeof buf, "%.0f GB", gb);
  return platform::to_wide(buf);
}

std::string DownloadSizeText(int64_t bytes) {
  if (bytes < 1000000000LL) {
    auto mb = std::llround(static_cast<double>(bytes) / 1e6);
    return std::to_string(mb) + " MB";
  }
  // Rounds to tenths of a gigabyte as an integer: 1,340,000,000 bytes are 13 tenths, "1.3 GB";
  // 1,040,000,000 are 10 tenths, "1 GB".
  auto tenths = std::llround(static_cast<double>(bytes) / 1e8);
  std::string s = std::to_string(tenths / 10);
  if (tenths % 10 != 0) s += "." + std::to_string(tenths % 10);
  return s + " GB";
}

}  // namespace pelora::util

namespace pelora::ui {

std::wstring MoneyText(int64_t cents, std::wstring_view currency) {
  bool negative = cents < 0;
  uint64_t abs = negative ? uint64_t(0) - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::wstring number = platform::to_wide(util::GroupThousands(static_cast<int64_t>(abs / 100))) + L"." +
                        util::TwoDigits(static_cast<uint32_t>(abs % 100));
  std::wstring code = currency.empty() ? std::wstring(L"usd") : std::wstring(currency);
  // Only the exact lower-case "usd" gets the dollar sign in front; "USD" takes the path below and
  // ends up after the number.
  if (code == L"usd") return (negative ? L"-$" : L"$") + number;
  for (auto& c : code)
    if (c >= L'a' && c <= L'z') c = c - L'a' + L'A';
  return (negative ? L"-" : L"") + number + L" " + code;
}

}  // namespace pelora::ui
