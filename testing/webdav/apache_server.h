// Debian's Apache with mod_dav and mod_dav_fs as a real WebDAV peer: started
// on a free loopback port with a generated configuration and server
// certificate, requiring the given client certificate (which serves as its
// own certificate authority), serving a fresh folder that the server's user
// (www-data when started as root) can read and write. Everything lives in one
// temporary folder, stopped and removed by the destructor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace pelora::testing::webdav {

class ApacheDavServer {
 public:
  struct Started {
    std::unique_ptr<ApacheDavServer> server;
    // Set when Apache cannot run in this environment (not installed, no
    // www-data user, the server cannot switch to it): the caller skips.
    std::string skipReason;
    // Set when Apache should have run but did not; holds its error log.
    std::string error;
  };

  // The server presents `serverCertPem` with `serverKeyPem` when given (a
  // test streaming host's certificate, which the files provider pins), else
  // a fresh certificate of its own.
  struct Options {
    std::string serverCertPem;
    std::string serverKeyPem;
  };
  static Started start(const std::string& clientCertPem, const Options& options = {});
  ~ApacheDavServer();
  ApacheDavServer(const ApacheDavServer&) = delete;
  ApacheDavServer& operator=(const ApacheDavServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& certPem() const { return certPem_; }
  const std::string& keyPem() const { return keyPem_; }
  // The served folder: a request for "/a/b" reaches documentRoot()/a/b.
  const std::filesystem::path& documentRoot() const { return docRoot_; }
  const std::filesystem::path& folder() const { return base_; }
  // Writes a file into the served tree, owned by the server's user.
  void writeFile(const std::string& relative, const std::string& content) const;
  std::string errorLog() const;
  // Kills the server and its workers at once, as a crash or a pulled plug
  // would: connections end mid-reply. The served tree stays.
  void kill();
  // Runs the server again after kill(), on the same port and tree; false
  // when it does not answer.
  bool restart();
  // One line per answered request: "METHOD PATH RANGE STATUS", RANGE "-"
  // when the request had none.
  std::vector<std::string> accessLog() const;

 private:
  ApacheDavServer() = default;
  // Runs apache2 on port_ with the written configuration until it answers.
  bool launch();
  void stopProcess();

  std::filesystem::path base_;
  std::filesystem::path docRoot_;
  std::string certPem_;
  std::string keyPem_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  uid_t runUid_ = 0;
  gid_t runGid_ = 0;
};

}  // namespace pelora::testing::webdav
