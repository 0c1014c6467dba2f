// Built-in settings of the program and the environment variables that
// replace them. Variables are read at each use.
#pragma once

#include <string>

namespace pelora::cli {

// The program version, also announced by the assistant tool server.
inline constexpr const char* kVersion = "3.11.0";

// The default ("us-east-1") and EU ("eu-central-1") API base addresses.
std::string defaultApiBase();
std::string euApiBase();
// The identity provider's sign-in domain (host name): PELORA_COGNITO_DOMAIN
// when non-empty, else the built-in one.
std::string signInDomain();
// The OAuth client identifier: PELORA_CLIENT_ID when non-empty, else the
// built-in one (the desktop program uses the same).
std::string oauthClientID();
// The service's website origin, e.g. for origin + "/dashboard".
std::string websiteOrigin();
// What follows a workspace's slug in its host name (".ws." + domain).
std::string workspaceHostSuffix();
// The public documentation page.
std::string docsAddress();

// The sign-in redirect listener: "127.0.0.1" port 8765. Test-only:
// PELORA_TEST_LOGIN_PORT picks another port ("0": any free one), so tests
// can sign in side by side.
int loginPort();

// An environment variable, or empty.
std::string envValue(const char* name);

}  // namespace pelora::cli
