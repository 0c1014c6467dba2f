/*
 * Runs a real Apache child process as a WebDAV server for tests. Starting it checks the
 * environment, builds a temporary folder with certificates and a generated configuration, then
 * tries ports until the child answers a TLS handshake. The child's process id is the shared state:
 * it is positive while a child is running and -1 otherwise, and the stop, kill and restart calls
 * decide by it. Failures are sorted by searching the text Apache logged, so each launch begins
 * with fresh error and console logs. The destructor ends the process before it removes the folder.
 */
#include "testing/webdav/apache_server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/webdav/test_cert.h"

namespace pelora::testing::webdav {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kModules = "/usr/lib/apache2/modules";

// A file that is missing or cannot be opened reads as an empty string, so the log readers work
// before Apache has written anything.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mode is set explicitly after the write because a stream creates the file with permissions
// that depend on the umask.
void writeText(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  ::chmod(path.c_str(), mode);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reports. The socket
// is closed before Apache binds, so another process can take the port in between; start() retries
// for that case. The result is 0 when bind or getsockname fails.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// True once a TLS server answers a handshake on the port, whatever it says
// about our missing client certificate: then a worker is serving.
bool tlsAnswers(uint16_t port) {
  asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(io, context);
  // would_block stands for "no outcome yet": it is still there after run_for() when neither the
  // connect nor the handshake finished within three seconds.
  boost::system::error_code result = asio::error::would_block;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  stream.next_layer().async_connect(endpoint, [&](const boost::system::error_code& ec) {
    if (ec) {
      result = ec;
      return;
    }
    stream.async_handshake(ssl::stream_base::client, [&](const boost::system::error_code& hs) { result = hs; });
  });
  io.run_for(std::chrono::seconds(3));
  if (result == asio::error::would_block) return false;
  // An SSL error still proves that a TLS server replied, for example by refusing the absent client
  // certificate. A truncated stream has an error category of its own, so it is tested separately.
  // A refused connection is a system error and gives false.
  return !result || result.category() == asio::error::get_ssl_category() ||
         result == asio::ssl::error::stream_truncated;
}

std::string configuration(const fs::path& base, uint16_t port, bool switchUser) {
  const std::string b = base.string();
  const std::string m = kModules;
  std::string conf;
  conf += "ServerRoot " + b + "\n";
  conf += "ServerName 127.0.0.1\n";
  conf += "Listen 127.0.0.1:" + std::to_string(port) + "\n";
  conf += "PidFile " + b + "/run/httpd.pid\n";
  conf += "DefaultRuntimeDir " + b + "/run\n";
  conf += "ErrorLog " + b + "/logs/error.log\n";
  conf += "LogLevel warn\n";
  conf += "LogFormat \"%m %U %{Range}i %>s\" pelora\n";
  conf += "CustomLog " + b + "/logs/access.log pelora\n";
  // Only a root parent can switch its workers to another user, so the directives are left out
  // otherwise.
  if (switchUser) conf += "User www-data\nGroup www-data\n";
  for (const char* module : {"mpm_event", "authz_core", "dav", "dav_fs", "ssl", "headers"})
    conf += std::string("LoadModule ") + module + "_module " + m + "/mod_" + module + ".so\n";
  // Two processes of 32 threads each give the 64 request workers; raising one limit means
  // adjusting the others.
  conf +=
      "StartServers 1\nServerLimit 2\nThreadsPerChild 32\nMaxRequestWorkers 64\n"
      "MinSpareThreads 1\nMaxSpareThreads 64\n"
      "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 30\nTimeout 60\n"
      "TraceEnable Off\n";
  conf += "DavLockDB " + b + "/lock/davlock\n";
  conf += "SSLEngine on\n";
  conf += "SSLCertificateFile " + b + "/conf/server.crt\n";
  conf += "SSLCertificateKeyFile " + b + "/conf/server.key\n";
  // The client's self-signed certificate is the only authority: exactly that
  // client gets in.
  conf += "SSLVerifyClient require\nSSLVerifyDepth 1\n";
  conf += "SSLCACertificateFile " + b + "/conf/client-ca.crt\n";
  // The workspace's file server takes a plain path in Destination; mod_dav
  // insists on an absolute URI, so the path is made one before mod_dav reads it.
  conf += "RequestHeader edit Destination \"^/\" \"https://127.0.0.1/\" early\n";
  conf += "DocumentRoot " + b + "/dav\n";
  conf += "<Directory " + b + "/dav>\n  Dav On\n  Require all granted\n</Directory>\n";
  return conf;
}

}  // namespace

// Each return sets exactly one of server, skipReason and error.
ApacheDavServer::Started ApacheDavServer::start(const std::string& clientCertPem, const Options& options) {
  Started started;
  if (::access(kApache, X_OK) != 0 || !fs::exists(fs::path(kModules) / "mod_dav_fs.so") ||
      !fs::exists(fs::path(kModules) / "mod_ssl.so")) {
    started.skipReason = "Apache (apache2 with mod_dav, mod_dav_fs and mod_ssl) is not installed";
    return started;
  }
  const bool root = ::geteuid() == 0;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (root) {
    passwd* user = ::getpwnam("www-data");
    if (!user) {
      started.skipReason = "Apache refuses to run as root and there is no www-data user to run it as";
      return started;
    }
    uid = user->pw_uid;
    gid = user->pw_gid;
  }

  // From here on an early return destroys the object, which also removes the temporary folder.
  // Until mkdtemp succeeds base_ is empty and the destructor removes nothing.
  std::unique_ptr<ApacheDavServer> server(new ApacheDavServer());
  std::string tmpl = (fs::temp_directory_path() / "pelora-apache-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    started.error = "cannot make a temporary folder for Apache";
    return started;
  }
  server->base_ = tmpl;
  server->docRoot_ = server->base_ / "dav";
  server->runUid_ = uid;
  server->runGid_ = gid;
  // The server's user must reach the served tree through the temporary folder.
  ::chmod(server->base_.c_str(), 0755);
  for (const char* dir : {"conf", "run", "logs", "dav", "lock"}) fs::create_directory(server->base_ / dir);
  // Apache writes only to these two as the switched user: the served tree and the DAV lock
  // database. A failed chown matters only for root; otherwise the folders already belong to the
  // current user.
  for (const char* dir : {"dav", "lock"})
    if (::chown((server->base_ / dir).c_str(), uid, gid) != 0 && root) {
      started.skipReason = "Apache must run as www-data here, but the served folder cannot be given to www-data (" +
                           std::string(std::strerror(errno)) + ")";
      return started;
    }

  TestCert cert =
      options.serverCertPem.empty() ? makeTestCert() : TestCert{options.serverCertPem, options.serverKeyPem};
  server->certPem_ = cert.certPem;
  server->keyPem_ = cert.keyPem;
  writeText(server->base_ / "conf" / "server.crt", cert.certPem, 0644);
  writeText(server->base_ / "conf" / "server.key", cert.keyPem, 0600);
  writeText(server->base_ / "conf" / "client-ca.crt", clientCertPem, 0644);

  // The port is part of the configuration, so each attempt picks a new one and rewrites the file.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = freePort();
    writeText(server->base_ / "conf" / "httpd.conf", configuration(server->base_, server->port_, root), 0644);
    if (server->launch()) {
      started.server = std::move(server);
      return started;
    }
    const std::string log = server->errorLog();
    if (log.find("Address already in use") != std::string::npos || log.find("could not bind") != std::string::npos)
      continue;  // another process took the port meanwhile
    if (log.find("setuid") != std::string::npos || log.find("setgid") != std::string::npos ||
        log.find("initgroups") != std::string::npos) {
      started.skipReason = "Apache cannot switch to the www-data user here: " + log;
      return started;
    }
    started.error = "Apache did not start:\n" + log;
    return started;
  }
  started.error = "Apache found no free port";
  return started;
}

ApacheDavServer::~ApacheDavServer() {
  stopProcess();
  std::error_code ignored;
  if (!base_.empty()) fs::remove_all(base_, ignored);
}

bool ApacheDavServer::launch() {
  // Without this, a retry would find the previous attempt's bind error in the log and misjudge its
  // own failure. Removing a file that does not exist is not an error.
  fs::remove(base_ / "logs" / "error.log");
  const std::string console = (base_ / "logs" / "console.log").string();
  const std::string confText = (base_ / "conf" / "httpd.conf").string();
  // The strings are built before fork(), so the child only makes plain system calls before exec.
  // FOREGROUND keeps Apache from detaching, so the forked pid stays the one to wait for and
  // signal.
  const char* argv[] = {"apache2", "-f", confText.c_str(), "-DFOREGROUND", nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group, so that kill() takes the workers with it.
    ::setpgid(0, 0);
    int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execv(kApache, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  // Parent and child both set the process group, so it exists whichever of them runs first.
  if (pid < 0) return false;
  ::setpgid(pid, pid);
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child has exited and is now reaped, so its pid may be reused and must be forgotten.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid_ = -1;
      return false;
    }
    if (tlsAnswers(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stopProcess();
  return false;
}

// The negative pid signals the whole process group. Waiting afterwards reaps the parent process,
// and pid_ becomes -1 so that restart() will launch again.
void ApacheDavServer::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Returns true without probing while a process is recorded. Otherwise the configuration, port and
// served tree from start() are used again.
bool ApacheDavServer::restart() {
  if (pid_ > 0) return true;
  // The port was this server's a moment ago; another process may take it
  // meanwhile, which a test then sees as a failed restart.
  return launch();
}

void ApacheDavServer::stopProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status = 0;
  // Zero means the child is still running; its pid or an error ends the loop. After 15 seconds
  // SIGKILL replaces the polite request.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

// The path must not begin with a slash, because joining an absolute path would discard docRoot_.
void ApacheDavServer::writeFile(const std::string& relative, const std::string& content) const {
  const fs::path path = docRoot_ / relative;
  fs::create_directories(path.parent_path());
  // Gives the parent folders to the server's user, from the innermost up to but not including
  // docRoot_: for "a/b/c.txt" that is a/b, then a.
  for (fs::path p = path.parent_path(); p != docRoot_ && p.has_relative_path(); p = p.parent_path())
    if (::chown(p.c_str(), runUid_, runGid_) != 0) break;
  writeText(path, content, 0644);
  if (::chown(path.c_str(), runUid_, runGid_) != 0) {
    // The server reads the file anyway; only its own writes would fail.
  }
}

// The console log is added because Apache prints startup errors to stderr before it has opened its
// error log.
std::string ApacheDavServer::errorLog() const {
  return readText(base_ / "logs" / "error.log") + readText(base_ / "logs" / "console.log");
}

std::vector<std::string> ApacheDavServer::accessLog() const {
  std::vector<std::string> lines;
  std::istringstream in(readText(base_ / "logs" / "access.log"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace pelora::testing::webdav
