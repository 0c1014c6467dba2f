#include "platform/net/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "platform/clock.h"
#include "platform/detail/kept_threads.h"
#include "platform/strings.h"
#include "platform/threadpool.h"

namespace pelora::platform {

namespace {

std::once_flag g_curl_once;
std::mutex g_trust_mu;
std::string g_trusted_pem;

void InitCurl() {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header names and values go on the wire as given; a line break inside one would let a value
// smuggle in further headers, so such a request is refused.
void CheckHeaderText(const HttpHeader& h) {
  auto bad = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  if (h.name.empty() || bad(h.name) || bad(h.value) || h.name.find(':') != std::string::npos)
    throw hresult_invalid_argument(L"The header name or value is not valid: " + to_wide(h.name));
}

struct Collected {
  HttpResponseMessage reply;
  size_t max_body = SIZE_MAX;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  if (size * n > c->max_body - c->reply.body.size()) {
    c->too_large = true;
    return 0;  // ends the transfer
  }
  c->reply.body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue or a redirect): start over.
    c->reply.headers.clear();
    c->reply.reason.clear();
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    size_t sp = rest.find(' ');
    c->reply.reason = sp == std::string_view::npos ? std::string() : std::string(Trim(rest.substr(sp + 1)));
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    c->reply.headers.push_back({std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
  return size * n;
}

int32_t CodeFor(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return WININET_E_UNRECOGNIZED_SCHEME;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return WININET_E_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return WININET_E_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return WININET_E_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return WININET_E_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return WININET_E_SECURITY_CHANNEL_ERROR;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return WININET_E_CONNECTION_RESET;
    case CURLE_PARTIAL_FILE:
      return WININET_E_CONNECTION_ABORTED;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return WININET_E_INVALID_SERVER_RESPONSE;
    default:
      return E_FAIL;
  }
}

template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  explicit Owned(T* v) : p(v) {}
  ~Owned() {
    if (p) Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

void FreeMulti(CURLM* m) { curl_multi_cleanup(m); }
void FreeEasy(CURL* e) { curl_easy_cleanup(e); }
void FreeList(curl_slist* l) { curl_slist_free_all(l); }

}  // namespace

void HttpRequestMessage::SetStringContent(std::string text, std::string_view media_type) {
  content = std::move(text);
  content_type = std::string(media_type) + "; charset=utf-8";
}

void HttpRequestMessage::SetContent(std::string bytes, std::string type) {
  content = std::move(bytes);
  content_type = std::move(type);
}

std::string HttpResponseMessage::HeaderValue(std::string_view name) const {
  for (const HttpHeader& h : headers)
    if (EqualsNoCase(h.name, name)) return h.value;
  return {};
}

std::wstring HttpResponseMessage::WideText() const { return to_wide(body); }

void SetProcessTrustedCertificates(std::string pem) {
  std::lock_guard lock(g_trust_mu);
  g_trusted_pem = std::move(pem);
}

std::string ProcessTrustedCertificates() {
  std::lock_guard lock(g_trust_mu);
  return g_trusted_pem;
}

struct HttpClient::Impl {
  std::mutex mu;
  std::string trusted_pem;
  bool canceled = false;
  bool timed_out = false;
  bool busy = false;
  uint64_t generation = 0;  // counts the requests of this client
  CURLM* multi = nullptr;   // set while a request runs

  void Cancel() {
    std::lock_guard lock(mu);
    canceled = true;
    if (multi) curl_multi_wakeup(multi);
  }

  // `request` tells this request's timer from a late one of an earlier request.
  void TimeUp(uint64_t request) {
    std::lock_guard lock(mu);
    if (request != generation) return;
    timed_out = true;
    if (multi) curl_multi_wakeup(multi);
  }

  HttpResponseMessage Send(const HttpRequestMessage& request, const std::shared_ptr<Impl>& self);
};

HttpResponseMessage HttpClient::Impl::Send(const HttpRequestMessage& request, const std::shared_ptr<Impl>& self) {
  InitCurl();
  for (const HttpHeader& h : request.headers) CheckHeaderText(h);
  if (request.content && !request.content_type.empty()) CheckHeaderText({"Content-Type", request.content_type});
  bool https = request.uri.rfind("https://", 0) == 0;
  if (!https && request.uri.rfind("http://", 0) != 0)
    throw hresult_error(WININET_E_UNRECOGNIZED_SCHEME, L"Only http and https addresses are supported: " +
                                                           to_wide(request.uri.substr(0, request.uri.find('?'))));
  if (request.method.empty() || request.method.find_first_of(" \r\n\t") != std::string::npos)
    throw hresult_invalid_argument(L"The request method is not valid.");

  Owned<CURL, FreeEasy> easy(curl_easy_init());
  Owned<CURLM, FreeMulti> transfer(curl_multi_init());
  if (!easy.p || !transfer.p) throw hresult_error(E_OUTOFMEMORY);
  CURL* e = easy.p;

  Collected collected;
  collected.max_body = request.max_response_bytes;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_URL, request.uri.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &collected);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed as the platform stack does, never from https down to http, unless the
  // request turns them off.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  // Loopback never goes through a proxy from the environment.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

  std::string trust;
  {
    std::lock_guard lock(mu);
    trust = trusted_pem;
  }
  if (trust.empty()) trust = ProcessTrustedCertificates();
  curl_blob ca{trust.data(), trust.size(), CURL_BLOB_COPY};
  if (!trust.empty()) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);

  const std::string& method = request.method;
  bool has_body = request.content.has_value();
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body || method == "POST" || method == "PUT" || method == "PATCH") {
    // POST-style sending; a bodiless POST still says Content-Length: 0.
    static const char kEmpty[] = "";
    const std::string& body = has_body ? *request.content : std::string();
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, has_body ? request.content->data() : kEmpty);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  Owned<curl_slist, FreeList> list(nullptr);
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.p, line.c_str());
    if (!next) throw hresult_error(E_OUTOFMEMORY);
    list.p = next;
  };
  bool has_accept = false;
  bool has_type = false;
  for (const HttpHeader& h : request.headers) {
    if (EqualsNoCase(h.name, "Accept")) has_accept = true;
    if (EqualsNoCase(h.name, "Content-Type")) has_type = true;
    // "Name;" is curl's spelling of a header with an empty value.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!has_accept) append("Accept:");  // no Accept unless the caller sets one
  if (has_body && !request.content_type.empty())
    append("Content-Type: " + request.content_type);
  else if (!has_type)
    append("Content-Type:");  // curl's form type is never ours
  append("Expect:");          // send the body at once rather than wait for 100 Continue
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.p);

  uint64_t this_request = 0;
  {
    std::lock_guard lock(mu);
    if (canceled) throw hresult_canceled();
    if (busy) throw hresult_illegal_method_call(L"The client already runs a request.");
    busy = true;
    timed_out = false;
    multi = transfer.p;
    this_request = ++generation;
  }
  struct Done {
    Impl* impl;
    ~Done() {
      std::lock_guard lock(impl->mu);
      impl->multi = nullptr;
      impl->busy = false;
    }
  } done{this};

  std::shared_ptr<Clock> clock = current_clock();
  std::weak_ptr<Impl> weak = self;
  Clock::TimerId timer = 0;
  if (request.timeout.count() > 0) {
    timer = clock->schedule_after(request.timeout, [weak, this_request] {
      if (auto impl = weak.lock()) impl->TimeUp(this_request);
    });
  }
  struct CancelTimer {
    Clock* clock;
    Clock::TimerId id;
    ~CancelTimer() {
      if (id) clock->cancel(id);
    }
  } cancel_timer{clock.get(), timer};

  curl_multi_add_handle(transfer.p, e);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(transfer.p, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(transfer.p, e);
      throw hresult_error(E_FAIL, to_wide(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(transfer.p, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    {
      std::lock_guard lock(mu);
      if (canceled || timed_out) break;
    }
    curl_multi_poll(transfer.p, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(transfer.p, e);

  if (!finished) {
    std::lock_guard lock(mu);
    if (canceled) throw hresult_canceled();
    throw hresult_error(WININET_E_TIMEOUT, L"The request timed out.");
  }
  if (collected.too_large) {
    throw hresult_error(E_BOUNDS,
                        L"The reply is larger than " + std::to_wstring(request.max_response_bytes) + L" bytes.");
  }
  if (result != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(result);
    throw hresult_error(CodeFor(result), to_wide(text));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  collected.reply.status = static_cast<int32_t>(status);
  return std::move(collected.reply);
}

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {}
HttpClient::~HttpClient() = default;

void HttpClient::AddTrustedCertificate(std::string pem) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->trusted_pem.empty() && impl_->trusted_pem.back() != '\n') impl_->trusted_pem += '\n';
  impl_->trusted_pem += pem;
}

HttpResponseMessage HttpClient::Send(const HttpRequestMessage& request) { return impl_->Send(request, impl_); }

namespace {
// The threads that block in transfers. A transfer runs on one of them rather than on the pool,
// so that no pool thread sits waiting for the network; a thread is kept for the next transfer
// once it is done, since a new thread queues behind every busy one before it first runs, which
// on a loaded machine takes longer than a request to a nearby server. There are never more
// than the most transfers that ran at once; like the pool, they live as long as the process.
detail::KeptThreads& TransferThreads() {
  static auto* threads = new detail::KeptThreads;  // never destroyed: a transfer may outlive main
  return *threads;
}

// Runs the blocking transfer on a transfer thread and continues on the thread pool (the
// platform stack completes there as well).
struct TransferAwaiter {
  std::function<HttpResponseMessage()> work;
  std::optional<HttpResponseMessage> reply;
  std::exception_ptr error;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    TransferThreads().Run([this, h] {
      try {
        reply.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      thread_pool_post([h] { h.resume(); });
    });
  }
  HttpResponseMessage await_resume() {
    if (error) std::rethrow_exception(error);
    return std::move(*reply);
  }
};
}  // namespace

IAsyncOperation<HttpResponseMessage> HttpClient::SendRequestAsync(HttpRequestMessage request) {
  // The operation keeps the client's state alive, whatever happens to this object.
  std::shared_ptr<Impl> impl = impl_;
  auto token = co_await get_cancellation_token();
  token.callback([impl] { impl->Cancel(); });
  TransferAwaiter transfer;
  transfer.work = [impl, request = std::move(request)] { return impl->Send(request, impl); };
  HttpResponseMessage reply = co_await transfer;
  co_return reply;
}

void HttpClient::Cancel() { impl_->Cancel(); }

}  // namespace pelora::platform
