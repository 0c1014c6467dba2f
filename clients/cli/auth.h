// Sign-in and credentials: the browser sign-in (authorization code with
// PKCE and a loopback redirect), the token endpoint, the credentials file
// <home>/.pelora/cli/credentials.json and valid access tokens for calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/clock.h"
#include "cli/context.h"
#include "cli/errors.h"
#include "cli/json.h"
#include "cli/url.h"

namespace pelora::cli {

// The content of the credentials file.
struct Tokens {
  std::string access;
  std::string refresh;
  std::string id;
  SystemTime expiresAt{};
  std::string subject;
  std::string email;  // left out of the file when empty
};
Error decodeJson(const json::Value& v, Tokens& out);
// {"access","refresh","id","expires_at","subject"[,"email"]} in that order.
json::Ordered encodeTokens(const Tokens& t);

// Whom the credentials name, fit for one terminal line: the e-mail address,
// else the subject, through printableText (escape sequences and line breaks
// of a claim never reach the terminal as they are); empty when the identity
// provider gave neither.
std::string accountName(const Tokens& t);
// What an empty name reads as.
inline constexpr char kNoAccountName[] = "signed in; the identity provider gave no name";
// The confirmation of a sign-in: "Signed in as <name>." or, without a name,
// "Signed in; the identity provider gave no name."
std::string signedInLine(const Tokens& t);

// The longest access-token lifetime taken from a reply: a larger (or absurd)
// expires_in is cut to a year, a negative one read as already expired.
inline constexpr std::chrono::seconds kMaxTokenLifetime{365LL * 24 * 3600};

// The token endpoint refused ("token endpoint answered 400").
class TokenEndpointError : public ErrorValue {
 public:
  explicit TokenEndpointError(int status) : status(status) {}
  std::string text() const override { return "token endpoint answered " + std::to_string(status); }
  // 400 and 401: the identity provider turned the grant down for good.
  bool definiteRefusal() const { return status == 400 || status == 401; }
  int status;
};

// State paths. Each fails only when the home folder is unknown.
Error peloraDir(std::string& out);               // <home>/.pelora
Error credentialsPath(std::string& out);         // <home>/.pelora/cli/credentials.json
Error generatedSSHConfigPath(std::string& out);  // <home>/.pelora/ssh_config
Error userSSHConfigPath(std::string& out);       // <home>/.ssh/config

// Reads the credentials without refreshing: a missing file, content that is
// not credentials or an empty access token give errNotSignedIn(); other read
// errors are returned as they are.
Error loadTokens(Tokens& out);
// Whether credentials can still make a call: the access token is good for
// more than 30 seconds, or there is a refresh token to renew it with.
bool stillSignedIn(const Tokens& t);
// Every change of the credentials file holds <home>/.pelora/cli/
// credentials.lock. A held lock is tried again every kCredentialsLockRetry
// until ctx ends (its error is returned: Ctrl-C, SIGTERM), with the line
// "pelora: waiting for another pelora that is saving the sign-in…" on
// standard error after kCredentialsLockNotice, and an error after
// kCredentialsLockBound (longer than a refresh's exchange, which runs under
// the lock). A file system that cannot lock is an error that says so.
inline constexpr std::chrono::milliseconds kCredentialsLockRetry{50};
inline constexpr std::chrono::milliseconds kCredentialsLockNotice{1500};
inline constexpr std::chrono::seconds kCredentialsLockBound{60};
// The pause between tries (true when ctx ended first): real time unless a
// test puts in its own (an empty function restores it). The wait is timed
// with now(), so a test's clock moves it.
using CredentialsLockPause = ContextPause;
void setCredentialsLockPauseForTests(CredentialsLockPause pause);

// Writes the credentials (folder 0700, file 0600) through a unique temporary
// file and a rename, so readers see the old or the new file.
Error saveTokens(const Tokens& t, const Context& ctx = Context());
// Removes the credentials; a missing file is success.
Error clearTokens(const Context& ctx = Context());
// Removes the credentials only while they still hold this access token:
// the refusal of one token must not delete a sign-in saved since (a
// `pelora login` while a long command's call was out). A missing file, or
// another record, is success.
Error forgetTokens(std::string_view access, const Context& ctx = Context());

// Takes the credentials lock, then runs make (an exchange with the token
// endpoint) and saves what it made, so that no token is spent while the lock
// cannot be had: an interrupted wait leaves the handed-over or authorization
// code unused. make's error is returned and nothing is saved.
Error exchangeAndSave(const Context& ctx, const std::function<Error(Tokens&)>& make, Tokens& saved);

// The form of a refresh grant.
Form refreshForm(std::string_view refreshToken);
// One POST of form to https://<sign-in domain>/oauth2/token (20 seconds
// unless ctx has a deadline of its own). Only a 200 reply that is a JSON
// object with a non-empty access_token gives tokens; every other reply is an
// error (a refusal a TokenEndpointError), read no further than 1 MiB.
Error exchange(const Context& ctx, const Form& form, Tokens& out);
inline constexpr std::chrono::seconds kExchangeTimeout{20};
// The sub and email claims of an ID token; empty when it cannot be read.
void identityFromIDToken(std::string_view idToken, std::string& subject, std::string& email);

// A valid access token: the stored one, refreshed first when it expires
// within 30 seconds. The refresh runs under the credentials lock, so a
// second process that needs one at once waits and then uses the renewed
// record. A refresh the identity provider refuses (400/401) removes the
// credentials and gives "session expired — run `pelora login`: <cause>"; a
// refresh that fails otherwise (network, time-out, 5xx, an unreadable reply)
// keeps them byte for byte and says so. A renewed record that cannot be
// saved is said on standard error and used for the rest of the command.
Error accessToken(const Context& ctx, std::string& token);
// After the service refused `rejected` with 401: a newer stored token when
// another process refreshed it, else one refresh (as in accessToken).
Error refreshAfterRejection(const Context& ctx, std::string_view rejected, std::string& token);

// The `login` command.
Error login(const Context& ctx);

// Opens the address in the default browser without waiting for it
// (rundll32 on Windows; $BROWSER, else xdg-open, elsewhere).
Error openBrowser(std::string_view url);

}  // namespace pelora::cli
