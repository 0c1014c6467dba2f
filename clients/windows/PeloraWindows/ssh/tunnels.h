// Application tunnels: a machine's web application opens in the browser
// through `pelora open`, run as a hidden child that installs and starts the
// application, forwards a local port to it over SSH and prints one JSON event
// per line. AppTunnels is the process-wide registry of those children: it
// starts them, follows their events on reader threads, keeps one AppTunnel
// record per application and machine for the screens, and tells the UI when
// a record changes. It is the only owner of the children.
//
// Each child leads a process group that stands in for a kill-on-close job:
// closing a tunnel ends the group, so the ssh that forwards the port ends
// with it. Readers are joined off the calling thread, with a bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "PeloraWindows/ssh/readers.h"
#include "PeloraWindows/ssh/records.h"

namespace pelora::ssh {

// "comfyui", "jupyterlab", "aitoolkit", in this order.
const std::vector<KnownApp>& KnownApps();

// "machine_app_open" with "workspace_id", "machine", "app", "outcome" ("ok" or
// "failed") and "installed" (0 or 1).
void TrackMachineAppOpen(const std::wstring& workspace, const std::wstring& machine, const std::wstring& app, bool ok,
                         bool installed);

class AppTunnels {
 public:
  // A machine of a workspace: (workspace id, machine name).
  using TunnelKey = std::pair<std::wstring, std::wstring>;

  AppTunnels();
  // Ends every child without telling anyone (the UI may be gone).
  ~AppTunnels();
  AppTunnels(const AppTunnels&) = delete;
  AppTunnels& operator=(const AppTunnels&) = delete;

  // The registry of the process, created on first use; at exit its children end.
  static AppTunnels& Instance();
  static TunnelKey Key(const std::wstring& workspace, const std::wstring& machine);

  // Reuses an open tunnel (its address opens in the browser again) or starts
  // a child; returns at once.
  void Open(const KnownApp& app, const std::wstring& workspace, const std::wstring& machine);
  // Ends that child, if any, and removes the record (no failure is recorded).
  void Close(const TunnelKey& key, const std::wstring& appId);
  void CloseAll();
  // A copy of the records of a machine, in the order they were made.
  std::vector<AppTunnel> List(const TunnelKey& key) const;
  // Called after every change, on the thread that made it, outside the lock.
  void SetOnChanged(std::function<void()> callback);

  // The program run for a tunnel (empty: CliPath) and how long Close waits for
  // a child's readers before leaving them to end on their own (tests).
  void SetProgramForTesting(std::wstring program);
  // Readers still running (joined or not yet).
  int RunningReadersForTesting() const;
  // Blocks until no reader runs, for at most the limit; true when none does.
  bool WaitForReadersForTesting(std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::ssh
