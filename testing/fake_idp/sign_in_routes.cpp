// The hosted authorize page and the token endpoint.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fake_idp/fake_idp.h"
#include "testing/fake_idp/idp_util.h"

namespace pelora::testing {

namespace {

using Json = nlohmann::json;

std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // An empty body or a trailing '&' gives one last empty part, which is skipped. The loop ends
  // because start moves to end + 1, past the size once no '&' is left.
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string part = body.substr(start, end - start);
    if (!part.empty()) {
      // Without a '=' the whole part is the key and the value is empty. Splitting comes before
      // decoding, so an encoded '&' or '=' stays inside its value.
      size_t eq = part.find('=');
      std::string k = PercentDecode(part.substr(0, eq), true);
      std::string v = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1), true);
      out.emplace(k, v);  // the first value wins
    }
    start = end + 1;
  }
  return out;
}

bool LoopbackRedirect(const std::string& uri) {
  for (const char* prefix : {"http://localhost:", "http://127.0.0.1:", "http://[::1]:"}) {
    if (uri.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

Response OAuthError(int status, const std::string& error) {
  return Response::Json(Json{{"error", error}}.dump(), status);
}

const IdpUser* FindUser(const IdpState& s, const std::string& sub) {
  for (const auto& u : s.users) {
    if (u.sub == sub) return &u;
  }
  return nullptr;
}

// An empty refresh leaves the "refresh_token" key out of the reply altogether, which is how the
// refresh grant answers when it issues no new token.
Response TokenReply(IdpState& s, const IdpUser& user, const std::string& refresh) {
  Json reply = {{"access_token", user.access_token}, {"expires_in", s.expires_in}, {"token_type", "Bearer"}};
  if (!s.omit_id_token) reply["id_token"] = FakeIdp::MakeIdToken(user.sub, user.email);
  if (!refresh.empty()) reply["refresh_token"] = refresh;
  return Response::Json(reply.dump());
}

}  // namespace

// The two routes are joined by IdpState: the authorize page stores a record in s.codes, and the
// token endpoint looks it up, marks it used and trades it for tokens. Refresh tokens are kept in
// s.refresh_tokens, mapped to the user's sub.
void RegisterSignInRoutes(FakeIdp& idp) {
  idp.Route("GET", "/oauth2/authorize", [](const Request& r, IdpState& s) {
    const std::string redirect = r.QueryParam("redirect_uri");
    if (r.QueryParam("response_type") != "code" || !LoopbackRedirect(redirect)) {
      return Response::Text("bad authorize request", 400);
    }
    // An empty configured client_id accepts whatever client the request names; the token endpoint
    // follows the same rule.
    if (!s.client_id.empty() && r.QueryParam("client_id") != s.client_id) {
      return Response::Text("unknown client", 400);
    }
    std::string state = s.state_override.empty() ? r.QueryParam("state") : s.state_override;
    std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
    // A configured error takes precedence over omit_code, and neither path stores a code. Both
    // still redirect with the state, unlike the 400 replies above, which never reach the callback.
    if (!s.authorize_error.empty()) {
      location += "error=" + idp::QueryEscape(s.authorize_error) + "&state=" + idp::QueryEscape(state);
    } else if (s.omit_code) {
      location += "state=" + idp::QueryEscape(state);
    } else {
      if (!FindUser(s, s.signed_in_sub)) return Response::Text("nobody to sign in", 500);
      std::string code = "code-" + idp::RandomHex(12);
      // The record keeps what the token request must match later. The values are positional, so
      // their order must follow the fields of IdpState::Code; the final false is the used flag.
      s.codes[code] = {s.signed_in_sub,
                       r.QueryParam("client_id"),
                       redirect,
                       r.QueryParam("code_challenge"),
                       r.QueryParam("code_challenge_method"),
                       false};
      location += "code=" + code + "&state=" + idp::QueryEscape(state);
    }
    Response resp = Response::Status(302);
    resp.WithHeader("Location", location);
    return resp;
  });

  idp.Route("POST", "/oauth2/token", [](const Request& r, IdpState& s) {
    // Counted before any check, so hostile and refused calls are included.
    ++s.token_calls;
    if (s.token_hostile) return HostileAnswer(*s.token_hostile);
    // Only the start is compared, so a suffix such as "; charset=utf-8" is accepted.
    if (r.HeaderValue("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0) {
      return OAuthError(400, "invalid_request");
    }
    auto form = ParseForm(r.body);
    const std::string grant = form["grant_type"];
    // A field missing from the form reads as an empty string through operator[], so an absent
    // client_id gets the same 401 as a wrong one.
    if (!s.client_id.empty() && form["client_id"] != s.client_id) return OAuthError(401, "invalid_client");
    if (grant == "authorization_code") {
      auto it = s.codes.find(form["code"]);
      if (it == s.codes.end() || it->second.used) return OAuthError(400, "invalid_grant");
      IdpState::Code& code = it->second;
      code.used = true;  // a code works once, right or wrong
      if (code.redirect_uri != form["redirect_uri"] || code.client_id != form["client_id"]) {
        return OAuthError(400, "invalid_grant");
      }
      // The challenge method is checked here and not at the authorize page, so a code requested
      // with another method is issued but cannot be redeemed. An empty challenge never matches a
      // 43-character hash.
      if (code.method != "S256" || idp::Base64Url(idp::Sha256(form["code_verifier"])) != code.challenge) {
        return OAuthError(400, "invalid_grant");
      }
      // The user may have been removed since the code was issued, as DeleteUser in the user pool
      // does.
      const IdpUser* user = FindUser(s, code.sub);
      if (!user) return OAuthError(400, "invalid_grant");
      std::string refresh = "rt-" + idp::RandomHex(16);
      s.refresh_tokens[refresh] = user->sub;
      return TokenReply(s, *user, refresh);
    }
    if (grant == "refresh_token") {
      auto it = s.refresh_tokens.find(form["refresh_token"]);
      if (it == s.refresh_tokens.end()) return OAuthError(400, "invalid_grant");
      const IdpUser* user = FindUser(s, it->second);
      if (!user) return OAuthError(400, "invalid_grant");
      std::string next;
      // The refresh token presented stays valid in both cases; a new one is added beside it.
      if (s.refresh_returns_refresh_token) {
        next = "rt-" + idp::RandomHex(16);
        s.refresh_tokens[next] = user->sub;
      }
      return TokenReply(s, *user, next);
    }
    return OAuthError(400, "unsupported_grant_type");
  });
}

}  // namespace pelora::testing
