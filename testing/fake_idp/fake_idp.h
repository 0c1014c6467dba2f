// A loopback fake of the hosted identity provider (an OAuth 2.0 user pool):
//   GET  /oauth2/authorize  the hosted sign-in page: signs in the chosen user
//                           at once and redirects to the loopback redirect URI
//                           with code and state (or with error=...)
//   POST /oauth2/token      authorization_code (PKCE S256 checked) and
//                           refresh_token grants; refusals are 400
//                           {"error":"invalid_grant"} (or invalid_request,
//                           unsupported_grant_type) and 401 invalid_client
// Access tokens are the users' fixture tokens, so the fake service accepts
// them. ID tokens are unsigned three-part tokens with sub and email claims.
//
//   pelora::testing::FakeIdp idp({.users = LoadIdpUsers(DefaultFixturePath())});
//   idp.Start();
//   // PELORA_COGNITO_DOMAIN=idp.Domain(), trust idp.CertificatePem()
//   BrowseResult r = Browse(authorizeUrl, caFile);   // the scripted browser
//
// Extending: a route file defines one registration function that calls
// Route() (see RegisterSignInRoutes); the constructor calls every one it
// knows of. user_pool_routes.cpp defines RegisterUserPoolRoutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/kit/hostile.h"
#include "testing/kit/server.h"

namespace pelora::testing {

struct IdpUser {
  std::string sub;
  std::string email;
  std::string access_token;  // what the service accepts as this user's bearer token
};

// The users[] of a fake-service fixture ({sub, email, token}).
std::vector<IdpUser> LoadIdpUsers(const std::string& fixture_path);

struct FakeIdpOptions {
  bool tls = true;
  std::vector<IdpUser> users;
  std::string client_id;      // empty: any client id is accepted
  int64_t expires_in = 3600;  // lifetime of access tokens, in seconds
  uint16_t port = 0;
  std::string certificate_pem;  // empty: the kit makes one
  std::string private_key_pem;
};

// State the routes share; locked by FakeIdp::Lock().
struct IdpState {
  struct Code {
    std::string sub, client_id, redirect_uri, challenge, method;
    bool used = false;
  };
  std::vector<IdpUser> users;
  std::string signed_in_sub;                          // who the authorize page signs in (default: first user)
  std::string authorize_error;                        // when set, the authorize page redirects with this error
  bool omit_code = false;                             // redirect without a code
  std::string state_override;                         // when set, the redirect carries this state instead
  std::map<std::string, Code> codes;                  // issued authorization codes
  std::map<std::string, std::string> refresh_tokens;  // refresh token -> sub
  bool refresh_returns_refresh_token = false;         // like the real pool: refresh answers without one
  bool omit_id_token = false;
  int64_t expires_in = 3600;
  std::string client_id;
  int token_calls = 0;
  // When set, the token endpoint answers every request this way (after
  // counting it) instead of granting or refusing.
  std::optional<Hostile> token_hostile;
};

class FakeIdp {
 public:
  explicit FakeIdp(FakeIdpOptions options = {});
  ~FakeIdp();
  FakeIdp(const FakeIdp&) = delete;
  FakeIdp& operator=(const FakeIdp&) = delete;

  void Start();
  void Stop();

  // "127.0.0.1:<port>": the sign-in domain to configure.
  std::string Domain() const;
  std::string BaseUrl() const;
  std::string CertificatePem() const;
  Server& Http();

  // Route files add their routes with this; handlers run under Lock().
  using IdpHandler = std::function<Response(const Request&, IdpState&)>;
  void Route(std::string method, std::string pattern, IdpHandler handler);

  // Runs fn on the state under its lock.
  void WithState(const std::function<void(IdpState&)>& fn);

  // A refresh token for a user, as a sign-in would have issued it.
  std::string IssueRefreshToken(const std::string& sub);
  // Every refresh token stops working.
  void RevokeRefreshTokens();
  // An ID token for a user (unsigned; claims sub and email).
  static std::string MakeIdToken(const std::string& sub, const std::string& email);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The authorize and token endpoints (sign_in_routes.cpp).
void RegisterSignInRoutes(FakeIdp& idp);
// The user-pool JSON API (user_pool_routes.cpp, when present).
void RegisterUserPoolRoutes(FakeIdp& idp);

// --- the scripted browser ----------------------------------------------------

struct BrowseResult {
  int authorize_status = 0;  // the identity provider's answer (302 when it redirects)
  std::string redirect;      // where it sent the browser
  int callback_status = 0;   // the loopback redirect target's answer
  std::string callback_body;
  std::string error;  // empty when both requests went through
};

// Does what a browser does with the address the program opens: loads the
// authorize page (trusting ca_file when given) and follows its redirect to
// the loopback callback; callback_over_ipv6 makes it reach localhost only
// over IPv6 ([::1]), as a browser that prefers it does.
BrowseResult Browse(const std::string& authorize_url, const std::string& ca_file = {}, bool callback_over_ipv6 = false);

}  // namespace pelora::testing
