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
      if (!create && errno == ENOENT) {
        absent = true;
        return {};
      }
      return fileError("open", lockPath, errno);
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
  int fd_ = -1;
};

Error writeTokens(const Tokens& t) {
  std::string path;
  if (Error e = credentialsPath(path)) return e;
  return writeFileAtomic(path, json::write(encodeTokens(t)), 0600);
}

// A renewed record that could not be saved (a full disk): the identity
// provider may have retired the stored refresh token, so the command goes on
// with this one rather than with what is on disk. It stands for the stored
// record while the file still holds the refresh token it was renewed from
// (gUnsavedFrom).
std::mutex gUnsavedMu;
std::optional<Tokens> gUnsaved;
std::string gUnsavedFrom;

std::optional<Tokens> unsavedTokens() {
  std::lock_guard lk(gUnsavedMu);
  return gUnsaved;
}
void setUnsavedTokens(std::optional<Tokens> t, std::string from = {}) {
  std::lock_guard lk(gUnsavedMu);
  gUnsaved = std::move(t);
  gUnsavedFrom = gUnsaved ? std::move(from) : std::string();
}
// The unsaved record when it stands for this one read from the file.
std::optional<Tokens> unsavedInPlaceOf(const Tokens& stored) {
  std::lock_guard lk(gUnsavedMu);
  if (gUnsaved && stored.refresh == gUnsavedFrom) return gUnsaved;
  return std::nullopt;
}

}  // namespace

void setCredentialsLockPauseForTests(CredentialsLockPause pause) { lockPause.replace(std::move(pause)); }

Error saveTokens(const Tokens& t, const Context& ctx) {
  CredentialsLock lock;
  if (Error e = lock.take(ctx, true)) return e;
  if (Error e = writeTokens(t)) return e;
  setUnsavedTokens(std::nullopt);
  return {};
}

Error exchangeAndSave(const Context& ctx, const std::function<Error(Tokens&)>& make, Tokens& saved) {
  CredentialsLock lock;
  if (Error e = lock.take(ctx, true)) return e;
  Tokens t;
  if (Error e = make(t)) return e;
  if (Error e = writeTokens(t)) return e;
  setUnsavedTokens(std::nullopt);
  saved = std::move(t);
  return {};
}

Error clearTokens(const Context& ctx) {
  std::string path;
  if (Error e = credentialsPath(path)) return e;
  CredentialsLock lock;
  if (Error e = lock.take(ctx, false)) return e;
  setUnsavedTokens(std::nullopt);
  return removeFile(path);
}

Error forgetTokens(std::string_view access, const Context& ctx) {
  if (auto mem = unsavedTokens(); mem && mem->access == access) setUnsavedTokens(std::nullopt);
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
  Tokens stored;
  if (Error e = loadTokens(stored)) return e;
  // What the file holds, unless this command renewed it and could not save
  // that: its refresh token may be retired, and spending it would sign the
  // user out.
  const std::string onDisk = stored.refresh;
  const std::optional<Tokens> unsaved = unsavedInPlaceOf(stored);
  if (unsaved) stored = *unsaved;
  if (stored.access != t.access || stored.refresh != t.refresh) {
    // Renewed (or signed in again) while this one waited: go on with that.
    if (fresh(stored)) {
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
    if (unsaved) setUnsavedTokens(std::nullopt);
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
  if (Error e = writeTokens(got)) {
    std::cerr << "pelora: the renewed sign-in could not be saved (" << errText(e.text())
              << "); this command goes on with it, and the next one may ask you to sign in again\n"
              << std::flush;
    setUnsavedTokens(got, onDisk);
  } else {
    setUnsavedTokens(std::nullopt);
  }
  t = std::move(got);
  return {};
}

}  // namespace

Error accessToken(const Context& ctx, std::string& token) {
  if (auto mem = unsavedTokens(); mem && fresh(*mem)) {
    token = mem->access;
    return {};
  }
  Tokens t;
  if (Error e = loadTokens(t)) return e;
  if (!fresh(t)) {
    if (t.refresh.empty()) return errNotSignedIn();
    if (Error e = refreshStored(ctx, t)) return e;
  }
  token = t.access;
  return {};
}

Error refreshAfterRejection(const Context& ctx, std::string_view rejected, std::string& token) {
  if (auto mem = unsavedTokens(); mem && mem->access == rejected) setUnsavedTokens(std::nullopt);
  Tokens t;
  if (Error e = loadTokens(t)) return e;
  if (t.access != rejected && fresh(t)) {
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

// The one result of the redirect: a code or an error; the first one wins.
struct RedirectResult {
  std::mutex m;
  std::condition_variable cv;
  bool have = false;
  std::string code;
  Error err;
  void put(std::string c, Error e) {
    {
      std::lock_guard lk(m);
      if (have) return;
      have = true;
      code = std::move(c);
      err = std::move(e);
    }
    cv.notify_all();
  }
};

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
  auto result = std::make_shared<RedirectResult>();
  server.serve([result, state](const std::string& path, const Form& query) -> LoopbackReply {
    if (path != "/callback") return {404, "text/plain; charset=utf-8", "404 page not found\n"};
    // A callback without our state came from someone other than our
    // browser (any local process, or a page, can reach the port): it is
    // turned away and the wait goes on. Ending the sign-in on it would let
    // one request a second keep the user from ever signing in.
    std::string got = formValue(query, "state").value_or("");
    if (got != state) return {400, "text/plain; charset=utf-8", "state mismatch"};
    std::string refusal = formValue(query, "error").value_or("");
    if (!refusal.empty()) {
      result->put({}, newError("sign-in refused: " + refusal));
      return {400, "text/plain; charset=utf-8", refusal};
    }
    result->put(formValue(query, "code").value_or(""), {});
    return {200, "text/html; charset=utf-8", kSignedInPage};
  });

  const std::string clientID = oauthClientID();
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
    DoneSubscription wake = waitCtx.onDone([result] {
      std::lock_guard l(result->m);
      result->cv.notify_all();
    });
    std::unique_lock lk(result->m);
    result->cv.wait(lk, [&, &waitCtx = waitCtx] { return result->have || waitCtx.done(); });
    if (!result->have) {
      lk.unlock();
      server.close();
      // An interrupt is a cancellation like in every other command (exit
      // 130, no message); only the wait's own limit is a time-out.
      if (Error e = ctx.err()) return wrapError("signing in: ", e);
      return newError("timed out waiting for the browser to come back");
    }
  }
  // The browser has its answer (the reply is written before close returns):
  // whatever else connects to the port now is nothing to wait for, and the
  // descriptors it holds are free for the exchange.
  server.close();
  if (result->err) return result->err;
  if (result->code.empty()) return newError("no authorization code in the redirect");

  Form form = {{"grant_type", "authorization_code"},
               {"client_id", clientID},
               {"code", result->code},
               {"redirect_uri", redirectURI},
               {"code_verifier", verifier}};
  // The browser's five minutes are over once it came back: the exchange has
  // the 20 seconds of any token request.
  cancelWait();
  Tokens t;
  if (Error e = exchangeAndSave(
          ctx, [&](Tokens& out) { return exchange(ctx, form, out); }, t))
    return e;
  std::cerr << signedInLine(t) << "\n";
  return {};
}

}  // namespace pelora::cli
