// Test controls for scripts that drive the fake as a separate process (the
// assistant tool server's SDK scripts): the request log, and failure
// switches. Paths under /_test/ need no sign-in and are left out of the log
// they return.
#include <nlohmann/json.hpp>

#include "testing/fake_service/fake_service.h"

namespace pelora::testing {

void RegisterCliMcp2TestRoutes(FakeService& s) {
  using nlohmann::json;
  s.Route(
      "GET", "/_test/requests",
      [](const Request&, Call& c) {
        json out = json::array();
        for (const Request& r : c.service.Requests()) {
          if (r.path.rfind("/_test/", 0) == 0) continue;
          out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
        }
        return JsonReply(out);
      },
      false);
  s.Route(
      "POST", "/_test/clear",
      [](const Request&, Call& c) {
        c.service.ClearRequests();
        c.service.ClearFailures();
        return JsonReply(json::object());
      },
      false);
  // {"status": 501, "method": "PUT", "path_prefix": "/v1/payers", "body": "..."}
  s.Route(
      "POST", "/_test/fail",
      [](const Request& r, Call& c) {
        json b = json::parse(r.body, nullptr, false);
        if (!b.is_object()) return ErrorReply(400, "a JSON object is needed");
        Failure f;
        f.status = b.value("status", 500);
        f.method = b.value("method", "");
        f.path_prefix = b.value("path_prefix", "");
        f.body = b.value("body", R"({"error":"refused by the test"})");
        c.service.AddFailure(f);
        return JsonReply(json::object());
      },
      false);
}

}  // namespace pelora::testing
