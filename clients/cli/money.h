// How amounts of money, hourly prices and disk sizes are written everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace pelora::cli {

// "$9.05" for 905 cents; a negative amount is "-$9.05".
std::string money(int64_t cents);
// "$" and the dollars with four decimals, trailing zeros dropped while more
// than two decimals remain: 2.5 cents give $0.025, 10 cents $0.10.
std::string moneyFine(double cents);
// The hourly price of a cell: "$%.3f" of hourlyUsd when it is above 0 and
// below 0.1, else money(hourlyCents).
std::string hourlyRate(double hourlyUsd, int64_t hourlyCents);
template <class CatalogSize>
std::string hourlyRate(const CatalogSize& size) {
  return hourlyRate(size.hourly_usd, size.hourly_cents);
}
// "1 TB" for whole multiples of 1024 GB from 1024 up, else "N GB".
std::string diskSize(int64_t gb);
// diskSize + " used".
std::string diskColumn(int64_t gbUsed);

}  // namespace pelora::cli
