// What the desktop program's areas were asked to do, kept for the tests: the
// pages built, the toasts shown, the events tracked and a line per call of
// the steps the screen tests follow across areas ("ShowPairing ws-1 gpu-box").
// The program itself never reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace PeloraWindows::implementation {

// What the areas were asked to do.
struct AppTrace {
  // Sign-outs asked for (the session itself is real, App::Auth).
  int signOuts = 0;
  // Calls made.
  std::vector<std::wstring> pagesBuilt;  // "workspace", "snapshots", "machines", ...
  int watchersCleared = 0;
  int sshSetupStarted = 0;
  int tunnelsClosed = 0;
  int relaunches = 0;
  int loadAppsCalls = 0;
  std::vector<std::pair<std::wstring, std::wstring>> toasts;  // title, body
  struct Tracked {
    std::wstring name;
    std::vector<std::pair<std::wstring, std::wstring>> params;
  };
  std::vector<Tracked> tracked;
  int analyticsFlushes = 0;
  int actionsBuilt = 0;
  // Every other call followed: its name, then its arguments, blank-separated
  // ("ShowPairing ws-1 gpu-box").
  std::vector<std::wstring> calls;
  // The retry a refused creation handed to the spend-cap dialog (may be empty).
  std::function<void()> spendCapRetry;

  int CallsTo(const std::wstring& name) const {
    int n = 0;
    for (const auto& c : calls)
      if (c == name || c.rfind(name + L" ", 0) == 0) ++n;
    return n;
  }
};

}  // namespace PeloraWindows::implementation
