// The desktop program's sign-in session: the browser sign-in (authorization
// code with PKCE, loopback redirect), a valid access token for every caller,
// refreshed when it is about to expire, and sign-out. The tokens live in the
// token store only; the session keeps the profile taken from the ID token.
//
// Refreshes are single-flight: callers that find the token due share one
// request. A refresh that finishes after a sign-out or a new sign-in is
// dropped. Only a definite refusal of the refresh token (400 invalid_grant,
// 401) signs the user out; an unreachable or failing token endpoint keeps the
// sign-in and gives that caller no token.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "PeloraWindows/auth/oauth_client.h"
#include "PeloraWindows/auth/token_store.h"
#include "platform/async.h"

namespace pelora::auth {

struct SignInResult {
  bool ok = false;
  std::wstring subject;
  std::wstring error;
};

std::wstring MakeSignInResult(bool ok, const std::wstring& subject, const std::wstring& error);
// Not a JSON object: ok false, error "parse_failed".
SignInResult ParseSignInResult(const std::wstring& text);

// What runs, on a detached thread, after the stored sign-in is dropped: the
// command-line program's logout, so it drops the sign-in handed to it. The
// application installs it at start-up; nothing runs until then.
void SetCliLogout(std::function<void()> logout);

class AuthSession {
 public:
  // Reads the settings in force and the token store.
  AuthSession();
  AuthSession(const AuthSession&) = delete;
  AuthSession& operator=(const AuthSession&) = delete;

  OAuthClient Client;
  bool SignedIn = false;
  std::wstring Subject;
  std::wstring Email;
  std::wstring Name;
  std::wstring Picture;
  bool Federated = false;

  // The SignInResult as JSON. Start on the UI thread; the session must outlive it.
  platform::IAsyncOperation<std::wstring> SignInAsync();
  // A valid access token, or the empty text when there is no usable sign-in.
  platform::IAsyncOperation<std::wstring> GetAccessTokenAsync();
  void SignOut();

  int32_t LoopbackPort() const { return port_; }

 private:
  friend StoredTokens ApplyTokenResponse(AuthSession& session, const TokenResponse& response,
                                         const std::wstring& previous_refresh);
  platform::IAsyncOperation<std::wstring> RefreshAsync(StoredTokens record, uint64_t generation);
  // Under mu_: drops the stored sign-in and the profile, starts the CLI logout.
  void DropSignInLocked();
  void ClearProfileLocked();

  int32_t port_ = 8765;
  std::mutex mu_;
  uint64_t generation_ = 0;  // moves on at every sign-in and sign-out
  std::optional<platform::IAsyncOperation<std::wstring>> refresh_;
  uint64_t refresh_generation_ = 0;
};

// Stores the record made from a token response and fills the session's
// profile from its ID token; a reply without a refresh token keeps previous_refresh.
StoredTokens ApplyTokenResponse(AuthSession& session, const TokenResponse& response,
                                const std::wstring& previous_refresh);

}  // namespace pelora::auth
