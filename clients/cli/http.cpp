#include "cli/http.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>

#include "cli/text.h"
#include "cli/url.h"

namespace pelora::cli {

void setHeader(HttpHeaders& headers, std::string_view name, std::string_view value) {
  for (auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) {
      v = std::string(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::string(value));
}

std::string headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalFoldAscii(k, name)) return v;
  }
  return {};
}

namespace {

std::mutex g_observerMutex;
HttpObserver g_observer;

// libcurl and the thirty-odd libraries it pulls in (TLS, Kerberos, LDAP,
// IDN, ...) cost a command more start-up time than everything else it does
// when it makes no request at all (help, usage errors, `ssh config`). So the
// program is not linked against it: the library is loaded, and initialised,
// on the first request, and called through this table.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int count, int timeoutMs, int* ready);
  CURLMcode (*multi_wakeup)(CURLM* multi);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  const char* (*multi_strerror)(CURLMcode code);
};

// The table, loaded once on first use; `api` is nullptr and `failure` says
// why when the library (or one of its functions) is missing.
struct CurlLoad {
  const CurlApi* api = nullptr;
  std::string failure;
};

CurlLoad loadCurl() {
  CurlLoad out;
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    out.failure = std::string("cannot load libcurl: ") + (e ? e : "not found");
    return out;
  }
  static CurlApi a;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
    if (!fn && out.failure.empty()) out.failure = std::string("libcurl has no ") + name;
  };
  bind(a.global_init, "curl_global_init");
  bind(a.easy_init, "curl_easy_init");
  bind(a.easy_setopt, "curl_easy_setopt");
  bind(a.easy_getinfo, "curl_easy_getinfo");
  bind(a.easy_cleanup, "curl_easy_cleanup");
  bind(a.easy_strerror, "curl_easy_strerror");
  bind(a.slist_append, "curl_slist_append");
  bind(a.slist_free_all, "curl_slist_free_all");
  bind(a.multi_init, "curl_multi_init");
  bind(a.multi_add_handle, "curl_multi_add_handle");
  bind(a.multi_remove_handle, "curl_multi_remove_handle");
  bind(a.multi_perform, "curl_multi_perform");
  bind(a.multi_poll, "curl_multi_poll");
  bind(a.multi_wakeup, "curl_multi_wakeup");
  bind(a.multi_info_read, "curl_multi_info_read");
  bind(a.multi_cleanup, "curl_multi_cleanup");
  bind(a.multi_strerror, "curl_multi_strerror");
  if (!out.failure.empty()) return out;
  // Not thread-safe: done once, here, before any transfer.
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    out.failure = "cannot initialise libcurl";
    return out;
  }
  out.api = &a;
  return out;
}

const CurlLoad& curlLoad() {
  static const CurlLoad loaded = loadCurl();
  return loaded;
}

// The loaded table; only called once httpDo has found it loaded.
const CurlApi* curl() { return curlLoad().api; }

// "Get", "Post": the method as the transport error names it.
std::string opName(std::string_view method) {
  std::string m = toLowerAscii(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

Error transportError(const HttpRequest& req, const std::string& url, const Error& cause) {
  // Quoted as %q: the address may come from the environment (PELORA_API) or a
  // redirect, and its bytes are not ours to print as they are.
  return wrapError(opName(req.method) + " " + quote(url) + ": ", cause);
}

bool allowedScheme(const UrlParts& u) { return u.scheme == "https" || (u.scheme == "http" && isLoopbackHost(u.host)); }

std::string origin(const UrlParts& u) {
  std::string port = u.port;
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + u.host + ":" + port;
}

struct Transfer {
  CURL* handle = nullptr;
  const std::function<size_t(int)>* capFor = nullptr;
  bool capChosen = false;
  std::string body;
  size_t maxBody = 0;
  bool truncated = false;
  HttpHeaders headers;
  int sends = 0;  // how often the request was about to go out
};

// A request goes out once per exchange. libcurl sends it again when a kept
// connection turns out closed before any reply: that second send is stopped
// here, and the exchange fails with errClosedBeforeReply, for httpDo to
// decide whether the request may go again.
int oncePerExchange(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  return ++t->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->capChosen) {
    t->capChosen = true;
    if (t->capFor && *t->capFor) {
      long status = 0;
      curl()->easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      t->maxBody = (*t->capFor)(static_cast<int>(status));
    }
  }
  size_t room = t->maxBody - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stop reading: the cap is reached
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (hasPrefix(line, "HTTP/")) {
    t->headers.clear();  // a new response (after 100 Continue)
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(trimSpace(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

struct Easy {
  CURL* h = curl()->easy_init();
  curl_slist* hdrs = nullptr;
  ~Easy() {
    if (hdrs) curl()->slist_free_all(hdrs);
    if (h) curl()->easy_cleanup(h);
  }
};

// The multi handles of the process, kept between exchanges: a multi handle
// owns the cache of the connections its transfers made, so the next exchange
// to the same host reuses a connection (and its TLS session) instead of
// opening another. Each exchange borrows one for its length, so exchanges on
// several threads at once each have their own.
class MultiPool {
 public:
  CURLM* take() {
    {
      std::lock_guard lk(m_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    return curl()->multi_init();
  }
  void give(CURLM* m) {
    {
      std::lock_guard lk(m_);
      if (idle_.size() < kKept) {
        idle_.push_back(m);
        return;
      }
    }
    curl()->multi_cleanup(m);
  }

 private:
  static constexpr size_t kKept = 8;
  std::mutex m_;
  std::vector<CURLM*> idle_;
};

// Never destroyed: the connections end with the process.
MultiPool& multiPool() {
  static MultiPool* pool = new MultiPool();
  return *pool;
}

struct Multi {
  CURLM* m = multiPool().take();
  ~Multi() {
    if (m) multiPool().give(m);
  }
};

// Connections outlive the exchange that made them now: a child process
// (ssh, the browser) must not inherit one.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

const Error& errClosedBeforeReply() {
  static const Error e = newError("the connection closed before any reply");
  return e;
}

// Requests that mean the same sent twice as once: one that a kept
// connection lost before any reply goes again, once, on a new connection.
// A POST or a PATCH never does: the service may have acted on the first.
bool mayResend(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE";
}

// One exchange without redirects, on a connection of its own when `fresh`.
// Sets status and, for a redirect, the absolute target in `location`.
Error exchangeOnce(const Context& ctx, const HttpRequest& req, const std::string& url, HttpResponse& resp,
                   std::string& location, bool fresh) {
  Easy easy;
  Multi multi;
  if (!easy.h || !multi.m) return newError("cannot start an HTTP client");
  CURL* h = easy.h;
  Transfer t;
  t.handle = h;
  t.capFor = &req.maxBodyForStatus;
  t.maxBody = req.maxBody;

  curl()->easy_setopt(h, CURLOPT_URL, url.c_str());
  curl()->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl()->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl()->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl()->easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl()->easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl()->easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl()->easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl()->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl()->easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, closeOnExec);
  curl()->easy_setopt(h, CURLOPT_PREREQFUNCTION, oncePerExchange);
  curl()->easy_setopt(h, CURLOPT_PREREQDATA, &t);
  if (fresh) curl()->easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  if (const char* ca = std::getenv("PELORA_TEST_CA_FILE"); ca && *ca) curl()->easy_setopt(h, CURLOPT_CAINFO, ca);
  // Proxies from the environment are used as usual, but never for this
  // computer's own addresses.
  std::string noProxy = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) noProxy = std::string(v) + "," + noProxy;
  }
  curl()->easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

  if (req.method == "GET") {
    curl()->easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl()->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl()->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.hasBody || (req.method != "GET" && req.method != "HEAD")) {
    curl()->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl()->easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  for (const auto& [k, v] : req.headers) {
    easy.hdrs = curl()->slist_append(easy.hdrs, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" pause before large bodies; curl's own default
  // Content-Type for form posts is overridden by ours when we set one.
  easy.hdrs = curl()->slist_append(easy.hdrs, "Expect:");
  if (headerValue(req.headers, "Content-Type").empty()) easy.hdrs = curl()->slist_append(easy.hdrs, "Content-Type:");
  if (headerValue(req.headers, "Accept").empty()) easy.hdrs = curl()->slist_append(easy.hdrs, "Accept:");
  curl()->easy_setopt(h, CURLOPT_HTTPHEADER, easy.hdrs);

  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
    if (left <= 0) return transportError(req, url, errDeadlineExceeded());
    curl()->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }

  curl()->multi_add_handle(multi.m, h);
  CURLM* m = multi.m;
  DoneSubscription wake = ctx.onDone([m] { curl()->multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (ctx.done()) break;
    int running = 0;
    CURLMcode mc = curl()->multi_perform(m, &running);
    if (mc != CURLM_OK) {
      wake.reset();
      curl()->multi_remove_handle(m, h);
      return transportError(req, url, newError(curl()->multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl()->multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    curl()->multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  wake.reset();
  curl()->multi_remove_handle(m, h);

  if (!finished || (result == CURLE_OPERATION_TIMEDOUT && ctx.deadline())) {
    Error why = ctx.err();
    if (!why) why = errDeadlineExceeded();
    return transportError(req, url, why);
  }
  if (result == CURLE_ABORTED_BY_CALLBACK && t.sends > 1) {
    return transportError(req, url, errClosedBeforeReply());
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.truncated)) {
    return transportError(req, url, newError(curl()->easy_strerror(result)));
  }
  long status = 0;
  curl()->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  resp.truncated = t.truncated;
  location.clear();
  char* redirect = nullptr;
  if (curl()->easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) location = redirect;
  return {};
}

}  // namespace

void setHttpObserverForTests(HttpObserver observer) {
  std::lock_guard lk(g_observerMutex);
  g_observer = std::move(observer);
}

Error httpDo(const Context& ctx, const HttpRequest& reqIn, HttpResponse& resp) {
  if (!curlLoad().api) return transportError(reqIn, reqIn.url, newError(curlLoad().failure));
  {
    std::lock_guard lk(g_observerMutex);
    if (g_observer) g_observer(reqIn, ctx.deadline());
  }
  HttpRequest req = reqIn;
  std::string url = req.url;
  auto first = parseUrl(url);
  if (!first) return transportError(req, url, newError("unsupported protocol scheme"));
  if (first->scheme != "https" && first->scheme != "http") {
    return transportError(req, url, newError("unsupported scheme " + printableText(first->scheme, 32)));
  }
  if (!allowedScheme(*first)) {
    return transportError(req, url, newError("refusing plain http to a host that is not this computer"));
  }
  if (Error e = ctx.err()) return transportError(req, url, e);
  const std::string startOrigin = origin(*first);
  for (int redirects = 0;; ++redirects) {
    std::string location;
    resp = HttpResponse();
    const bool withAuthorization = !headerValue(req.headers, "Authorization").empty();
    Error e = exchangeOnce(ctx, req, url, resp, location, false);
    if (e && isError(e, errClosedBeforeReply()) && mayResend(req.method)) {
      resp = HttpResponse();
      e = exchangeOnce(ctx, req, url, resp, location, true);
    }
    if (e) return e;
    resp.sentAuthorization = withAuthorization;
    bool isRedirect =
        resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 || resp.status == 308;
    if (!isRedirect || location.empty() || !req.followRedirects) return {};
    if (redirects >= 10) return transportError(req, url, newError("stopped after 10 redirects"));
    auto next = parseUrl(location);
    if (!next || !allowedScheme(*next)) {
      return transportError(req, url, newError("refusing a redirect to " + quote(location) + ": not https"));
    }
    const bool keepsBody = resp.status == 307 || resp.status == 308;
    if (origin(*next) != startOrigin && keepsBody && req.hasBody && !req.body.empty()) {
      // A body is sent again as it is: whatever it holds must not go to a
      // host it was not meant for.
      return transportError(
          req, url,
          newError("refusing a redirect to " + quote(location) + ": it would send the request's body to another host"));
    }
    if (origin(*next) != startOrigin) {
      // Credentials stay with the host they were meant for.
      HttpHeaders kept;
      for (auto& [k, v] : req.headers) {
        if (!equalFoldAscii(k, "Authorization") && !equalFoldAscii(k, "Cookie")) kept.emplace_back(k, v);
      }
      req.headers = std::move(kept);
    }
    if (!keepsBody && req.method != "GET" && req.method != "HEAD") {
      req.method = "GET";
      req.hasBody = false;
      req.body.clear();
      HttpHeaders kept;
      for (auto& [k, v] : req.headers) {
        if (!equalFoldAscii(k, "Content-Type")) kept.emplace_back(k, v);
      }
      req.headers = std::move(kept);
    }
    url = location;
  }
}

}  // namespace pelora::cli
