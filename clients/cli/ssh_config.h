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

#include <cstddef>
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
// The largest ~/.ssh/config the Include line is added to: the user's own
// file, which may hold much more than ours, but not tens of mebibytes.
inline constexpr size_t kMaxUserSSHConfig = size_t(64) << 20;

// The grammar of values written into the files.
bool validSSHHostName(std::string_view s);  // DNS name, IPv4 or IPv6 address
bool validSSHUser(std::string_view s);      // [A-Za-z0-9._-]+
bool validMachineName(std::string_view s);  // [a-z0-9-]+, not starting with "-"
bool validWorkspaceID(std::string_view s);  // [A-Za-z0-9_-]+
bool validSSHPort(int64_t port);            // 0 (not given) or 1-65535
bool validHostKey(std::string_view s);      // "<type> <base64>"
// An alias is a host pattern: no white space, no pattern or quote characters,
// not starting with "-".
bool validAlias(std::string_view s);

// The workspace's host alias (name lower-cased, letters and digits kept,
// spaces, "_" and "." to "-", "-" kept, the rest dropped, "-" trimmed), or
// its slug when nothing is left (a dot of it "-" too). It never holds a dot,
// so it is never the name of a real host.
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
// A workspace's block that answers to these names (its Host patterns).
std::string workspaceHostBlock(const std::vector<std::string>& names, const SSHAccess& s, const Workstation& ws);

// ssh's glob: "*" any run of bytes, "?" one byte, the rest as itself.
bool sshPatternMatch(std::string_view s, std::string_view pattern);

// What the user's own OpenSSH configuration (~/.ssh/config and the files it
// includes, our generated file excepted) already has blocks for. Our file is
// included first, so a block of ours for a name the user's file matches
// would take the user's own over.
class UserSSHHosts {
 public:
  // Whether ssh would apply a block of the user's to this name: a Host line
  // whose patterns (separated by blanks only; a comma is part of a pattern)
  // or a Match line's host (originalhost) criterion whose comma-separated
  // patterns match it as ssh matches them (wildcards; a matching "!" pattern
  // rules the line out), a bare "*" not counted (it sets defaults for every
  // host, ours included, and takes none over).
  bool matches(std::string_view name) const;
  // Whether a Host line names it literally, as written.
  bool names(std::string_view name) const;
  // The arguments of a Host line and of a Match line.
  void addHost(const std::vector<std::string>& args);
  void addMatch(const std::vector<std::string>& args);
  static bool listMatches(const std::vector<std::string>& patterns, std::string_view name);

 private:
  std::vector<std::vector<std::string>> lines_;
  std::set<std::string> literal_;
};
UserSSHHosts userSSHHosts();

// A line of an OpenSSH configuration file as ssh splits it: the keyword
// (lower-cased; "=" may follow it), then the arguments, separated by blanks,
// with quotes and backslash escapes taken off; a word that begins with "#"
// ends the line. False for a blank or comment line.
bool sshConfigLine(std::string_view line, std::string& keyword, std::vector<std::string>& args);

// Names that lead to a host without any ssh configuration at all, so that a
// block of ours for one would capture ssh (and git, rsync, scp) to a real
// host: the loopback names, every name of /etc/hosts, this computer's own
// host name (and its first label), numeric IPv4 forms such as 2130706433,
// each also with one trailing dot. Compared without regard to letter case,
// as the resolver compares them.
class ResolvableNames {
 public:
  ResolvableNames();  // this computer's
  explicit ResolvableNames(const std::string& hostsFile, const std::string& ownHostName);
  bool has(std::string_view name) const;
  // Whether it leads to this computer itself: a loopback name or address
  // (127.0.0.0/8, ::1, 0.0.0.0, ::), a name /etc/hosts gives such an
  // address, or this computer's own name. A block's host name from the
  // service is left out by this narrower rule: any other host name is where
  // the block's HostName goes anyway.
  bool thisComputer(std::string_view name) const;

 private:
  void add(std::string_view name, bool local);
  std::set<std::string> names_, local_;
};
// For tests: the hosts file ResolvableNames() reads; empty restores /etc/hosts.
void setHostsFileForTests(std::string path);

// The Host patterns of one generated file. Aliases, machine names and the
// service's host names share one namespace: a name a block of the file has
// already is not given to another (ssh would merge the two blocks, the
// second's options under the first's). A workspace's alias takes the
// alias-org and slug forms first (uniqueAlias), a machine's name the
// name-org form; a name still taken after that is left out. An alias or
// machine name the user's configuration matches or that names a host
// without configuration (ResolvableNames) is left out too, and so is a host
// name the user's configuration names literally. Each name left out is said
// on standard error with why.
class SSHNames {
 public:
  SSHNames();  // the user's configuration and this computer's names
  SSHNames(UserSSHHosts user, ResolvableNames resolvable);
  // The alias a workspace's block is to carry (not yet claimed).
  std::string aliasFor(const Workstation& ws) const;
  // The name a machine's block is to carry (not yet claimed).
  std::string machineNameFor(const std::string& name, const Workstation& ws) const;
  // The names of a block (the alias or machine name first, then the
  // service's host name) less those left out, which are said naming `what`;
  // empty when none is left (the block is then skipped, said the same way).
  // The names kept are the file's from then on.
  // A workspace's block (throughProxy: its ProxyCommand goes to the
  // workspace whatever the name) also leaves out a host name that is this
  // computer's (ResolvableNames::thisComputer); a machine's block keeps it,
  // as the block's HostName goes there anyway and the program's own ssh
  // runs reach a machine by its host name.
  std::vector<std::string> claim(const std::vector<std::string>& names, const std::string& what,
                                 bool throughProxy = false);

 private:
  UserSSHHosts user_;
  ResolvableNames resolvable_;
  std::set<std::string> taken_;
};
// The known_hosts line of an address, empty without a host key: the host for
// port 22, "[host]:port" with the port OpenSSH connects to otherwise.
std::string knownHostsLine(const SSHAccess& s);
std::string knownHostsKey(const std::string& host, int64_t port);

Error privateKeyPath(std::string& out);  // ~/.pelora/id_ed25519
bool haveLocalKey();

// The comment at the top of every generated ssh_config.
inline constexpr const char* kGeneratedConfigHeader =
    "# Generated by `pelora ssh config`. Edits are lost on the next run.\n"
    "#\n"
    "# Each workspace and machine answers at a name that outlives the computer under it: stopping one and "
    "starting it again gives it a different public IP.\n"
    "\n";

// Regenerates ssh_config and known_hosts and ensures the Include line.
Error writeSSHConfig(const Context& ctx);
Error ensureInclude();

// Does a config file have a "Host" line naming host exactly.
bool sshConfigKnows(const std::string& path, const std::string& host);
// The first Host pattern of the block whose ProxyCommand is the workspace's
// (its alias, or its host name when the alias was left out); empty when the
// file has no block for it. The alias alone may belong to another block.
std::string sshConfigWorkspaceHost(const std::string& path, const std::string& workspaceID);
// Every ssh the program runs itself takes `-F ~/.pelora/ssh_config`, then
// "--", then this destination, so neither the user's own config nor a value
// from the service can change what it connects to or how.
// The destination for the program's own ssh runs to a machine: its host name,
// which is unique in the generated config (the bare machine name may be shared
// with a workspace alias). When the config at configPath does not name it yet,
// the config is regenerated once and the machine read again; that rewrite's
// error is returned. out is empty when the machine has no host name the config
// names; it never begins with "-", so it cannot be read as an option. Put "--"
// before it all the same. refresh is the rewrite: the assistant's tool server
// passes its own, which leaves ~/.ssh/config alone.
Error machineSSHDestination(const Context& ctx, const std::string& configPath, const Workstation& ws,
                            const MachineView& m, std::string& out, Error (*refresh)(const Context&) = writeSSHConfig);
// The machines of a workspace (the machine list without its limit).
Error listMachinesOf(const Context& ctx, const Workstation& ws, std::vector<MachineView>& out);
// Adds a Host block and a known_hosts line for each machine of ws with an
// SSH address; a machine with an unusable name or value is skipped with a
// line on standard error naming it and the workspace `label`, and its names
// are claimed from `names`. Returns how many it added.
int appendMachineBlocks(const std::vector<MachineView>& machines, const Workstation& ws, const std::string& label,
                        std::string& config, std::string& known, SSHNames& names);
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
