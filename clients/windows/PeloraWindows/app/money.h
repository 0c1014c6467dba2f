// Money, number and size texts. No locale: a comma before each group of
// three digits, a full stop before decimals. Amounts are integer cents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelora::ui {
// "$1,234.56" for "usd" (or an empty code); "1,234.56 EUR" for any other code.
std::wstring MoneyText(int64_t cents, std::wstring_view currency);
}  // namespace pelora::ui

namespace pelora::util {

// At least two digits: 5 -> "05", 123 -> "123".
std::wstring TwoDigits(uint32_t n);
// 1234567 -> "1,234,567".
std::string GroupThousands(int64_t n);
// Always dollars: "-$1,234.05".
std::string DollarsText(int64_t cents);
// Whole dollars without decimals ("$1,200"), else DollarsText.
std::string DollarsShortText(int64_t cents);
// "$3.05", "$3.50", "$3".
std::string PriceText(int64_t cents);
// "$1.50", "€1.50", "£1.50", or the upper-cased code and a space: "CHF 2,500.00".
std::string AmountText(int64_t cents, std::string_view currency);

// "1023 GB", "1 TB" (whole terabytes of 1024 GB, rounded down).
std::wstring StorageSizeText(int32_t gb);
std::wstring DiskSizeText(int32_t gb);
// "" for zero or less, "2.5 GB" below 10, else "10 GB".
std::wstring GbText(double gb);
// "999 MB", "1 GB", "1.3 GB" (decimal units, rounded half up).
std::string DownloadSizeText(int64_t bytes);

}  // namespace pelora::util
