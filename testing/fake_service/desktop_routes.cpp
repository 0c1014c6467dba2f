// The endpoints the desktop program calls, over the shared model.
#include <algorithm>
#include <regex>

#include "testing/fake_service/model.h"

namespace pelora::testing::fake {

namespace {

Json& Slot(Json& state, const char* area, const std::string& key, Json init) {
  Json& a = state[area];
  if (!a.is_object()) a = Json::object();
  if (!a.contains(key)) a[key] = std::move(init);
  return a[key];
}

Json Body(const Request& r) {
  Json b = ParseJson(r.body);
  return b.is_object() ? b : Json::object();
}

std::string Text(const Json& b, const char* key) {
  auto it = b.find(key);
  return (it != b.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

std::string UserName(Json& state, const std::string& sub) {
  Json* u = FindUser(state, sub);
  return u == nullptr ? sub : u->value("name", sub);
}

// The workspace of a workspace-scoped route, when the caller may see it.
Json* Visible(Call& c, const std::string& ws_id) {
  Json* ws = FindWorkspace(c.state, ws_id);
  return (ws != nullptr && CanSee(c.state, *ws, c.sub)) ? ws : nullptr;
}

Json* FindMachineEntry(Json& state, const std::string& ws_id, const std::string& name) {
  if (!state.contains("machines") || !state["machines"].contains(ws_id)) return nullptr;
  for (Json& e : state["machines"][ws_id]) {
    if (e.value("machine", Json::object()).value("name", "") == name) return &e;
  }
  return nullptr;
}

bool IsOwner(Call& c, const std::string& org_id) { return RoleIn(c.state, org_id, c.sub) == "owner"; }

Response NotFound(const char* what) { return ErrorReply(404, std::string(what) + " not found"); }

// Refusals of a machine start or resume, in the order the service checks them.
std::optional<Response> StartRefusal(Call& c, const Json& ws) {
  const std::string org_id = ws.value("org_id", "");
  if (ws.value("status", "") == "pending_payment") {
    Json body = {
        {"error", "This workspace is waiting for a card."},
        {"code", "workspace_unpaid"},
        {"checkout_url", c.state.value("checkout_base", "https://pelora.invalid/checkout/") + ws.value("id", "")}};
    return JsonReply(body, 402);
  }
  if (Json* org = FindOrg(c.state, org_id)) {
    const Json credit = org->value("credit", Json::object());
    if (org->value("prepaid", false) && credit.value("available_cents", 0) <= 0) {
      return ErrorReply(402, "This organization is out of credit.", "credit_exhausted");
    }
    const int limit = org->value("machine_limit", 0);
    Json running = RunningMachines(c.state, org_id);
    if (limit > 0 && static_cast<int>(running.size()) >= limit) {
      Json body = {{"error", "The machine limit is reached."},
                   {"code", "machine_limit"},
                   {"limit", limit},
                   {"running_machines", running}};
      if (org->contains("next_limit")) body["next"] = (*org)["next_limit"];
      return JsonReply(body, 409);
    }
  }
  return std::nullopt;
}

// Session holds: the workspace's own ("active_session") or a machine's
// (in "machine_sessions", by machine id).
Response StartSession(Call& c, Json& ws, Json* entry, const Request& r) {
  const std::string device = Text(Body(r), "device_id");
  Json* hold = nullptr;
  Json& sessions = ws["machine_sessions"];
  if (!sessions.is_object()) sessions = Json::object();
  std::string machine_id = entry ? (*entry)["machine"].value("id", (*entry)["machine"].value("name", "")) : "";
  if (entry == nullptr) {
    if (ws.contains("active_session") && ws["active_session"].is_object()) hold = &ws["active_session"];
  } else if (sessions.contains(machine_id)) {
    hold = &sessions[machine_id];
  }
  if (hold != nullptr && hold->value("device_id", "") != device) {
    return ErrorReply(409, "This workspace is in use on another device.");
  }
  Json h = {{"device_id", device}, {"claimed_at", NowText()}, {"held_by", UserName(c.state, c.sub)}};
  if (entry == nullptr)
    ws["active_session"] = h;
  else
    sessions[machine_id] = h;
  c.state["stream_sessions"].push_back(
      {{"workspace_id", ws.value("id", "")}, {"machine", machine_id}, {"device_id", device}});
  Json profile = {{"id", "1080p60"}, {"width", 1920}, {"height", 1080}, {"fps", 60}, {"bitrate_kbps", 25000}};
  const std::string id = ws.value("id", "");
  if (c.state.contains("details") && c.state["details"].contains(id) &&
      c.state["details"][id].contains("stream_profile")) {
    profile = c.state["details"][id]["stream_profile"];
  }
  c.service.PublishWorkspace(id);
  return JsonReply({{"stream_profile", profile}});
}

Json* SessionHold(Json& ws, Json* entry) {
  if (entry == nullptr)
    return (ws.contains("active_session") && ws["active_session"].is_object()) ? &ws["active_session"] : nullptr;
  std::string id = (*entry)["machine"].value("id", (*entry)["machine"].value("name", ""));
  if (!ws.contains("machine_sessions") || !ws["machine_sessions"].contains(id)) return nullptr;
  return &ws["machine_sessions"][id];
}

Response Heartbeat(Call& c, Json& ws, Json* entry, const Request& r) {
  // A test's switch: every heartbeat answers this status.
  if (const int status = c.state.value("heartbeat_status", 0); status != 0) {
    return status < 300 ? JsonReply({{"ok", true}}) : ErrorReply(status, "heartbeat refused");
  }
  Json* hold = SessionHold(ws, entry);
  if (hold == nullptr || hold->value("device_id", "") != Text(Body(r), "device_id")) {
    return ErrorReply(409, "This session was taken over.");
  }
  return JsonReply({{"ok", true}});
}

Response EndSession(Call& c, Json& ws, Json* entry, const Request& r) {
  Json* hold = SessionHold(ws, entry);
  if (hold == nullptr || hold->value("device_id", "") != r.QueryParam("device_id")) return NotFound("session");
  if (entry == nullptr)
    ws.erase("active_session");
  else
    ws["machine_sessions"].erase((*entry)["machine"].value("id", (*entry)["machine"].value("name", "")));
  c.service.PublishWorkspace(ws.value("id", ""));
  return Response::Status(204);
}

Json OrgView(Call& c, Json& org) {
  const std::string id = org.value("id", "");
  Json owners = Json::array();
  int people = 0;
  for (const Json& m : org.value("members", Json::array())) {
    ++people;
    if (m.value("role", "") == "owner") {
      Json* u = FindUser(c.state, m.value("sub", ""));
      owners.push_back({{"sub", m.value("sub", "")},
                        {"name", u ? u->value("name", "") : ""},
                        {"email", u ? u->value("email", "") : ""}});
    }
  }
  int workspaces = 0;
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

Json PersonView(Call& c, const Json& m) {
  const std::string sub = m.value("sub", "");
  Json* u = FindUser(c.state, sub);
  Json workspaces = Json::array();
  for (const Json& id : m.value("workspace_ids", Json::array())) {
    Json* ws = id.is_string() ? FindWorkspace(c.state, id.get<std::string>()) : nullptr;
    if (ws) workspaces.push_back({{"id", ws->value("id", "")}, {"name", ws->value("name", "")}});
  }
  return {{"sub", sub},
          {"name", u ? u->value("name", "") : ""},
          {"email", u ? u->value("email", "") : ""},
          {"role", m.value("role", "member")},
          {"you", sub == c.sub},
          {"added_at", m.value("added_at", "")},
          {"every_workspace", m.value("every_workspace", false)},
          {"workspaces", workspaces},
          {"signup_creator", m.value("signup_creator", false)}};
}

// Routes on an organization that only its owners may call.
using OrgAction = std::function<Response(const Request&, Call&, Json& org)>;
ApiHandler OwnerOnly(OrgAction action) {
  return [action](const Request& r, Call& c) {
    Json* org = FindOrg(c.state, r.Param("org"));
    if (org == nullptr || RoleIn(c.state, r.Param("org"), c.sub).empty()) return NotFound("organization");
    if (!IsOwner(c, r.Param("org"))) return ErrorReply(403, "Only owners can do that.");
    return action(r, c, *org);
  };
}

const std::regex kMachineName("^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$");

void WorkspaceRoutes(FakeService& s) {
  s.Route("GET", "/v1/workstations",
          [](const Request&, Call& c) { return JsonReply(WorkspaceListView(c.state, c.sub)); });

  s.Route("POST", "/v1/workstations", [](const Request& r, Call& c) {
    Json b = Body(r);
    std::string org_id = Text(b, "org_id");
    if (org_id.empty()) {
      for (Json& org : c.state["orgs"]) {
        if (FindMember(org, c.sub)) {
          org_id = org.value("id", "");
          break;
        }
      }
    }
    if (org_id.empty() || RoleIn(c.state, org_id, c.sub).empty()) {
      return ErrorReply(409, "Create or join an organization first.", "no_org");
    }
    if (c.state.value("spend_cap", Json::object()).value("reached", false)) {
      return ErrorReply(402, "The spend cap is reached.", "spend_cap_reached");
    }
    // A prepaid organization without credit starts nothing, as for machines.
    if (Json* org = FindOrg(c.state, org_id)) {
      if (org->value("prepaid", false) && org->value("credit", Json::object()).value("available_cents", 0) <= 0) {
        return ErrorReply(402, "This organization is out of credit.", "credit_exhausted");
      }
    }
    Json ws = {{"id", NewId("ws")},
               {"name", Text(b, "name").empty() ? "Workspace" : Text(b, "name")},
               {"size_id", c.state.value("catalog", Json::object()).value("base", Json::object()).value("id", "base")},
               {"status", b.value("require_checkout", false) ? "pending_payment" : "starting"},
               {"storage_gb", 64},
               {"home_used_gb", 0},
               {"stream_quality", Text(b, "stream_quality").empty() ? "1080p60" : Text(b, "stream_quality")},
               {"region", c.eu ? "eu-central-1" : "us-east-1"},
               {"org_id", org_id},
               {"user_id", c.sub},
               {"access", b.value("access", Json::array())},
               {"updated_at", NowText()}};
    ws["slug"] = ws["id"];
    c.state["workstations"].push_back(ws);
    Json reply = {{"workstation", WorkspaceView(c.state, ws, c.sub)}};
    if (ws["status"] == "pending_payment") {
      reply["checkout_url"] = c.state.value("checkout_base", "https://pelora.invalid/checkout/") + ws.value("id", "");
    }
    c.service.PublishWorkspace(ws.value("id", ""));
    return JsonReply(reply, 201);
  });

  s.Route("GET", "/v1/workstations/{id}", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return NotFound("workspace");
    Json reply = {{"workstation", WorkspaceView(c.state, *ws, c.sub)}};
    if (c.state.contains("details") && c.state["details"].contains(r.Param("id"))) {
      for (auto& [k, v] : c.state["details"][r.Param("id")].items()) reply[k] = v;
    }
    return JsonReply(reply);
  });

  s.Route("PATCH", "/v1/workstations/{id}", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return NotFound("workspace");
    std::string name = Text(Body(r), "name");
    if (name.empty()) return ErrorReply(400, "name can't be empty");
    (*ws)["name"] = name;
    c.service.PublishWorkspace(r.Param("id"));
    return JsonReply(WorkspaceView(c.state, *ws, c.sub));
  });

  s.Route("DELETE", "/v1/workstations/{id}", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return NotFound("workspace");
    if (!IsOwner(c, ws->value("org_id", "")) && ws->value("user_id", "") != c.sub) {
      return ErrorReply(409, "Only an owner can delete this workspace.");
    }
    const std::string id = r.Param("id");
    auto& list = c.state["workstations"];
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& w) { return w.value("id", "") == id; }),
               list.end());
    if (c.state.contains("machines")) c.state["machines"].erase(id);
    c.service.PublishWorkspace(id);
    c.service.CloseWorkspaceWatches(id, 1000, "deleted");
    return Response::Status(204);
  });

  s.Route("POST", "/v1/workstations/{id}/pause", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return NotFound("workspace");
    (*ws)["status"] = "paused";
    c.service.PublishWorkspace(r.Param("id"));
    return JsonReply({{"status", "paused"}});
  });

  s.Route("POST", "/v1/workstations/{id}/wake", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return NotFound("workspace");
    const std::string status = ws->value("status", "");
    if (status == "pending_payment") {
      return JsonReply(
          {{"error", "This workspace is waiting for a card."},
           {"code", "workspace_unpaid"},
           {"checkout_url", c.state.value("checkout_base", "https://pelora.invalid/checkout/") + r.Param("id")}},
          402);
    }
    if (c.state.value("spend_cap", Json::object()).value("reached", false)) {
      return ErrorReply(402, "The spend cap is reached.", "spend_cap_reached");
    }
    if (status == "starting" || status == "deleting") return ErrorReply(409, "The workspace is busy.");
    (*ws)["status"] = "running";
    (*ws)["running_since"] = NowText();
    c.service.PublishWorkspace(r.Param("id"));
    return JsonReply({{"status", "running"}});
  });

  s.Route("POST", "/v1/workstations/{id}/pair", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return NotFound("workspace");
    Json b = Body(r);
    if (Text(b, "pin").size() != 4) return ErrorReply(400, "pin must have four digits");
    c.state["pairings"].push_back({{"workspace_id", r.Param("id")}, {"body", b}});
    // The service passes the PIN on to the workspace's (or machine's) host.
    if (auto hook = c.service.GetPairHook()) hook(r.Param("id"), Text(b, "machine"), Text(b, "pin"));
    return JsonReply({{"paired", true}});
  });

  s.Route("POST", "/v1/workstations/{id}/session", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    return ws ? StartSession(c, *ws, nullptr, r) : NotFound("workspace");
  });
  s.Route("POST", "/v1/workstations/{id}/session/heartbeat", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    return ws ? Heartbeat(c, *ws, nullptr, r) : NotFound("workspace");
  });
  s.Route("DELETE", "/v1/workstations/{id}/session", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    return ws ? EndSession(c, *ws, nullptr, r) : NotFound("workspace");
  });
}

void MachineRoutes(FakeService& s) {
  s.Route("GET", "/v1/workspaces/{ws}/machines", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    Json& env =
        Slot(c.state, "environments", r.Param("ws"), {{"versions", Json::array()}, {"retention", 5}, {"current", 0}});
    // The workspace's own limit ("machine_limits" by workspace id, 0 for none);
    // the organization's limit counts running machines and is a start refusal.
    const Json limits = c.state.value("machine_limits", Json::object());
    return JsonReply({{"machines", Slot(c.state, "machines", r.Param("ws"), Json::array())},
                      {"limit", limits.value(r.Param("ws"), 0)},
                      {"current_env", env.value("current", 0)}});
  });

  s.Route("POST", "/v1/workspaces/{ws}/machines", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    Json b = Body(r);
    const std::string name = Text(b, "name");
    if (!std::regex_match(name, kMachineName)) {
      return ErrorReply(400, "use lowercase letters, digits and hyphens for the name");
    }
    if (FindMachineEntry(c.state, r.Param("ws"), name)) return ErrorReply(409, "a machine with that name exists");
    if (auto refusal = StartRefusal(c, *ws)) return *refusal;
    Json machine = {{"id", NewId("m")},
                    {"workspace_id", r.Param("ws")},
                    {"name", name},
                    {"size_id", Text(b, "size_id")},
                    {"status", "starting"},
                    {"storage_gb", 64},
                    {"env_version", b.value("env_version", 0)},
                    {"created_at", NowText()},
                    {"attached_by", c.sub},
                    {"attached_by_name", UserName(c.state, c.sub)}};
    Json entry = {{"machine", machine}, {"env_state", ""}};
    Slot(c.state, "machines", r.Param("ws"), Json::array()).push_back(entry);
    c.service.PublishWorkspace(r.Param("ws"));
    return JsonReply(entry, 201);
  });

  s.Route("GET", "/v1/workspaces/{ws}/machines/{m}", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json* e = FindMachineEntry(c.state, r.Param("ws"), r.Param("m"));
    return e ? JsonReply(*e) : NotFound("machine");
  });

  s.Route("DELETE", "/v1/workspaces/{ws}/machines/{m}", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json* e = FindMachineEntry(c.state, r.Param("ws"), r.Param("m"));
    if (e == nullptr) return NotFound("machine");
    Json& list = c.state["machines"][r.Param("ws")];
    for (size_t i = 0; i < list.size(); ++i) {
      if (&list[i] == e) {
        list.erase(i);
        break;
      }
    }
    c.service.PublishWorkspace(r.Param("ws"));
    return Response::Status(204);
  });

  for (const char* verb : {"pause", "resume"}) {
    const std::string v = verb;
    s.Route("POST", "/v1/workspaces/{ws}/machines/{m}/" + v, [v](const Request& r, Call& c) {
      Json* ws = Visible(c, r.Param("ws"));
      if (ws == nullptr) return NotFound("workspace");
      Json* e = FindMachineEntry(c.state, r.Param("ws"), r.Param("m"));
      if (e == nullptr) return NotFound("machine");
      if (v == "resume") {
        if ((*e)["machine"].value("status", "") == "running") return JsonReply(*e);
        if (auto refusal = StartRefusal(c, *ws)) return *refusal;
        (*e)["machine"]["status"] = "running";
        (*e)["machine"]["running_since"] = NowText();
      } else {
        (*e)["machine"]["status"] = "paused";
        (*e)["machine"]["paused_since"] = NowText();
      }
      c.service.PublishWorkspace(r.Param("ws"));
      return JsonReply(*e);
    });
  }

  s.Route("POST", "/v1/workspaces/{ws}/machines/{m}/jobs", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json* e = FindMachineEntry(c.state, r.Param("ws"), r.Param("m"));
    if (e == nullptr) return NotFound("machine");
    const std::string command = Text(Body(r), "command");
    if (command.empty()) return ErrorReply(400, "command is required");
    Json job = {{"id", NewId("job")},           {"machine_id", (*e)["machine"].value("id", "")},
                {"machine_name", r.Param("m")}, {"command", command},
                {"status", "queued"},           {"reason", ""},
                {"queued_at", NowText()},       {"running_seconds", 0}};
    Slot(c.state, "jobs", r.Param("ws"), Json::array()).push_back(job);
    return JsonReply({{"job", job}}, 201);
  });

  s.Route("GET", "/v1/workspaces/{ws}/jobs", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    return JsonReply({{"jobs", Slot(c.state, "jobs", r.Param("ws"), Json::array())}});
  });

  s.Route("POST", "/v1/workspaces/{ws}/jobs/{job}/cancel", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json* job = FindById(Slot(c.state, "jobs", r.Param("ws"), Json::array()), r.Param("job"));
    if (job == nullptr) return NotFound("job");
    const std::string status = job->value("status", "");
    if (status == "succeeded" || status == "failed" || status == "canceled") {
      return ErrorReply(409, "the job has ended");
    }
    (*job)["status"] = "canceled";
    (*job)["ended_at"] = NowText();
    return JsonReply(*job);
  });

  s.Route("POST", "/v1/workspaces/{ws}/machines/{m}/session", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    Json* e = ws ? FindMachineEntry(c.state, r.Param("ws"), r.Param("m")) : nullptr;
    return e ? StartSession(c, *ws, e, r) : NotFound("machine");
  });
  s.Route("POST", "/v1/workspaces/{ws}/machines/{m}/session/heartbeat", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    Json* e = ws ? FindMachineEntry(c.state, r.Param("ws"), r.Param("m")) : nullptr;
    return e ? Heartbeat(c, *ws, e, r) : NotFound("machine");
  });
  s.Route("DELETE", "/v1/workspaces/{ws}/machines/{m}/session", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    Json* e = ws ? FindMachineEntry(c.state, r.Param("ws"), r.Param("m")) : nullptr;
    return e ? EndSession(c, *ws, e, r) : NotFound("machine");
  });
}

void AppsAndEnvironmentRoutes(FakeService& s) {
  auto apps_of = [](Call& c, const std::string& ws) -> Json& {
    return Slot(c.state, "applications", ws,
                {{"rows", Json::array()},
                 {"offers", Json::array()},
                 {"installed", Json::array()},
                 {"snapshots", Json::object()},
                 {"current_version", 0},
                 {"setup", Json::object()},
                 {"capable", true}});
  };
  s.Route("GET", "/v1/workspaces/{ws}/applications", [apps_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    return JsonReply(apps_of(c, r.Param("ws")));
  });
  s.Route("POST", "/v1/workspaces/{ws}/applications/probe", [apps_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    apps_of(c, r.Param("ws"))["probed_at"] = NowText();
    return Response::Status(204);
  });
  s.Route("PUT", "/v1/workspaces/{ws}/applications/setup", [apps_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json b = Body(r);
    if (!b.contains("hidden") || !b["hidden"].is_boolean()) return ErrorReply(400, "hidden must be true or false");
    Json& apps = apps_of(c, r.Param("ws"));
    apps["setup"]["hidden"] = b["hidden"];
    return JsonReply(apps["setup"]);
  });
  s.Route("POST", "/v1/workspaces/{ws}/applications/operations", [apps_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json b = Body(r);
    const std::string verb = Text(b, "verb");
    if (verb != "install" && verb != "update") return ErrorReply(400, "verb must be install or update");
    Json& ops = Slot(c.state, "app_operations", r.Param("ws"), Json::object());
    const std::string request_id = Text(b, "request_id");
    for (auto& [id, op] : ops.items()) {
      if (!request_id.empty() && op.value("request_id", "") == request_id) return JsonReply(op, 200);
    }
    Json op = {{"id", NewId("op")},
               {"verb", verb},
               {"status", "running"},
               {"apps", b.value("apps", Json::array())},
               {"plan", b.value("apps", Json::array())},
               {"current", ""},
               {"results", Json::object()},
               {"skipped", Json::array()},
               {"download_bytes", 0},
               {"cancel_requested", false},
               {"created_at", NowText()},
               {"log_tail", ""},
               {"log_truncated", false},
               {"request_id", request_id}};
    ops[op.value("id", "")] = op;
    apps_of(c, r.Param("ws"))["operation"] = op;
    return JsonReply(op, 202);
  });
  s.Route("GET", "/v1/workspaces/{ws}/applications/operations/{op}", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json& ops = Slot(c.state, "app_operations", r.Param("ws"), Json::object());
    return ops.contains(r.Param("op")) ? JsonReply(ops[r.Param("op")]) : NotFound("operation");
  });
  s.Route("DELETE", "/v1/workspaces/{ws}/applications/operations/{op}", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json& ops = Slot(c.state, "app_operations", r.Param("ws"), Json::object());
    if (!ops.contains(r.Param("op"))) return NotFound("operation");
    ops[r.Param("op")]["cancel_requested"] = true;
    return JsonReply(ops[r.Param("op")]);
  });

  auto env_of = [](Call& c, const std::string& ws) -> Json& {
    return Slot(c.state, "environments", ws, {{"versions", Json::array()}, {"retention", 5}, {"current", 0}});
  };
  s.Route("GET", "/v1/workspaces/{ws}/environment", [env_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    return JsonReply(env_of(c, r.Param("ws")));
  });
  s.Route("POST", "/v1/workspaces/{ws}/environment", [env_of](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    if (ws->value("status", "") != "running") return ErrorReply(409, "start the workspace before saving it");
    Json& env = env_of(c, r.Param("ws"));
    int next = 1;
    for (const Json& v : env["versions"]) next = std::max(next, v.value("version", 0) + 1);
    Json b = Body(r);
    Json version = {{"version", next},
                    {"snapshot_id", NewId("snap")},
                    {"size_gb", ws->value("home_used_gb", 0)},
                    {"created_at", NowText()},
                    {"completed", true}};
    // The switch "env_save_incomplete" leaves the new version unfinished, as a
    // real save is for minutes; a test finishes it through WithState.
    if (c.state.value("env_save_incomplete", false)) version["completed"] = false;
    if (!Text(b, "description").empty()) version["description"] = Text(b, "description");
    env["versions"].push_back(version);
    env["current"] = next;
    return JsonReply({{"version", next}, {"note", ""}}, 202);
  });
  s.Route("PATCH", "/v1/workspaces/{ws}/environment/{version}", [env_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json& env = env_of(c, r.Param("ws"));
    for (Json& v : env["versions"]) {
      if (std::to_string(v.value("version", 0)) == r.Param("version")) {
        v["description"] = Text(Body(r), "description");
        return JsonReply(v);
      }
    }
    return NotFound("version");
  });
}

void CatalogAndAccountRoutes(FakeService& s) {
  s.Route("GET", "/v1/catalog",
          [](const Request&, Call& c) { return JsonReply(c.state.value("catalog", Json::object())); });
  s.Route("GET", "/v1/catalog/apps",
          [](const Request&, Call& c) { return JsonReply(c.state.value("app_catalog", Json::object())); });
  s.Route("GET", "/v1/capacity",
          [](const Request&, Call& c) { return JsonReply(c.state.value("capacity", Json::object())); });

  s.Route("GET", "/v1/account/ssh-keys", [](const Request&, Call& c) {
    return JsonReply({{"keys", Slot(c.state, "ssh_keys", c.sub, Json::array())}});
  });
  s.Route("POST", "/v1/account/ssh-keys", [](const Request& r, Call& c) {
    Json b = Body(r);
    const std::string key = Text(b, "public_key");
    static const std::regex kKey("^(ssh-ed25519|ssh-rsa|ecdsa-sha2-nistp256) [A-Za-z0-9+/=]+( .*)?$");
    if (!std::regex_match(key, kKey)) return ErrorReply(400, "that doesn't look like an SSH public key");
    Json& keys = Slot(c.state, "ssh_keys", c.sub, Json::array());
    for (const Json& k : keys) {
      if (k.value("public_key", "") == key) return ErrorReply(409, "you already added that key");
    }
    Json item = {{"id", NewId("key")},
                 {"label", Text(b, "label")},
                 {"fingerprint", "SHA256:" + NewId("fp")},
                 {"key_type", key.substr(0, key.find(' '))},
                 {"created_at", NowText()},
                 {"public_key", key}};
    keys.push_back(item);
    return JsonReply(item, 201);
  });
  s.Route("DELETE", "/v1/account/ssh-keys/{id}", [](const Request& r, Call& c) {
    Json& keys = Slot(c.state, "ssh_keys", c.sub, Json::array());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].value("id", "") == r.Param("id")) {
        keys.erase(i);
        return Response::Status(204);
      }
    }
    return NotFound("key");
  });

  s.Route("POST", "/v1/account/avatar-upload-url", [](const Request& r, Call& c) {
    const std::string type = Text(Body(r), "content_type");
    if (type != "image/png" && type != "image/jpeg") return ErrorReply(400, "pictures must be PNG or JPEG");
    const std::string id = NewId("avatar");
    const std::string base = (c.eu ? c.service.EuBaseUrl() : c.service.DefaultBaseUrl());
    c.state["avatars"][id] = {{"content_type", type}, {"owner", c.sub}, {"bytes", 0}};
    return JsonReply({{"put_url", base + "/uploads/avatars/" + id}, {"public_url", base + "/avatars/" + id}});
  });
  // The upload address carries its own authority, as a signed storage URL does.
  s.Route(
      "PUT", "/uploads/avatars/{id}",
      [](const Request& r, Call& c) {
        Json& avatars = c.state["avatars"];
        if (!avatars.is_object() || !avatars.contains(r.Param("id"))) return ErrorReply(403, "unknown upload address");
        if (r.HeaderValue("Content-Type") != avatars[r.Param("id")].value("content_type", "")) {
          return ErrorReply(403, "content type differs from the one signed");
        }
        avatars[r.Param("id")]["bytes"] = r.body.size();
        return Response::Status(200);
      },
      /*auth=*/false);

  s.Route("DELETE", "/v1/account", [](const Request&, Call& c) {
    for (const Json& gone : c.state.value("deleted_accounts", Json::array()))
      if (gone == c.sub) return NotFound("account");
    c.state["deleted_accounts"].push_back(c.sub);
    return Response::Status(204);
  });

  s.Route("GET", "/v1/sessions", [](const Request&, Call& c) {
    return JsonReply({{"sessions", Slot(c.state, "sessions", c.sub, Json::array())}});
  });
  s.Route("DELETE", "/v1/sessions/{id}", [](const Request& r, Call& c) {
    Json& list = Slot(c.state, "sessions", c.sub, Json::array());
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].value("id", "") == r.Param("id")) {
        list.erase(i);
        return Response::Status(204);
      }
    }
    return NotFound("session");
  });
  s.Route("POST", "/v1/sessions/signout-all", [](const Request&, Call& c) {
    Json& list = Slot(c.state, "sessions", c.sub, Json::array());
    Json keep = Json::array();
    for (const Json& sess : list) {
      if (sess.value("current", false)) keep.push_back(sess);
    }
    list = keep;
    return Response::Status(204);
  });

  s.Route("GET", "/v1/account/job-emails", [](const Request&, Call& c) {
    Json& settings = Slot(c.state, "job_emails", c.sub, "long");
    return JsonReply({{"setting", settings}});
  });
  s.Route("PUT", "/v1/account/job-emails", [](const Request& r, Call& c) {
    const std::string word = Text(Body(r), "setting");
    if (word != "long" && word != "all" && word != "failures" && word != "none") {
      return ErrorReply(400, "setting must be long, all, failures or none");
    }
    c.state["job_emails"][c.sub] = word;
    return Response::Status(204);
  });
  s.Route("POST", "/v1/account/totp-qr", [](const Request& r, Call&) {
    const std::string uri = Text(Body(r), "uri");
    if (uri.rfind("otpauth://totp/", 0) != 0) return ErrorReply(400, "uri must be an otpauth address");
    // A stand-in picture: the PNG signature and the URI, enough for a test to
    // see bytes arrive unchanged.
    std::string png("\x89PNG\r\n\x1a\n", 8);
    return Response::Text(png + uri, 200, "image/png");
  });

  s.Route("POST", "/v1/events", [](const Request& r, Call& c) {
    Json b = ParseJson(r.body);
    if (!b.is_object()) return ErrorReply(400, "the body must be a JSON object");
    c.state["events"].push_back(b);
    return Response::Status(202);
  });
}

void BillingRoutes(FakeService& s) {
  s.Route("GET", "/v1/billing/overview", [](const Request& r, Call& c) {
    std::string org_id = r.QueryParam("org");
    Json* org = nullptr;
    if (!org_id.empty()) {
      org = FindOrg(c.state, org_id);
      if (org == nullptr || RoleIn(c.state, org_id, c.sub).empty()) return NotFound("organization");
    } else {
      for (Json& o : c.state["orgs"]) {
        if (FindMember(o, c.sub)) {
          org = &o;
          break;
        }
      }
    }
    Json reply = org ? org->value("billing_overview", Json::object()) : Json::object();
    if (!reply.contains("configured")) reply["configured"] = false;
    if (c.state.contains("spend_cap")) reply["spend_cap"] = c.state["spend_cap"];
    if (org) {
      Json view = OrgView(c, *org);
      reply["org"] = {{"id", view["id"]},
                      {"name", view["name"]},
                      {"role", view["role"]},
                      {"signup", view["signup"]},
                      {"your_customer", view["your_customer"]}};
      for (const char* k : {"card_added_by", "card_added_by_you", "card_holder"}) {
        if (org->contains(k)) reply["org"][k] = (*org)[k];
      }
      // Whose card it is depends on who asks.
      if (org->contains("card_added_by") && (*org)["card_added_by"].is_object() &&
          (*org)["card_added_by"].contains("sub"))
        reply["org"]["card_added_by_you"] = (*org)["card_added_by"].value("sub", "") == c.sub;
    }
    return JsonReply(reply);
  });
  s.Route("GET", "/v1/orgs/{org}/credit", [](const Request& r, Call& c) {
    Json* org = FindOrg(c.state, r.Param("org"));
    if (org == nullptr || RoleIn(c.state, r.Param("org"), c.sub).empty()) return NotFound("organization");
    if (!org->contains("credit")) return NotFound("credit");
    return JsonReply((*org)["credit"]);
  });
  s.Route("GET", "/v1/workspaces/{ws}/billing", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    Json bill = Slot(c.state, "workspace_billing", r.Param("ws"), Json::object());
    bill["workspace_id"] = r.Param("ws");
    bill["workspace"] = ws->value("name", "");
    bill["role"] = RoleIn(c.state, ws->value("org_id", ""), c.sub);
    return JsonReply(bill);
  });
  s.Route("PUT", "/v1/workspaces/{ws}/budget", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json b = Body(r);
    if (!b.contains("cap_cents") || !b["cap_cents"].is_number() || b["cap_cents"].get<double>() < 0) {
      return ErrorReply(400, "cap_cents must be a number of cents");
    }
    Json& bill = Slot(c.state, "workspace_billing", r.Param("ws"), Json::object());
    bill["budget"]["cap_cents"] = b["cap_cents"];
    return JsonReply(bill["budget"]);
  });
  s.Route("GET", "/v1/referrals",
          [](const Request&, Call& c) { return JsonReply(c.state.value("referrals", Json::object())); });
  s.Route("GET", "/v1/payers", [](const Request&, Call& c) {
    if (!c.state.contains("payers")) return ErrorReply(501, "payers are not offered");
    return JsonReply({{"payers", c.state["payers"]}});
  });
  s.Route("PUT", "/v1/payers/{id}/details", [](const Request& r, Call& c) {
    Json* payer = c.state.contains("payers") ? FindById(c.state["payers"], r.Param("id")) : nullptr;
    if (payer == nullptr) return NotFound("payer");
    Json b = Body(r);
    if (Text(b, "email").find('@') == std::string::npos) return ErrorReply(400, "an email for invoices is needed");
    (*payer)["details"] = b;
    return JsonReply(*payer);
  });
  s.Route("PUT", "/v1/billing/spend-cap", [](const Request& r, Call& c) {
    Json b = Body(r);
    if (!b.contains("cap_cents") || !b["cap_cents"].is_number()) return ErrorReply(400, "cap_cents must be a number");
    if (!r.QueryParam("org").empty() && !IsOwner(c, r.QueryParam("org")))
      return ErrorReply(404, "organization not found");
    Json& cap = c.state["spend_cap"];
    if (!cap.is_object()) cap = {{"spent_cents", 0}, {"reached", false}, {"reached_at", 0}, {"fixed", false}};
    cap["cap_cents"] = b["cap_cents"];
    const double limit = b["cap_cents"].get<double>();
    cap["reached"] = limit > 0 && cap.value("spent_cents", 0) >= limit;
    return JsonReply(cap);
  });
}

void OrgRoutes(FakeService& s) {
  s.Route("GET", "/v1/orgs", [](const Request&, Call& c) {
    Json orgs = Json::array();
    for (Json& org : c.state["orgs"]) {
      if (FindMember(org, c.sub)) orgs.push_back(OrgView(c, org));
    }
    Json* user = FindUser(c.state, c.sub);
    return JsonReply(
        {{"orgs", orgs},
         {"default_org_id", user ? user->value("default_org_id", c.state.value("default_org_id", "")) : ""}});
  });
  s.Route("POST", "/v1/orgs", [](const Request& r, Call& c) {
    const std::string name = Text(Body(r), "name");
    if (name.empty()) return ErrorReply(400, "name can't be empty");
    Json org = {{"id", NewId("org")},
                {"name", name},
                {"created_at", NowText()},
                {"machine_limit", 1},
                {"members", Json::array({{{"sub", c.sub}, {"role", "owner"}, {"added_at", NowText()}}})},
                {"invitations", Json::array()}};
    c.state["orgs"].push_back(org);
    return JsonReply(OrgView(c, c.state["orgs"].back()), 201);
  });
  s.Route("PATCH", "/v1/orgs/{org}", OwnerOnly([](const Request& r, Call& c, Json& org) {
            const std::string name = Text(Body(r), "name");
            if (name.empty()) return ErrorReply(400, "name can't be empty");
            org["name"] = name;
            return JsonReply(OrgView(c, org));
          }));
  s.Route("DELETE", "/v1/orgs/{org}", OwnerOnly([](const Request& r, Call& c, Json& org) {
            if (Text(Body(r), "name") != org.value("name", ""))
              return ErrorReply(400, "type the organization's name to delete it");
            const std::string id = org.value("id", "");
            for (const Json& ws : c.state.value("workstations", Json::array())) {
              if (ws.value("org_id", "") == id) return ErrorReply(409, "delete the organization's workspaces first");
            }
            auto& list = c.state["orgs"];
            list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& o) { return o.value("id", "") == id; }),
                       list.end());
            return Response::Status(204);
          }));
  s.Route("GET", "/v1/orgs/{org}/people", [](const Request& r, Call& c) {
    Json* org = FindOrg(c.state, r.Param("org"));
    if (org == nullptr || RoleIn(c.state, r.Param("org"), c.sub).empty()) return NotFound("organization");
    Json people = Json::array();
    for (const Json& m : org->value("members", Json::array())) people.push_back(PersonView(c, m));
    return JsonReply({{"role", RoleIn(c.state, r.Param("org"), c.sub)},
                      {"people", people},
                      {"invitations", org->value("invitations", Json::array())}});
  });
  s.Route(
      "POST", "/v1/orgs/{org}/invitations", OwnerOnly([](const Request& r, Call& c, Json& org) {
        Json b = Body(r);
        const std::string email = Text(b, "email");
        const std::string role = Text(b, "role");
        if (email.find('@') == std::string::npos) return ErrorReply(400, "that email address doesn't look right");
        if (role != "member" && role != "owner") return ErrorReply(400, "role must be member or owner");
        Json workspaces = Json::array();
        for (const Json& id : b.value("workspace_ids", Json::array())) {
          Json* ws = id.is_string() ? FindWorkspace(c.state, id.get<std::string>()) : nullptr;
          if (ws) workspaces.push_back({{"id", ws->value("id", "")}, {"name", ws->value("name", "")}});
        }
        Json* me = FindUser(c.state, c.sub);
        Json inv = {
            {"id", NewId("inv")},
            {"email", email},
            {"role", role},
            {"workspaces", workspaces},
            {"invited_by",
             {{"sub", c.sub}, {"name", me ? me->value("name", "") : ""}, {"email", me ? me->value("email", "") : ""}}},
            {"invited_via", "email"},
            {"created_at", NowText()},
            {"expires_at", ""},
            {"state", "pending"}};
        org["invitations"].push_back(inv);
        return JsonReply(inv, 201);
      }));
  s.Route("POST", "/v1/orgs/{org}/invitations/{inv}/resend", OwnerOnly([](const Request& r, Call&, Json& org) {
            Json* inv = FindById(org["invitations"], r.Param("inv"));
            if (inv == nullptr) return NotFound("invitation");
            (*inv)["resent_at"] = NowText();
            return JsonReply(*inv);
          }));
  s.Route("DELETE", "/v1/orgs/{org}/invitations/{inv}", OwnerOnly([](const Request& r, Call&, Json& org) {
            Json& list = org["invitations"];
            for (size_t i = 0; i < list.size(); ++i) {
              if (list[i].value("id", "") == r.Param("inv")) {
                list.erase(i);
                return Response::Status(204);
              }
            }
            return NotFound("invitation");
          }));
  s.Route("DELETE", "/v1/orgs/{org}/people/{user}", OwnerOnly([](const Request& r, Call& c, Json& org) {
            if (r.Param("user") == c.sub) return ErrorReply(409, "leave the organization instead");
            Json& list = org["members"];
            for (size_t i = 0; i < list.size(); ++i) {
              if (list[i].value("sub", "") == r.Param("user")) {
                list.erase(i);
                for (const Json& ws : c.state.value("workstations", Json::array())) {
                  if (ws.value("org_id", "") == org.value("id", "")) c.service.PublishWorkspace(ws.value("id", ""));
                }
                return Response::Status(204);
              }
            }
            return NotFound("person");
          }));
  s.Route("PUT", "/v1/orgs/{org}/people/{user}/role", OwnerOnly([](const Request& r, Call& c, Json& org) {
            Json* m = FindMember(org, r.Param("user"));
            if (m == nullptr) return NotFound("person");
            const std::string role = Text(Body(r), "role");
            if (role != "member" && role != "owner") return ErrorReply(400, "role must be member or owner");
            (*m)["role"] = role;
            return JsonReply(PersonView(c, *m));
          }));
  s.Route("PUT", "/v1/orgs/{org}/people/{user}/workspaces", OwnerOnly([](const Request& r, Call& c, Json& org) {
            Json* m = FindMember(org, r.Param("user"));
            if (m == nullptr) return NotFound("person");
            Json ids = Body(r).value("workspace_ids", Json::array());
            if (!ids.is_array()) return ErrorReply(400, "workspace_ids must be a list");
            (*m)["workspace_ids"] = ids;
            for (const Json& ws : c.state.value("workstations", Json::array())) {
              if (ws.value("org_id", "") == org.value("id", "")) c.service.PublishWorkspace(ws.value("id", ""));
            }
            return JsonReply(PersonView(c, *m));
          }));
  s.Route("POST", "/v1/orgs/{org}/leave", [](const Request& r, Call& c) {
    Json* org = FindOrg(c.state, r.Param("org"));
    if (org == nullptr || FindMember(*org, c.sub) == nullptr) return NotFound("organization");
    int owners = 0;
    for (const Json& m : (*org)["members"]) owners += m.value("role", "") == "owner";
    if (IsOwner(c, r.Param("org")) && owners <= 1)
      return ErrorReply(409, "hand the organization to another owner first");
    Json& list = (*org)["members"];
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].value("sub", "") == c.sub) {
        list.erase(i);
        break;
      }
    }
    return Response::Status(204);
  });
  s.Route("POST", "/v1/orgs/{org}/transfer", OwnerOnly([](const Request& r, Call& c, Json& org) {
            Json* to = FindMember(org, Text(Body(r), "to"));
            if (to == nullptr) return ErrorReply(400, "the new owner must be a member");
            (*to)["role"] = "owner";
            if (Json* me = FindMember(org, c.sub)) (*me)["role"] = "member";
            return JsonReply(OrgView(c, org));
          }));

  s.Route("GET", "/v1/workspaces/{ws}/people", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    Json* org = FindOrg(c.state, ws->value("org_id", ""));
    Json owners = Json::array(), members = Json::array();
    if (org) {
      for (const Json& m : org->value("members", Json::array())) {
        Json p = PersonView(c, m);
        Json row = {{"sub", p["sub"]},   {"name", p["name"]}, {"email", p["email"]},
                    {"role", p["role"]}, {"you", p["you"]},   {"has_access", CanSee(c.state, *ws, m.value("sub", ""))}};
        (m.value("role", "") == "owner" ? owners : members).push_back(row);
      }
    }
    return JsonReply({{"owners", owners}, {"members", members}});
  });
  s.Route("PUT", "/v1/workspaces/{ws}/people", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    if (!IsOwner(c, ws->value("org_id", ""))) return ErrorReply(403, "Only owners can do that.");
    Json subs = Body(r).value("subs", Json::array());
    if (!subs.is_array()) return ErrorReply(400, "subs must be a list");
    (*ws)["access"] = subs;
    c.service.PublishWorkspace(r.Param("ws"));
    return JsonReply({{"subs", subs}});
  });
}

}  // namespace

void RegisterDesktopRoutes(FakeService& s) {
  WorkspaceRoutes(s);
  MachineRoutes(s);
  AppsAndEnvironmentRoutes(s);
  CatalogAndAccountRoutes(s);
  BillingRoutes(s);
  OrgRoutes(s);
}

}  // namespace pelora::testing::fake
