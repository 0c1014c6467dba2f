// Workspaces: the list, create, show, rename, delete, pause, wake and pairing, and the workspace's own stream session.
#include <algorithm>

#include "testing/fake_service/desktop_routes.h"

namespace pelora::testing::fake::desktop {

// Puts the workspace routes on both hosts. The handlers share one shape: Visible turns the path's
// id into a pointer to the stored workspace or null, the handler changes that object in place, and
// PublishWorkspace then tells the live watches. Publishing has to follow the change, because the
// messages are built from the model as it stands at that moment. Route holds the model's lock
// around the whole handler, so the pointer can't be pulled away by another request.
void WorkspaceRoutes(FakeService& s) {
  s.Route("GET", "/v1/workstations",
          [](const Request&, Call& c) { return JsonReply(WorkspaceListView(c.state, c.sub)); });

  // The checks run in a fixed order and the first that fails decides the reply: organization
  // (409), spend cap (402), then prepaid credit (402). The model is changed only after all of them
  // pass.
  s.Route("POST", "/v1/workstations", [](const Request& r, Call& c) {
    Json b = Body(r);
    std::string org_id = Text(b, "org_id");
    // Without an org_id the workspace goes to the first organization in the model that lists the
    // caller as a member. If there is none, org_id stays empty and the next check answers 409.
    if (org_id.empty()) {
      for (Json& org : c.state["orgs"]) {
        if (FindMember(org, c.sub)) {
          org_id = org.value("id", "");
          break;
        }
      }
    }
    // RoleIn is empty for an unknown organization as well as for one the caller isn't in, so both
    // get the same no_org reply as a caller without any organization.
    if (org_id.empty() || RoleIn(c.state, org_id, c.sub).empty()) {
      return ErrorReply(409, "Create or join an organization first.", "no_org");
    }
    if (c.state.value("spend_cap", Json::object()).value("reached", false)) {
      return ErrorReply(402, "The spend cap is reached.", "spend_cap_reached");
    }
    // A prepaid organization without credit starts nothing, as for machines.
    if (Json* org = FindOrg(c.state, org_id)) {
      // A missing credit object counts as 0 cents, so a prepaid organization needs at least 1
      // available cent to pass. Organizations that aren't prepaid skip the credit test.
      if (org->value("prepaid", false) && org->value("credit", Json::object()).value("available_cents", 0) <= 0) {
        return ErrorReply(402, "This organization is out of credit.", "credit_exhausted");
      }
    }
    // With require_checkout the workspace is stored as pending_payment, a status that the wake
    // route answers with 402 and a checkout address; otherwise it begins as starting.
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
    // The model gets its own copy, so changes to the local ws after this line would not be stored.
    // Growing the array may also move its elements, so pointers to other workspaces must not be
    // kept across it.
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
    // The workspace's details are merged beside "workstation" at the top level of the reply, not
    // inside it. The contains checks come first because operator[] on a missing key would add a
    // null entry to the model.
    if (c.state.contains("details") && c.state["details"].contains(r.Param("id"))) {
      for (auto& [k, v] : c.state["details"][r.Param("id")].items()) reply[k] = v;
    }
    return JsonReply(reply);
  });

  s.Route("PATCH", "/v1/workstations/{id}", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return NotFound("workspace");
    std::string name = Text(Body(r), "name");
    // Refused before anything is stored, so a failed rename sends no message to the watches.
    if (name.empty()) return ErrorReply(400, "name can't be empty");
    (*ws)["name"] = name;
    c.service.PublishWorkspace(r.Param("id"));
    // The reply is the bare workspace, unlike create and show, which wrap it in "workstation".
    return JsonReply(WorkspaceView(c.state, *ws, c.sub));
  });

  // A null from Visible is passed on as it is; DeleteWorkspace answers it with 404.
  s.Route("DELETE", "/v1/workstations/{id}",
          [](const Request& r, Call& c) { return DeleteWorkspace(c, Visible(c, r.Param("id"))); });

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
    // Tested before the spend cap, so an unpaid workspace still gets its checkout address when the
    // cap is reached. The body is built by hand because ErrorReply carries only error and code.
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
    // Recorded before the hook runs, so the pairing is in the model even if the hook throws. The
    // hook runs with the model locked: it may use the model on this thread, but must not wait for
    // another thread that needs it.
    c.state["pairings"].push_back({{"workspace_id", r.Param("id")}, {"body", b}});
    // The service passes the PIN on to the workspace's (or machine's) host.
    if (auto hook = c.service.GetPairHook()) hook(r.Param("id"), Text(b, "machine"), Text(b, "pin"));
    return JsonReply({{"paired", true}});
  });

  // The null entry in this and the next two routes selects the workspace's own session instead of
  // a machine's.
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

}  // namespace pelora::testing::fake::desktop
