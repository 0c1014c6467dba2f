// Workspaces as this program reads them, the account and workspace endpoints
// shared by the commands, the SSH set-up and the assistant tool server, and
// the rules that turn a word of the command line into one workspace.
//
// Every id and name put into a request path is escaped as one path segment
// (a "/" or "?" inside an id cannot change which endpoint is called).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/json.h"
#include "cli/text.h"  // terminalSafe and the other terminal texts

namespace pelora::cli {

struct WorkspaceOrg {
  std::string id, name, role;
};
struct Workstation {
  std::string id, name, sizeID, status, slug, region, stopReason;
  int64_t storageGB = 0, homeUsedGB = 0, homeFilesystemGB = 0;
  std::optional<std::string> homeUsageAt;
  std::optional<WorkspaceOrg> org;
};
struct SSHAccess {
  std::string hostname;
  int64_t port = 0;  // 0 means 48022
  std::string user;  // empty means "pelora"
  std::string hostKey;
};
struct RuntimeStatus {
  std::string phase, stage, nodeIP;
  std::optional<SSHAccess> ssh;
};
struct WorkstationView {
  Workstation workstation;
  std::optional<RuntimeStatus> runtime;
};
struct AccountSSHKey {
  std::string id, label, publicKey;
};

Error decodeJson(const json::Value& v, WorkspaceOrg& out);
Error decodeJson(const json::Value& v, Workstation& out);
Error decodeJson(const json::Value& v, SSHAccess& out);
Error decodeJson(const json::Value& v, RuntimeStatus& out);
Error decodeJson(const json::Value& v, WorkstationView& out);
Error decodeJson(const json::Value& v, AccountSSHKey& out);

// "/v1/workspaces/<id escaped>" and the like.
std::string workspacePath(const char* collection, const Workstation& ws, const std::string& tail = {});
// The API base of the workspace's region.
std::string regionBase(const Workstation& ws);

Error listWorkstations(const Context& ctx, std::vector<Workstation>& out);
Error createWorkstation(const Context& ctx, const std::string& name, const std::string& orgID, Workstation& out);
Error renameWorkstation(const Context& ctx, const std::string& name, const Workstation& ws);
Error deleteWorkstation(const Context& ctx, const Workstation& ws);
Error getWorkstation(const Context& ctx, const Workstation& ws, WorkstationView& out);
// Fails with "the workspace did not come back" when the reply has no id.
Error showWorkspace(const Context& ctx, const Workstation& ws, Workstation& out);
Error wake(const Context& ctx, const Workstation& ws);
Error pauseWorkspace(const Context& ctx, const Workstation& ws);
Error listSSHKeys(const Context& ctx, std::vector<AccountSSHKey>& out);
Error addSSHKey(const Context& ctx, const std::string& label, const std::string& publicKey);
Error jobEmailSetting(const Context& ctx, std::string& out);
Error setJobEmailSetting(const Context& ctx, const std::string& setting);

// By exact id, else by slug (a host name matches by its first label).
const Workstation* matchWorkspace(const std::vector<Workstation>& list, const std::string& arg);
// Every workspace whose display name equals the trimmed argument, without
// regard to case.
std::vector<Workstation> namedWorkspaces(const std::vector<Workstation>& list, const std::string& arg);
Error resolve(const Context& ctx, const std::string& arg, Workstation& out);
// The workspace of a command: a first word that does not begin with "-" is
// resolved (and taken off rest); otherwise the only workspace in scope.
Error workspaceArg(const Context& ctx, const std::vector<std::string>& words, std::vector<std::string>& rest,
                   Workstation& out);
// The workspace of a command whose first word names something in it
// ("<name> [workspace]"): workspaceArg of the words after the first.
Error workspaceAfterName(const Context& ctx, const std::vector<std::string>& words, Workstation& out);

// Equal under simple case folding (ASCII, Latin-1, Greek, Cyrillic).
bool equalFold(std::string_view a, std::string_view b);

// name, else id, as one line (tabs and line breaks become blanks).
std::string displayName(const Workstation& ws);
// name, else slug, else id, as one line.
std::string fullLabel(const Workstation& ws);

// The website's dashboard and billing pages.
std::string dashboardAddress();
std::string billingPageAddress();
std::string orgBillingPage(const std::string& orgID);

// Why the service stopped a workspace for billing.
Error workspaceStoppedError(const std::string& label, const std::string& reason);
// As above, with the organization-specific text when it is on prepaid credit.
Error workspaceStoppedErrorFor(const Context& ctx, const std::string& label, const std::string& reason,
                               const Workstation& ws);

// Names of the workspace's running or starting machines; empty on failure.
std::vector<std::string> runningMachineNames(const Context& ctx, const Workstation& ws);
void reportRunningMachines(const Context& ctx, const Workstation& ws);

// Interval of the command's polling loops (test-only PELORA_TEST_POLL_MS
// shortens it).
std::chrono::milliseconds pollInterval(std::chrono::milliseconds normal);
// True when a failed poll may well succeed if asked again: no answer at all,
// an unreadable one, a 5xx, 408 or 429. A poll of something gone (404), a
// refusal of the sign-in (the not-signed-in error, once the refresh has been
// tried, or a refresh the identity provider turned down) or any other 4xx
// gives the same answer every time, so a loop ends on it instead of asking
// for ever.
bool pollMayRecover(const Error& e);

}  // namespace pelora::cli
