// /v1/workspaces/...: how the command-line program creates, shows, renames,
// deletes and pauses workspaces.
#include <algorithm>

#include "testing/fake_service/cli_routes.h"
#include "testing/fake_service/model.h"

namespace pelora::testing::cli_routes {

using fake::Json;

namespace {

// Null stands for both "no such workspace" and "not visible to this caller", which keeps the two
// apart from nobody but the caller's own 404. The pointer leads into the state, so writes through
// it change the stored workspace.
Json* Visible(Call& c, const std::string& id) {
  Json* ws = fake::FindWorkspace(c.state, id);
  return (ws != nullptr && fake::CanSee(c.state, *ws, c.sub)) ? ws : nullptr;
}

// find on a value that isn't an object returns end, so such a body gives "" just like a missing
// key or a value that isn't a string.
std::string TextOf(const Json& b, const char* key) {
  auto it = b.find(key);
  return (b.is_object() && it != b.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

void RegisterCliWorkspaceRoutes(FakeService& s) {
  s.Route("POST", "/v1/workspaces", [](const Request& r, Call& c) {
    Json b = fake::ParseJson(r.body);
    if (!b.is_object()) return ErrorReply(400, "the body must be a JSON object");
    std::string org_id = TextOf(b, "org_id");
    if (org_id.empty()) {
      // Without an "org_id" the first organization in the list that has the caller as a member is
      // taken.
      for (Json& org : c.state["orgs"]) {
        if (fake::FindMember(org, c.sub)) {
          org_id = org.value("id", "");
          break;
        }
      }
    }
    // Covers a caller who belongs to no organization as well as an "org_id" in which the caller
    // has no role.
    if (org_id.empty() || fake::RoleIn(c.state, org_id, c.sub).empty()) {
      return ErrorReply(409, "Create or join an organization first.", "no_org");
    }
    const std::string name = TextOf(b, "name");
    Json ws = {{"id", fake::NewId("ws")},
               {"name", name.empty() ? "Workspace" : name},
               {"size_id", c.state.value("catalog", Json::object()).value("base", Json::object()).value("id", "base")},
               {"status", "provisioning"},
               {"storage_gb", 64},
               {"home_used_gb", 0},
               {"region", c.eu ? "eu-central-1" : "us-east-1"},
               {"org_id", org_id},
               {"user_id", c.sub},
               {"access", Json::array()},
               {"updated_at", fake::NowText()}};
    // The slug starts out equal to the generated id, not derived from the name.
    ws["slug"] = ws["id"];
    c.state["workstations"].push_back(ws);
    // Called after the push_back, since it is given only the id and the record has to be in the
    // state by then.
    c.service.PublishWorkspace(ws.value("id", ""));
    return JsonReply(fake::WorkspaceView(c.state, ws, c.sub), 201);
  });

  s.Route("GET", "/v1/workspaces/{id}", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return ErrorReply(404, "workspace not found");
    // The view is wrapped in "workstation" here, while creation answers the view itself.
    return JsonReply({{"workstation", fake::WorkspaceView(c.state, *ws, c.sub)}});
  });

  s.Route("PATCH", "/v1/workspaces/{id}", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return ErrorReply(404, "workspace not found");
    std::string name = TextOf(fake::ParseJson(r.body), "name");
    // Refuses an empty name and one made of spaces and tabs only. A name that passes is stored as
    // sent, with its outer spaces kept.
    if (name.find_first_not_of(" \t") == std::string::npos) return ErrorReply(400, "name can't be empty");
    (*ws)["name"] = name;
    c.service.PublishWorkspace(r.Param("id"));
    return Response::Status(204);
  });

  // Visible's result goes on unchecked, null included, so DeleteWorkspace chooses the answer for a
  // workspace that wasn't found.
  s.Route("DELETE", "/v1/workspaces/{id}",
          [](const Request& r, Call& c) { return fake::DeleteWorkspace(c, Visible(c, r.Param("id"))); });

  // Sets the status whatever it was before, so pausing twice gives 204 both times.
  s.Route("POST", "/v1/workspaces/{id}/pause", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("id"));
    if (ws == nullptr) return ErrorReply(404, "workspace not found");
    (*ws)["status"] = "paused";
    c.service.PublishWorkspace(r.Param("id"));
    return Response::Status(204);
  });
}

}  // namespace pelora::testing::cli_routes
