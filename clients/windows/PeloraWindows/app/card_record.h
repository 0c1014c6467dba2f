// The display record of one workspace card, with the state kinds the screens
// draw: App keeps one per card, the workspace screens fill it
// (screens/workspace/card_data.h) and the files sync reads it.
#pragma once

#include <cstdint>
#include <string>

namespace pelora::ui {

// A workspace's state as the screens draw it.
enum StatusKind : int32_t {
  kRunning = 0,
  kPaused = 1,
  kStarting = 2,  // every word not listed below, also an empty one
  kPaymentDue = 3,
  kNoGpus = 4,
  kDeleting = 5,
};

// A pause or wake of a workspace that is under way.
enum WorkstationAction : int32_t {
  kPause = 0,
  kWake = 1,
};

// The flat, display-ready view of one workspace: its record joined with the
// catalog, so the panel and its buttons need no catalog lookups.
struct CardData {
  std::wstring id;
  std::wstring name;
  std::wstring sizeId;
  std::wstring gpu;
  int32_t vramGb = 0;
  int32_t ramGb = 0;
  int32_t hourlyCents = 0;
  int32_t baseHourlyCents = 0;
  std::wstring resolution = L"1440p";  // never filled
  std::wstring streamQuality = L"1080p60";
  std::wstring qualityId;
  std::wstring qualityLabel;
  std::wstring qualityShortLabel;
  std::wstring qualityBitrateLabel;
  int32_t qualityCentsPerHour = 0;
  std::wstring homeUsedText;
  int32_t storageGb = 0;
  int32_t homeUsedGb = 0;
  std::wstring runningSince;  // ISO-8601 as received
  std::wstring updatedAt;
  std::wstring nextAttemptAt;
  int32_t statusKind = kStarting;
  std::wstring sessionDeviceId;
  std::wstring sessionClaimedAt;
  std::wstring extra;  // never filled
  std::wstring slug;
};

}  // namespace pelora::ui
