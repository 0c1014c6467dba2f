// Wall-clock time for the program: "now" (replaceable in tests), the time
// the process started, and RFC 3339 texts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace pelora::cli {

using SystemTime = std::chrono::system_clock::time_point;

// The current time; tests may replace the source with setClockForTests.
SystemTime now();
// Replaces the source of now(); an empty function restores the real clock.
void setClockForTests(std::function<SystemTime()> source);

// When the program started (taken once, before main runs).
SystemTime sessionStart();

int64_t unixSeconds(SystemTime t);
int64_t unixMillis(SystemTime t);

// RFC 3339 with the local zone offset ("Z" when it is zero) and only the
// fractional digits needed, e.g. 2025-03-01T12:34:56.5+01:00.
std::string formatRFC3339(SystemTime t);
// Reads an RFC 3339 time (any offset, optional fraction); false when malformed.
bool parseRFC3339(std::string_view text, SystemTime& out);
// An RFC 3339 time as "YYYY-MM-DD HH:MM" in the local zone; a text that is
// not one comes back unchanged.
std::string localTime(const std::string& rfc3339);

}  // namespace pelora::cli
