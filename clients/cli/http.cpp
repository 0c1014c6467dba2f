#include "cli/http.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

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

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the method as the transport error names it.
std::string opName(std::string_view method) {
  std::string m = toLowerAscii(method);
  if (!m.empty()) m[0] = static_cast<char>(m[0] - 'a' + 'A');
  return m;
}

Error transportError(const HttpRequest& req, const std::string& url, const Error& cause) {
  return wrapError(opName(req.method) + " \"" + url + "\": ", cause);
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
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->capChosen) {
    t->capChosen = true;
    if (t->capFor && *t->capFor) {
      long status = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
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
  CURL* h = curl_easy_init();
  curl_slist* hdrs = nullptr;
  ~Easy() {
    if (hdrs) curl_slist_free_all(hdrs);
    if (h) curl_easy_cleanup(h);
  }
};

struct Multi {
  CURLM* m = curl_multi_init();
  ~Multi() {
    if (m) curl_multi_cleanup(m);
  }
};

// One exchange without redirects. Sets status and, for a redirect, the
// absolute target in `location`.
Error exchangeOnce(const Context& ctx, const HttpRequest& req, const std::string& url, HttpResponse& resp,
                   std::string& location) {
  Easy easy;
  Multi multi;
  if (!easy.h || !multi.m) return newError("cannot start an HTTP client");
  CURL* h = easy.h;
  Transfer t;
  t.handle = h;
  t.capFor = &req.maxBodyForStatus;
  t.maxBody = req.maxBody;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (const char* ca = std::getenv("PELORA_TEST_CA_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  // Proxies from the environment are used as usual, but never for this
  // computer's own addresses.
  std::string noProxy = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) noProxy = std::string(v) + "," + noProxy;
  }
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.hasBody || (req.method != "GET" && req.method != "HEAD")) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  for (const auto& [k, v] : req.headers) {
    easy.hdrs = curl_slist_append(easy.hdrs, (k + ": " + v).c_str());
  }
  // No "Expect: 100-continue" pause before large bodies; curl's own default
  // Content-Type for form posts is overridden by ours when we set one.
  easy.hdrs = curl_slist_append(easy.hdrs, "Expect:");
  if (headerValue(req.headers, "Content-Type").empty()) easy.hdrs = curl_slist_append(easy.hdrs, "Content-Type:");
  if (headerValue(req.headers, "Accept").empty()) easy.hdrs = curl_slist_append(easy.hdrs, "Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.hdrs);

  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
    if (left <= 0) return transportError(req, url, errDeadlineExceeded());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  }

  curl_multi_add_handle(multi.m, h);
  CURLM* m = multi.m;
  DoneSubscription wake = ctx.onDone([m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (ctx.done()) break;
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      wake.reset();
      curl_multi_remove_handle(m, h);
      return transportError(req, url, newError(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  wake.reset();
  curl_multi_remove_handle(m, h);

  if (!finished || (result == CURLE_OPERATION_TIMEDOUT && ctx.deadline())) {
    Error why = ctx.err();
    if (!why) why = errDeadlineExceeded();
    return transportError(req, url, why);
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.truncated)) {
    return transportError(req, url, newError(curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  resp.headers = std::move(t.headers);
  resp.body = std::move(t.body);
  resp.truncated = t.truncated;
  location.clear();
  char* redirect = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) location = redirect;
  return {};
}

}  // namespace

void setHttpObserverForTests(HttpObserver observer) {
  std::lock_guard lk(g_observerMutex);
  g_observer = std::move(observer);
}

Error httpDo(const Context& ctx, const HttpRequest& reqIn, HttpResponse& resp) {
  globalInit();
  {
    std::lock_guard lk(g_observerMutex);
    if (g_observer) g_observer(reqIn, ctx.deadline());
  }
  HttpRequest req = reqIn;
  std::string url = req.url;
  auto first = parseUrl(url);
  if (!first) return transportError(req, url, newError("unsupported protocol scheme"));
  if (!allowedScheme(*first)) {
    return transportError(req, url, newError("refusing plain http to a host that is not this computer"));
  }
  if (Error e = ctx.err()) return transportError(req, url, e);
  const std::string startOrigin = origin(*first);
  for (int redirects = 0;; ++redirects) {
    std::string location;
    resp = HttpResponse();
    if (Error e = exchangeOnce(ctx, req, url, resp, location)) return e;
    bool isRedirect =
        resp.status == 301 || resp.status == 302 || resp.status == 303 || resp.status == 307 || resp.status == 308;
    if (!isRedirect || location.empty()) return {};
    if (redirects >= 10) return transportError(req, url, newError("stopped after 10 redirects"));
    auto next = parseUrl(location);
    if (!next || !allowedScheme(*next)) {
      return transportError(req, url, newError("refusing a redirect to " + location + ": not https"));
    }
    if (origin(*next) != startOrigin) {
      // Credentials stay with the host they were meant for.
      HttpHeaders kept;
      for (auto& [k, v] : req.headers) {
        if (!equalFoldAscii(k, "Authorization") && !equalFoldAscii(k, "Cookie")) kept.emplace_back(k, v);
      }
      req.headers = std::move(kept);
    }
    if (resp.status != 307 && resp.status != 308 && req.method != "GET" && req.method != "HEAD") {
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
