/*
 * Sends a REST request, sorts the reply into success, refusal or rejected token, and repeats a
 * signed-in call once after a token refresh. callOnce does the exchange: it sets the deadline,
 * builds the headers, caps the body, then hands a 2xx reply to readReply or turns a refusal into
 * an ApiError. callWith and callBody differ in what they do when callOnce reports a rejected
 * token. The assistant's label is shared state, kept under a mutex because a request may read it
 * while setMCPAgent writes it.
 */
#include "cli/api.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "cli/auth.h"
#include "cli/settings.h"
#include "cli/telemetry.h"
#include "cli/text.h"

namespace pelora::cli {

std::string ApiError::text() const { return method + " " + path + " → " + std::to_string(status) + " " + message; }

namespace {

// Paths begin with "/" and are appended straight to the base, so a trailing slash is dropped to
// avoid a double one. An empty result means that no override is in force.
std::string overrideBase() {
  std::string v = envValue("PELORA_API");
  if (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::mutex g_agentMutex;
std::string g_agent;

struct RunningMachine {
  std::string name, workspace;
};
Error decodeJson(const json::Value& v, RunningMachine& m) {
  json::ObjectReader r(v);
  r.field("name", m.name).field("workspace", m.workspace);
  return r.error();
}

struct ErrorBody {
  std::string error, code;
  bool prepaid = false;
  std::vector<RunningMachine> running;
};
// When the reader reports an error, refusalMessage drops the whole record and falls back to the
// raw text.
Error decodeJson(const json::Value& v, ErrorBody& b) {
  json::ObjectReader r(v);
  r.field("error", b.error).field("code", b.code).field("prepaid", b.prepaid).field("running_machines", b.running);
  return r.error();
}

// "GET /v1/workstations: unreadable reply (<what>)": names the request and
// what was wrong, never more than a short escaped excerpt of what came.
Error unreadableReply(std::string_view method, std::string_view path, const std::string& what,
                      const Error& cause = {}) {
  // The parenthesis opened here is closed by both returns below; with a cause the text ends like
  // "(empty: <cause>)".
  std::string head = std::string(method) + " " + std::string(path) + ": unreadable reply (" + what;
  if (cause) return wrapError(head + ": ", cause, ")");
  return newError(head + ")");
}

Error readReply(std::string_view method, std::string_view path, const HttpResponse& resp, const ReplyDecoder& out) {
  // callOnce reads up to kMaxReplyBody + 1 bytes, so a size above the limit shows that the reply
  // was too long. The shift by 20 turns bytes into MiB: 64 << 20 prints as 64.
  if (resp.body.size() > kMaxReplyBody) {
    return unreadableReply(method, path, "larger than " + std::to_string(kMaxReplyBody >> 20) + " MiB");
  }
  json::Value v;
  if (Error e = json::parseFirst(resp.body, v)) {
    // Input that ends too early is either blank or a truncated document; telling them apart lets
    // the message say which.
    if (isError(e, json::errEndOfInput())) {
      if (trimSpace(resp.body).empty()) return unreadableReply(method, path, "empty", e);
      return unreadableReply(method, path, "cut short: " + excerpt(resp.body), e);
    }
    // The parser's own text quotes the raw bytes; say what came instead.
    return unreadableReply(method, path, "not JSON: " + excerpt(resp.body));
  }
  // A null is valid JSON but holds no record, so it is refused before the decoder sees it.
  if (v.is_null()) return unreadableReply(method, path, "null");
  if (Error e = out(v)) {
    std::string why = e.text();
    if (why.size() > 200) why = cutUtf8(why, 200) + "…";
    return unreadableReply(method, path, why);
  }
  return {};
}

// One exchange. unauthorized is set (and nothing else done) on a 401 from
// the host the token was sent to.
Error callOnce(const Context& parent, std::string_view method, std::string_view base, std::string_view path,
               const json::Ordered* body, const ReplyDecoder& out, std::string_view token, bool& unauthorized) {
  // callBody passes the same flag to its second attempt; without this reset the first 401 would
  // still count there.
  unauthorized = false;
  // Held until the function returns, so that the timeout covers the whole exchange. A deadline set
  // by the caller is kept as it is, even when it is longer than kCallTimeout.
  ContextWithCancel bounded{parent, CancelFunc()};
  if (!parent.deadline()) bounded = withTimeout(parent, kCallTimeout);

  HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  req.headers.emplace_back("Accept", "application/json");
  if (body) {
    req.hasBody = true;
    req.body = json::write(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (std::string agent = agentLabel(); !agent.empty()) req.headers.emplace_back("X-Pelora-Agent", agent);
  setClientHeaders(req.headers);
  const bool wantBody = static_cast<bool>(out);
  req.maxBodyForStatus = [wantBody](int status) -> size_t {
    // One more byte than the cap tells a body at the cap from a longer one.
    if (status >= 200 && status <= 299) return wantBody && status != 204 ? kMaxReplyBody + 1 : 0;
    return 2048;
  };

  HttpResponse resp;
  if (Error e = httpDo(bounded.ctx, req, resp)) return e;
  // Only the host that was sent the token can refuse it: a 401 from where a
  // redirect led (which got no token) is that host's refusal, nothing more.
  if (resp.status == 401 && !token.empty() && resp.sentAuthorization) {
    // The returned error is empty although the call failed, so callers must test the flag before
    // they read the error.
    unauthorized = true;
    return {};
  }
  if (resp.status >= 200 && resp.status <= 299) {
    if (!out || resp.status == 204) return {};
    return readReply(method, path, resp, out);
  }
  std::string head = resp.body.substr(0, 2048);
  auto err = std::make_shared<ApiError>();
  err->status = resp.status;
  err->method = std::string(method);
  err->path = std::string(path);
  err->message = refusalMessage(head);
  json::Value v;
  // parse returns an error, so this branch is the one where the refusal was valid JSON. Any other
  // body still gives an ApiError, with code and prepaid at their defaults.
  if (!json::parse(head, v)) {
    std::string code;
    bool prepaid = false;
    {
      // A separate reader for each field keeps them independent: a malformed "code" does not lose
      // a good "prepaid", nor the other way round.
      json::ObjectReader r(v);
      r.field("code", code);
      if (!r.error()) err->code = code;
    }
    {
      json::ObjectReader r(v);
      r.field("prepaid", prepaid);
      if (!r.error()) err->prepaid = prepaid;
    }
  }
  return Error(err);
}

}  // namespace

std::string apiBase() {
  std::string o = overrideBase();
  return o.empty() ? defaultApiBase() : o;
}

// An override wins over the region, so one address then serves them all. An unknown or empty
// region ends at apiBase().
std::string apiBaseFor(std::string_view region) {
  std::string o = overrideBase();
  if (!o.empty()) return o;
  if (region == "us-east-1") return defaultApiBase();
  if (region == "eu-central-1") return euApiBase();
  return apiBase();
}

std::string refusalMessage(std::string_view bytes) {
  json::Value v;
  ErrorBody b;
  // The order matters: the value is decoded only after it has parsed and proved to be an object. A
  // record with an empty "error" has nothing to show and is treated as plain text too.
  if (json::parse(bytes, v) || !v.is_object() || decodeJson(v, b) || b.error.empty()) {
    // A short plain text reads as it came; anything else (an HTML page,
    // escape sequences, binary) only as a short escaped excerpt.
    std::string text = trimSpace(bytes);
    if (text.size() <= 100 && printableLine(text)) return text;
    return excerpt(text);
  }
  b.error = printableText(b.error);
  if (b.code == "machine_limit" && !b.running.empty()) {
    // The names go inside the refusal's one line, as every service text
    // placed in a sentence does.
    std::vector<std::string> parts;
    for (const auto& m : b.running) {
      const std::string name = serviceLine(m.name);
      // With machines "a" in workspace "w" and "b" in none, the result is "<error>; running now: a
      // (w), b".
      parts.push_back(m.workspace.empty() ? name : name + " (" + serviceLine(m.workspace) + ")");
    }
    return b.error + "; running now: " + joinStrings(parts, ", ");
  }
  return b.error;
}

Error callWith(const Context& ctx, std::string_view method, std::string_view base, std::string_view path,
               const json::Ordered* body, const ReplyDecoder& out, std::string_view token) {
  bool unauthorized = false;
  Error e = callOnce(ctx, method, base, path, body, out, token, unauthorized);
  // The token came from the caller, so there is no refresh here. With an empty token callOnce
  // leaves the flag unset, and a 401 comes back as an ordinary ApiError.
  if (unauthorized) {
    forgetTokens(token, ctx);
    return errNotSignedIn();
  }
  return e;
}

Error callBody(const Context& ctx, std::string_view method, std::string_view base, std::string_view path,
               const json::Ordered* body, const ReplyDecoder& out) {
  std::string token;
  if (Error e = accessToken(ctx, token)) return e;
  bool unauthorized = false;
  Error e = callOnce(ctx, method, base, path, body, out, token, unauthorized);
  // Success and failures other than a rejected token end here; the flag is tested first because e
  // is empty on a rejection.
  if (!unauthorized) return e;
  // The service no longer takes this token: one refresh, one more try.
  std::string renewed;
  // A failed refresh is returned as it is, and this function does not remove the credentials for
  // it.
  if (Error re = refreshAfterRejection(ctx, token, renewed)) return re;
  e = callOnce(ctx, method, base, path, body, out, renewed, unauthorized);
  if (!unauthorized) return e;
  forgetTokens(renewed, ctx);
  return errNotSignedIn();
}

Error callSlow(const Context& ctx, std::string_view method, std::string_view base, std::string_view path,
               const ReplyDecoder& out) {
  // Because this context has a deadline, callOnce does not add its 20 seconds. Fetching the token,
  // a refresh and the second attempt share the same 180 seconds.
  auto [slow, cancel] = withTimeout(ctx, std::chrono::seconds(180));
  return callBody(slow, method, base, path, nullptr, out);
}

Error callPublic(const Context& ctx, std::string_view method, std::string_view base, std::string_view path,
                 const ReplyDecoder& out) {
  return callWith(ctx, method, base, path, nullptr, out, "");
}

void setMCPAgent(std::string_view name, std::string_view version) {
  auto clean = [](std::string_view s) {
    std::string out;
    std::string t = sanitizeUtf8(trimSpace(s));
    for (size_t i = 0; i < t.size();) {
      size_t len;
      char32_t c = decodeRune(t, i, len);
      // The label becomes a header value, where a line break would end the header. The test covers
      // the C0 and C1 controls, DEL and the Unicode line and paragraph separators.
      bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029;
      if (!control) out.append(t, i, len);
      i += len;
    }
    return out;
  };
  std::string n = clean(name), v = clean(version);
  if (n.empty()) return;
  std::string label = v.empty() ? n : n + "/" + v;
  label = cutUtf8(label, 64);
  std::lock_guard lk(g_agentMutex);
  g_agent = label;
}

std::string agentLabel() {
  std::lock_guard lk(g_agentMutex);
  return g_agent;
}

}  // namespace pelora::cli
