// The spend summary and price estimates, computed from the model's running
// workspaces and machines and the catalog's prices (or served from "spend").
// As the service bills: compute while a workspace or machine runs (a machine
// also while it starts: it was asked for and is being set up), disks by what
// is written on them; the period to date is what the workspaces' billing says
// they spent.
#include <algorithm>
#include <cmath>

#include "testing/fake_service/cli_routes.h"
#include "testing/fake_service/model.h"

namespace pelora::testing::cli_routes {

using fake::Json;

namespace {

int64_t StorageHourly(const Json& catalog, int64_t gb) {
  // Cents per GB-month spread over the 730 hours of a month.
  return static_cast<int64_t>(
      std::llround(static_cast<double>(gb) * catalog.value("storage_cents_per_gb_month", 0.0) / 730.0));
}

const Json* SizeIn(const Json& catalog, const std::string& id) {
  if (catalog.contains("sizes")) {
    for (const Json& s : catalog["sizes"]) {
      if (s.value("id", "") == id) return &s;
    }
  }
  return nullptr;
}

// The service's word for a machine being set up.
std::string MachineStatus(const Json& m) {
  const std::string s = m.value("status", "");
  return s == "starting" ? "provisioning" : s;
}

Json Spend(Call& c, const std::string& org) {
  if (c.state.contains("spend")) return c.state["spend"];
  const Json catalog = c.state.value("catalog", Json::object());
  const Json billing = c.state.value("workspace_billing", Json::object());
  Json units = Json::array();
  int64_t hourly = 0, spent = 0;
  for (const Json& ws : c.state.value("workstations", Json::array())) {
    if (!fake::CanSee(c.state, ws, c.sub)) continue;
    if (!org.empty() && ws.value("org_id", "") != org) continue;
    const std::string status = ws.value("status", "");
    const bool running = status == "running";
    int64_t compute = running ? catalog.value("base", Json::object()).value("hourly_cents", int64_t(0)) : 0;
    int64_t storage = StorageHourly(catalog, ws.value("home_used_gb", int64_t(0)));
    spent += billing.value(ws.value("id", ""), Json::object()).value("spent_cents", int64_t(0));
    units.push_back({{"kind", "workspace"},
                     {"name", ""},
                     {"size_id", ws.value("size_id", "")},
                     {"running", running},
                     {"status", status},
                     {"compute_hourly_cents", compute},
                     {"storage_hourly_cents", storage},
                     {"hourly_cents", compute + storage}});
    hourly += compute + storage;
    const Json machines = c.state.value("machines", Json::object()).value(ws.value("id", ""), Json::array());
    for (const Json& e : machines) {
      const Json m = e.value("machine", Json::object());
      const std::string mstatus = MachineStatus(m);
      const bool mrunning = mstatus == "running";
      const Json* size = SizeIn(catalog, m.value("size_id", ""));
      const bool billed = mrunning || mstatus == "provisioning";
      int64_t mcompute = (billed && size) ? size->value("hourly_cents", int64_t(0)) : 0;
      int64_t mstorage = StorageHourly(catalog, m.value("home_used_gb", int64_t(0)));
      units.push_back({{"kind", "machine"},
                       {"name", m.value("name", "")},
                       {"size_id", m.value("size_id", "")},
                       {"running", mrunning},
                       {"status", mstatus},
                       {"compute_hourly_cents", mcompute},
                       {"storage_hourly_cents", mstorage},
                       {"hourly_cents", mcompute + mstorage}});
      hourly += mcompute + mstorage;
    }
  }
  const Json period = c.state.value("spend_period", Json::object());
  const Json cap = c.state.value("spend_cap", Json::object());
  const int64_t toDate = period.value("period_to_date_cents", spent);
  const int64_t capCents = cap.value("cap_cents", int64_t(0));
  int64_t runway = (capCents > 0 && hourly > 0) ? std::max<int64_t>(0, (capCents - toDate) * 60 / hourly) : 0;
  return {{"hourly_cents", hourly},
          {"daily_cents", hourly * 24},
          {"units", units},
          {"period_spent_cents", period.value("period_spent_cents", toDate)},
          // Nothing of the running period is invoiced yet.
          {"period_open_cents", period.value("period_open_cents", toDate)},
          {"period_to_date_cents", toDate},
          {"cap_cents", capCents},
          {"cap_fixed", cap.value("fixed", false)},
          {"runway_minutes", runway},
          {"shared_included", true}};
}

}  // namespace

void RegisterCliSpendRoutes(FakeService& s) {
  s.Route("GET", "/v1/spend", [](const Request& r, Call& c) { return JsonReply(Spend(c, r.QueryParam("org"))); });

  s.Route("GET", "/v1/spend/estimate", [](const Request& r, Call& c) {
    const Json catalog = c.state.value("catalog", Json::object());
    const Json* size = SizeIn(catalog, r.QueryParam("size"));
    if (size == nullptr) return ErrorReply(404, "no size called " + r.QueryParam("size"));
    // A new disk holds nothing and so costs nothing at first; a disk size
    // asked about is priced as that much written.
    int64_t disk = catalog.value("min_disk_gb", int64_t(64)), written = 0;
    if (r.HasQueryParam("disk")) disk = written = std::stoll("0" + r.QueryParam("disk"));
    Json spend = Spend(c, r.QueryParam("org"));
    const int64_t hourly = size->value("hourly_cents", int64_t(0)) + StorageHourly(catalog, written);
    const int64_t current = spend.value("hourly_cents", int64_t(0));
    const int64_t total = current + hourly;
    const int64_t toDate = spend.value("period_to_date_cents", int64_t(0));
    const int64_t capCents = spend.value("cap_cents", int64_t(0));
    return JsonReply(
        {{"size_id", size->value("id", "")},
         {"storage_gb", disk},
         {"hourly_cents", hourly},
         {"daily_cents", hourly * 24},
         {"current_hourly_cents", current},
         {"total_hourly_cents", total},
         {"total_daily_cents", total * 24},
         {"period_to_date_cents", toDate},
         {"cap_cents", capCents},
         {"cap_fixed", spend.value("cap_fixed", false)},
         {"runway_minutes", (capCents > 0 && total > 0) ? std::max<int64_t>(0, (capCents - toDate) * 60 / total) : 0}});
  });
}

}  // namespace pelora::testing::cli_routes
