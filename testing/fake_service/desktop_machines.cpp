// A workspace's machines, their actions, jobs and stream sessions.
#include <optional>
#include <regex>

#include "testing/fake_service/desktop_routes.h"

namespace pelora::testing::fake::desktop {

namespace {

// Looks a machine up by name, not id, within one workspace. The contains checks keep a lookup from
// creating empty lists. The result points into the stored list, so callers can change the entry
// through it, but adding to or erasing from that list can invalidate it.
Json* FindMachineEntry(Json& state, const std::string& ws_id, const std::string& name) {
  if (!state.contains("machines") || !state["machines"].contains(ws_id)) return nullptr;
  for (Json& e : state["machines"][ws_id]) {
    if (e.value("machine", Json::object()).value("name", "") == name) return &e;
  }
  return nullptr;
}

// Refusals of a machine start or resume, in the order the service checks them.
std::optional<Response> StartRefusal(Call& c, const Json& ws) {
  const std::string org_id = ws.value("org_id", "");
  // Checked before the organization is looked at. Credit is refused with a 402 as well, so the
  // code field is what tells the two apart.
  if (ws.value("status", "") == "pending_payment") {
    // The workspace id is appended directly to checkout_base, so a configured base must end with
    // its own separator.
    Json body = {
        {"error", "This workspace is waiting for a card."},
        {"code", "workspace_unpaid"},
        {"checkout_url", c.state.value("checkout_base", "https://pelora.invalid/checkout/") + ws.value("id", "")}};
    return JsonReply(body, 402);
  }
  // A workspace whose organization isn't found skips the credit and limit checks and may start.
  if (Json* org = FindOrg(c.state, org_id)) {
    // Missing credit counts as zero, so a prepaid organization without a credit object is refused.
    // One that isn't prepaid passes whatever its balance.
    const Json credit = org->value("credit", Json::object());
    if (org->value("prepaid", false) && credit.value("available_cents", 0) <= 0) {
      return ErrorReply(402, "This organization is out of credit.", "credit_exhausted");
    }
    const int limit = org->value("machine_limit", 0);
    Json running = RunningMachines(c.state, org_id);
    // The machine about to start is not in the count yet, hence >=: with a limit of 1 and one
    // machine running, 1 >= 1 refuses the second. A limit of 0, or none stored, means unlimited.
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

// Allows 1 to 32 characters: one at each end, which can't be a hyphen, and up to 30 between. "a"
// and "box-1" match; "-a", "a-", "Box" and an empty name don't.
const std::regex kMachineName("^[a-z0-9]([a-z0-9-]{0,30}[a-z0-9])?$");

}  // namespace

// Registers the machine, job and session handlers. Each one first resolves the workspace through
// Visible, then the machine or job where the path names one. Machine entries live in "machines"
// and jobs in "jobs", both by workspace id, while session holds are kept on the workspace itself.
// Creating, deleting, pausing and resuming publish the workspace after the state has changed; job
// routes don't publish.
void MachineRoutes(FakeService& s) {
  s.Route("GET", "/v1/workspaces/{ws}/machines", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    // Slot saves this default when the workspace has no environment record, so even a read can add
    // one. Its current version is then 0.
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
    // Names must be unique within a workspace because the other routes find a machine by name.
    // This comes before StartRefusal, so a duplicate gets its 409 even when the organization is
    // out of credit.
    if (FindMachineEntry(c.state, r.Param("ws"), name)) return ErrorReply(409, "a machine with that name exists");
    if (auto refusal = StartRefusal(c, *ws)) return *refusal;
    // A new machine is stored as "starting"; among these routes, pause and resume are what change
    // that. A missing size_id is kept as an empty string.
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
      // Compared by address, since e points into this very list. The erase makes e invalid, so the
      // loop stops at once and e isn't used again.
      if (&list[i] == e) {
        list.erase(i);
        break;
      }
    }
    c.service.PublishWorkspace(r.Param("ws"));
    return Response::Status(204);
  });

  for (const char* verb : {"pause", "resume"}) {
    // The handler outlives this loop, so it captures its own string copy of the verb.
    const std::string v = verb;
    s.Route("POST", "/v1/workspaces/{ws}/machines/{m}/" + v, [v](const Request& r, Call& c) {
      Json* ws = Visible(c, r.Param("ws"));
      if (ws == nullptr) return NotFound("workspace");
      Json* e = FindMachineEntry(c.state, r.Param("ws"), r.Param("m"));
      if (e == nullptr) return NotFound("machine");
      // Pausing is never refused for payment, credit or limits, and pausing twice stamps a new
      // paused_since.
      if (v == "resume") {
        // Resuming a running machine succeeds without changing running_since or publishing. It
        // must come before StartRefusal, where the machine would count against its own limit: with
        // a limit of 1, it would get a 409.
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
    // Jobs are kept by workspace and carry the machine's id and name, so deleting the machine
    // leaves its jobs in the list.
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
    // The search covers this workspace's jobs only; a job id from another workspace answers 404.
    Json* job = FindById(Slot(c.state, "jobs", r.Param("ws"), Json::array()), r.Param("job"));
    if (job == nullptr) return NotFound("job");
    const std::string status = job->value("status", "");
    // These three statuses are final. A queued job can be canceled once; a second cancel finds
    // "canceled" and gets the 409.
    if (status == "succeeded" || status == "failed" || status == "canceled") {
      return ErrorReply(409, "the job has ended");
    }
    (*job)["status"] = "canceled";
    (*job)["ended_at"] = NowText();
    return JsonReply(*job);
  });

  s.Route("POST", "/v1/workspaces/{ws}/machines/{m}/session", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    // A hidden workspace and an unknown machine both end as "machine not found" here. Passing a
    // non-null entry is what makes StartSession use the machine's hold instead of the workspace's
    // own.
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

}  // namespace pelora::testing::fake::desktop
