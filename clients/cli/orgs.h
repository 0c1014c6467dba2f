// Organizations: the service calls about organizations and their people, the
// preference file <home>/.pelora/cli/org.json that remembers the organization
// in use on this computer, and the rules that choose an organization or
// narrow a list of workspaces to one (--org first, then org.json, then the
// service's default organization).
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/json.h"

namespace pelora::cli {

struct Workstation;

struct PersonRef {
  std::string sub, name, email;
};
struct OrgView {
  std::string id, name;
  std::string role;  // "owner" or "member"
  bool signup = false;
  std::vector<PersonRef> owners;
  int64_t workspaces = 0, people = 0;
};
struct OrgList {
  std::vector<OrgView> orgs;
  std::string defaultOrgID;
};
struct WorkspaceRef {
  std::string id, name;
};
struct PersonView {
  std::string sub, name, email, role;
  bool you = false, everyWorkspace = false, signupCreator = false;
  std::vector<WorkspaceRef> workspaces;
};
struct InvitationView {
  std::string id, email, role;
  std::vector<WorkspaceRef> workspaces;
  PersonRef invitedBy;
  std::string invitedVia, expiresAt, state;
};
struct PeopleView {
  std::string role;
  std::vector<PersonView> people;
  std::vector<InvitationView> invitations;
};
struct OrgPreference {
  std::string id, name;
};

Error decodeJson(const json::Value& v, PersonRef& out);
Error decodeJson(const json::Value& v, OrgView& out);
Error decodeJson(const json::Value& v, OrgList& out);
Error decodeJson(const json::Value& v, WorkspaceRef& out);
Error decodeJson(const json::Value& v, PersonView& out);
Error decodeJson(const json::Value& v, InvitationView& out);
Error decodeJson(const json::Value& v, PeopleView& out);

// Service calls, all on apiBase(); ids and subs are escaped as path segments.
Error listOrgs(const Context& ctx, OrgList& out);
Error createOrg(const Context& ctx, const std::string& name, OrgView& out);
Error listPeople(const Context& ctx, const std::string& org, PeopleView& out);
Error inviteToOrg(const Context& ctx, const std::string& org, const std::string& email, const std::string& role,
                  const std::vector<std::string>& workspaceIDs, InvitationView& out);
Error removeFromOrg(const Context& ctx, const std::string& org, const std::string& sub);
Error setOrgRole(const Context& ctx, const std::string& org, const std::string& sub, const std::string& role);
Error setPersonWorkspaces(const Context& ctx, const std::string& org, const std::string& sub,
                          const std::vector<std::string>& workspaceIDs);
Error transferOrg(const Context& ctx, const std::string& org, const std::string& sub);

// The preference file.
Error orgPreferencePath(std::string& out);
// False when the file is missing, unreadable, malformed or has an empty id.
bool loadOrgPreference(OrgPreference& out);
Error saveOrgPreference(const std::string& id, const std::string& name);
Error clearOrgPreference();
// After a transfer: removes org.json when it names this signup organization.
void forgetTransferredOwnOrg(const OrgView* org);

// The organization of the list that text names (id exactly, else the only
// name equal without regard to case).
Error pickOrg(const OrgList& list, const std::string& text, const OrgView*& out);
// The organization in use: --org, else org.json when its id is still in the
// list (a stale one prints a notice), else the default, else the first.
Error currentOrg(const Context& ctx, OrgView& org, OrgList& list);
// The organization id for spend, estimate and budget queries; empty: the
// service's default.
Error billingOrgID(const Context& ctx, std::string& out);

struct WorkspaceScope {
  std::vector<Workstation> workspaces;
  std::string orgFlagText;  // the --org value, empty without one
  std::string label;        // the scope's organization name for messages
  bool fallback = false;    // the scope came from org.json: a wider search is allowed
};
WorkspaceScope scopeWorkspaces(const std::vector<Workstation>& all);

// A text safe to paste as one word into a POSIX shell.
std::string shellWord(const std::string& s);
// A member's workspace ids after adding and removing (removal wins, no
// duplicates, never absent).
std::vector<std::string> accessAfter(const std::vector<WorkspaceRef>& current, const std::vector<std::string>& added,
                                     const std::vector<std::string>& removed);
// The organization usage text (no final line break).
const std::string& orgUsage();

}  // namespace pelora::cli
