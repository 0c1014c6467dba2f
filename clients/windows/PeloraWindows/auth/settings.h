// Built-in settings of the sign-in: the identity provider's sign-in domain,
// the desktop program's OAuth client id, the user-pool API host and the
// loopback port of the redirect. The product uses the built-in values; tests
// and the local run point them at the loopback fakes with SetAuthSettings.
#pragma once

#include <cstdint>
#include <string>

namespace pelora::auth {

// The region whose user-pool API the account operations call.
inline constexpr const wchar_t* kUserPoolRegion = L"us-east-1";

struct AuthSettings {
  std::wstring sign_in_domain = L"auth.pelora.app";
  std::wstring client_id = L"7ks2p4nq8d1vx6m3c9r0tjh5wb";  // the command-line program signs in as the same client
  // Host (and optional ":port") of the user-pool JSON API; empty: the
  // provider's public host of kUserPoolRegion.
  std::wstring user_pool_host;
  // The port of the redirect URI; the protocol fixes it at 8765 for both
  // programs. Tests that run in parallel give each listener a free port.
  int32_t loopback_port = 8765;
};

// The settings in force (the built-in ones unless replaced).
AuthSettings CurrentAuthSettings();
// Replaces the settings for this process; a session reads them when it is made.
void SetAuthSettings(AuthSettings settings);

// "http://localhost:<port>/callback".
std::wstring RedirectUriForPort(int32_t port);
inline constexpr const wchar_t* kScope = L"openid email profile aws.cognito.signin.user.admin";

}  // namespace pelora::auth
