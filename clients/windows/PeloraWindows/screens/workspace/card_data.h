// The display record of one workspace card and the pure texts of the
// workspace screens: status kinds, titles, prices and stream qualities.
// Nothing here touches App; StatusKindOf also runs on the live-status thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PeloraWindows/orchestrator/catalog_records.h"
#include "PeloraWindows/orchestrator/workstation_records.h"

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

CardData MakeCardData(const pelora::orchestrator::Workstation& ws, const pelora::orchestrator::Catalog& catalog);
// The word lower-cased (A-Z only) and looked up; anything else is kStarting.
StatusKind StatusKindOf(std::wstring_view word);
// The catalog's stream qualities, or the one built-in 1080p60 entry when it lists none.
const std::vector<pelora::orchestrator::StreamQuality>& StreamQualities(const pelora::orchestrator::Catalog& catalog);
// The name, or "Workspace" when it is empty.
std::wstring WorkspaceTitle(const CardData& card);
std::wstring WorkspaceTitle(const pelora::orchestrator::Workstation& ws);
// "$1.50/hr"; three decimals when the price is not a whole number of cents ("$0.125/hr").
std::wstring HourlyPriceText(double usd);
// The size's hourly_usd when above 0, else its cents as dollars.
double HourlyUsd(const pelora::orchestrator::SizeOption& size);
// Paused and waiting for GPUs: nothing runs and nothing is starting.
bool IsStoppedKind(int32_t kind);

}  // namespace pelora::ui
