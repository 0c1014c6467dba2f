#include "platform/debug.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/strings.h"

namespace pelora::platform {

void OutputDebugStringA(std::string_view utf8) {
#ifdef NDEBUG
  (void)utf8;
#else
  static std::mutex mu;
  std::string line(utf8);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
#endif
}

void OutputDebugString(std::wstring_view text) {
#ifdef NDEBUG
  (void)text;
#else
  OutputDebugStringA(to_utf8(text));
#endif
}

}  // namespace pelora::platform
