// The service calls and records that the ssh commands and `open` need, kept
// private to them (namespace sshapi) until the shared workspace and machine
// layer of the program takes their place: the workspace list and details,
// wake, the machine list, the workspace argument, the stopped-workspace text
// and the account's SSH keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/json.h"

namespace pelora::cli::sshapi {

struct SshAccess {
  std::string hostname;  // empty: no SSH address yet
  int port = 0;          // 0: not given
  std::string user;      // empty: not given
  std::string hostKey;   // "ssh-ed25519 AAAA..."; empty: not given
};

struct RuntimeStatus {
  std::string phase, stage, nodeIp;
  std::optional<SshAccess> ssh;
};

struct WorkspaceOrg {
  std::string id, name, role;
};

struct Workstation {
  std::string id, name, status, slug, region, stopReason;
  std::optional<WorkspaceOrg> org;
  // The name, or the id when the name is empty.
  std::string displayName() const { return name.empty() ? id : name; }
};

struct WorkstationView {
  Workstation workstation;
  std::optional<RuntimeStatus> runtime;
};

struct Machine {
  std::string id, name, status;
};

struct MachineView {
  Machine machine;
  std::optional<SshAccess> ssh;
};

struct AccountSSHKey {
  std::string id, label, publicKey;
};

Error decodeJson(const json::Value& v, SshAccess& out);
Error decodeJson(const json::Value& v, RuntimeStatus& out);
Error decodeJson(const json::Value& v, WorkspaceOrg& out);
Error decodeJson(const json::Value& v, Workstation& out);
Error decodeJson(const json::Value& v, WorkstationView& out);
Error decodeJson(const json::Value& v, Machine& out);
Error decodeJson(const json::Value& v, MachineView& out);
Error decodeJson(const json::Value& v, AccountSSHKey& out);

Error listWorkstations(const Context& ctx, std::vector<Workstation>& out);
Error getWorkstation(const Context& ctx, const Workstation& ws, WorkstationView& out);
Error wake(const Context& ctx, const Workstation& ws);
Error listMachines(const Context& ctx, const Workstation& ws, std::vector<MachineView>& out);
// The workspace named by an id, a slug or host name, or a display name.
Error resolve(const Context& ctx, const std::string& text, Workstation& out);
// The workspaces of the organization in use (--org), or all of them.
std::vector<Workstation> scopeWorkspaces(const std::vector<Workstation>& all);
// Why the service stopped a workspace, for the reason it gave.
Error workspaceStoppedErrorFor(const Context& ctx, const std::string& label, const std::string& reason,
                               const Workstation& ws);

Error listSSHKeys(const Context& ctx, std::vector<AccountSSHKey>& out);
Error addSSHKey(const Context& ctx, const std::string& label, const std::string& publicKey);

}  // namespace pelora::cli::sshapi
