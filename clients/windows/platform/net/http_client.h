// An HTTP client for the desktop program's service and identity-provider calls.
//
//   HttpClient client;
//   HttpRequestMessage req("POST", url);
//   req.AppendHeader("Authorization", "Bearer " + token);
//   req.AppendHeader("Accept", "application/json");
//   req.SetStringContent(R"({"name":"x"})");
//   HttpResponseMessage reply = co_await client.SendRequestAsync(std::move(req));
//
// Every request has a time limit (60 seconds unless the request says otherwise), timed by the
// current platform clock, so tests move it with the manual clock. Certificates are checked
// against the system's trust store; tests and the local run against the fakes add their own
// CA with AddTrustedCertificate or, for clients they don't construct, SetProcessTrustedCertificates.
// Transport failures, the time limit and cancellation raise hresult_error; any HTTP status,
// 4xx and 5xx included, is a reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.h"
#include "platform/error.h"

namespace pelora::platform {

// Codes raised for transport failures, as the Windows HTTP stack reports them.
inline constexpr int32_t WININET_E_TIMEOUT = static_cast<int32_t>(0x80072EE2u);
inline constexpr int32_t WININET_E_NAME_NOT_RESOLVED = static_cast<int32_t>(0x80072EE7u);
inline constexpr int32_t WININET_E_CANNOT_CONNECT = static_cast<int32_t>(0x80072EFDu);
inline constexpr int32_t WININET_E_CONNECTION_ABORTED = static_cast<int32_t>(0x80072EFEu);
inline constexpr int32_t WININET_E_CONNECTION_RESET = static_cast<int32_t>(0x80072EFFu);
inline constexpr int32_t WININET_E_INVALID_SERVER_RESPONSE = static_cast<int32_t>(0x80072F78u);
inline constexpr int32_t WININET_E_INVALID_CA = static_cast<int32_t>(0x80072F0Du);
inline constexpr int32_t WININET_E_SECURITY_CHANNEL_ERROR = static_cast<int32_t>(0x80072F7Du);
inline constexpr int32_t WININET_E_UNRECOGNIZED_SCHEME = static_cast<int32_t>(0x80072EE6u);

inline constexpr std::chrono::milliseconds kDefaultHttpTimeout{60000};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequestMessage {
  HttpRequestMessage() = default;
  HttpRequestMessage(std::string method, std::string uri) : method(std::move(method)), uri(std::move(uri)) {}

  std::string method = "GET";          // any token: GET, POST, PUT, PATCH, DELETE, ...
  std::string uri;                     // http:// or https://
  std::vector<HttpHeader> headers;     // sent in this order, after Host
  std::optional<std::string> content;  // the body; none: no body is sent
  std::string content_type;            // sent as Content-Type after the headers when there is content
  std::chrono::steady_clock::duration timeout = kDefaultHttpTimeout;
  // How much of the reply body the caller takes (on Windows: the content read
  // as a stream up to this many bytes). A longer body ends the request with
  // E_BOUNDS as soon as it passes the limit; the rest is not read.
  size_t max_response_bytes = SIZE_MAX;
  // Whether a redirect is followed (on Windows: the filter's AllowAutoRedirect).
  // A request whose body carries a secret turns it off, since a 307 or 308
  // sends the same body to wherever the Location says; the redirect is then
  // the reply.
  bool follow_redirects = true;

  void AppendHeader(std::string name, std::string value) { headers.push_back({std::move(name), std::move(value)}); }
  // UTF-8 text content; the media type gets "; charset=utf-8".
  void SetStringContent(std::string text, std::string_view media_type = "application/json");
  // Raw bytes with the given Content-Type (empty: none).
  void SetContent(std::string bytes, std::string type = {});
};

struct HttpResponseMessage {
  int32_t status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;  // in the order received
  std::string body;                 // the bytes as received (decompressed)

  bool IsSuccessStatusCode() const { return status >= 200 && status <= 299; }
  // First value of a header, names compared without case; empty when absent.
  std::string HeaderValue(std::string_view name) const;
  const std::string& Text() const { return body; }  // UTF-8
  std::wstring WideText() const;
  std::vector<uint8_t> Bytes() const { return {body.begin(), body.end()}; }
};

// One client runs one request at a time; a second request while one runs is refused.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Trusts this certificate (PEM, one or more) as an authority for this client's requests, in
  // place of the system store. For tests and the local run against the fakes.
  void AddTrustedCertificate(std::string pem);

  // Blocks until the whole reply is in. Raises hresult_error for transport failures,
  // WININET_E_TIMEOUT when the time limit passes and hresult_canceled after Cancel.
  HttpResponseMessage Send(const HttpRequestMessage& request);
  // The same as an operation that completes on the thread pool (the transfer itself waits on a
  // thread of its own); canceling the operation cancels the request.
  IAsyncOperation<HttpResponseMessage> SendRequestAsync(HttpRequestMessage request);
  // Ends the running request (and refuses later ones) with hresult_canceled.
  void Cancel();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Authorities (PEM) trusted by every client made after this call that has none of its own,
// the websocket client included; empty restores the system store. For tests and the local run.
void SetProcessTrustedCertificates(std::string pem);
std::string ProcessTrustedCertificates();

}  // namespace pelora::platform
