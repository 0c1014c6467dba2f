/*
 * Turns the catalog reply text into a Catalog, using ParseSizeOption for the base size and for
 * each listed size. The new catalog is built in a local object and moved to the caller at the very
 * end. A false return or a ReadError from a plain-key reader therefore leaves the caller's catalog
 * as it was.
 */
#include "PeloraWindows/orchestrator/catalog_records.h"

#include "PeloraWindows/orchestrator/detail/json_read.h"

namespace pelora::orchestrator {

using namespace detail;

SizeOption ParseSizeOption(const Json& obj) {
  SizeOption s;
  s.id = PText(obj, "id");
  s.vram_mb = PInt(obj, "vram_mb");
  s.ram_gb = PInt(obj, "ram_gb");
  s.gpu = PText(obj, "gpu");
  s.vram_label = PText(obj, "vram_label");
  s.ram_label = PText(obj, "ram_label");
  s.hourly_cents = PInt(obj, "hourly_cents");
  // Read as a typed key: a string here gives 0.0, whereas a string in hourly_cents raises
  // ReadError.
  s.hourly_usd = TDouble(obj, "hourly_usd").value_or(0.0);
  s.delta_cents = PInt(obj, "delta_cents");
  // A numeric ram_mb wins; otherwise the value is derived from ram_gb.
  if (auto mb = TInt(obj, "ram_mb")) {
    s.ram_mb = *mb;
  } else {
    // Clamped like every other number: a huge ram_gb must not overflow.
    int64_t mb64 = static_cast<int64_t>(s.ram_gb) * 1024;
    // For example, ram_gb 16 gives 16384, while 3000000 gives 3072000000, which is stored as
    // 2147483647.
    s.ram_mb = mb64 > INT32_MAX ? INT32_MAX : (mb64 < INT32_MIN ? INT32_MIN : static_cast<int32_t>(mb64));
  }
  s.available = PBool(obj, "available", true);
  return s;
}

bool ParseCatalog(const std::wstring& text, Catalog& catalog) {
  Json body;
  if (!ParseObjectBody(text, body)) return false;
  const Json* base = TObject(body, "base");
  if (base == nullptr) return false;
  Catalog fresh;
  fresh.base = ParseSizeOption(*base);
  if (const Json* sizes = TArray(body, "sizes")) {
    for (const Json& el : *sizes) {
      // Elements that are not objects are skipped, but a wrongly typed plain key inside an object
      // still ends the whole read.
      if (el.is_object()) fresh.sizes.push_back(ParseSizeOption(el));
    }
  }
  // The defaults from here on repeat the member initializers of Catalog; keep both in step, or a
  // missing key will read differently from a new Catalog.
  fresh.storage_cents_per_gb_month = PDouble(body, "storage_cents_per_gb_month", 15.0);
  fresh.workspace_always_on = TBool(body, "workspace_always_on").value_or(false);
  fresh.shared_cents_per_gb_month = PDouble(body, "shared_cents_per_gb_month", 11.0);
  fresh.shared_ia_days = PInt(body, "shared_ia_days", 14);
  fresh.egress_cents_per_gb = PDouble(body, "egress_cents_per_gb", 10.0);
  fresh.min_disk_gb = PInt(body, "min_disk_gb", 64);
  if (const Json* qualities = TArray(body, "stream_qualities")) {
    for (const Json& el : *qualities) {
      if (!el.is_object()) continue;
      StreamQuality q;
      q.id = PText(el, "id");
      if (q.id.empty()) continue;
      q.label = PText(el, "label", q.id);
      // Fallbacks chain from id to label to short_label when keys are missing or null; an empty
      // string counts as given and stays empty.
      q.short_label = PText(el, "short_label", q.label);
      q.bitrate_label = PText(el, "bitrate_label");
      q.price_cents_per_stream_hour = PInt(el, "price_cents_per_stream_hour");
      fresh.stream_qualities.push_back(std::move(q));
    }
  }
  fresh.stream_quality_default = PText(body, "stream_quality_default", L"1080p60");
  catalog = std::move(fresh);
  return true;
}

}  // namespace pelora::orchestrator
