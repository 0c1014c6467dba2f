/*
 * Finds, filters and reshapes entries of the JSON model for the route handlers and the watches.
 * The Find functions return pointers into the model itself, so a caller must hold the model's lock
 * and drop the pointer once the array it points into grows or shrinks. CanSee decides visibility,
 * the view functions build copies fit to send, and DeleteWorkspace ties lookup, permission and
 * publishing together. The clock has its own lock and serves the whole process, not one fake.
 */
#include "testing/fake_service/model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <random>

#include "testing/fake_service/fake_service.h"

namespace pelora::testing::fake {

Json ParseJson(std::string_view text) { return Json::parse(text.begin(), text.end(), nullptr, false); }

Json* FindById(Json& list, std::string_view id, std::string_view key) {
  if (!list.is_array()) return nullptr;
  // Looked up without a copy per element: a model of thousands of
  // workspaces is searched on every request.
  const std::string name(key);
  for (Json& el : list) {
    if (!el.is_object()) continue;
    auto it = el.find(name);
    // An element without the key counts as having an empty id, so searching for "" finds the first
    // such element. A value that isn't a string never matches.
    if (it == el.end() ? id.empty() : (it->is_string() && it->get_ref<const std::string&>() == id)) return &el;
  }
  return nullptr;
}

Json* FindUser(Json& state, std::string_view sub) {
  // The contains test, here and in the finders below, keeps a lookup from adding a null entry,
  // which operator[] does for a missing key.
  return state.contains("users") ? FindById(state["users"], sub, "sub") : nullptr;
}

Json* FindOrg(Json& state, std::string_view org_id) {
  return state.contains("orgs") ? FindById(state["orgs"], org_id) : nullptr;
}

Json* FindWorkspace(Json& state, std::string_view ws_id) {
  return state.contains("workstations") ? FindById(state["workstations"], ws_id) : nullptr;
}

Json* FindMember(Json& org, std::string_view sub) {
  return org.contains("members") ? FindById(org["members"], sub, "sub") : nullptr;
}

// Empty means no such organization or no membership; a member record without a role reads as
// "member". Callers use the empty result as the test for non-members.
std::string RoleIn(Json& state, std::string_view org_id, std::string_view sub) {
  Json* org = FindOrg(state, org_id);
  if (org == nullptr) return {};
  Json* m = FindMember(*org, sub);
  return m == nullptr ? std::string() : m->value("role", "member");
}

namespace {
bool ListHas(const Json& obj, const char* key, std::string_view value) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return false;
  for (const Json& v : *it) {
    if (v.is_string() && v.get<std::string>() == value) return true;
  }
  return false;
}
}  // namespace

bool CanSee(Json& state, const Json& ws, std::string_view sub) {
  const std::string org_id = ws.value("org_id", "");
  const std::string id = ws.value("id", "");
  // The creator passes before the organization is looked at, so they keep seeing the workspace
  // even after leaving it. All others must be members: a listing in "access" alone doesn't help a
  // non-member.
  if (ws.value("user_id", "") == sub) return true;
  Json* org = FindOrg(state, org_id);
  if (org == nullptr) return false;
  Json* m = FindMember(*org, sub);
  if (m == nullptr) return false;
  if (m->value("role", "member") == "owner" || m->value("every_workspace", false)) return true;
  // Access may be recorded on the workspace or on the member, and either is enough, so taking it
  // away means clearing both.
  return ListHas(ws, "access", sub) || ListHas(*m, "workspace_ids", id);
}

Json WorkspaceView(Json& state, const Json& ws, std::string_view sub) {
  // Works on a copy, so the erased keys stay in the model, where CanSee needs them.
  Json view = ws;
  const std::string org_id = ws.value("org_id", "");
  view.erase("org_id");
  view.erase("user_id");
  view.erase("access");
  if (Json* org = FindOrg(state, org_id)) {
    view["org"] = {{"id", org_id}, {"name", org->value("name", "")}, {"role", RoleIn(state, org_id, sub)}};
  }
  return view;
}

Json WorkspaceListView(Json& state, std::string_view sub) {
  Json list = Json::array();
  for (const Json& ws : state.value("workstations", Json::array())) {
    // Entries that aren't objects are skipped first, because value() inside CanSee would throw on
    // them.
    if (ws.is_object() && CanSee(state, ws, sub)) list.push_back(WorkspaceView(state, ws, sub));
  }
  Json reply = {{"workstations", list},
                {"can_provision", state.value("can_provision", true)},
                {"size_availability", state.value("size_availability", Json::object())}};
  // Sent only when the model has one; the two keys above are always present, with defaults.
  if (state.contains("spend_cap")) reply["spend_cap"] = state["spend_cap"];
  return reply;
}

Json WorkspaceStatusMessage(Json& state, const Json& ws) {
  Json msg = {{"status", ws.value("status", "")}};
  const std::string id = ws.value("id", "");
  if (state.contains("details") && state["details"].contains(id)) {
    const Json& d = state["details"][id];
    if (d.contains("runtime") && d["runtime"].is_object()) {
      // The stage falls back to the phase: details with only "phase": "booting" send "stage":
      // "booting".
      msg["runtime"] = {{"stage", d["runtime"].value("stage", d["runtime"].value("phase", ""))}};
    }
  }
  return msg;
}

std::string NewId(std::string_view prefix) {
  static std::atomic<uint32_t> counter{0};
  static const uint32_t seed = std::random_device{}();
  char buf[16];
  // Multiplying by an odd number and XOR with a fixed seed both keep 32-bit values distinct, so
  // ids repeat only after 2^32 calls. With seed 0 the first two calls would give 9e3779b1 and
  // 3c6ef362. The seed differs between runs, so read ids from replies instead of expecting fixed
  // ones.
  std::snprintf(buf, sizeof buf, "%08x", seed ^ (++counter * 2654435761u));
  return std::string(prefix) + "-" + buf;
}

namespace {
std::mutex clockMutex;
std::function<int64_t()> clockSource;
}  // namespace

int64_t NowSeconds() {
  {
    std::lock_guard lk(clockMutex);
    // The replacement clock runs with clockMutex held, and that mutex isn't recursive: the
    // function must not call NowSeconds, NowText or SetFakeServiceClock itself.
    if (clockSource) return clockSource();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace pelora::testing::fake

namespace pelora::testing {

void SetFakeServiceClock(std::function<int64_t()> unixSeconds) {
  std::lock_guard lk(fake::clockMutex);
  fake::clockSource = std::move(unixSeconds);
}

}  // namespace pelora::testing

namespace pelora::testing::fake {

std::string NowText() {
  std::time_t t = static_cast<std::time_t>(NowSeconds());
  std::tm tm{};
  // Converts to UTC, as the Z in the format promises, into a local struct, so concurrent callers
  // share no buffer. Second 0 gives "1970-01-01T00:00:00Z".
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Json RunningMachines(Json& state, std::string_view org_id) {
  Json out = Json::array();
  for (const Json& ws : state.value("workstations", Json::array())) {
    if (ws.value("org_id", "") != org_id) continue;
    const std::string ws_id = ws.value("id", "");
    if (!state.contains("machines") || !state["machines"].contains(ws_id)) continue;
    for (const Json& e : state["machines"][ws_id]) {
      const Json& m = e.value("machine", Json::object());
      const std::string status = m.value("status", "");
      // A starting machine counts as well, so the limit can't be passed by starting several before
      // the first is running.
      if (status == "running" || status == "starting") {
        out.push_back({{"name", m.value("name", "")}, {"workspace", ws.value("name", "")}, {"workspace_id", ws_id}});
      }
    }
  }
  return out;
}

Response DeleteWorkspace(Call& c, Json* ws) {
  if (ws == nullptr) return ErrorReply(404, "workspace not found");
  // Seeing a workspace isn't enough to delete it: a member who was only given access gets 403.
  if (RoleIn(c.state, ws->value("org_id", ""), c.sub) != "owner" && ws->value("user_id", "") != c.sub) {
    return ErrorReply(403, "Only an owner can delete this workspace.");
  }
  // Copied first because ws points into the array erased from below and must not be used after
  // that.
  const std::string id = ws->value("id", "");
  auto& list = c.state["workstations"];
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& w) { return w.value("id", "") == id; }),
             list.end());
  if (c.state.contains("machines")) c.state["machines"].erase(id);
  // Runs after the erase, so list watches receive the list without this workspace. Its single
  // watches get nothing from this call and are closed by the next line with 1000, a normal end,
  // not the 1008 used for lost access.
  c.service.PublishWorkspace(id);
  c.service.CloseWorkspaceWatches(id, 1000, "deleted");
  return Response::Status(204);
}

}  // namespace pelora::testing::fake
