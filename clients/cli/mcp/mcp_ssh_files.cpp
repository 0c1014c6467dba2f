// The tool server's refresh of the SSH configuration it generated itself.
//
// The remote tools run `ssh -F ~/.pelora/ssh_config`, so a target that file
// does not know yet only needs that file (and its known_hosts) rewritten.
// The user's own ~/.ssh/config is never touched from here: an assistant's
// read must not edit a file of the user's. (`pelora ssh config` and
// `pelora ssh setup` still add their Include line there.)
#include <iostream>

#include "cli/auth.h"
#include "cli/files.h"
#include "cli/mcp/tools.h"
#include "cli/ssh_config.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {

namespace {

// Why an address cannot go into the file; empty when it can.
std::string accessProblem(const SSHAccess& s) {
  if (!validSSHHostName(s.hostname)) return "unusable host name " + quote(s.hostname);
  if (!validSSHPort(s.port)) return "unusable port " + std::to_string(s.port);
  if (!s.user.empty() && !validSSHUser(s.user)) return "unusable user " + quote(s.user);
  if (!s.hostKey.empty() && !validHostKey(s.hostKey)) return "unusable host key";
  return {};
}

}  // namespace

Error mcpRefreshSSHConfig(const Context& ctx) {
  std::vector<Workstation> list;
  if (Error e = listWorkstations(ctx, list)) return e;
  std::string configPath;
  if (Error e = generatedSSHConfigPath(configPath)) return e;
  const std::string knownPath = joinPath(dirName(configPath), "known_hosts");

  std::string config = kGeneratedConfigHeader;
  std::string known;
  // The file is the one ~/.ssh/config includes: it must not take over a
  // host of the user's own, nor a real host, either.
  SSHNames names;
  int count = 0;
  for (const Workstation& ws : list) {
    const std::string label = displayName(ws);
    if (!validWorkspaceID(ws.id)) continue;
    WorkstationView view;
    // A workspace that cannot be read now would lose its entries: keep the
    // whole file as it is rather than write a smaller one.
    if (Error e = getWorkstation(ctx, ws, view)) return wrapError("reading " + label + ": ", e);
    if (!view.runtime || !view.runtime->ssh || view.runtime->ssh->hostname.empty()) continue;
    if (std::string why = accessProblem(*view.runtime->ssh); !why.empty()) {
      std::cerr << "skipping " << errText(label) << ": the service sent an " << why << "\n";
      continue;
    }
    const std::string a = names.aliasFor(ws);
    if (!a.empty() && !validAlias(a)) continue;
    if (std::vector<std::string> patterns =
            names.claim({a, view.runtime->ssh->hostname}, "the workspace " + label, true);
        !patterns.empty()) {
      config += workspaceHostBlock(patterns, *view.runtime->ssh, ws);
      known += knownHostsLine(*view.runtime->ssh);
      ++count;
    }
    std::vector<MachineView> machines;
    if (Error e = listMachinesOf(ctx, ws, machines)) return wrapError("listing the machines of " + label + ": ", e);
    count += appendMachineBlocks(machines, ws, label, config, known, names);
  }
  if (Error e = makeDirs(dirName(configPath), 0700)) return e;
  if (Error e = writeFileAtomic(configPath, config, 0600)) return e;
  if (Error e = writeFileAtomic(knownPath, known, 0600)) return e;
  // Standard error: standard output carries the protocol.
  std::cerr << "Wrote " << count << (count == 1 ? " entry" : " entries") << " to " << configPath << "\n";
  return {};
}

}  // namespace pelora::cli
