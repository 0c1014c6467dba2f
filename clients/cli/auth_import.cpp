#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/auth.h"
#include "cli/commands.h"
#include "cli/text.h"

namespace pelora::cli {

namespace {
struct Handover {
  std::string refresh_token;
};
Error decodeJson(const json::Value& v, Handover& h) {
  json::ObjectReader r(v);
  r.field("refresh_token", h.refresh_token);
  return r.error();
}
}  // namespace

Error authImport(const Context& ctx, std::istream& in) {
  json::Value v;
  Handover h;
  Error e = json::parseFirst(in, v);
  if (!e) e = decodeJson(v, h);
  if (e) return wrapError("reading the credentials on stdin: ", e);
  if (trimSpace(h.refresh_token).empty()) return newError("stdin must carry {\"refresh_token\": \"...\"}");
  Tokens t;
  // The token goes as it was handed over, surrounding blanks included.
  if (Error ex = exchange(ctx, refreshForm(h.refresh_token), t)) {
    // Whatever went wrong, the sign-in stored before (if any) stays.
    if (errorAs<TokenEndpointError>(ex)) return wrapError("the handed-over session was refused: ", ex);
    return wrapError("could not take over the session: ", ex);
  }
  if (t.refresh.empty()) t.refresh = h.refresh_token;
  if (Error se = saveTokens(t)) return se;
  std::cerr << "Signed in as " << (t.email.empty() ? t.subject : t.email) << ".\n";
  return {};
}

}  // namespace pelora::cli
