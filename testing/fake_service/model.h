// Helpers over the fake's JSON model, shared by the route files (internal).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testing/fake_service/fake_service.h"

namespace pelora::testing::fake {

using Json = nlohmann::json;

// Parses a request body; the discarded value when it is not JSON.
Json ParseJson(std::string_view text);

Json* FindById(Json& list, std::string_view id, std::string_view key = "id");
Json* FindUser(Json& state, std::string_view sub);
Json* FindOrg(Json& state, std::string_view org_id);
Json* FindWorkspace(Json& state, std::string_view ws_id);
// The member record of sub in an org, or nullptr.
Json* FindMember(Json& org, std::string_view sub);
std::string RoleIn(Json& state, std::string_view org_id, std::string_view sub);
// Owners see every workspace of their organization; members those they
// created or were given access to.
bool CanSee(Json& state, const Json& ws, std::string_view sub);
// A workspace as the API shows it to sub: the stored object with "org"
// {id, name, role} and without the model's own keys.
Json WorkspaceView(Json& state, const Json& ws, std::string_view sub);
// The list reply (also every list-watch message) for sub.
Json WorkspaceListView(Json& state, std::string_view sub);
// {"status", "runtime": {"stage"}} for single-workspace watches.
Json WorkspaceStatusMessage(Json& state, const Json& ws);

// A fresh id with a prefix: "ws-3f2a9c01".
std::string NewId(std::string_view prefix);
// Now as "YYYY-MM-DDTHH:MM:SSZ".
std::string NowText();
int64_t NowSeconds();

// Machine-limit accounting: running machines of every workspace of the org.
Json RunningMachines(Json& state, std::string_view org_id);

// Deletes a workspace the caller sees, as both programs' routes do: 404 when it
// is not there for the caller, 403 unless the caller owns its organization or
// created it; else it goes with its machines, its watchers are told, 204.
Response DeleteWorkspace(Call& c, Json* ws);

void RegisterDesktopRoutes(FakeService& service);

}  // namespace pelora::testing::fake
