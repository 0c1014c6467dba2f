// `pelora ssh setup`: the program's own key pair, registered with the
// account, then the SSH configuration.
#include <climits>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

#include "cli/api.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/process.h"
#include "cli/ssh_config.h"
#include "cli/text.h"

namespace pelora::cli {

// Keeps the first two blank-separated fields, so "ssh-ed25519 AAAA me@host" gives "ssh-ed25519
// AAAA" and keys that differ only in their comment compare equal. Fewer than two fields give an
// empty string.
std::string keyMaterial(std::string_view line) {
  std::vector<std::string> fields;
  std::string cur;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) fields.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is emptied before the next field.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  if (fields.size() < 2) return {};
  return fields[0] + " " + fields[1];
}

std::string machineLabel() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even if gethostname cuts
  // it short.
  if (gethostname(buf, sizeof buf - 1) != 0) return "pelora CLI";
  std::string name = trimSpace(buf);
  if (hasSuffix(name, ".local")) name.resize(name.size() - 6);
  return name.empty() ? "pelora CLI" : name;
}

Error sshKeygenPath(std::string& out) {
  out = lookPath("ssh-keygen");
  if (out.empty()) {
    return newError(
        "ssh-keygen was not found. Install the OpenSSH client and run this again (on Windows: Settings → Apps → "
        "Optional features → OpenSSH Client)");
  }
  return {};
}

// Sets out only on success. When the tool exits with a failure and left text on standard error,
// that text is the message; otherwise the process error is.
Error runKeygen(const std::vector<std::string>& args, std::string& out) {
  std::string tool;
  if (Error e = sshKeygenPath(tool)) return e;
  ProcessOptions o;
  o.argv = {tool};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // An empty input answers any question of the tool with the end of input.
  o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
  RunResult r;
  Error e = runProcess(Context(), o, "", r);
  if (!e) {
    out = r.out;
    return {};
  }
  std::string err = trimSpace(r.err);
  if (errorAs<ExitStatusError>(e) && !err.empty()) return newError("ssh-keygen: " + err);
  return wrapError("ssh-keygen: ", e);
}

// Generates a pair only when no private key exists, and sets made only then. An existing private
// key is never replaced; its public half is read from the .pub file or derived again.
Error ensureKeyPair(KeyPair& out) {
  std::string keyPath;
  if (Error e = privateKeyPath(keyPath)) return e;
  if (Error e = makeDirs(dirName(keyPath), 0700)) return e;
  const std::string pubPath = keyPath + ".pub";
  struct stat st;
  // lstat does not follow links, so a link at this path counts as an existing key even when its
  // target is missing.
  if (lstat(keyPath.c_str(), &st) != 0) {
    if (errno != ENOENT) return fileError("stat", keyPath, errno);
    std::string ignored;
    if (Error e = runKeygen({"-t", "ed25519", "-N", "", "-C", "pelora", "-f", keyPath}, ignored)) return e;
    std::string pub;
    if (Error e = readFile(pubPath, pub)) return wrapError("ssh-keygen reported success but wrote no public key: ", e);
    out.publicKey = trimSpace(pub);
    out.made = true;
    return {};
  }
  std::string pub;
  // A .pub file that is unreadable or blank is not an error; the public key is then derived from
  // the private one below.
  if (!readFile(pubPath, pub) && !trimSpace(pub).empty()) {
    out.publicKey = trimSpace(pub);
    return {};
  }
  std::string derived;
  if (Error e = runKeygen({"-y", "-f", keyPath}, derived)) return e;
  out.publicKey = trimSpace(derived);
  (void)writeFileAtomic(pubPath, out.publicKey + "\n", 0644);  // a cache of the private key; failure is harmless
  return {};
}

// registered becomes true only when this call added the key. A key already listed is success with
// false, which keeps sshSetup from announcing it.
Error registerKey(const Context& ctx, const std::string& publicKey, const std::string& label, bool& registered) {
  registered = false;
  const std::string material = keyMaterial(publicKey);
  if (material.empty()) return newError("could not read the generated public key");
  std::vector<AccountSSHKey> keys;
  if (Error e = listSSHKeys(ctx, keys)) return e;
  for (const auto& k : keys) {
    if (keyMaterial(k.publicKey) == material) return {};
  }
  if (Error e = addSSHKey(ctx, label, publicKey)) {
    // A conflict counts as already registered, which also covers a key added between the listing
    // and this request.
    if (const ApiError* api = errorAs<ApiError>(e); api && api->status == 409) return {};
    return e;
  }
  registered = true;
  return {};
}

// The order is fixed: the key must exist before it can be registered, and the configuration is
// written only after both succeed. A second run reuses the pair and skips a key that is already
// listed.
Error sshSetup(const Context& ctx, const std::string& labelArg) {
  const std::string label = trimSpace(labelArg).empty() ? machineLabel() : labelArg;
  KeyPair pair;
  if (Error e = ensureKeyPair(pair)) return e;
  if (pair.made) {
    std::string keyPath;
    privateKeyPath(keyPath);
    std::cerr << "Created an SSH key for this machine: " << keyPath << "\n";
  }
  bool registered = false;
  if (Error e = registerKey(ctx, pair.publicKey, label, registered)) return e;
  if (registered) std::cerr << "Registered it with your account as " << quote(label) << ".\n";
  return writeSSHConfig(ctx);
}

namespace {
Error sshSetupCommand(const Context& ctx, const std::vector<std::string>& words) {
  return sshSetup(ctx, words.empty() ? std::string() : words[0]);
}
const CommandRegistration kSSHSetup("ssh setup", sshSetupCommand);
}  // namespace

}  // namespace pelora::cli
