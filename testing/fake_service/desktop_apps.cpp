// Applications and environment versions of a workspace.
#include <algorithm>

#include "testing/fake_service/desktop_routes.h"

namespace pelora::testing::fake::desktop {

void AppsAndEnvironmentRoutes(FakeService& s) {
  // Gives the workspace's application record, with these values as the default when there is none.
  // The handlers outlive this function, so they capture the lambda by value; a reference to it
  // would dangle once registration returns.
  auto apps_of = [](Call& c, const std::string& ws) -> Json& {
    return Slot(c.state, "applications", ws,
                {{"rows", Json::array()},
                 {"offers", Json::array()},
                 {"installed", Json::array()},
                 {"snapshots", Json::object()},
                 {"current_version", 0},
                 {"setup", Json::object()},
                 {"capable", true}});
  };
  s.Route("GET", "/v1/workspaces/{ws}/applications", [apps_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    return JsonReply(apps_of(c, r.Param("ws")));
  });
  s.Route("POST", "/v1/workspaces/{ws}/applications/probe", [apps_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    // A probe only stamps the time. The rows and offers stay as the test set them.
    apps_of(c, r.Param("ws"))["probed_at"] = NowText();
    return Response::Status(204);
  });
  s.Route("PUT", "/v1/workspaces/{ws}/applications/setup", [apps_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json b = Body(r);
    // A string such as "true" is refused: the value must be a JSON boolean. contains comes first
    // so that the lookup doesn't add a null key to the body.
    if (!b.contains("hidden") || !b["hidden"].is_boolean()) return ErrorReply(400, "hidden must be true or false");
    Json& apps = apps_of(c, r.Param("ws"));
    apps["setup"]["hidden"] = b["hidden"];
    // Answers the whole setup object, including keys this call didn't touch.
    return JsonReply(apps["setup"]);
  });
  s.Route("POST", "/v1/workspaces/{ws}/applications/operations", [apps_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json b = Body(r);
    const std::string verb = Text(b, "verb");
    if (verb != "install" && verb != "update") return ErrorReply(400, "verb must be install or update");
    Json& ops = Slot(c.state, "app_operations", r.Param("ws"), Json::object());
    const std::string request_id = Text(b, "request_id");
    // Makes a retry harmless: a request with a "request_id" seen before in this workspace gets the
    // existing operation with 200, and no second one starts. Without an id there is nothing to
    // compare, so each call creates a new operation with 202.
    for (auto& [id, op] : ops.items()) {
      if (!request_id.empty() && op.value("request_id", "") == request_id) return JsonReply(op, 200);
    }
    // The operation starts as "running" and this route does no installing. The plan is simply the
    // list of apps asked for, empty if none was sent.
    Json op = {{"id", NewId("op")},
               {"verb", verb},
               {"status", "running"},
               {"apps", b.value("apps", Json::array())},
               {"plan", b.value("apps", Json::array())},
               {"current", ""},
               {"results", Json::object()},
               {"skipped", Json::array()},
               {"download_bytes", 0},
               {"cancel_requested", false},
               {"created_at", NowText()},
               {"log_tail", ""},
               {"log_truncated", false},
               {"request_id", request_id}};
    // Stored by id for the two routes below, and copied into the application record so that the
    // overview of applications shows the latest operation. The two are separate values.
    ops[op.value("id", "")] = op;
    apps_of(c, r.Param("ws"))["operation"] = op;
    return JsonReply(op, 202);
  });
  s.Route("GET", "/v1/workspaces/{ws}/applications/operations/{op}", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json& ops = Slot(c.state, "app_operations", r.Param("ws"), Json::object());
    // Operations are looked up within the workspace of the path, so an id from another workspace
    // answers 404.
    return ops.contains(r.Param("op")) ? JsonReply(ops[r.Param("op")]) : NotFound("operation");
  });
  s.Route("DELETE", "/v1/workspaces/{ws}/applications/operations/{op}", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json& ops = Slot(c.state, "app_operations", r.Param("ws"), Json::object());
    if (!ops.contains(r.Param("op"))) return NotFound("operation");
    // Only records the request. The status stays as it is, and asking again changes nothing more.
    ops[r.Param("op")]["cancel_requested"] = true;
    return JsonReply(ops[r.Param("op")]);
  });

  // The default "current" of 0 means nothing has been saved yet, since version numbers start at 1.
  auto env_of = [](Call& c, const std::string& ws) -> Json& {
    return Slot(c.state, "environments", ws, {{"versions", Json::array()}, {"retention", 5}, {"current", 0}});
  };
  s.Route("GET", "/v1/workspaces/{ws}/environment", [env_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    return JsonReply(env_of(c, r.Param("ws")));
  });
  s.Route("POST", "/v1/workspaces/{ws}/environment", [env_of](const Request& r, Call& c) {
    Json* ws = Visible(c, r.Param("ws"));
    if (ws == nullptr) return NotFound("workspace");
    // Checked before anything is written, so a refused save leaves the versions and "current" as
    // they were.
    if (ws->value("status", "") != "running") return ErrorReply(409, "start the workspace before saving it");
    Json& env = env_of(c, r.Param("ws"));
    int next = 1;
    // Takes the highest number plus one, not the count: versions 1 and 3 give 4, where the count
    // would give 3 again. An empty list gives 1.
    for (const Json& v : env["versions"]) next = std::max(next, v.value("version", 0) + 1);
    Json b = Body(r);
    Json version = {{"version", next},
                    {"snapshot_id", NewId("snap")},
                    {"size_gb", ws->value("home_used_gb", 0)},
                    {"created_at", NowText()},
                    {"completed", true}};
    // The switch "env_save_incomplete" leaves the new version unfinished, as a
    // real save is for minutes; a test finishes it through WithState.
    if (c.state.value("env_save_incomplete", false)) version["completed"] = false;
    // Without a description the key is left out of the version instead of being stored empty.
    if (!Text(b, "description").empty()) version["description"] = Text(b, "description");
    env["versions"].push_back(version);
    // "current" moves to the new version at once, also when the switch above left it incomplete.
    env["current"] = next;
    return JsonReply({{"version", next}, {"note", ""}}, 202);
  });
  s.Route("PATCH", "/v1/workspaces/{ws}/environment/{version}", [env_of](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return NotFound("workspace");
    Json& env = env_of(c, r.Param("ws"));
    for (Json& v : env["versions"]) {
      // The number is turned into text, not the path into a number, so "abc" simply matches
      // nothing and needs no error handling. "01" doesn't match version 1 either.
      if (std::to_string(v.value("version", 0)) == r.Param("version")) {
        // v refers to the entry in the state, so this changes the stored version. An empty text
        // replaces the old description.
        v["description"] = Text(Body(r), "description");
        return JsonReply(v);
      }
    }
    return NotFound("version");
  });
}

}  // namespace pelora::testing::fake::desktop
