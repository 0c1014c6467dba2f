// Organizations, their people and invitations, roles, leaving and ownership, and who may use a workspace.
#include <algorithm>
#include <functional>

#include "testing/fake_service/desktop_routes.h"

namespace pelora::testing::fake::desktop {

namespace {

// Turns a membership record into what clients see, joining in the user's name and email and the
// workspace names. A member without a user record is still listed, with both left empty. The "you"
// field depends on the caller, so a view belongs to one request.
Json PersonView(Call& c, const Json& m) {
  const std::string sub = m.value("sub", "");
  Json* u = FindUser(c.state, sub);
  Json workspaces = Json::array();
  for (const Json& id : m.value("workspace_ids", Json::array())) {
    // Ids that aren't strings or no longer match a workspace are skipped, so the view can be
    // shorter than the stored list.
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
// Wraps an action in the checks its route needs. Outsiders get the same 404 as for an organization
// that doesn't exist, members who aren't owners get a 403, and only then does the action run. It
// receives the stored organization by reference, so its edits persist. The action is captured by
// value because the handler is called long after registration.
ApiHandler OwnerOnly(OrgAction action) {
  return [action](const Request& r, Call& c) {
    Json* org = FindOrg(c.state, r.Param("org"));
    if (org == nullptr || RoleIn(c.state, r.Param("org"), c.sub).empty()) return NotFound("organization");
    if (!IsOwner(c, r.Param("org"))) return ErrorReply(403, "Only owners can do that.");
    return action(r, c, *org);
  };
}

}  // namespace

// Registers the organization handlers. Members and invitations are stored inside the organization,
// while workspaces are separate entries in "workstations" that point back through org_id. Access
// is edited from two sides: workspace_ids on a member, or the access list on a workspace. Removing
// a person and both access edits publish the workspaces concerned, after the change is stored.
void OrgRoutes(FakeService& s) {
  s.Route("GET", "/v1/orgs", [](const Request&, Call& c) {
    Json orgs = Json::array();
    for (Json& org : c.state["orgs"]) {
      if (FindMember(org, c.sub)) orgs.push_back(OrgView(c, org));
    }
    Json* user = FindUser(c.state, c.sub);
    // The state-wide default is used only when the user has no default_org_id key. An empty string
    // stored there counts as a value and is returned as it is.
    return JsonReply(
        {{"orgs", orgs},
         {"default_org_id", user ? user->value("default_org_id", c.state.value("default_org_id", "")) : ""}});
  });
  s.Route("POST", "/v1/orgs", [](const Request& r, Call& c) {
    const std::string name = Text(Body(r), "name");
    if (name.empty()) return ErrorReply(400, "name can't be empty");
    // The creator starts as the sole owner. The machine_limit of 1 lets StartRefusal pass one
    // running machine and refuse the next. Names needn't be unique, as the new id tells
    // organizations apart.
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
            // The match is exact, including case and spaces. A request without a name compares as
            // an empty string.
            if (Text(Body(r), "name") != org.value("name", ""))
              return ErrorReply(400, "type the organization's name to delete it");
            // The id is copied out first because org refers to an element of the list erased
            // below; reading it through org afterwards would touch a moved or destroyed element.
            const std::string id = org.value("id", "");
            // Workspaces point to their organization by id, so deleting it first would leave them
            // with an org_id that matches nothing.
            for (const Json& ws : c.state.value("workstations", Json::array())) {
              if (ws.value("org_id", "") == id) return ErrorReply(409, "delete the organization's workspaces first");
            }
            auto& list = c.state["orgs"];
            list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& o) { return o.value("id", "") == id; }),
                       list.end());
            // A deleted organization is nobody's default any more: a list read
            // after the delete must not name it.
            if (c.state.value("default_org_id", "") == id) c.state["default_org_id"] = "";
            // Each default is emptied, not removed: with the key gone, the organization list would
            // fall back to the state-wide default for that user.
            if (c.state.contains("users"))
              for (Json& u : c.state["users"])
                if (u.value("default_org_id", "") == id) u["default_org_id"] = "";
            return Response::Status(204);
          }));
  s.Route("GET", "/v1/orgs/{org}/people", [](const Request& r, Call& c) {
    Json* org = FindOrg(c.state, r.Param("org"));
    // Any role is enough to read the people and invitations; changing them goes through OwnerOnly.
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
        // There is no default role: a missing one arrives as an empty string and is refused.
        if (role != "member" && role != "owner") return ErrorReply(400, "role must be member or owner");
        Json workspaces = Json::array();
        for (const Json& id : b.value("workspace_ids", Json::array())) {
          // Ids that match no workspace are dropped without an error. The name is copied into the
          // invitation, so renaming the workspace later doesn't change it there.
          Json* ws = id.is_string() ? FindWorkspace(c.state, id.get<std::string>()) : nullptr;
          if (ws) workspaces.push_back({{"id", ws->value("id", "")}, {"name", ws->value("name", "")}});
        }
        Json* me = FindUser(c.state, c.sub);
        // An invitation is only a record: the members list isn't touched, and inviting the same
        // address twice makes two records with different ids.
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
            // Resending stamps resent_at and keeps the id and created_at; another resend
            // overwrites the stamp.
            Json* inv = FindById(org["invitations"], r.Param("inv"));
            if (inv == nullptr) return NotFound("invitation");
            (*inv)["resent_at"] = NowText();
            return JsonReply(*inv);
          }));
  s.Route("DELETE", "/v1/orgs/{org}/invitations/{inv}", OwnerOnly([](const Request& r, Call&, Json& org) {
            Json& list = org["invitations"];
            for (size_t i = 0; i < list.size(); ++i) {
              // Returning right after the erase matters, since the later elements have moved down
              // by one and i no longer fits them.
              if (list[i].value("id", "") == r.Param("inv")) {
                list.erase(i);
                return Response::Status(204);
              }
            }
            return NotFound("invitation");
          }));
  s.Route("DELETE", "/v1/orgs/{org}/people/{user}", OwnerOnly([](const Request& r, Call& c, Json& org) {
            // Owners go through the leave route, which checks for the last owner. As the caller is
            // an owner and can't be the one removed here, this route always leaves at least one.
            if (r.Param("user") == c.sub) return ErrorReply(409, "leave the organization instead");
            Json& list = org["members"];
            for (size_t i = 0; i < list.size(); ++i) {
              if (list[i].value("sub", "") == r.Param("user")) {
                list.erase(i);
                // Losing a member can change who sees any of the organization's workspaces, so
                // each is published. The loop runs over a copy of the list, and the member is
                // already gone by then.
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
            // Only these two exact words are stored, because IsOwner and the owner counts compare
            // with "owner" literally.
            if (role != "member" && role != "owner") return ErrorReply(400, "role must be member or owner");
            (*m)["role"] = role;
            return JsonReply(PersonView(c, *m));
          }));
  s.Route("PUT", "/v1/orgs/{org}/people/{user}/workspaces", OwnerOnly([](const Request& r, Call& c, Json& org) {
            Json* m = FindMember(org, r.Param("user"));
            if (m == nullptr) return NotFound("person");
            // The new list replaces the old one. Leaving workspace_ids out therefore clears it,
            // while a value of another type gets the 400. The ids aren't looked up here;
            // PersonView skips unknown ones in the reply.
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
    // Each comparison adds 1 or 0, which counts the owners.
    for (const Json& m : (*org)["members"]) owners += m.value("role", "") == "owner";
    // Both conditions are needed. A sole owner is stopped, one of two owners may go, and a plain
    // member may leave even though the count is then 1 as well.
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
            // The new owner must already be in the members list; a transfer doesn't add anyone.
            Json* to = FindMember(org, Text(Body(r), "to"));
            if (to == nullptr) return ErrorReply(400, "the new owner must be a member");
            (*to)["role"] = "owner";
            // The caller steps down to member, so their next owner-only request gets a 403. Other
            // owners keep their role. OrgView runs after this and reports the caller's new role.
            if (Json* me = FindMember(org, c.sub)) (*me)["role"] = "member";
            return JsonReply(OrgView(c, org));
          }));

  s.Route("GET", "/v1/workspaces/{ws}/people", [](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    Json* org = FindOrg(c.state, ws->value("org_id", ""));
    // Both lists stay empty when the workspace's organization isn't found. A member record without
    // a role goes into members.
    Json owners = Json::array(), members = Json::array();
    if (org) {
      for (const Json& m : org->value("members", Json::array())) {
        Json p = PersonView(c, m);
        // has_access is worked out for the person in the row, not for the caller, so owners and
        // members can each show true or false.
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
    // OwnerOnly reads an {org} path parameter, which this route lacks, so the owner check is made
    // here through the workspace's org_id. Someone who can't see the workspace has already had a
    // 404.
    if (!IsOwner(c, ws->value("org_id", ""))) return ErrorReply(403, "Only owners can do that.");
    // The list replaces the stored access whole, so a request without subs clears it.
    Json subs = Body(r).value("subs", Json::array());
    if (!subs.is_array()) return ErrorReply(400, "subs must be a list");
    (*ws)["access"] = subs;
    c.service.PublishWorkspace(r.Param("ws"));
    return JsonReply({{"subs", subs}});
  });
}

}  // namespace pelora::testing::fake::desktop
