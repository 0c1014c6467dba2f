// The endpoints the desktop program calls, over the shared model: the helpers
// its areas share and the registration of every area (desktop_<area>.cpp).
#include "testing/fake_service/desktop_routes.h"

namespace pelora::testing::fake {

namespace desktop {

namespace {

// Finds the current hold without creating anything: a null entry means the workspace's own
// session, otherwise the machine's. Returns null when nobody holds it. The pointer leads into ws
// and is dead once that hold is erased.
Json* SessionHold(Json& ws, Json* entry) {
  if (entry == nullptr)
    return (ws.contains("active_session") && ws["active_session"].is_object()) ? &ws["active_session"] : nullptr;
  // Falls back to the name for a machine without an id. StartSession and EndSession build the same
  // key; if one differed, a hold would be stored under one key and looked for under another.
  std::string id = (*entry)["machine"].value("id", (*entry)["machine"].value("name", ""));
  if (!ws.contains("machine_sessions") || !ws["machine_sessions"].contains(id)) return nullptr;
  return &ws["machine_sessions"][id];
}

}  // namespace

// Returns a reference to state[area][key], creating what is missing. init is used only when the
// key is absent, so existing data wins over a caller's default. An area that isn't an object is
// replaced by an empty one. Writes through the result persist; callers that want a scratch value
// must copy it.
Json& Slot(Json& state, const char* area, const std::string& key, Json init) {
  Json& a = state[area];
  if (!a.is_object()) a = Json::object();
  if (!a.contains(key)) a[key] = std::move(init);
  return a[key];
}

// A body that parses to a list or a bare value becomes an empty object, so handlers can look up
// fields without checking the type first.
Json Body(const Request& r) {
  Json b = ParseJson(r.body);
  return b.is_object() ? b : Json::object();
}

// Reads a string field without throwing, which value() would do on a number. Missing, wrongly
// typed and empty all come back as "", so callers refuse them with one check.
std::string Text(const Json& b, const char* key) {
  auto it = b.find(key);
  return (it != b.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Falls back to the sub both for an unknown user and for one without a name.
std::string UserName(Json& state, const std::string& sub) {
  Json* u = FindUser(state, sub);
  return u == nullptr ? sub : u->value("name", sub);
}

// The workspace of a workspace-scoped route, when the caller may see it.
Json* Visible(Call& c, const std::string& ws_id) {
  Json* ws = FindWorkspace(c.state, ws_id);
  // Unknown and forbidden workspaces both give null, so callers answer the same 404 for either.
  return (ws != nullptr && CanSee(c.state, *ws, c.sub)) ? ws : nullptr;
}

// False as well for callers with no role in the organization, as the comparison needs the exact
// word "owner".
bool IsOwner(Call& c, const std::string& org_id) { return RoleIn(c.state, org_id, c.sub) == "owner"; }

Response NotFound(const char* what) { return ErrorReply(404, std::string(what) + " not found"); }

// Session holds: the workspace's own ("active_session") or a machine's
// (in "machine_sessions", by machine id).
Response StartSession(Call& c, Json& ws, Json* entry, const Request& r) {
  const std::string device = Text(Body(r), "device_id");
  Json* hold = nullptr;
  Json& sessions = ws["machine_sessions"];
  if (!sessions.is_object()) sessions = Json::object();
  std::string machine_id = entry ? (*entry)["machine"].value("id", (*entry)["machine"].value("name", "")) : "";
  // A null entry means the session is for the workspace itself. The two kinds of hold are
  // separate: one on the workspace doesn't block one on a machine.
  if (entry == nullptr) {
    if (ws.contains("active_session") && ws["active_session"].is_object()) hold = &ws["active_session"];
  } else if (sessions.contains(machine_id)) {
    hold = &sessions[machine_id];
  }
  // The hold belongs to a device, not a user. If "a" holds it, "b" gets the 409, while "a" may
  // start again and gets a fresh claimed_at.
  if (hold != nullptr && hold->value("device_id", "") != device) {
    return ErrorReply(409, "This workspace is in use on another device.");
  }
  Json h = {{"device_id", device}, {"claimed_at", NowText()}, {"held_by", UserName(c.state, c.sub)}};
  if (entry == nullptr)
    ws["active_session"] = h;
  else
    sessions[machine_id] = h;
  // A running record of successful starts: EndSession doesn't remove from it, and a restart by the
  // same device adds another row. The machine is empty for a workspace session.
  c.state["stream_sessions"].push_back(
      {{"workspace_id", ws.value("id", "")}, {"machine", machine_id}, {"device_id", device}});
  Json profile = {{"id", "1080p60"}, {"width", 1920}, {"height", 1080}, {"fps", 60}, {"bitrate_kbps", 25000}};
  const std::string id = ws.value("id", "");
  if (c.state.contains("details") && c.state["details"].contains(id) &&
      c.state["details"][id].contains("stream_profile")) {
    // A stored profile replaces the default whole, so it has to carry every field a client needs.
    profile = c.state["details"][id]["stream_profile"];
  }
  c.service.PublishWorkspace(id);
  return JsonReply({{"stream_profile", profile}});
}

Response Heartbeat(Call& c, Json& ws, Json* entry, const Request& r) {
  // A test's switch: every heartbeat answers this status.
  if (const int status = c.state.value("heartbeat_status", 0); status != 0) {
    // With 200 set, the reply is ok even if nobody holds the session; with 409 set, even the
    // rightful device is refused. The hold isn't looked at in either case.
    return status < 300 ? JsonReply({{"ok", true}}) : ErrorReply(status, "heartbeat refused");
  }
  Json* hold = SessionHold(ws, entry);
  // A missing hold and another device's hold give the same 409. A good heartbeat changes nothing
  // in the state.
  if (hold == nullptr || hold->value("device_id", "") != Text(Body(r), "device_id")) {
    return ErrorReply(409, "This session was taken over.");
  }
  return JsonReply({{"ok", true}});
}

Response EndSession(Call& c, Json& ws, Json* entry, const Request& r) {
  Json* hold = SessionHold(ws, entry);
  // The device id comes from the query string here, whereas start and heartbeat read it from the
  // body. Another device can't end the session and gets a 404.
  if (hold == nullptr || hold->value("device_id", "") != r.QueryParam("device_id")) return NotFound("session");
  if (entry == nullptr)
    ws.erase("active_session");
  else
    ws["machine_sessions"].erase((*entry)["machine"].value("id", (*entry)["machine"].value("name", "")));
  c.service.PublishWorkspace(ws.value("id", ""));
  return Response::Status(204);
}

// Builds the caller's view of an organization. The people and workspace counts are recomputed from
// the members and workstations on each call, so no stored totals need updating. The role depends
// on the caller, so the view isn't shared between users.
Json OrgView(Call& c, Json& org) {
  const std::string id = org.value("id", "");
  Json owners = Json::array();
  int people = 0;
  for (const Json& m : org.value("members", Json::array())) {
    ++people;
    if (m.value("role", "") == "owner") {
      // An owner without a user record stays in the list with an empty name and email.
      Json* u = FindUser(c.state, m.value("sub", ""));
      owners.push_back({{"sub", m.value("sub", "")},
                        {"name", u ? u->value("name", "") : ""},
                        {"email", u ? u->value("email", "") : ""}});
    }
  }
  int workspaces = 0;
  // Adds 1 for each match: of three workspaces, two with this org_id give 2.
  for (const Json& ws : c.state.value("workstations", Json::array())) workspaces += ws.value("org_id", "") == id;
  return {{"id", id},
          {"name", org.value("name", "")},
          {"role", RoleIn(c.state, id, c.sub)},
          {"signup", org.value("signup", false)},
          {"your_customer", org.value("your_customer", false)},
          {"payer_chargeable", org.value("payer_chargeable", false)},
          {"created_at", org.value("created_at", "")},
          {"owners", owners},
          {"workspaces", workspaces},
          {"people", people}};
}

}  // namespace desktop

// Passes the same service to every area, so they all share its state. A new area has to be called
// here, or its endpoints are never registered.
void RegisterDesktopRoutes(FakeService& s) {
  desktop::WorkspaceRoutes(s);
  desktop::MachineRoutes(s);
  desktop::AppsAndEnvironmentRoutes(s);
  desktop::CatalogAndAccountRoutes(s);
  desktop::BillingRoutes(s);
  desktop::OrgRoutes(s);
}

}  // namespace pelora::testing::fake
