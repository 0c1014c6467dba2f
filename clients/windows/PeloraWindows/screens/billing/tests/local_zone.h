// Runs a test in a chosen local time zone (a POSIX TZ rule, so no zone
// database is needed), and puts the old one back afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

namespace pelora::ui::testing {

class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

inline constexpr const char* kUtc = "UTC0";
inline constexpr const char* kWestOfUtc = "EST5";  // five hours behind, no summer time

}  // namespace pelora::ui::testing
