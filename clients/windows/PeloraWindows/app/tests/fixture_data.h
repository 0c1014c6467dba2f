// What the workspace loader reads from the service at the start of a page:
// the organizations, the user's workspaces (with their regions) and the
// catalog. Until the workspace screens load them themselves, the screen tests
// and ui_dump read them from the fake service with this and put them into
// App as the loader would, then let App restore the current organization.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"

namespace pelora::ui::testing {

struct ServiceData {
  std::vector<pelora::orchestrator::Workstation> workspaces;
  pelora::linux_client::orgs::OrgList orgs;
  bool orgsRead = false;
  pelora::orchestrator::Catalog catalog;
};

class FixedToken final : public pelora::orchestrator::ITokenSource {
 public:
  explicit FixedToken(std::wstring token) : token_(std::move(token)) {}
  pelora::platform::IAsyncOperation<std::wstring> GetAccessTokenAsync() override { co_return token_; }

 private:
  std::wstring token_;
};

// The three replies on the default API base with the user's bearer token. It
// blocks, so it runs on a thread of its own (never on a UI thread).
inline ServiceData ReadServiceData(const std::wstring& token) {
  ServiceData data;
  std::thread worker([&] {
    FixedToken source(token);
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), &source);
    data.workspaces = pelora::orchestrator::ParseWorkstations(client.ListWorkstationsAsync(L"").get());
    const std::wstring orgs = client.ListOrgsAsync().get();
    data.orgsRead = pelora::orchestrator::ParseOrgs(orgs, client.last_status, data.orgs);
    pelora::orchestrator::ParseCatalog(client.GetCatalogAsync().get(), data.catalog);
  });
  worker.join();
  return data;
}

// Into App as a finished workspace load leaves it.
inline void ApplyServiceData(PeloraWindows::implementation::App& app, const ServiceData& data) {
  app.Workspaces = data.workspaces;
  app.WorkspaceRegions.clear();
  for (const auto& ws : data.workspaces) app.WorkspaceRegions[ws.id] = ws.region;
  app.Catalog = data.catalog;
  if (data.orgsRead) {
    app.OrgList.orgs = data.orgs.orgs;
    app.OrgList.default_org_id = data.orgs.default_org_id;
    app.OrgList.loaded = true;
  }
  app.RestoreCurrentOrg();
}

}  // namespace pelora::ui::testing
