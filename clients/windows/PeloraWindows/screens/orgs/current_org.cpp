// The current organization: the per-user current-org file, the choice after
// every organization load, the queries every screen asks, and the switch.
#include "PeloraWindows/screens/orgs/current_org.h"

#include <fstream>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"

namespace pelora::util {

using pelora::linux_client::orgs::Org;

std::string ResolveCurrentOrg(const std::string& saved, const std::string& hint, const std::vector<Org>& orgs,
                              const std::string& defaultOrgId) {
  // A saved id counts only while the list holds it, so an empty list drops it too. With saved "a",
  // organizations b and c, no hint and default "c", the result is "c".
  if (!saved.empty())
    for (const auto& o : orgs)
      if (o.id == saved) return saved;
  // Neither the hint nor the default is checked against the list, so the result may be an id that
  // FindOrg does not find.
  if (!hint.empty()) return hint;
  if (!defaultOrgId.empty()) return defaultOrgId;
  if (!orgs.empty()) return orgs.front().id;
  return {};
}

namespace {
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

bool MatchesQuery(const pelora::linux_client::apps::CatalogApp& entry, std::string_view query) {
  const std::string q = LowerAscii(TrimNarrow(query));
  if (q.empty()) return true;
  if (LowerAscii(entry.name).find(q) != std::string::npos) return true;
  return LowerAscii(entry.summary).find(q) != std::string::npos;
}

}  // namespace pelora::util

namespace PeloraWindows::implementation {

using pelora::linux_client::orgs::Org;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;

std::filesystem::path App::CurrentOrgPath() { return pelora::util::AppDataDir() / "current-org"; }

void App::ReadCurrentOrgFile() {
  if (CurrentOrgFileRead) return;
  // Set before the read, so a missing file is not tried again and a later call cannot replace a
  // choice made since.
  CurrentOrgFileRead = true;
  // Opened in binary, so the carriage return that text mode writes on Windows is still on the line
  // and is stripped below.
  std::ifstream in(CurrentOrgPath(), std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  CurrentOrgId = FromUtf8(line);
}

// The pointer leads into the list passed in and holds only until that list is changed or replaced.
const Org* App::FindOrg(const OrgListState& list, const std::string& id) {
  for (const auto& o : list.orgs)
    if (o.id == id) return &o;
  return nullptr;
}

const Org* App::CurrentOrg() const { return FindOrg(OrgList, ToUtf8(CurrentOrgId)); }

// While the list lacks the organization, the first of its workspaces that carries a name supplies
// it.
std::wstring App::CurrentOrgDisplayName() const {
  if (const Org* o = CurrentOrg()) return FromUtf8(o->name);
  for (const auto& w : Workspaces)
    if (w.org_id == CurrentOrgId && !w.org_name.empty()) return w.org_name;
  return {};
}

// The list's role decides when it has the organization, then the first workspace with a role; with
// neither, the answer is true.
bool App::CurrentOrgIsOwner() const {
  if (const Org* o = CurrentOrg()) return o->role == "owner";
  for (const auto& w : Workspaces)
    if (w.org_id == CurrentOrgId && !w.org_role.empty()) return w.org_role == L"owner";
  return true;
}

void App::SetCurrentOrg(const std::wstring& id) {
  // Reading first matters: otherwise the first read could come after this call and put the old id
  // back over the new one.
  ReadCurrentOrgFile();
  if (id == CurrentOrgId) return;
  CurrentOrgId = id;
  // Written in text mode, as the platform's own line end; a failure leaves
  // the choice in memory only.
  std::ofstream out(CurrentOrgPath(), std::ios::trunc);
  if (out) out << ToUtf8(id) << '\n';
}

void App::RestoreCurrentOrg() {
  ReadCurrentOrgFile();
  // The hint is the selected workspace's organization. The first workspace stands in only when
  // nothing is selected and no workspace is remembered.
  std::wstring hint;
  if (const auto* selected = FindWorkstation(SelectedWorkspaceId))
    hint = selected->org_id;
  else if (SelectedWorkspaceId.empty() && !RememberedWorkspace && !Workspaces.empty())
    hint = Workspaces.front().org_id;
  SetCurrentOrg(FromUtf8(
      pelora::util::ResolveCurrentOrg(ToUtf8(CurrentOrgId), ToUtf8(hint), OrgList.orgs, OrgList.default_org_id)));
  // A selection already inside the chosen organization is kept; otherwise its first workspace is
  // selected, or none if it has none.
  const auto* selected = FindWorkstation(SelectedWorkspaceId);
  if (selected && selected->org_id == CurrentOrgId) return;
  SelectedWorkspaceId.clear();
  for (const auto& w : Workspaces)
    if (w.org_id == CurrentOrgId) {
      SelectedWorkspaceId = w.id;
      break;
    }
}

void App::SwitchOrg(const std::wstring& id, pelora::ui::Page page) {
  // Cleared so that a workspace remembered from before the switch does not linger.
  RememberedWorkspace.reset();
  SetCurrentOrg(id);
  SelectedWorkspaceId.clear();
  for (const auto& w : Workspaces)
    if (w.org_id == id) {
      SelectedWorkspaceId = w.id;
      break;
    }
  // Runs after the new organization and workspace are set and before the page is shown, so the
  // page starts from the new selection.
  ResetWorkspaceState();
  ShowSection(page);
}

std::string App::ShortName(const std::string& name, const std::string& email) {
  if (!name.empty()) return name.substr(0, name.find(' '));
  return email.substr(0, email.find('@'));
}

}  // namespace PeloraWindows::implementation
