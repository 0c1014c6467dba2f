// The records of the command-line bridge that the screens read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelora::ssh {

// An application that opens in the browser through a tunnel.
struct KnownApp {
  std::wstring id;
  std::wstring name;
};

enum class AppTunnelState : int32_t { Installing = 0, Starting = 1, Open = 2, Failed = 3 };

// One tunnel's record; the screens get copies. Each event builds a fresh
// record: only the fields of its state are set.
struct AppTunnel {
  std::wstring app_id;
  std::wstring name;
  AppTunnelState state = AppTunnelState::Starting;
  std::wstring installing = {};  // Installing: the name being installed
  std::wstring download = {};    // Installing: the download size as the program words it; may be empty
  std::wstring address = {};     // Open: host and port of url
  std::wstring url = {};         // Open: the local address of the forwarded port
  std::wstring message = {};     // Failed: the failure text
  bool operator==(const AppTunnel&) const = default;
};

}  // namespace pelora::ssh
