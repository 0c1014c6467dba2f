// Shared set-up of the sign-in tests: a private per-user folder, the fake
// identity provider over TLS (trusted by the platform HTTP client), the auth
// settings pointed at it with a free loopback port, a UI-thread test pump on
// the manual clock, and a launcher substitute that records each launch and
// hands it to the test's scripted browser.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "PeloraWindows/auth/settings.h"
#include "platform/launcher.h"
#include "platform/net/http_client.h"
#include "platform/strings.h"
#include "platform/test_pump.h"
#include "platform/vault.h"
#include "testing/fake_idp/fake_idp.h"
#include "testing/kit/reserved_port.h"
#include "testing/kit/server.h"

namespace pelora::auth::test {

// The value of a query key in an address (raw, not decoded).
inline std::string QueryValue(const std::string& url, const std::string& key) {
  size_t q = url.find('?');
  if (q == std::string::npos) return {};
  std::string query = url.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(pos, end - pos);
    if (piece.rfind(key + "=", 0) == 0) return piece.substr(key.size() + 1);
    pos = end + 1;
  }
  return {};
}

// Sends bytes to host:port (an IPv4 or IPv6 loopback literal) and reads until
// the peer closes (30 s at most).
inline std::string RawExchange(int port, const std::string& bytes, const std::string& host = "127.0.0.1") {
  const bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage a{};
  socklen_t len = 0;
  if (v6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
    a6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr);
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    a4->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr);
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  }
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// A GET of target, as the browser sends it, with the status and body of the answer.
inline testing::BrowseResult HttpGet(int port, const std::string& target, const std::string& host = "127.0.0.1") {
  std::string reply = RawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", host);
  testing::BrowseResult r;
  if (reply.rfind("HTTP/1.1 ", 0) == 0) r.callback_status = std::atoi(reply.c_str() + 9);
  if (size_t body = reply.find("\r\n\r\n"); body != std::string::npos) r.callback_body = reply.substr(body + 4);
  if (reply.empty()) r.error = "no answer";
  return r;
}

// A failure switch for requests whose path starts with prefix.
inline testing::Failure FailOn(std::string prefix, int status, std::string body = {},
                               testing::Failure::Kind kind = testing::Failure::Kind::Status) {
  testing::Failure f = testing::Failure::Answer(status, std::move(body)).On({}, std::move(prefix));
  f.kind = kind;
  return f;
}

class UserFolder : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/pelora-auth-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    if (const char* v = std::getenv("LOCALAPPDATA")) saved_ = v, had_ = true;
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    platform::PasswordVault::SetUnavailableForTesting(false);
    if (had_)
      ::setenv("LOCALAPPDATA", saved_.c_str(), 1);
    else
      ::unsetenv("LOCALAPPDATA");
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path root_;
  std::string saved_;
  bool had_ = false;
};

class AuthTest : public UserFolder {
 public:
  void SetUp() override {
    UserFolder::SetUp();
    testing::FakeIdpOptions o;
    o.users = {{"sub-alice", "alice@example.com", "at-alice"}, {"sub-bob", "bob@example.com", "at-bob"}};
    o.client_id = "7ks2p4nq8d1vx6m3c9r0tjh5wb";
    idp_ = std::make_unique<testing::FakeIdp>(o);
    idp_->Start();
    platform::SetProcessTrustedCertificates(idp_->CertificatePem());
    ca_file_ = (root_ / "idp-ca.pem").string();
    std::ofstream(ca_file_) << idp_->CertificatePem();
    reserved_ = std::make_unique<pelora::testing::ReservedLoopbackPort>();
    port_ = reserved_->Port();
    AuthSettings s;
    s.sign_in_domain = platform::to_wide(idp_->Domain());
    s.user_pool_host = platform::to_wide(idp_->Domain());
    s.loopback_port = port_;
    SetAuthSettings(s);
    platform::Launcher::SetLaunchHandlerForTesting([this](const std::wstring& url) { return OnLaunch(url); });
  }
  void TearDown() override {
    platform::Launcher::SetLaunchHandlerForTesting({});
    JoinBrowsers();
    pump_.RunUntilIdle();
    idp_->Stop();
    platform::SetProcessTrustedCertificates({});
    SetAuthSettings({});
    UserFolder::TearDown();
  }

  // The launcher substitute: records the address and, unless the test says
  // otherwise, lets the scripted browser follow it on a thread of its own.
  bool OnLaunch(const std::wstring& url) {
    std::lock_guard lk(mu_);
    launches_.push_back(platform::to_utf8(url));
    if (launch_throws_) throw std::runtime_error("no browser");
    if (!browse_) return true;
    std::string u = platform::to_utf8(url);
    browsers_.emplace_back([this, u] {
      auto r = browse_(u);
      std::lock_guard lk2(mu_);
      browsed_.push_back(r);
    });
    return true;
  }
  void JoinBrowsers() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      ts.swap(browsers_);
    }
    for (auto& t : ts) t.join();
  }
  // What the default browser does: the provider's page, then its redirect.
  testing::BrowseResult DefaultBrowse(const std::string& url) { return testing::Browse(url, ca_file_); }
  // A browser that lands on the callback with this query (the sign-in's own
  // state replaces "{state}").
  std::function<testing::BrowseResult(const std::string&)> CallbackWith(std::string query) {
    return [this, query](const std::string& url) {
      std::string q = query;
      if (size_t at = q.find("{state}"); at != std::string::npos) q.replace(at, 7, QueryValue(url, "state"));
      return HttpGet(port_, "/callback?" + q);
    };
  }

  // Another origin: a TLS server on another port, trusted like the identity
  // provider, that a hostile redirect may point at. It records what reaches it.
  std::unique_ptr<testing::Server> StartOtherOrigin() {
    testing::ServerOptions o;
    o.tls = true;
    auto other = std::make_unique<testing::Server>(o);
    other->Start();
    platform::SetProcessTrustedCertificates(idp_->CertificatePem() + "\n" + other->CertificatePem());
    return other;
  }

  std::vector<testing::BrowseResult> Browsed() {
    JoinBrowsers();
    std::lock_guard lk(mu_);
    return browsed_;
  }

  platform::TestPump pump_;
  std::unique_ptr<testing::FakeIdp> idp_;
  std::string ca_file_;
  // The sign-in binds the port again at every try: held for the whole test.
  std::unique_ptr<pelora::testing::ReservedLoopbackPort> reserved_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> launches_;
  std::vector<std::thread> browsers_;
  std::vector<testing::BrowseResult> browsed_;
  std::function<testing::BrowseResult(const std::string&)> browse_ = [this](const std::string& u) {
    return DefaultBrowse(u);
  };
  bool launch_throws_ = false;
};

}  // namespace pelora::auth::test
