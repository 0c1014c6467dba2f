// STAND-INS for the parts of the desktop program that other areas build
// (the workspace, machine, apps, settings, billing and organization screens,
// the stream, files sync, the command-line bridge). The screens call them by
// their final names and signatures; their bodies live in
// App_stubs_<area>.cpp, one file per area, and do the least their callers
// need: an area that lands replaces its file (and moves the record it owns
// out of this header).
//
// The stand-ins record what they were asked to do in App::Stubs, so that the
// tests can see it; a replacement keeps or drops that as it likes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace PeloraWindows::implementation {

// What the stand-ins were asked to do, and the few answers they give.
struct AppStubState {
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
  // Every other stand-in: its name, then its arguments, blank-separated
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
