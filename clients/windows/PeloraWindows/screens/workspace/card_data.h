// The pure texts of the workspace screens over a card's record
// (app/card_record.h): status kinds, titles, prices and stream qualities.
// Nothing here touches App; StatusKindOf also runs on the live-status thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "PeloraWindows/app/card_record.h"
#include "PeloraWindows/orchestrator/catalog_records.h"
#include "PeloraWindows/orchestrator/workstation_records.h"

namespace pelora::ui {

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
