// The HTTPS client every request of the program goes through (libcurl).
//   - One request per call, never retried.
//   - The context bounds the whole exchange (connect, send, headers, body)
//     and cancelling it ends the transfer at once.
//   - Plain http is refused except to loopback addresses (tests and local
//     development), so a bearer token never travels in the clear.
//   - Redirects are followed by us, at most 10 (unless the request says not
//     to): a redirect to plain http (other than loopback) is refused,
//     301/302/303 turn a request into a GET without body, the Authorization
//     header is dropped once a redirect leaves the original scheme, host and
//     port, and a 307/308 that would carry a request body there is refused
//     (the body may hold what the header did).
//   - The reply body is read up to maxBody bytes; the rest is not read.
// Test-only: PELORA_TEST_CA_FILE names a PEM file of certificate authorities
// to trust instead of the system's (the loopback fakes' generated CA).
// libcurl is not linked but loaded (dlopen) at the first request, so a command
// that sends none (help, a usage error) starts without it.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"

namespace pelora::cli {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Replaces a header (case-insensitive name) or appends it.
void setHeader(HttpHeaders& headers, std::string_view name, std::string_view value);
// The first value of a header, or empty.
std::string headerValue(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  bool hasBody = false;
  std::string body;
  size_t maxBody = std::numeric_limits<size_t>::max();
  // When set, chooses the cap once the status is known (e.g. a small cap
  // for refusals); overrides maxBody.
  std::function<size_t(int status)> maxBodyForStatus;
  // When false a redirect is the reply itself (status and Location), for a
  // request whose body is a secret meant for one host only.
  bool followRedirects = true;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;        // at most maxBody bytes
  bool truncated = false;  // the body was longer than maxBody
  // Whether the request that got this reply still carried the Authorization
  // header it was given: false once a redirect left the original origin, so
  // a refusal from there says nothing about the credentials.
  bool sentAuthorization = false;
};

// Sends the request and reads the reply. A transport failure (name
// resolution, connection, TLS, the context ending) is an error of the form
//   Get "https://host/path": <reason>
// which wraps errCanceled() or errDeadlineExceeded() when the context ended.
Error httpDo(const Context& ctx, const HttpRequest& req, HttpResponse& resp);

// Test hook: sees every request just before it is sent, with the deadline it
// runs under (none when the context has none). Empty to remove.
using HttpObserver = std::function<void(const HttpRequest& req, std::optional<SteadyTime> deadline)>;
void setHttpObserverForTests(HttpObserver observer);

}  // namespace pelora::cli
