/*
 * Supplies the service addresses, the OAuth client ID and the login port; environment variables,
 * read anew at each call, can replace the sign-in domain, client ID and port, and an empty one
 * counts as unset.
 */
#include "cli/settings.h"

#include <cstdlib>

namespace pelora::cli {

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string defaultApiBase() { return "https://api.pelora.app"; }
std::string euApiBase() { return "https://eu.api.pelora.app"; }

std::string signInDomain() {
  std::string v = envValue("PELORA_COGNITO_DOMAIN");
  return v.empty() ? "auth.pelora.app" : v;
}

std::string oauthClientID() {
  std::string v = envValue("PELORA_CLIENT_ID");
  return v.empty() ? "7ks2p4nq8d1vx6m3c9r0tjh5wb" : v;
}

std::string websiteOrigin() { return "https://pelora.app"; }
std::string workspaceHostSuffix() { return ".ws.pelora.app"; }
std::string docsAddress() { return "https://pelora.app/docs"; }

int loginPort() {
  std::string v = envValue("PELORA_TEST_LOGIN_PORT");
  if (!v.empty()) {
    char* end = nullptr;
    long p = std::strtol(v.c_str(), &end, 10);
    // The whole text must be a number in port range: "8080x" stops at the x and "70000" is too
    // large, so both fall through to 8765.
    if (end && *end == '\0' && p >= 0 && p <= 65535) return static_cast<int>(p);
  }
  return 8765;
}

}  // namespace pelora::cli
