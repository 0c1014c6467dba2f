// A real OpenSSH server for tests: Debian's sshd on a free loopback port,
// with its own host key, its own sshd_config and PID file in a temporary
// folder, and a test user of its own (created for the rig, removed after).
//
//   pelora::testing::SshdRig sshd;
//   if (!sshd.Start()) GTEST_SKIP() << sshd.SkipReason();   // not root, no sshd
//   sshd.AuthorizeKey(publicKeyLine);
//   sshd.InstallProgram("pelora-apps", "#!/bin/sh\necho hi\n");  // on the user's PATH
//   // sshd.Port(), sshd.User(), sshd.HostKey() ("ssh-ed25519 AAAA...")
//   // sshd.Access("localhost") -> {"hostname", "port", "user", "host_key"} for the fake service
//
// OpenSSH takes a user's home folder from the user database, not from HOME,
// so the rig needs root (to add the user and to let sshd switch to it); where
// it cannot run, Start() returns false and SkipReason() says why.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace pelora::testing {

class SshdRig {
 public:
  SshdRig();
  ~SshdRig();  // stops sshd, removes the user and the folder
  SshdRig(const SshdRig&) = delete;
  SshdRig& operator=(const SshdRig&) = delete;

  // Creates the user, the host key and the config and starts sshd; waits
  // (bounded) until it accepts connections.
  bool Start();
  const std::string& SkipReason() const { return skip_; }

  uint16_t Port() const { return port_; }
  const std::string& User() const { return user_; }
  const std::string& Home() const { return home_; }
  // The host's public key: key type, a space, the base64 key.
  const std::string& HostKey() const { return host_key_; }
  // A folder on the test user's PATH in its sessions.
  std::string BinDir() const { return dir_ + "/bin"; }

  // Adds a public key line to the user's authorized keys.
  void AuthorizeKey(const std::string& public_key_line);
  // Writes an executable file into BinDir().
  void InstallProgram(const std::string& name, const std::string& content);
  // The sshAccess record for a host name that leads to this server.
  nlohmann::json Access(const std::string& hostname) const;

  void Stop();

 private:
  std::string dir_, user_, home_, host_key_, skip_;
  uint16_t port_ = 0;
  int pid_ = -1;
  bool user_made_ = false;
};

}  // namespace pelora::testing
