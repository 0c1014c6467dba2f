// The client of the service's REST API. Every endpoint function builds a
// path and an optional body and calls one of:
//   callBody   signed-in call (gets a valid access token first)
//   callSlow   signed-in call under a 180-second deadline, no body
//   callPublic call without sign-in, no body
//   callWith   the executor under them all
// A call without a deadline of its own gets 20 seconds. One call is one
// request; the only repeat is after a 401 on a signed-in call, which first
// refreshes the session once (see callBody).
//
//   struct WorkstationList { std::vector<Workstation> workstations; };
//   WorkstationList list;
//   if (Error e = callBody(ctx, "GET", apiBase(), "/v1/workstations", nullptr, into(list))) return e;
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/http.h"
#include "cli/json.h"

namespace pelora::cli {

// A call the service refused with a status outside 200-299.
class ApiError : public ErrorValue {
 public:
  int status = 0;
  std::string method;    // "GET"
  std::string path;      // "/v1/workstations", without the base address
  std::string message;   // refusalMessage of the body
  std::string code;      // the body's "code", e.g. "machine_limit"
  bool prepaid = false;  // the body's "prepaid"
  // "GET /v1/orgs/o1/credit → 403 <message>"
  std::string text() const override;
};

// PELORA_API without one trailing "/", else the default API base.
std::string apiBase();
// PELORA_API when set; else the base of the region ("eu-central-1" the EU
// host, "us-east-1" the default); else apiBase().
std::string apiBaseFor(std::string_view region);

// Where a 2xx reply goes: a function that reads the decoded JSON value.
using ReplyDecoder = std::function<Error(const json::Value&)>;
// A decoder into any record that has decodeJson(const json::Value&, T&).
template <class T>
ReplyDecoder into(T& out) {
  return [&out](const json::Value& v) {
    using json::decodeJson;
    return decodeJson(v, out);
  };
}

// One request. body (may be null) is sent as compact JSON; out (may be empty)
// receives a 2xx reply other than 204. token empty: no Authorization. A 401
// to a request with a token removes the credentials and gives
// errNotSignedIn(); any other refusal an ApiError. A 2xx reply that out
// needs but that is empty, not JSON, null, larger than kMaxReplyBody or
// lacks what out requires is an "unreadable reply" error naming the request.
Error callWith(const Context& ctx, std::string_view method, std::string_view base, std::string_view path,
               const json::Ordered* body, const ReplyDecoder& out, std::string_view token);

// callWith with the access token of accessToken(). When the service answers
// 401, the session is refreshed once (unless another process already did)
// and the request sent once more; a second 401 removes the credentials and
// gives errNotSignedIn().
Error callBody(const Context& ctx, std::string_view method, std::string_view base, std::string_view path,
               const json::Ordered* body, const ReplyDecoder& out);

// callBody without a body under a 180-second deadline: pausing and deleting.
Error callSlow(const Context& ctx, std::string_view method, std::string_view base, std::string_view path,
               const ReplyDecoder& out);

// callWith without a body and without a token.
Error callPublic(const Context& ctx, std::string_view method, std::string_view base, std::string_view path,
                 const ReplyDecoder& out);

// The label of the assistant's client, sent as X-Pelora-Agent. Trims both;
// an empty name leaves the label as it was; control characters are dropped
// and the label is cut to 64 bytes on a character boundary.
void setMCPAgent(std::string_view name, std::string_view version);
std::string agentLabel();

// The readable text of a refusal body (see ApiError::message).
std::string refusalMessage(std::string_view body);

// The largest success body a call reads; a longer one is an unreadable reply.
inline constexpr size_t kMaxReplyBody = size_t(64) << 20;

// The default deadline of a call that has none.
inline constexpr std::chrono::seconds kCallTimeout{20};

}  // namespace pelora::cli
