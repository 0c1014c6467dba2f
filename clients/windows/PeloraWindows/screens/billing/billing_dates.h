// The period text of a workspace's bill, in UTC (the billing card kit's own
// date texts, in local time, are App members).
#pragma once

#include <cstdint>
#include <string>

namespace pelora::util {

// "Mar 1 – 31, 2025", "Mar 3 – Apr 2, 2025", "Dec 15, 2024 – Jan 14, 2025":
// the days from start up to the second before end, in UTC; empty when start
// is below 1 or end is not after it.
std::string PeriodRangeText(int64_t start, int64_t end);

}  // namespace pelora::util
