// Jobs as the command-line program reads them: one job by id, its stored log
// tail, and a submission answered with the job record itself.
#include "testing/fake_service/cli_routes.h"
#include "testing/fake_service/model.h"

namespace pelora::testing::cli_routes {

using fake::Json;

namespace {

// Returns null both for an unknown id and for a workspace the caller may not see, so the routes
// answer the same 404 and don't reveal which it was.
Json* Visible(Call& c, const std::string& id) {
  Json* ws = fake::FindWorkspace(c.state, id);
  return (ws != nullptr && fake::CanSee(c.state, *ws, c.sub)) ? ws : nullptr;
}

// Returns a reference into the state, so push_back on it stores the job. The workspace's list is
// made on first use, which means even a lookup can leave an empty array behind.
Json& Jobs(Json& state, const std::string& ws) {
  Json& all = state["jobs"];
  if (!all.is_object()) all = Json::object();
  if (!all.contains(ws)) all[ws] = Json::array();
  return all[ws];
}

// A job with no status reads as "" and counts as not ended. The log route uses this for its
// "final" field.
bool Ended(const Json& job) {
  const std::string s = job.value("status", "");
  return s == "succeeded" || s == "failed" || s == "canceled";
}

}  // namespace

void RegisterCliJobRoutes(FakeService& s) {
  s.Route("POST", "/v1/workspaces/{ws}/machines/{m}/jobs", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return ErrorReply(404, "workspace not found");
    Json* entry = nullptr;
    // Checked with contains first, because operator[] on a missing key would add a null entry to
    // the state.
    if (c.state.contains("machines") && c.state["machines"].contains(r.Param("ws"))) {
      for (Json& e : c.state["machines"][r.Param("ws")]) {
        // The loop runs on after a match, so with two machines of the same name the last one is
        // used.
        if (e.value("machine", Json::object()).value("name", "") == r.Param("m")) entry = &e;
      }
    }
    if (entry == nullptr) return ErrorReply(404, "machine not found");
    Json b = fake::ParseJson(r.body);
    const std::string command = b.is_object() ? b.value("command", "") : "";
    if (command.empty()) return ErrorReply(400, "command is required");
    Json job = {{"id", fake::NewId("job")},     {"machine_id", (*entry)["machine"].value("id", "")},
                {"machine_name", r.Param("m")}, {"command", command},
                {"status", "queued"},           {"reason", ""},
                {"queued_at", fake::NowText()}, {"running_seconds", 0}};
    // b is an object here, since other bodies gave an empty command and were answered with 400.
    // The optional keys are left out of the job when empty.
    if (!b.value("after", "").empty()) job["after"] = b.value("after", "");
    if (!b.value("stdin", "").empty()) job["stdin"] = b.value("stdin", "");
    Jobs(c.state, r.Param("ws")).push_back(job);
    // The job itself; "job" repeats it for readers of the wrapped shape.
    Json reply = job;
    // reply is a copy, so the stored job doesn't gain a nested "job" key.
    reply["job"] = job;
    return JsonReply(reply, 201);
  });

  s.Route("GET", "/v1/workspaces/{ws}/jobs/{job}", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return ErrorReply(404, "workspace not found");
    // Only this workspace's list is searched: a job id from another workspace answers 404.
    Json* job = fake::FindById(Jobs(c.state, r.Param("ws")), r.Param("job"));
    if (job == nullptr) return ErrorReply(404, "job not found");
    return JsonReply(*job);
  });

  s.Route("GET", "/v1/workspaces/{ws}/jobs/{job}/log", [](const Request& r, Call& c) {
    if (Visible(c, r.Param("ws")) == nullptr) return ErrorReply(404, "workspace not found");
    Json* job = fake::FindById(Jobs(c.state, r.Param("ws")), r.Param("job"));
    if (job == nullptr) return ErrorReply(404, "job not found");
    Json logs = c.state.value("job_logs", Json::object()).value(r.Param("ws"), Json::object());
    if (logs.contains(r.Param("job"))) return JsonReply(logs[r.Param("job")]);
    // With no stored log, a queued job answers "final" false and a succeeded one "final" true,
    // both with an empty tail.
    return JsonReply(
        {{"tail", ""}, {"truncated", false}, {"age_seconds", 0}, {"final", Ended(*job)}, {"reachable", false}});
  });
}

}  // namespace pelora::testing::cli_routes
