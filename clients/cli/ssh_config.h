// The program's OpenSSH files: ~/.pelora/ssh_config (one Host block per
// workspace and machine that has an SSH address), ~/.pelora/known_hosts (the
// host keys the service publishes) and the Include line at the top of
// ~/.ssh/config. Also the small SSH helpers that setup, open and the
// assistant's remote tools share.
//
// Every value from the service is checked against a strict grammar before it
// goes into a file: a line break, a space, a quote or a pattern character in
// a host name, user, port, id or key would otherwise add options or host
// patterns (and ProxyCommand runs through a shell). A block with a bad value
// is skipped with a "skipping ..." line on standard error.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/machines.h"
#include "cli/workspace.h"

namespace pelora::cli {

inline constexpr int kDefaultSSHPort = 48022;

// The grammar of values written into the files.
bool validSSHHostName(std::string_view s);   // DNS name, IPv4 or IPv6 address
bool validSSHUser(std::string_view s);       // [A-Za-z0-9._-]+
bool validMachineName(std::string_view s);   // [a-z0-9-]+, not starting with "-"
bool validWorkspaceID(std::string_view s);   // [A-Za-z0-9_-]+
bool validSSHPort(int64_t port);                 // 0 (not given) or 1-65535
bool validHostKey(std::string_view s);       // "<type> <base64>"
// An alias is a host pattern: no white space, no pattern or quote characters,
// not starting with "-".
bool validAlias(std::string_view s);

// The workspace's host alias (name lower-cased, letters and digits kept,
// spaces and "_" to "-", "-" and "." kept, the rest dropped, "-" trimmed),
// or its slug when nothing is left.
std::string alias(const Workstation& ws);
// alias made unique within one file: then alias-org, then the slug.
std::string uniqueAlias(std::set<std::string>& taken, const Workstation& ws);

// The word for a POSIX shell: in single quotes, each ' as '\''.
std::string shellQuote(std::string_view s);
// The program's own path for ProxyCommand, quoted for the shell that runs it
// and with "%" doubled for OpenSSH's token expansion.
std::string proxyCommandPath();
// For tests: the path proxyCommandPath quotes; empty restores /proc/self/exe.
void setProgramPathForTests(std::string path);

// The text of a workspace's and a machine's block (values already checked).
std::string hostBlockAs(const SSHAccess& s, const std::string& aliasText, const Workstation& ws);
std::string machineHostBlock(const std::string& name, const SSHAccess& s);
// The known_hosts line of an address, empty without a host key: the host for
// port 22, "[host]:port" with the port OpenSSH connects to otherwise.
std::string knownHostsLine(const SSHAccess& s);
std::string knownHostsKey(const std::string& host, int64_t port);

Error privateKeyPath(std::string& out);  // ~/.pelora/id_ed25519
bool haveLocalKey();

// Regenerates ssh_config and known_hosts and ensures the Include line.
Error writeSSHConfig(const Context& ctx);
Error ensureInclude();

// Does a config file have a "Host" line naming host exactly.
bool sshConfigKnows(const std::string& path, const std::string& host);
// The destination for the program's own ssh runs to a machine: its host name,
// which is unique in the generated config (the bare machine name may be shared
// with a workspace alias). When the config at configPath does not name it yet,
// the config is regenerated once and the machine read again; that rewrite's
// error is returned. out is empty when the machine has no host name the config
// names; it never begins with "-", so it cannot be read as an option. Put "--"
// before it all the same. refresh is the rewrite: the assistant's tool server
// passes its own, which leaves ~/.ssh/config alone.
Error machineSSHDestination(const Context& ctx, const std::string& configPath, const Workstation& ws, const MachineView& m,
                            std::string& out, Error (*refresh)(const Context&) = writeSSHConfig);
// The machines of a workspace (the machine list without its limit).
Error listMachinesOf(const Context& ctx, const Workstation& ws, std::vector<MachineView>& out);
// Adds a Host block and a known_hosts line for each machine with an SSH
// address; a machine with an unusable name or value is skipped with a line on
// standard error naming it and the workspace `label`. Returns how many it added.
int appendMachineBlocks(const std::vector<MachineView>& machines, const std::string& label, std::string& config,
                        std::string& known);
// One line of at most 48 bytes ("…" after 47) for messages.
std::string shorten(std::string_view s);

// `pelora ssh setup` and its steps.
Error sshSetup(const Context& ctx, const std::string& label);
struct KeyPair {
  std::string publicKey;  // the public key line, trimmed
  bool made = false;      // made by this call
};
Error ensureKeyPair(KeyPair& out);
Error runKeygen(const std::vector<std::string>& args, std::string& out);
Error sshKeygenPath(std::string& out);
std::string keyMaterial(std::string_view publicKeyLine);
Error registerKey(const Context& ctx, const std::string& publicKey, const std::string& label, bool& registered);
std::string machineLabel();

}  // namespace pelora::cli
