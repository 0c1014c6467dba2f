/*
 * Sends signed-in requests to the service and turns each reply into text or an ApiResult. An
 * operation builds its URL, awaits the token, moves to the thread pool and only then builds and
 * sends the request through MakeApiRequest and Exchange. A missing token ends it before anything
 * is sent. Platform errors from the exchange are caught and become an empty or failed result. The
 * header provider is shared by the whole process behind a mutex, while the error fields belong to
 * one client and are written from the pool thread, so read them only after the operation has
 * completed.
 */
#include "PeloraWindows/orchestrator/orchestrator_client.h"

#include <chrono>
#include <mutex>

#include "PeloraWindows/orchestrator/detail/http.h"
#include "PeloraWindows/orchestrator/detail/text.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "platform/error.h"
#include "platform/net/http_client.h"

namespace pelora::orchestrator {

using detail::Narrow;
using detail::Widen;
using pelora::platform::HttpClient;
using pelora::platform::HttpRequestMessage;
using pelora::platform::HttpResponseMessage;
using pelora::platform::resume_background;

// ---- client headers ----

namespace {
struct HeaderProviderSlot {
  std::mutex mutex;
  RequestHeadersProvider provider;
};
// A function-local static is built on first use and its initialization is thread-safe, so the slot
// is ready even if a provider is set during static initialization elsewhere.
HeaderProviderSlot& TheProvider() {
  static HeaderProviderSlot slot;
  return slot;
}

}  // namespace

namespace detail {
// What goes on the wire as a header: an RFC 7230 token as the name and a
// value without line breaks.
bool IsValidHeader(const std::string& name, const std::string& value) {
  // Both loops use unsigned char so that bytes above 127 compare as positive numbers; in a name
  // they match no range and are refused. "X-Id" passes, "X Id" fails at the space.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  for (unsigned char c : value) {
    // A zero byte is refused along with CR and LF; other bytes, including UTF-8 ones, pass.
    if (c == '\r' || c == '\n' || c == 0) return false;
  }
  return true;
}
}  // namespace detail

void SetRequestHeadersProvider(RequestHeadersProvider provider) {
  std::lock_guard lock(TheProvider().mutex);
  TheProvider().provider = std::move(provider);
}

HeaderList CurrentRequestHeaders() {
  RequestHeadersProvider provider;
  {
    std::lock_guard lock(TheProvider().mutex);
    // Only the copy is made under the lock. The provider runs after it is released, so a slow
    // provider blocks nobody and one that calls SetRequestHeadersProvider does not deadlock on the
    // non-recursive mutex.
    provider = TheProvider().provider;
  }
  return provider ? provider() : HeaderList{};
}

void OrchestratorClient::ApplyHeaders(HttpRequestMessage& request) {
  request.AppendHeader("X-Pelora-Client", "desktop");
  for (const auto& [name, value] : CurrentRequestHeaders()) {
    std::string n = Narrow(name), v = Narrow(value);
    // Checked after narrowing, on the bytes that would be sent. A bad pair drops out alone; the
    // pairs after it are still added.
    if (detail::IsValidHeader(n, v)) request.AppendHeader(std::move(n), std::move(v));
  }
}

namespace detail {

// Expects a non-empty token; the callers here return before this point when there is none.
HttpRequestMessage MakeApiRequest(std::string method, const std::wstring& url, const std::wstring& token,
                                  bool accept_json) {
  HttpRequestMessage req(std::move(method), Narrow(url));
  req.AppendHeader("Authorization", "Bearer " + Narrow(token));
  OrchestratorClient::ApplyHeaders(req);
  if (accept_json) req.AppendHeader("Accept", "application/json");
  return req;
}

pelora::platform::IAsyncOperation<HttpResponseMessage> Exchange(HttpRequestMessage request) {
  // Only lowers the limit: a request that already asks for less than kMaxReplyBytes keeps its own
  // value.
  if (request.max_response_bytes > kMaxReplyBytes) request.max_response_bytes = kMaxReplyBytes;
  HttpClient client;
  co_return co_await client.SendRequestAsync(std::move(request));
}

// Only E_BOUNDS gets a text. Other failures give an empty one, so in SendAsync a last_status of 0
// is the sign that the exchange failed.
std::wstring ExchangeFailureText(const platform::hresult_error& error) {
  return error.code() == platform::E_BOUNDS ? std::wstring(kReplyTooLarge) : std::wstring();
}

}  // namespace detail

// ---- the client ----

OrchestratorClient::OrchestratorClient(std::wstring base, ITokenSource* session)
    : base_url(std::move(base)), auth(session) {}

Async<std::wstring> OrchestratorClient::Token() {
  // A client without a token source behaves like a signed-out one, because callers treat the empty
  // token as no sign-in.
  if (auth == nullptr) co_return std::wstring();
  co_return co_await auth->GetAccessTokenAsync();
}

Async<std::wstring> OrchestratorClient::GetAsync(std::wstring path) {
  const std::wstring url = base_url + path;
  const std::wstring token = co_await Token();
  if (token.empty()) co_return std::wstring();
  co_await resume_background();
  try {
    HttpRequestMessage req = detail::MakeApiRequest("GET", url, token, /*accept_json=*/true);
    // The 30-second cancel timer; the HTTP layer times it on the platform
    // clock. It keeps no cache, so every GET reaches the service.
    req.timeout = std::chrono::seconds(30);
    HttpResponseMessage reply = co_await detail::Exchange(std::move(req));
    // Stricter than SendAsync: even a 204 gives empty text, and the caller cannot tell it from a
    // failure.
    if (reply.status != 200) co_return std::wstring();
    co_return Widen(reply.body);
  } catch (const platform::hresult_error&) {
    co_return std::wstring();
  }
}

Async<std::wstring> OrchestratorClient::SendAsync(std::string method, std::wstring path, std::wstring body) {
  // Cleared before the first await so that results of an earlier operation on this client cannot
  // be taken for this one's.
  last_status = 0;
  last_error.clear();
  last_error_body.clear();
  const std::wstring url = base_url + path;
  const std::wstring token = co_await Token();
  if (token.empty()) {
    // Set locally without a request, so callers handle a missing token like a 401 from the
    // service.
    last_status = 401;
    co_return std::wstring();
  }
  co_await resume_background();
  try {
    HttpRequestMessage req = detail::MakeApiRequest(std::move(method), url, token, /*accept_json=*/true);
    if (!body.empty()) req.SetStringContent(Narrow(body), "application/json");
    HttpResponseMessage reply = co_await detail::Exchange(std::move(req));
    std::wstring text = Widen(reply.body);
    last_status = reply.status;
    // A 204 without a body returns empty text too; last_status then tells success from failure.
    if (reply.status >= 200 && reply.status <= 299) co_return text;
    // The error field must be read before the next line moves text away.
    last_error = ErrorFieldHString(text);
    last_error_body = std::move(text);
    co_return std::wstring();
  } catch (const platform::hresult_error& e) {
    last_error = detail::ExchangeFailureText(e);
    co_return std::wstring();
  }
}

Async<ApiResult> OrchestratorClient::PostActionAsync(std::wstring path) {
  const std::wstring url = base_url + path;
  const std::wstring token = co_await Token();
  if (token.empty()) co_return Unauthorized;
  co_await resume_background();
  try {
    HttpRequestMessage req = detail::MakeApiRequest("POST", url, token, /*accept_json=*/false);
    HttpResponseMessage reply = co_await detail::Exchange(std::move(req));
    const int32_t status = reply.status;
    if (status == 401) co_return Unauthorized;
    if (status == 404) co_return NotFound;
    if (status >= 200 && status <= 299) co_return Ok;
    if (status == 409) {
      // A 409 has several meanings. Only a body that parses as the machine-limit refusal becomes
      // MachineLimitReached, with the raw UTF-8 bytes kept for the caller; another conflict is
      // plain Failed.
      if (ParseMachineLimitError(409, reply.body)) {
        limit_error_body = reply.body;
        co_return MachineLimitReached;
      }
      co_return Failed;
    }
    if (status == 402) {
      const std::wstring text = Widen(reply.body);
      const ApiResult result = ClassifyPaymentError(text);
      // Written only for WorkspaceUnpaid, so read checkout_url only after that result.
      if (result == WorkspaceUnpaid) checkout_url = CheckoutUrlFromBody(text);
      co_return result;
    }
    co_return Failed;
  } catch (const platform::hresult_error&) {
    co_return Failed;
  }
}

}  // namespace pelora::orchestrator
