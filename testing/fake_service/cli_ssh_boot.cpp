// The details of a workspace as they change while it wakes: what `pelora ssh
// proxy` polls. A test puts a boot script in the model,
//   ssh_boot{ws}  {"stages": ["booting", "getting_gpu", ...], "runtime": {...}}
// and once the workspace has been woken (its status is "running"), every read
// of its details answers the next stage ({"phase": "starting", "stage": s}),
// then the final runtime, which from then on stays in details{ws}. Without a
// boot script the details read as the desktop fake serves them.
#include "testing/fake_service/cli_routes.h"
#include "testing/fake_service/model.h"

namespace pelora::testing {

using fake::Json;

void RegisterCliSshRoutes(FakeService& s) {
  s.Route("GET", "/v1/workstations/{id}", [](const Request& r, Call& c) {
    const std::string id = r.Param("id");
    Json* ws = fake::FindWorkspace(c.state, id);
    if (ws == nullptr || !fake::CanSee(c.state, *ws, c.sub)) return ErrorReply(404, "workspace not found");
    Json reply = {{"workstation", fake::WorkspaceView(c.state, *ws, c.sub)}};
    if (c.state.contains("ssh_boot") && c.state["ssh_boot"].contains(id) && ws->value("status", "") == "running") {
      Json& boot = c.state["ssh_boot"][id];
      const size_t next = boot.value("next", 0);
      const Json stages = boot.value("stages", Json::array());
      if (next < stages.size()) {
        boot["next"] = next + 1;
        c.state["details"][id]["runtime"] = {{"phase", "starting"}, {"stage", stages[next]}, {"node_ip", ""}};
      } else {
        c.state["details"][id]["runtime"] = boot.value("runtime", Json::object());
        c.state["ssh_boot"].erase(id);
      }
    }
    if (c.state.contains("details") && c.state["details"].contains(id)) {
      for (auto& [k, v] : c.state["details"][id].items()) reply[k] = v;
    }
    return JsonReply(reply);
  });
}

}  // namespace pelora::testing
