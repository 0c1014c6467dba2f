/*
 * Builds the authorize URL for the browser and runs the token requests that follow it. Both grants
 * build a form body and go through PostTokenRequestAsync, which turns the HTTP outcome into a
 * TokenReply; the code exchange keeps only the body of a 200, while a refresh returns the whole
 * reply. ParseTokenResponse then reads such a body. The verifier from MakePkcePair has to be kept
 * between the two steps: its challenge goes into the URL, the verifier itself into the exchange.
 */
#include "PeloraWindows/auth/oauth_client.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "platform/json_text.h"
#include "platform/net/http_client.h"
#include "platform/random.h"
#include "platform/strings.h"

namespace pelora::auth {

namespace {
using nlohmann::json;
using platform::to_utf8;
using platform::to_wide;

constexpr const char* kFormType = "application/x-www-form-urlencoded";
constexpr size_t kMaxTokenReply = size_t(1) << 20;
}  // namespace

OAuthClient::OAuthClient(std::wstring domain, std::wstring client_id, std::wstring redirect_uri, std::wstring scope)
    : Domain(std::move(domain)),
      ClientId(std::move(client_id)),
      RedirectUri(std::move(redirect_uri)),
      Scope(std::move(scope)) {}

std::wstring OAuthClient::AuthorizeUrl(const std::wstring& challenge, const std::wstring& state) const {
  return L"https://" + Domain + L"/oauth2/authorize" + L"?response_type=code" + L"&client_id=" +
         PercentEncode(ClientId) + L"&redirect_uri=" + PercentEncode(RedirectUri) + L"&scope=" + PercentEncode(Scope) +
         L"&state=" + PercentEncode(state) + L"&code_challenge=" + PercentEncode(challenge) +
         L"&code_challenge_method=S256";
}

std::wstring OAuthClient::TokenUrl() const { return L"https://" + Domain + L"/oauth2/token"; }

// The redirect_uri has to equal the one sent in AuthorizeUrl, and verifier the one whose challenge
// went there, or the provider refuses the code.
platform::IAsyncOperation<std::wstring> OAuthClient::ExchangeCodeAsync(std::wstring code, std::wstring verifier) const {
  return PostTokenAsync(L"grant_type=authorization_code" + std::wstring(L"&client_id=") + PercentEncode(ClientId) +
                        L"&code=" + PercentEncode(code) + L"&redirect_uri=" + PercentEncode(RedirectUri) +
                        L"&code_verifier=" + PercentEncode(verifier));
}

platform::IAsyncOperation<TokenReply> OAuthClient::RefreshAsync(std::wstring refresh_token) const {
  return PostTokenRequestAsync(L"grant_type=refresh_token" + std::wstring(L"&client_id=") + PercentEncode(ClientId) +
                               L"&refresh_token=" + PercentEncode(refresh_token));
}

platform::IAsyncOperation<std::wstring> OAuthClient::PostTokenAsync(std::wstring body) const {
  TokenReply reply = co_await PostTokenRequestAsync(std::move(body));
  co_return reply.status == 200 ? reply.body : std::wstring();
}

platform::IAsyncOperation<TokenReply> OAuthClient::PostTokenRequestAsync(std::wstring body) const {
  // Everything the request needs is copied before the first suspension, so
  // the client may go away while the request runs.
  const std::string url = to_utf8(TokenUrl());
  std::string form = to_utf8(body);
  co_await platform::resume_background();
  TokenReply reply;
  try {
    platform::HttpClient client;
    platform::HttpRequestMessage request("POST", url);
    request.SetStringContent(std::move(form), kFormType);
    // A token reply is a few kilobytes; a server that sends more (or never
    // ends) gets no further than this.
    request.max_response_bytes = kMaxTokenReply;
    // The form holds the refresh token, or the code and its verifier: a
    // redirect would re-send it to another host, whose answer would then be
    // taken for the user's sign-in. A redirect is a failed request.
    request.follow_redirects = false;
    platform::HttpResponseMessage response = co_await client.SendRequestAsync(std::move(request));
    reply.status = response.status;
    reply.body = to_wide(response.body);
    if (response.status != 200) {
      // Without a readable "error" text reply.error stays empty, and TokenReply::Refused then
      // holds for a 401 but not for a 400.
      json j = pelora::platform::ParseOutsideJson(response.body);
      if (j.is_object() && j.contains("error") && j["error"].is_string()) reply.error = j["error"].get<std::string>();
    }
  } catch (const platform::hresult_error&) {
    // No reply: name resolution, connection, TLS, time limit.
    reply.status = 0;
    // The exception may come after part of the reply was filled in, so all three fields are reset:
    // status 0 never comes with a body or an error.
    reply.body.clear();
    reply.error.clear();
  }
  co_return reply;
}

std::optional<TokenResponse> ParseTokenResponse(const std::wstring& text) {
  if (text.empty()) return std::nullopt;
  json j = pelora::platform::ParseOutsideJson(to_utf8(text));
  if (!j.is_object() || !j.contains("access_token")) return std::nullopt;
  // A key that is absent or holds something other than a string reads as empty text, so a missing
  // id_token or refresh_token doesn't fail the parse.
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? to_wide(it->get<std::string>()) : std::wstring();
  };
  TokenResponse r;
  r.access_token = str("access_token");
  r.id_token = str("id_token");
  r.refresh_token = str("refresh_token");
  if (auto it = j.find("expires_in"); it != j.end() && it->is_number()) {
    double v = std::trunc(it->get<double>());
    // Clamped before the cast, because converting a double outside int32_t's range is undefined.
    // 3599.9 gives 3599 and 1e12 gives INT32_MAX; without a numeric expires_in the default of 3600
    // stays.
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    r.expires_in = static_cast<int32_t>(v);
  }
  // An access token that is not a text is no token at all.
  if (r.access_token.empty()) return std::nullopt;
  return r;
}

// Escapes ASCII characters outside the unreserved set, so "a b:c" becomes "a%20b%3Ac" and a "&" or
// "=" in a value can't split the form. Code units from 0x80 up are copied as they are, so two hex
// digits are enough for the rest.
std::wstring PercentEncode(const std::wstring& text) {
  static const wchar_t* kHex = L"0123456789ABCDEF";
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    bool keep = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                c == L'.' || c == L'_' || c == L'~' || static_cast<uint32_t>(c) >= 0x80;
    if (keep) {
      out += c;
    } else {
      out += L'%';
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Swaps the two base64 characters that have a meaning in URLs and drops the padding: the bytes FB
// FF encode to "+/8=" and come out as "-_8".
std::wstring Base64Url(const std::vector<uint8_t>& bytes) {
  std::string b64 = platform::Base64Encode(bytes.data(), bytes.size());
  for (char& c : b64) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return to_wide(b64);
}

std::wstring RandomUrlToken() { return Base64Url(platform::RandomBytes(32)); }

PkcePair MakePkcePair() {
  PkcePair p;
  p.verifier = Base64Url(platform::RandomBytes(64));
  // The hash is taken over the verifier's text, not the 64 random bytes, because the text is what
  // the provider receives and hashes to compare with the challenge.
  auto digest = platform::Sha256(to_utf8(p.verifier));
  p.challenge = Base64Url(std::vector<uint8_t>(digest.begin(), digest.end()));
  return p;
}

}  // namespace pelora::auth
