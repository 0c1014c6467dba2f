// STAND-IN for the billing and organization screens: replace this file when
// they land. The organization queries follow their screens' rules.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"
#include "platform/strings.h"

namespace PeloraWindows::implementation {

void App::BuildBillingPage() {
  Stubs.pagesBuilt.push_back(L"billing");
  MountPage(StubPage(*this, L"Billing", L""));
}

void App::BuildReferralsPage() {
  Stubs.pagesBuilt.push_back(L"referrals");
  MountPage(StubPage(*this, L"Referrals", L""));
}

void App::BuildPeoplePage() {
  Stubs.pagesBuilt.push_back(L"people");
  MountPage(StubPage(*this, L"People", L""));
}

// Looks in OrgList first, where the first entry with the current id settles the answer, even when
// its role is not owner. The Workspaces rows are asked only when the list lacks the organization,
// and a row with an empty role is passed over.
bool App::CurrentOrgIsOwner() const {
  auto id = pelora::platform::to_utf8(CurrentOrgId);
  for (auto& o : OrgList.orgs)
    if (o.id == id) return o.role == "owner";
  for (auto& w : Workspaces)
    if (w.org_id == CurrentOrgId && !w.org_role.empty()) return w.org_role == L"owner";
  return Stubs.currentOrgIsOwner;
}

// Same order of sources as CurrentOrgIsOwner, but an OrgList entry with an empty name does not end
// the search: the workspace rows can still supply the name before the recorded fallback is used.
std::wstring App::CurrentOrgDisplayName() const {
  auto id = pelora::platform::to_utf8(CurrentOrgId);
  for (auto& o : OrgList.orgs)
    if (o.id == id && !o.name.empty()) return pelora::platform::to_wide(o.name);
  for (auto& w : Workspaces)
    if (w.org_id == CurrentOrgId && !w.org_name.empty()) return w.org_name;
  return Stubs.currentOrgName;
}

}  // namespace PeloraWindows::implementation
