// Invitations as the service makes them: a new one carries the time its link
// stops working (two weeks on, as the fixture's own invitations do).
#include <ctime>

#include "testing/fake_service/cli_routes.h"
#include "testing/fake_service/model.h"

namespace pelora::testing::cli_routes {

using fake::Json;

namespace {

// 14 * 24 * 3600 is 1,209,600 seconds, added to the creation time to get "expires_at".
constexpr int64_t kInvitationSeconds = 14 * 24 * 3600;

// Formats in UTC, which the literal Z at the end promises: 0 gives 1970-01-01T00:00:00Z. That is
// 20 characters and a terminator, well within the buffer.
std::string TimeText(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Checks the type before reading, since get on a number or a list would throw. A missing key, a
// value that isn't a string and a body that isn't an object all give "".
std::string TextOf(const Json& b, const char* key) {
  auto it = b.is_object() ? b.find(key) : b.end();
  return (b.is_object() && it != b.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

void RegisterCliOrgRoutes(FakeService& s) {
  s.Route("POST", "/v1/orgs/{org}/invitations", [](const Request& r, Call& c) {
    Json* org = fake::FindOrg(c.state, r.Param("org"));
    const std::string role = fake::RoleIn(c.state, r.Param("org"), c.sub);
    // Someone with no role gets the same answer as for an unknown organization. Only members learn
    // that it exists, and those who aren't owners get the 403 below.
    if (org == nullptr || role.empty()) return ErrorReply(404, "organization not found");
    if (role != "owner") return ErrorReply(403, "Only owners can do that.");
    const Json b = fake::ParseJson(r.body);
    const std::string email = TextOf(b, "email"), invited = TextOf(b, "role");
    if (email.find('@') == std::string::npos) return ErrorReply(400, "that email address doesn't look right");
    if (invited != "member" && invited != "owner") return ErrorReply(400, "role must be member or owner");
    Json workspaces = Json::array();
    // Entries that aren't strings or name no known workspace are dropped without an error, so the
    // invitation may list fewer workspaces than were asked for.
    for (const Json& id : b.is_object() ? b.value("workspace_ids", Json::array()) : Json::array()) {
      Json* ws = id.is_string() ? fake::FindWorkspace(c.state, id.get<std::string>()) : nullptr;
      if (ws) workspaces.push_back({{"id", ws->value("id", "")}, {"name", ws->value("name", "")}});
    }
    Json* me = fake::FindUser(c.state, c.sub);
    // Read once, so that "created_at" and "expires_at" lie exactly kInvitationSeconds apart.
    const int64_t now = fake::NowSeconds();
    Json inv = {
        {"id", fake::NewId("inv")},
        {"email", email},
        {"role", invited},
        {"workspaces", workspaces},
        {"invited_by",
         {{"sub", c.sub}, {"name", me ? me->value("name", "") : ""}, {"email", me ? me->value("email", "") : ""}}},
        {"invited_via", "email"},
        {"created_at", TimeText(now)},
        {"expires_at", TimeText(now + kInvitationSeconds)},
        {"state", "pending"}};
    (*org)["invitations"].push_back(inv);
    return JsonReply(inv, 201);
  });
}

}  // namespace pelora::testing::cli_routes
