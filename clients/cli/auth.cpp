#include "cli/auth.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/crypto.h"
#include "cli/files.h"
#include "cli/http.h"
#include "cli/loopback_server.h"
#include "cli/process.h"
#include "cli/settings.h"
#include "cli/text.h"

namespace pelora::cli {

// --- the credentials file ---------------------------------------------------

namespace {

Error decodeTime(const json::Value& v, SystemTime& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return json::typeError(v, "time");
  if (!parseRFC3339(v.get<std::string>(), out)) return newError("json: bad time " + quote(v.get<std::string>()));
  return {};
}

// RFC 6750's b64token: what a bearer token can be. Anything else (a line
// break above all) would end the Authorization header and start another.
bool tokenCharacters(std::string_view t) {
  size_t end = t.size();
  while (end > 0 && t[end - 1] == '=') --end;
  if (end == 0) return t.empty();
  for (char c : t.substr(0, end)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._~+/").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct TimeField {
  SystemTime* t;
};
Error decodeJson(const json::Value& v, TimeField& f) { return decodeTime(v, *f.t); }

}  // namespace

Error decodeJson(const json::Value& v, Tokens& out) {
  json::ObjectReader r(v);
  TimeField expires{&out.expiresAt};
  r.field("access", out.access)
      .field("refresh", out.refresh)
      .field("id", out.id)
      .field("expires_at", expires)
      .field("subject", out.subject)
      .field("email", out.email);
  return r.error();
}

json::Ordered encodeTokens(const Tokens& t) {
  json::Ordered o = json::Ordered::object();
  o["access"] = t.access;
  o["refresh"] = t.refresh;
  o["id"] = t.id;
  o["expires_at"] = formatRFC3339(t.expiresAt);
  o["subject"] = t.subject;
  if (!t.email.empty()) o["email"] = t.email;
  return o;
}

Error peloraDir(std::string& out) {
  std::string home;
  if (Error e = homeDir(home)) return e;
  out = joinPath(home, ".pelora");
  return {};
}

Error credentialsPath(std::string& out) {
  std::string dir;
  if (Error e = peloraDir(dir)) return e;
  out = joinPath(joinPath(dir, "cli"), "credentials.json");
  return {};
}

Error generatedSSHConfigPath(std::string& out) {
  std::string dir;
  if (Error e = peloraDir(dir)) return e;
  out = joinPath(dir, "ssh_config");
  return {};
}

Error userSSHConfigPath(std::string& out) {
  std::string home;
  if (Error e = homeDir(home)) return e;
  out = joinPath(joinPath(home, ".ssh"), "config");
  return {};
}

Error loadTokens(Tokens& out) {
  std::string path, data;
  if (Error e = credentialsPath(path)) return e;
  bool tightened = false;
  if (Error e = readPrivateFile(path, data, tightened)) {
    if (isNotExist(e)) return errNotSignedIn();
    return e;
  }
  // As ssh does for a key others can read; once per run (the file stays
  // owner-only afterwards anyway).
  static std::atomic<bool> said{false};
  if (tightened && !said.exchange(true)) {
    std::cerr << "Made " << path << " readable by you only: other users could read your sign-in.\n" << std::flush;
  }
  Tokens t;
  json::Value v;
  // A token that could not go into a header as it is (one saved before its
  // characters were checked) is no sign-in either.
  if (json::parse(data, v) || !v.is_object() || decodeJson(v, t) || t.access.empty() || !tokenCharacters(t.access))
    return errNotSignedIn();
  out = std::move(t);
  return {};
}

namespace {

ReplaceablePause lockPause;

// Every change of the credentials file by this program (a sign-in, a
// refresh, a sign-out) happens under one lock, an advisory lock of
// <home>/.pelora/cli/credentials.lock held across processes: a refresh that
// reads the record, renews it and saves cannot have a `pelora logout` or a
// second refresh fall in between.
class CredentialsLock {
 public:
  CredentialsLock() = default;
  CredentialsLock(const CredentialsLock&) = delete;
  CredentialsLock& operator=(const CredentialsLock&) = delete;
  ~CredentialsLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // Takes the lock. Its holder may be stopped (Ctrl-Z) or its home on a
  // network whose lock service hangs: the lock is tried without blocking,
  // between pauses that the command's end cuts short, with a line once the
  // wait is noticeable and an error at kCredentialsLockBound. With create,
  // the folder is made when missing; without, a missing folder leaves
  // `absent` set and nothing locked (nothing is stored to guard).
  Error take(const Context& ctx, bool create) {
    std::string path;
    if (Error e = credentialsPath(path)) return e;
    const std::string dir = dirName(path);
    if (create) {
      if (Error e = makeDirs(dir, 0700)) return e;
      // The folder holds secrets: keep it owner-only even when it already existed.
      chmod(dir.c_str(), 0700);
    }
    const std::string lockPath = joinPath(dir, "credentials.lock");
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      const int err = errno;
      if (!create && err == ENOENT) {
        absent = true;
        return {};
      }
      // A home that cannot be written (mounted read-only, full, another
      // owner's folder): nothing can be saved there, by this pelora or by
      // another, so a refresh or a removal goes on as on a full disk, and
      // the write that follows says what failed. An existing lock file is
      // still taken (flock needs no write access); without one there is
      // nothing to take. Saving a new sign-in needs the write and stops here.
      // A lock file of another owner in a folder that can be written (one
      // left by `sudo pelora`) is no such home: the record could be saved
      // there without the lock, so that stays an error.
      if (create || !unwritable(err) || (err == EACCES && ::access(dir.c_str(), W_OK) == 0)) {
        return fileError("open", lockPath, err);
      }
      fd_ = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
      if (fd_ < 0) return {};
    }
    const SystemTime start = now();
    bool said = false;
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
      const int err = errno;
      if (err == EINTR) continue;
      if (err == ENOLCK || err == EOPNOTSUPP) {
        return newError("cannot lock " + lockPath + ": its file system does not lock files (" +
                        std::string(std::strerror(err)) +
                        "), and the sign-in is only changed under that lock; keep the home folder on a file system "
                        "that does");
      }
      if (err != EWOULDBLOCK) return fileError("lock", lockPath, err);
      const auto waited = now() - start;
      if (waited >= kCredentialsLockBound) {
        return newError("another pelora has been saving the sign-in for " +
                        std::to_string(kCredentialsLockBound.count()) + " seconds (it holds " + lockPath +
                        "); if it is stopped (Ctrl-Z), let it go on or end it, then try again");
      }
      if (!said && waited >= kCredentialsLockNotice) {
        std::cerr << "pelora: waiting for another pelora that is saving the sign-in…\n" << std::flush;
        said = true;
      }
      if (lockPause(ctx, kCredentialsLockRetry)) return ctx.err();
    }
  }
  bool absent = false;

 private:
  static bool unwritable(int err) {
    return err == EROFS || err == EACCES || err == EPERM || err == ENOSPC || err == EDQUOT;
  }
  int fd_ = -1;
};

Error writeTokens(const Tokens& t) {
  std::string path;
  if (Error e = credentialsPath(path)) return e;
  return writeFileAtomic(path, json::write(encodeTokens(t)), 0600);
}

// A renewed record that could not be saved (a full disk, a read-only
// home): the identity provider may have retired the stored refresh token, so
// the command goes on with this one rather than with what is on disk. It
// stands for the stored record only while the file still holds that record
// (gUnsavedFor: its access and refresh tokens): a `pelora logout` or another
// sign-in in another process since then ends it.
struct RecordKey {
  std::string access, refresh;
  bool operator==(const RecordKey&) const = default;
};
RecordKey keyOf(const Tokens& t) { return {t.access, t.refresh}; }

std::mutex gUnsavedMu;
std::optional<Tokens> gUnsaved;
RecordKey gUnsavedFor;
// The access token this command's last renewal gave when it lives for no
// more than the refresh margin: used until the service refuses it rather
// than renewed again before every request.
std::string gShortLivedRenewal;

std::optional<Tokens> unsavedTokens() {
  std::lock_guard lk(gUnsavedMu);
  return gUnsaved;
}
void setUnsavedTokens(std::optional<Tokens> t, RecordKey forStored = {}) {
  std::lock_guard lk(gUnsavedMu);
  gUnsaved = std::move(t);
  gUnsavedFor = gUnsaved ? std::move(forStored) : RecordKey();
}
// The unsaved record when it stands for this one read from the file; when
// it stands for another, it is dropped: the file changed under it.
std::optional<Tokens> unsavedInPlaceOf(const Tokens& stored) {
  std::lock_guard lk(gUnsavedMu);
  if (gUnsaved && keyOf(stored) == gUnsavedFor) return gUnsaved;
  gUnsaved.reset();
  return std::nullopt;
}
void dropUnsavedTokens() { setUnsavedTokens(std::nullopt); }

void noteRenewal(const Tokens& got, bool shortLived) {
  std::lock_guard lk(gUnsavedMu);
  gShortLivedRenewal = shortLived ? got.access : std::string();
}
bool renewedShortLived(const Tokens& t) {
  std::lock_guard lk(gUnsavedMu);
  return !t.access.empty() && t.access == gShortLivedRenewal;
}
// A record this command did not renew took the file's place (a sign-in, a
// sign-out): what it renewed is no longer what it uses.
void forgetRenewals() {
  setUnsavedTokens(std::nullopt);
  std::lock_guard lk(gUnsavedMu);
  gShortLivedRenewal.clear();
}

// The credentials as this command is to use them: the file's record, or the
// unsaved renewal that stands for it. A missing file (signed out) drops the
// unsaved renewal too.
Error currentTokens(Tokens& t) {
  if (Error e = loadTokens(t)) {
    if (isError(e, errNotSignedIn())) dropUnsavedTokens();
    return e;
  }
  if (std::optional<Tokens> mem = unsavedInPlaceOf(t)) t = std::move(*mem);
  return {};
}

}  // namespace

void setCredentialsLockPauseForTests(CredentialsLockPause pause) { lockPause.replace(std::move(pause)); }

Error saveTokens(const Tokens& t, const Context& ctx) {
  CredentialsLock lock;
  if (Error e = lock.take(ctx, true)) return e;
  if (Error e = writeTokens(t)) return e;
  forgetRenewals();
  return {};
}

Error exchangeAndSave(const Context& ctx, const std::function<Error(Tokens&)>& make, Tokens& saved) {
  CredentialsLock lock;
  if (Error e = lock.take(ctx, true)) return e;
  Tokens t;
  if (Error e = make(t)) return e;
  if (Error e = writeTokens(t)) return e;
  forgetRenewals();
  saved = std::move(t);
  return {};
}

Error clearTokens(const Context& ctx) {
  std::string path;
  if (Error e = credentialsPath(path)) return e;
  CredentialsLock lock;
  if (Error e = lock.take(ctx, false)) return e;
  forgetRenewals();
  return removeFile(path);
}

Error forgetTokens(std::string_view access, const Context& ctx) {
  if (auto mem = unsavedTokens(); mem && mem->access == access) dropUnsavedTokens();
  std::string path;
  if (Error e = credentialsPath(path)) return e;
  CredentialsLock lock;
  if (Error e = lock.take(ctx, false)) return e;
  if (lock.absent) return {};
  Tokens stored;
  if (Error e = loadTokens(stored)) return isError(e, errNotSignedIn()) ? Error() : e;
  if (stored.access != access) return {};
  return removeFile(path);
}

std::string accountName(const Tokens& t) { return printableText(t.email.empty() ? t.subject : t.email); }

std::string signedInLine(const Tokens& t) {
  std::string name = accountName(t);
  if (name.empty()) return "S" + std::string(kNoAccountName).substr(1) + ".";
  return "Signed in as " + name + ".";
}

// --- the token endpoint -----------------------------------------------------

Form refreshForm(std::string_view refreshToken) {
  return {
      {"grant_type", "refresh_token"}, {"client_id", oauthClientID()}, {"refresh_token", std::string(refreshToken)}};
}

namespace {

constexpr size_t kTokenReplyCap = size_t(1) << 20;

struct TokenReply {
  std::string access_token, refresh_token, id_token;
  int64_t expires_in = 0;
};

Error decodeJson(const json::Value& v, TokenReply& out) {
  json::ObjectReader r(v);
  r.field("access_token", out.access_token)
      .field("refresh_token", out.refresh_token)
      .field("id_token", out.id_token)
      .field("expires_in", out.expires_in);
  return r.error();
}

Error tokenReplyError(const std::string& what) {
  return newError("the token endpoint's reply is unreadable (" + what + ")");
}

}  // namespace

Error exchange(const Context& parent, const Form& form, Tokens& out) {
  // The caller's deadline holds when it has one; else 20 seconds.
  ContextWithCancel bounded{parent, CancelFunc()};
  if (!parent.deadline()) bounded = withTimeout(parent, kExchangeTimeout);
  HttpRequest req;
  req.method = "POST";
  req.url = "https://" + signInDomain() + "/oauth2/token";
  req.hasBody = true;
  req.body = encodeForm(form);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.maxBodyForStatus = [](int status) { return status == 200 ? kTokenReplyCap : 0; };
  // The body is a refresh token, or a code with its verifier: a redirect
  // would send it on to wherever the reply points, and that host's answer
  // would be saved as the sign-in. A redirect is a refusal like any other.
  req.followRedirects = false;
  HttpResponse resp;
  if (Error e = httpDo(bounded.ctx, req, resp)) return e;
  if (resp.status != 200) return Error(std::make_shared<TokenEndpointError>(resp.status));
  // Whatever the reply lacks, nothing is saved from it: a stored sign-in is
  // only ever replaced by a usable one.
  if (resp.truncated) return tokenReplyError("larger than 1 MiB");
  json::Value v;
  if (json::parse(resp.body, v) || !v.is_object()) {
    return tokenReplyError("not a JSON object: " + (resp.body.empty() ? std::string("empty") : excerpt(resp.body)));
  }
  TokenReply reply;
  if (Error e = decodeJson(v, reply)) return tokenReplyError(e.text());
  if (reply.access_token.empty()) return tokenReplyError("no access token in it");
  const std::pair<const char*, const std::string*> tokens[] = {
      {"access", &reply.access_token}, {"refresh", &reply.refresh_token}, {"ID", &reply.id_token}};
  for (const auto& [name, value] : tokens) {
    if (!tokenCharacters(*value))
      return tokenReplyError(std::string("its ") + name + " token holds characters no token has");
  }
  Tokens t;
  t.access = reply.access_token;
  t.refresh = reply.refresh_token;
  t.id = reply.id_token;
  // Added as it came, a lifetime past ~292 years would overflow the clock.
  t.expiresAt = now() + std::chrono::seconds(std::clamp<int64_t>(reply.expires_in, 0, kMaxTokenLifetime.count()));
  identityFromIDToken(t.id, t.subject, t.email);
  out = std::move(t);
  return {};
}

void identityFromIDToken(std::string_view idToken, std::string& subject, std::string& email) {
  subject.clear();
  email.clear();
  auto parts = splitString(idToken, '.');
  if (parts.size() != 3) return;
  auto payload = base64UrlDecode(parts[1]);
  if (!payload) return;
  json::Value v;
  if (json::parse(*payload, v) || !v.is_object()) return;
  std::string sub, mail;
  json::ObjectReader r(v);
  r.field("sub", sub).field("email", mail);
  if (r.error()) return;
  subject = sub;
  email = mail;
}

// --- valid access tokens ----------------------------------------------------

namespace {

constexpr auto kRefreshMargin = std::chrono::seconds(30);

bool fresh(const Tokens& t) { return t.expiresAt > now() + kRefreshMargin; }
// Good for a request without a renewal first: fresh, or the short-lived
// token this command's renewal just gave (it would never be fresh).
bool usable(const Tokens& t) { return fresh(t) || renewedShortLived(t); }

}  // namespace

bool stillSignedIn(const Tokens& t) { return fresh(t) || !t.refresh.empty(); }

namespace {

// Refreshes t in place and saves it, all under the credentials lock: a
// second pelora that needs a refresh at the same moment waits, then finds
// the renewed record and goes on with it. Two refreshes of one refresh token
// at once would have a provider that rotates them refuse the second, and
// that refusal would sign the user out. Only the identity provider's refusal
// ends the session, and only while the record still holds the refresh token
// it refused; any other failure keeps it.
Error refreshStored(const Context& ctx, Tokens& t) {
  std::string path;
  if (Error e = credentialsPath(path)) return e;
  CredentialsLock lock;
  if (Error e = lock.take(ctx, false)) return e;
  if (lock.absent) return errNotSignedIn();
  // What the file holds, unless this command renewed it and could not save
  // that: its refresh token may be retired, and spending it would sign the
  // user out.
  Tokens onDisk;
  if (Error e = loadTokens(onDisk)) {
    if (isError(e, errNotSignedIn())) dropUnsavedTokens();
    return e;
  }
  Tokens stored = onDisk;
  const std::optional<Tokens> unsaved = unsavedInPlaceOf(onDisk);
  if (unsaved) stored = *unsaved;
  if (stored.access != t.access || stored.refresh != t.refresh) {
    // Renewed (or signed in again) while this one waited: go on with that.
    if (usable(stored)) {
      t = std::move(stored);
      return {};
    }
    if (stored.refresh.empty()) return errNotSignedIn();
    t = std::move(stored);
  }
  Tokens got;
  if (Error e = exchange(ctx, refreshForm(t.refresh), got)) {
    auto* refused = errorAs<TokenEndpointError>(e);
    if (!refused || !refused->definiteRefusal()) {
      return wrapError("could not refresh the sign-in (it is kept; try again): ", e);
    }
    if (unsaved) dropUnsavedTokens();
    // The lock keeps other pelora processes out; a record written past it
    // all the same is left alone.
    Tokens current;
    if (!loadTokens(current) && current.refresh != t.refresh) {
      t = std::move(current);
      return fresh(t) ? Error() : wrapError("session expired — run `pelora login`: ", e);
    }
    removeFile(path);
    return wrapError("session expired — run `pelora login`: ", e);
  }
  if (got.refresh.empty()) got.refresh = t.refresh;
  noteRenewal(got, !fresh(got));
  if (Error e = writeTokens(got)) {
    std::cerr << "pelora: the renewed sign-in could not be saved (" << errText(e.text())
              << "); this command goes on with it, and the next one may ask you to sign in again\n"
              << std::flush;
    setUnsavedTokens(got, keyOf(onDisk));
  } else {
    dropUnsavedTokens();
  }
  t = std::move(got);
  return {};
}

}  // namespace

Error accessToken(const Context& ctx, std::string& token) {
  Tokens t;
  if (Error e = currentTokens(t)) return e;
  if (!usable(t)) {
    if (t.refresh.empty()) return errNotSignedIn();
    if (Error e = refreshStored(ctx, t)) return e;
  }
  token = t.access;
  return {};
}

Error refreshAfterRejection(const Context& ctx, std::string_view rejected, std::string& token) {
  // The unsaved renewal's refresh token stays the live one even when its
  // access token was refused: it is what the refresh below spends.
  Tokens t;
  if (Error e = currentTokens(t)) return e;
  if (t.access != rejected && usable(t)) {
    token = t.access;
    return {};
  }
  if (t.refresh.empty()) {
    forgetTokens(t.access, ctx);
    return errNotSignedIn();
  }
  if (Error e = refreshStored(ctx, t)) return e;
  token = t.access;
  return {};
}

// --- browser sign-in ----------------------------------------------------------

Error openBrowser(std::string_view url) {
  std::vector<std::string> argv;
#ifdef _WIN32
  argv = {"rundll32", "url.dll,FileProtocolHandler", std::string(url)};
#else
  std::string browser = envValue("BROWSER");
  if (!browser.empty()) {
    // The first entry of the list, split into words.
    browser = splitString(browser, ':')[0];
    for (const std::string& w : splitString(browser, ' ')) {
      if (!w.empty()) argv.push_back(w);
    }
  }
  if (argv.empty()) argv = {"xdg-open"};
  argv.emplace_back(url);
#endif
  if (startDetached(argv)) return newError("could not start the browser");
  return {};
}

namespace {

const char kSignedInPage[] =
    "<!doctype html><meta charset=\"utf-8\"><title>Pelora</title><body style=\"font:16px "
    "system-ui;padding:3rem\">Signed in. You can close this tab.</body>";

// How the sign-in stands, shared by the command and the redirect server.
struct SignInState {
  std::mutex m;
  std::condition_variable cv;
  bool signedIn = false;
  Tokens saved;
  Error fatal;  // the sign-in could not be kept: it ends with this
  bool over() const { return signedIn || fatal; }
};

// A callback that came back with the sign-in's own state and still failed
// is said, and the wait goes on: the sign-in address (and its state) is on
// the browser's command line, where every local user can read it, and one
// of them could otherwise end the sign-in with a request of its own.
void sayStillWaiting(const std::string& what) {
  // One write, so that it stays one line beside the browser's own words.
  std::cerr << ("pelora: " + what +
                "; still waiting for the browser to come back (sign in there again, or press "
                "Ctrl-C)\n")
            << std::flush;
}

LoopbackReply failedPage(const std::string& text) { return {400, "text/plain; charset=utf-8", text}; }

}  // namespace

Error login(const Context& ctx) {
  std::string verifier, state;
  if (Error e = randomURLSafe(64, verifier)) return e;
  const std::string digest = sha256(verifier);
  if (digest.empty()) return newError("cannot compute the sign-in challenge (SHA-256)");
  std::string challenge = base64UrlEncode(digest);
  if (Error e = randomURLSafe(32, state)) return e;

  const int port = loginPort();
  const std::string listenAddr = "127.0.0.1:" + std::to_string(port);
  LoopbackServer server;
  // The redirect names localhost, which the browser may resolve to either
  // loopback address: both are held, so that no other user can take the one
  // left free and be handed the code.
  if (Error e = server.listenLoopback(port)) {
    return wrapError("cannot listen on " + listenAddr + " for the sign-in redirect (another pelora login running?): ",
                     e);
  }
  const std::string redirectURI = "http://localhost:" + std::to_string(server.port()) + "/callback";
  const std::string clientID = oauthClientID();
  auto signIn = std::make_shared<SignInState>();
  // Each callback is answered once its code has been exchanged, so that the
  // browser's page says how it went; the server takes the next one after it.
  server.serve([signIn, state, verifier, redirectURI, clientID, &ctx](const std::string& path,
                                                                      const Form& query) -> LoopbackReply {
    if (path != "/callback") return {404, "text/plain; charset=utf-8", "404 page not found\n"};
    // A callback without our state came from someone other than our
    // browser (any local process, or a page, can reach the port): it is
    // turned away and the wait goes on. Ending the sign-in on it would let
    // one request a second keep the user from ever signing in.
    std::string got = formValue(query, "state").value_or("");
    if (got != state) return failedPage("state mismatch");
    {
      std::lock_guard lk(signIn->m);
      if (signIn->signedIn) return {200, "text/html; charset=utf-8", kSignedInPage};
      if (signIn->fatal) return failedPage(signIn->fatal.text());
    }
    std::string refusal = formValue(query, "error").value_or("");
    if (!refusal.empty()) {
      sayStillWaiting("sign-in refused: " + printableText(refusal));
      return failedPage(refusal);
    }
    const std::string code = formValue(query, "code").value_or("");
    if (code.empty()) {
      sayStillWaiting("no authorization code in the redirect");
      return failedPage("no authorization code in the redirect");
    }
    Form form = {{"grant_type", "authorization_code"},
                 {"client_id", clientID},
                 {"code", code},
                 {"redirect_uri", redirectURI},
                 {"code_verifier", verifier}};
    // The exchange has the 20 seconds of any token request. The identity
    // provider's refusal (a code that is not its own, or not for us: all
    // another local user can send) leaves the wait as it was; any other
    // failure (no answer, an unreadable one) ends the sign-in with it.
    Error exchangeErr;
    Tokens t;
    Error e = exchangeAndSave(
        ctx,
        [&](Tokens& out) {
          exchangeErr = exchange(ctx, form, out);
          return exchangeErr;
        },
        t);
    std::lock_guard lk(signIn->m);
    if (!e) {
      signIn->signedIn = true;
      signIn->saved = std::move(t);
    } else if (auto* refused = errorAs<TokenEndpointError>(exchangeErr);
               !refused || !refused->definiteRefusal() || ctx.done()) {
      // The lock, the exchange or the save failed (the code is spent when
      // the save did), or the command is ending: nothing more to wait for.
      if (!ctx.done()) signIn->fatal = e;
    } else {
      sayStillWaiting("the sign-in could not be completed: " + errText(e.text()));
      return failedPage("the sign-in could not be completed: " + e.text());
    }
    signIn->cv.notify_all();
    if (signIn->signedIn) return {200, "text/html; charset=utf-8", kSignedInPage};
    return failedPage(e.text());
  });

  const std::string scope = "openid email profile";
  std::string authURL =
      "https://" + signInDomain() + "/oauth2/authorize?response_type=code&client_id=" + queryEscape(clientID) +
      "&redirect_uri=" + queryEscape(redirectURI) + "&scope=" + queryEscape(scope) + "&state=" + queryEscape(state) +
      "&code_challenge=" + queryEscape(challenge) + "&code_challenge_method=S256";

  std::cerr << "Opening your browser to sign in…\n";
  if (openBrowser(authURL)) {
    std::cerr << "Could not open a browser. Open this URL yourself:\n\n" << authURL << "\n\n";
  }
  std::cerr.flush();

  auto [waitCtx, cancelWait] = withTimeout(ctx, std::chrono::seconds(300));
  {
    // Under the lock: a wake given between the wait's look at the context
    // and its sleep would be lost (an interrupt would wait out the five minutes).
    DoneSubscription wake = waitCtx.onDone([signIn] {
      std::lock_guard l(signIn->m);
      signIn->cv.notify_all();
    });
    std::unique_lock lk(signIn->m);
    signIn->cv.wait(lk, [&, &waitCtx = waitCtx] { return signIn->over() || waitCtx.done(); });
  }
  // The browser has its answer (the reply is written before close returns),
  // and a callback whose exchange was under way when the wait ended has
  // finished: what it did stands.
  server.close();
  cancelWait();
  std::lock_guard lk(signIn->m);
  if (signIn->signedIn) {
    // One write: the browser, a child that shares this standard error, may
    // be saying its own line at the same moment.
    std::cerr << (signedInLine(signIn->saved) + "\n") << std::flush;
    return {};
  }
  if (signIn->fatal) return signIn->fatal;
  // An interrupt is a cancellation like in every other command (exit 130,
  // no message); only the wait's own limit is a time-out.
  if (Error e = ctx.err()) return wrapError("signing in: ", e);
  return newError("timed out waiting for the browser to come back");
}

}  // namespace pelora::cli
