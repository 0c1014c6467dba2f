// STAND-INS for the parts of the desktop program that other areas build
// (sign-in, workspace, apps, settings, billing, organization screens, the
// stream, files sync, the command-line bridge, analytics, toasts, crash
// reporting, deep links). The shell calls them by the names those areas
// use; their bodies live in App_stubs_<area>.cpp, one file per area, and do
// the least the shell needs: an area that lands replaces its file (and moves
// the record it owns out of this header).
//
// The stand-ins record what they were asked to do in App::Stubs, so that the
// shell's tests can see it; a replacement keeps or drops that as it likes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pelora::ui {

// The display record of one workspace card (the workspace screens fill it).
struct CardData {
  std::wstring id;
  std::wstring name;
  std::wstring sizeId;
  std::wstring gpu;
  int32_t vramGb = 0;
  int32_t ramGb = 0;
  int32_t hourlyCents = 0;
  int32_t baseHourlyCents = 0;
  std::wstring resolution = L"1440p";
  std::wstring streamQuality = L"1080p60";
  std::wstring qualityId;
  std::wstring qualityLabel;
  std::wstring qualityShortLabel;
  std::wstring qualityBitrateLabel;
  int32_t qualityCentsPerHour = 0;
  std::wstring homeUsedText;
  int32_t storageGb = 0;
  int32_t homeUsedGb = 0;
  std::wstring runningSince;
  std::wstring updatedAt;
  std::wstring nextAttemptAt;
  int32_t statusKind = 2;
  std::wstring sessionDeviceId;
  std::wstring sessionClaimedAt;
  std::wstring extra;
  std::wstring slug;
};

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

// What the stand-ins were asked to do, and the few answers they give.
struct AppStubState {
  // Account settings: the profile the display name is made from.
  std::wstring email;
  std::wstring profileName;
  // Sign-outs asked for (the session itself is real, App::Auth).
  int signOuts = 0;
  // Organizations.
  bool currentOrgIsOwner = true;
  std::wstring currentOrgName;
  // Calls made.
  std::vector<std::wstring> pagesBuilt;  // "workspace", "snapshots", "machines", ...
  int watchersCleared = 0;
  int signInShown = 0;
  int sshSetupStarted = 0;
  int tunnelsClosed = 0;
  int appStripRefreshes = 0;
  int relaunches = 0;
  int loadAppsCalls = 0;
  std::vector<std::pair<std::wstring, int32_t>> filesSyncCalls;
  std::vector<std::pair<std::wstring, std::wstring>> toasts;  // title, body
  struct Tracked {
    std::wstring name;
    std::vector<std::pair<std::wstring, std::wstring>> params;
  };
  std::vector<Tracked> tracked;
  int analyticsFlushes = 0;
  int actionsBuilt = 0;
};

}  // namespace PeloraWindows::implementation
