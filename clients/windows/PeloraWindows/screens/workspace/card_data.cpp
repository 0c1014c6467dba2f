// Workspace card data, status kinds and the small texts and queries of the
// workspace screens.
#include "PeloraWindows/screens/workspace/card_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"

namespace pelora::ui {

using pelora::orchestrator::Catalog;
using pelora::orchestrator::SizeOption;
using pelora::orchestrator::StreamQuality;
using pelora::orchestrator::Workstation;

namespace {

// Flattens a workspace record and the size catalog into the fields a card shows, and turns prices,
// byte counts and roles into texts or yes-or-no answers. MakeCardData resolves the size through
// FindSize, the quality through StreamQualities and the status through StatusKindOf, using catalog
// defaults where the record is empty. FindSize tries the base size first and returns null for an
// unknown id; its pointer leads into the catalog, so it must not outlive it. The App methods at
// the end read App's own state and give a defined answer when an entry is missing.
const SizeOption* FindSize(const Catalog& catalog, const std::wstring& id) {
  if (catalog.base.id == id) return &catalog.base;
  for (const auto& s : catalog.sizes)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

// The result has at least one entry, which lets MakeCardData call front() unchecked. It is a
// reference into the catalog or to a static, so a caller must not keep it past the catalog's life.
const std::vector<StreamQuality>& StreamQualities(const Catalog& catalog) {
  static const std::vector<StreamQuality> builtIn = [] {
    StreamQuality q;
    q.id = L"1080p60";
    q.label = L"1080p60";
    q.short_label = L"1080p";
    q.bitrate_label = L"25 Mbit/s";
    return std::vector<StreamQuality>{q};
  }();
  return catalog.stream_qualities.empty() ? builtIn : catalog.stream_qualities;
}

CardData MakeCardData(const Workstation& ws, const Catalog& catalog) {
  CardData c;
  c.id = ws.id;
  c.name = ws.name;
  c.slug = ws.slug;
  c.sizeId = ws.size_id.empty() ? catalog.base.id : ws.size_id;
  c.baseHourlyCents = catalog.base.hourly_cents;
  // With an unknown size id the GPU, memory and price fields keep the defaults of CardData.
  if (const SizeOption* size = FindSize(catalog, c.sizeId)) {
    c.gpu = size->gpu;
    // Adding half a gigabyte rounds to the nearest one: 24564 MB gives 25076 / 1024 = 24, where
    // plain division would give 23.
    c.vramGb = (size->vram_mb + 512) / 1024;
    c.ramGb = size->ram_gb;
    c.hourlyCents = size->hourly_cents;
  }
  c.storageGb = ws.storage_gb;
  c.homeUsedGb = ws.home_used_gb;
  c.homeUsedText = pelora::util::StorageSizeText(ws.home_used_gb);
  c.streamQuality = ws.stream_quality.empty() ? catalog.stream_quality_default : ws.stream_quality;
  const auto& qualities = StreamQualities(catalog);
  // An id that is not listed falls back to the first quality, so qualityId can differ from
  // streamQuality, which keeps the id as it came.
  const StreamQuality* quality = &qualities.front();
  for (const auto& q : qualities)
    if (q.id == c.streamQuality) {
      quality = &q;
      break;
    }
  c.qualityId = quality->id;
  c.qualityLabel = quality->label;
  c.qualityShortLabel = quality->short_label;
  c.qualityBitrateLabel = quality->bitrate_label;
  c.qualityCentsPerHour = quality->price_cents_per_stream_hour;
  c.runningSince = ws.running_since;
  c.updatedAt = ws.updated_at;
  c.nextAttemptAt = ws.next_attempt_at;
  c.statusKind = StatusKindOf(ws.status);
  if (ws.active_session) {
    c.sessionDeviceId = ws.active_session->device_id;
    c.sessionClaimedAt = ws.active_session->claimed_at;
  }
  return c;
}

// Whole words are compared here, while the machine card looks for parts such as "paus", so a new
// status word needs its own line.
StatusKind StatusKindOf(std::wstring_view word) {
  const std::wstring w = pelora::util::Lower(word);
  if (w == L"running") return kRunning;
  if (w == L"paused") return kPaused;
  if (w == L"pending_payment") return kPaymentDue;
  if (w == L"no_capacity") return kNoGpus;
  if (w == L"deleting" || w == L"deleted") return kDeleting;
  return kStarting;
}

std::wstring WorkspaceTitle(const CardData& card) { return card.name.empty() ? L"Workspace" : card.name; }
std::wstring WorkspaceTitle(const Workstation& ws) { return ws.name.empty() ? L"Workspace" : ws.name; }

std::wstring HourlyPriceText(double usd) {
  const double cents = usd * 100;
  // The tolerance absorbs binary rounding: 0.29 * 100 is slightly below 29 and still prints two
  // decimals, while 0.125 gives 12.5 cents and prints three.
  const bool fraction = usd > 0 && std::fabs(cents - std::round(cents)) > 0.000001;
  wchar_t buf[64];
  std::swprintf(buf, 64, fraction ? L"$%.3f/hr" : L"$%.2f/hr", usd);
  return buf;
}

double HourlyUsd(const SizeOption& size) { return size.hourly_usd > 0 ? size.hourly_usd : size.hourly_cents / 100.0; }

bool IsStoppedKind(int32_t kind) { return kind == kPaused || kind == kNoGpus; }

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

std::wstring App::WorkspaceName(const pelora::orchestrator::Workstation& ws) { return pelora::ui::WorkspaceTitle(ws); }

std::wstring App::SharedStorageText(const std::wstring& workspaceId) const {
  auto it = SharedBytes.find(workspaceId);
  // No entry means the amount is unknown and shows a dash; a known zero shows "Empty".
  if (it == SharedBytes.end()) return L"\u2014";
  const int64_t bytes = it->second;
  if (bytes == 0) return L"Empty";
  const double gb = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0);
  wchar_t buf[64];
  if (gb < 1.0) {
    auto mb = std::lround(static_cast<double>(bytes) / (1024.0 * 1024.0));
    // Small amounts are raised to 1 MB, so 300 bytes do not read as "0 MB". Above that, 2.34 GB
    // shows as "2.3 GB" and 12.6 GB as "13 GB".
    std::swprintf(buf, 64, L"%ld MB", mb < 1 ? 1L : mb);
  } else if (gb < 10.0) {
    std::swprintf(buf, 64, L"%.1f GB", gb);
  } else {
    std::swprintf(buf, 64, L"%ld GB", std::lround(gb));
  }
  return buf;
}

bool App::IsWorkspaceOwner(const std::wstring& workspaceId) const {
  const auto* ws = FindWorkstation(workspaceId);
  // An unknown workspace or an empty role counts as owner, so true does not prove that the role
  // was read.
  if (!ws || ws->org_role.empty()) return true;
  return ws->org_role == L"owner";
}

void App::ApplyCapacityGate(const Ref<xaml::Control>& control) {
  if (!control) return;
  // This sets the enabled state both ways, so it overrides an earlier disable by the caller. The
  // null tooltip below removes the busy text left from a previous call.
  control->IsEnabled(CanProvision);
  if (CanProvision)
    xaml::ToolTipService::SetToolTip(control, Ref<xaml::Object>());
  else
    xaml::ToolTipService::SetToolTip(control, std::wstring(L"All resources are busy right now"));
}

std::vector<int32_t> App::VramChoices() const {
  std::vector<int32_t> out;
  // Sizes are compared by exact megabytes and kept in catalog order, so 24564 and 24576 are two
  // choices.
  for (const auto& s : Catalog.sizes)
    if (std::find(out.begin(), out.end(), s.vram_mb) == out.end()) out.push_back(s.vram_mb);
  return out;
}

std::wstring App::MachineSessionsKey(const pelora::orchestrator::Workstation& ws) {
  std::vector<std::wstring> parts;
  for (const auto& [machine, hold] : ws.machine_sessions)
    if (!hold.device_id.empty()) parts.push_back(pelora::util::PairKey(machine, hold));
  return pelora::util::JoinSorted(std::move(parts));
}

std::string App::AccessRemovedText(const std::string& orgName) {
  return "An owner of " + orgName +
         " took it away. Anything you started there keeps running, and the owners can see it. Your other "
         "workspaces are in the switcher.";
}

std::string App::OnlyWorkspaceText(const std::string& orgName) {
  return "This is the only workspace in " + orgName +
         ". The organization can live without one, and a new workspace gets a new address.";
}

}  // namespace PeloraWindows::implementation
