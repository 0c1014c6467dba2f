// The client of the identity provider's OAuth endpoints: the authorize URL
// (opened in the browser) and the token endpoint (authorization-code grant
// with PKCE S256, refresh-token grant), with the PKCE values and the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/async.h"

namespace pelora::auth {

struct TokenResponse {
  std::wstring access_token;
  std::wstring id_token;
  std::wstring refresh_token;
  int32_t expires_in = 3600;
};

// What the token endpoint answered, for callers that must tell a refused grant
// from a service that could not be reached.
struct TokenReply {
  int32_t status = 0;  // 0: the request did not go through
  std::wstring body;   // the reply body (a 200's token JSON, or an error body)
  std::string error;   // the "error" of a JSON error body, when there is one
  // The endpoint refused the grant for good (400 invalid_grant, or 401): the
  // stored sign-in can never be refreshed again.
  bool Refused() const { return status == 401 || (status == 400 && error == "invalid_grant"); }
};

struct PkcePair {
  std::wstring verifier;   // 86 characters
  std::wstring challenge;  // 43 characters, base64url(SHA-256(verifier))
};

class OAuthClient {
 public:
  OAuthClient(std::wstring domain, std::wstring client_id, std::wstring redirect_uri, std::wstring scope);

  std::wstring Domain;
  std::wstring ClientId;
  std::wstring RedirectUri;
  std::wstring Scope;

  std::wstring AuthorizeUrl(const std::wstring& challenge, const std::wstring& state) const;
  // The token reply body on 200, else the empty text.
  platform::IAsyncOperation<std::wstring> ExchangeCodeAsync(std::wstring code, std::wstring verifier) const;
  platform::IAsyncOperation<TokenReply> RefreshAsync(std::wstring refresh_token) const;
  // Posts a form body to the token endpoint: the body on 200, else the empty text.
  platform::IAsyncOperation<std::wstring> PostTokenAsync(std::wstring body) const;
  // The same with the status and error of the reply.
  platform::IAsyncOperation<TokenReply> PostTokenRequestAsync(std::wstring body) const;

  std::wstring TokenUrl() const;
};

std::optional<TokenResponse> ParseTokenResponse(const std::wstring& text);
std::wstring PercentEncode(const std::wstring& text);
PkcePair MakePkcePair();
std::wstring RandomUrlToken();
std::wstring Base64Url(const std::vector<uint8_t>& bytes);

}  // namespace pelora::auth
