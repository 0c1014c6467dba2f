// A job that moves on while the command-line program polls it. With the model
// key job_progress {steps: ["running", "failed"], exit_code, reason,
// running_seconds}, every read of a job by id takes the job one step along
// steps; at the last step the job ends with the given exit code (left out
// when absent), reason and running time. Without the key a job stays as it is.
#include "testing/fake_service/cli_routes.h"
#include "testing/fake_service/model.h"

namespace pelora::testing {

using fake::Json;

void RegisterCliJobProgressRoutes(FakeService& s) {
  s.Route("GET", "/v1/workspaces/{ws}/jobs/{job}", [](const Request& r, Call& c) {
    Json* ws = fake::FindWorkspace(c.state, r.Param("ws"));
    if (ws == nullptr || !fake::CanSee(c.state, *ws, c.sub)) return ErrorReply(404, "workspace not found");
    Json& jobs = c.state["jobs"][r.Param("ws")];
    if (!jobs.is_array()) jobs = Json::array();
    Json* job = fake::FindById(jobs, r.Param("job"));
    if (job == nullptr) return ErrorReply(404, "job not found");
    const Json plan = c.state.value("job_progress", Json::object());
    const Json steps = plan.value("steps", Json::array());
    if (steps.is_array() && !steps.empty()) {
      const size_t at = job->value("progress_step", 0);
      if (at < steps.size()) {
        (*job)["status"] = steps[at];
        (*job)["progress_step"] = at + 1;
        if (at + 1 == steps.size()) {
          if (plan.contains("exit_code")) (*job)["exit_code"] = plan["exit_code"];
          (*job)["reason"] = plan.value("reason", "");
          (*job)["running_seconds"] = plan.value("running_seconds", 0);
        }
      }
    }
    Json reply = *job;
    reply.erase("progress_step");
    return JsonReply(reply);
  });
}

}  // namespace pelora::testing
