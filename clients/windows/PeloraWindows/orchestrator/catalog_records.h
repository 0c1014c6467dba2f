#pragma once
// The price and size catalog (GET /v1/catalog) and its reader. Reading rules:
// see workstation_records.h. A new Catalog holds the prices the screens show
// before the first reply arrives.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "PeloraWindows/orchestrator/read_error.h"

namespace pelora::orchestrator {

struct SizeOption {
  std::wstring id;
  int32_t vram_mb = 0;
  int32_t ram_gb = 0;
  std::wstring gpu;
  std::wstring vram_label;
  std::wstring ram_label;
  int32_t hourly_cents = 0;
  double hourly_usd = 0.0;
  int32_t delta_cents = 0;
  int32_t ram_mb = 0;
  bool available = true;
};

struct StreamQuality {
  std::wstring id;
  std::wstring label;
  std::wstring short_label;
  std::wstring bitrate_label;
  int32_t price_cents_per_stream_hour = 0;
};

struct Catalog {
  SizeOption base;
  bool workspace_always_on = false;
  std::vector<SizeOption> sizes;
  double storage_cents_per_gb_month = 15.0;
  double shared_cents_per_gb_month = 11.0;
  int32_t shared_ia_days = 14;
  double egress_cents_per_gb = 10.0;
  int32_t min_disk_gb = 64;
  std::vector<StreamQuality> stream_qualities;
  std::wstring stream_quality_default = L"1080p60";
};

bool ParseCatalog(const std::wstring& text, Catalog& catalog);
SizeOption ParseSizeOption(const nlohmann::json& obj);

}  // namespace pelora::orchestrator
