/*
 * Runs the fake provider's HTTP server and keeps the state that its routes share. The constructor
 * fills that state from the options and then registers the routes, whose handlers are wrapped to
 * run under one mutex. Code outside the handlers reaches the same state through WithState, which
 * takes the same mutex.
 */
#include "testing/fake_idp/fake_idp.h"

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "testing/fake_idp/idp_util.h"

namespace pelora::testing {

struct FakeIdp::Impl {
  explicit Impl(const FakeIdpOptions& o)
      : server([&] {
          ServerOptions so;
          so.tls = o.tls;
          so.port = o.port;
          so.certificate_pem = o.certificate_pem;
          so.private_key_pem = o.private_key_pem;
          return so;
        }()) {}
  Server server;
  std::mutex m;
  IdpState state;
};

std::vector<IdpUser> LoadIdpUsers(const std::string& fixture_path) {
  std::ifstream in(fixture_path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<IdpUser> users;
  // With exceptions off, a missing file or malformed text gives a discarded value, which is not an
  // object, so the list comes back empty.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object() || !j.contains("users")) return users;
  for (const auto& u : j["users"]) {
    users.push_back({u.value("sub", ""), u.value("email", ""), u.value("token", "")});
  }
  return users;
}

FakeIdp::FakeIdp(FakeIdpOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->state.users = options.users;
  if (!options.users.empty()) impl_->state.signed_in_sub = options.users.front().sub;
  impl_->state.expires_in = options.expires_in;
  impl_->state.client_id = options.client_id;
  RegisterSignInRoutes(*this);
#ifdef PELORA_FAKE_IDP_HAS_USER_POOL
  RegisterUserPoolRoutes(*this);
#endif
}

// The server is declared before the mutex and state and so outlives them in destruction; it is
// stopped while both still exist.
FakeIdp::~FakeIdp() { Stop(); }

void FakeIdp::Start() { impl_->server.Start(); }
void FakeIdp::Stop() { impl_->server.Stop(); }

// The port comes from the server, since the one in the options may be 0.
std::string FakeIdp::Domain() const { return "127.0.0.1:" + std::to_string(impl_->server.Port()); }
std::string FakeIdp::BaseUrl() const { return impl_->server.BaseUrl(); }
std::string FakeIdp::CertificatePem() const { return impl_->server.CertificatePem(); }
Server& FakeIdp::Http() { return impl_->server; }

void FakeIdp::Route(std::string method, std::string pattern, IdpHandler handler) {
  Impl* im = impl_.get();
  im->server.Route(std::move(method), std::move(pattern), [im, handler = std::move(handler)](const Request& r) {
    // Held for the whole handler, so handlers run one at a time. The mutex is not recursive: a
    // handler must use the state it is given and not call WithState or IssueRefreshToken.
    std::lock_guard lk(im->m);
    return handler(r, im->state);
  });
}

void FakeIdp::WithState(const std::function<void(IdpState&)>& fn) {
  std::lock_guard lk(impl_->m);
  fn(impl_->state);
}

std::string FakeIdp::IssueRefreshToken(const std::string& sub) {
  std::string token = "rt-" + idp::RandomHex(16);
  WithState([&](IdpState& s) { s.refresh_tokens[token] = sub; });
  return token;
}

void FakeIdp::RevokeRefreshTokens() {
  WithState([](IdpState& s) { s.refresh_tokens.clear(); });
}

// The claims hold no issuer, audience or expiry, and the last part is a fixed word in place of a
// signature.
std::string FakeIdp::MakeIdToken(const std::string& sub, const std::string& email) {
  nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
  nlohmann::json claims = {{"sub", sub}, {"email", email}, {"token_use", "id"}};
  return idp::Base64Url(header.dump()) + "." + idp::Base64Url(claims.dump()) + "." + idp::Base64Url("fake");
}

}  // namespace pelora::testing
