/*
 * Names are read from the system on each call, nothing cached; a test override, guarded by a
 * mutex, wins over the machine-info file, which wins over the host name.
 */
#include "platform/device.h"

#include <climits>
#include <fstream>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/strings.h"

namespace pelora::platform {

namespace {
std::mutex g_device_mu;
std::optional<std::wstring> g_override;

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}
}  // namespace

std::wstring ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer, so a name that fills it still ends in a zero.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return to_wide(buf);
}

std::wstring DeviceFriendlyName() {
  {
    std::lock_guard lk(g_device_mu);
    if (g_override) return *g_override;
  }
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_HOSTNAME=", 0) == 0) {
      // 16 is the length of the key with its '='. An empty value falls through to the host name.
      auto v = unquote(line.substr(16));
      if (!v.empty()) return to_wide(v);
    }
  }
  return ComputerName();
}

void SetDeviceFriendlyNameForTesting(std::optional<std::wstring> name) {
  std::lock_guard lk(g_device_mu);
  g_override = std::move(name);
}

}  // namespace pelora::platform
