// The desktop program's endpoints of the fake service, over the shared model.
// Each desktop_<area>.cpp file registers one area's routes; RegisterDesktopRoutes
// (desktop_routes.cpp) calls them all. The helpers below are what more than
// one area uses.
#pragma once

#include <optional>
#include <string>

#include "testing/fake_service/model.h"

namespace pelora::testing::fake::desktop {

Json& Slot(Json& state, const char* area, const std::string& key, Json init);
Json Body(const Request& r);
std::string Text(const Json& b, const char* key);
std::string UserName(Json& state, const std::string& sub);
// The workspace of a workspace-scoped route, when the caller may see it.
Json* Visible(Call& c, const std::string& ws_id);
bool IsOwner(Call& c, const std::string& org_id);
Response NotFound(const char* what);
// Session holds: the workspace's own ("active_session") or a machine's
// (in "machine_sessions", by machine id).
Response StartSession(Call& c, Json& ws, Json* entry, const Request& r);
Response Heartbeat(Call& c, Json& ws, Json* entry, const Request& r);
Response EndSession(Call& c, Json& ws, Json* entry, const Request& r);
Json OrgView(Call& c, Json& org);

// Workspaces: the list, create, show, rename, delete, pause, wake and pairing, and the workspace's own stream session.
void WorkspaceRoutes(FakeService& s);
// A workspace's machines, their actions, jobs and stream sessions.
void MachineRoutes(FakeService& s);
// Applications and environment versions of a workspace.
void AppsAndEnvironmentRoutes(FakeService& s);
// The catalog and capacity, the signed-in account (SSH keys, photo, devices, job e-mails, two-factor code, deletion)
// and usage events.
void CatalogAndAccountRoutes(FakeService& s);
// Billing: the overview, credit, a workspace's bill and budget, referrals, payers and the spend cap.
void BillingRoutes(FakeService& s);
// Organizations, their people and invitations, roles, leaving and ownership, and who may use a workspace.
void OrgRoutes(FakeService& s);

}  // namespace pelora::testing::fake::desktop
