// Reading the claims of an ID token's payload. Only the payload is decoded:
// the tokens read come straight from the token endpoint over TLS or from the
// token store, and nothing here is used to grant access.
#pragma once

#include <string>

#include "platform/json.h"

namespace pelora::auth {

// True and the payload object, or false for a token whose payload is not
// base64url JSON.
bool DecodeIdTokenPayload(const std::wstring& token, platform::JsonObject& payload);
// The claim's string value; empty when the token cannot be read, the claim is
// missing or is not a string.
std::wstring IdTokenClaim(const std::wstring& token, const std::wstring& name);
// The account signs in through an outside provider ("identities", else a
// provider prefix on "cognito:username").
bool IsFederatedIdToken(const std::wstring& token);
// "google_", "signinwithapple_" or "github_" at the start, in any case.
bool HasProviderPrefix(const std::wstring& user_name);

}  // namespace pelora::auth
