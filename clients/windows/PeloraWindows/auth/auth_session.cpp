#include "PeloraWindows/auth/auth_session.h"

#include <thread>

#include "PeloraWindows/auth/claims.h"
#include "PeloraWindows/auth/loopback_listener.h"
#include "PeloraWindows/auth/result_text.h"
#include "PeloraWindows/auth/settings.h"
#include "platform/clock.h"
#include "platform/launcher.h"
#include "platform/strings.h"
#include "platform/uri.h"

namespace pelora::auth {

namespace {
using platform::to_utf8;
using platform::to_wide;

std::mutex g_logout_mu;
std::function<void()>& LogoutHook() {
  static std::function<void()> hook;
  return hook;
}

void StartCliLogout() {
  std::function<void()> hook;
  {
    std::lock_guard lk(g_logout_mu);
    hook = LogoutHook();
  }
  if (hook) std::thread(std::move(hook)).detach();
}

std::wstring PortTakenMessage(int32_t port) {
  const std::wstring p = std::to_wstring(port);
  return L"Couldn't listen on localhost:" + p + L" for the sign-in: another program is using port " + p +
         L" (is another sign-in open?). Close it and try again.";
}

OAuthClient ClientFromSettings(const AuthSettings& s) {
  return OAuthClient(s.sign_in_domain, s.client_id, RedirectUriForPort(s.loopback_port), kScope);
}
}  // namespace

void SetCliLogout(std::function<void()> logout) {
  std::lock_guard lk(g_logout_mu);
  LogoutHook() = std::move(logout);
}

std::wstring MakeSignInResult(bool ok, const std::wstring& subject, const std::wstring& error) {
  return WriteResultText(ok, {{"subject", &subject}, {"error", &error}});
}

SignInResult ParseSignInResult(const std::wstring& text) {
  SignInResult r;
  if (!ReadResultText(text, r.ok, {{"subject", &r.subject}, {"error", &r.error}})) r.error = L"parse_failed";
  return r;
}

AuthSession::AuthSession() : Client(ClientFromSettings(CurrentAuthSettings())) {
  port_ = CurrentAuthSettings().loopback_port;
  if (auto record = LoadTokens()) {
    // An expired record still counts: the first request for a token refreshes it.
    Subject = record->subject;
    Email = IdTokenClaim(record->id, L"email");
    Name = IdTokenClaim(record->id, L"name");
    Picture = IdTokenClaim(record->id, L"picture");
    Federated = IsFederatedIdToken(record->id);
    SignedIn = true;
  }
}

StoredTokens ApplyTokenResponse(AuthSession& session, const TokenResponse& response,
                                const std::wstring& previous_refresh) {
  StoredTokens record;
  record.access = response.access_token;
  record.refresh = response.refresh_token.empty() ? previous_refresh : response.refresh_token;
  record.id = response.id_token;
  record.expires_at = platform::current_clock()->unix_seconds() + response.expires_in;
  record.subject = IdTokenClaim(record.id, L"sub");
  SaveTokens(record);
  session.Subject = record.subject;
  session.Email = IdTokenClaim(record.id, L"email");
  session.Name = IdTokenClaim(record.id, L"name");
  session.Picture = IdTokenClaim(record.id, L"picture");
  session.Federated = IsFederatedIdToken(record.id);
  session.SignedIn = true;
  return record;
}

platform::IAsyncOperation<std::wstring> AuthSession::SignInAsync() {
  const PkcePair pkce = MakePkcePair();
  const std::wstring state = RandomUrlToken();
  const std::wstring url = Client.AuthorizeUrl(pkce.challenge, state);
  auto listener = std::make_shared<LoopbackListener>();
  // Bound before the browser opens.
  auto listen = listener->ListenAsync(port_, state);
  if (!listener->Bound()) {
    // Whoever holds the port would be handed the code and could answer the
    // browser as it liked: the browser is not opened.
    co_return MakeSignInResult(false, L"", PortTakenMessage(port_));
  }

  bool opened = true;
  try {
    platform::Uri uri(url);
    co_await platform::Launcher::LaunchUriAsync(uri);  // whether something opened is not known reliably
  } catch (const std::exception&) {
    opened = false;  // an address the launcher refuses, or no browser to open it
  }
  if (!opened) {
    // Nobody will come back to this listen: free the port for the next try.
    listener->Stop();
    co_return MakeSignInResult(false, L"", L"Couldn't open the browser.");
  }

  // Every local user can read the sign-in address, state included, on the
  // browser's command line: a failing callback ends nothing. The listener
  // answers those with "error=" itself; a code the exchange refuses is
  // answered here, and the wait goes on until the listen's time limit.
  bool exchange_failed = false;
  std::optional<TokenResponse> response;
  ListenResult r = ParseListenResult(co_await listen);
  for (;;) {
    if (!r.ok) {
      // The listen is over without a code that worked.
      std::wstring error = r.error.empty() ? L"Sign-in didn't complete." : r.error;
      if (exchange_failed && error == L"listener_failed") error = L"Token exchange failed.";
      listener->Finish(SignInPage::Failed);
      if (error == L"access_denied" || error == L"canceled") co_return MakeSignInResult(false, L"", L"canceled");
      co_return MakeSignInResult(false, L"", error);
    }
    if (r.state != state) {
      listener->Finish(SignInPage::Failed);
      co_return MakeSignInResult(false, L"", L"State mismatch (possible CSRF).");
    }
    response = ParseTokenResponse(co_await Client.ExchangeCodeAsync(r.code, pkce.verifier));
    if (response) break;
    exchange_failed = true;
    r = ParseListenResult(co_await listener->NextAsync(SignInPage::Failed));
  }
  std::wstring subject;
  {
    std::lock_guard lk(mu_);
    ++generation_;  // a refresh of an earlier sign-in must not overwrite this one
    refresh_.reset();
    ApplyTokenResponse(*this, *response, L"");
    subject = Subject;
  }
  listener->Finish(SignInPage::SignedIn);
  co_return MakeSignInResult(true, subject, L"");
}

platform::IAsyncOperation<std::wstring> AuthSession::GetAccessTokenAsync() {
  uint64_t generation;
  {
    std::lock_guard lk(mu_);
    generation = generation_;
  }
  std::optional<StoredTokens> record = LoadTokens();
  if (!record) co_return std::wstring();
  if (!IsTokenExpired(*record)) co_return record->access;
  platform::IAsyncOperation<std::wstring> flight;
  {
    std::lock_guard lk(mu_);
    // A sign-out or sign-in since the load: this record is no longer the one to refresh.
    if (generation != generation_) co_return std::wstring();
    if (!refresh_ || refresh_generation_ != generation_) {
      refresh_generation_ = generation_;
      refresh_ = RefreshAsync(*record, generation_);
    }
    flight = *refresh_;
  }
  co_return co_await flight;
}

platform::IAsyncOperation<std::wstring> AuthSession::RefreshAsync(StoredTokens record, uint64_t generation) {
  // Started under mu_: leave this thread before anything can take it again.
  co_await platform::resume_background();
  TokenReply reply = co_await Client.RefreshAsync(record.refresh);
  std::wstring access;
  {
    std::lock_guard lk(mu_);
    if (refresh_generation_ == generation) refresh_.reset();
    if (generation == generation_) {
      std::optional<TokenResponse> response;
      if (reply.status == 200) response = ParseTokenResponse(reply.body);
      if (response) {
        access = ApplyTokenResponse(*this, *response, record.refresh).access;
      } else if (reply.Refused()) {
        DropSignInLocked();
      }
      // Otherwise (no connection, 5xx, an unreadable reply) the sign-in stays
      // for the next request; this caller gets no token.
    }
    // A stale generation: the user signed out or in meanwhile; the reply is dropped.
  }
  co_return access;
}

void AuthSession::ClearProfileLocked() {
  SignedIn = false;
  Subject.clear();
  Email.clear();
  Name.clear();
  Picture.clear();
  Federated = false;
}

void AuthSession::DropSignInLocked() {
  ClearTokens();
  ++generation_;
  refresh_.reset();
  StartCliLogout();
  ClearProfileLocked();
}

void AuthSession::SignOut() {
  std::lock_guard lk(mu_);
  DropSignInLocked();
}

}  // namespace pelora::auth
