// The public product documentation: served without sign-in.
#include "testing/fake_service/cli_routes.h"
#include "testing/fake_service/model.h"

namespace pelora::testing::cli_routes {

using fake::Json;

namespace {

// A "docs" key in the model replaces the built-in list completely, so an empty array there means
// no documents at all. Both routes read through this function and therefore agree on what exists.
Json Docs(const Json& state) {
  if (state.contains("docs")) return state["docs"];
  return Json::array({
      {{"slug", "machines"},
       {"title", "Machines"},
       {"summary", "Attach GPU machines to a workspace and pay only while they run."},
       {"body",
        "A machine is a computer of a chosen size attached to a workspace. It bills from the minute it boots."}},
      {{"slug", "jobs"},
       {"title", "Jobs"},
       {"summary", "Run one command on a machine and read what it printed."},
       {"body", "A job runs one shell command on a machine and keeps the end of its output."}},
  });
}

}  // namespace

void RegisterCliDocsRoutes(FakeService& s) {
  s.Route(
      "GET", "/v1/docs",
      [](const Request&, Call& c) {
        return JsonReply({{"docs", Docs(c.state)}});
      },
      false);
  s.Route(
      "GET", "/v1/docs/{slug}",
      [](const Request& r, Call& c) {
        // Docs returns by value, and the loop keeps that temporary alive until it ends. The first
        // document with a matching slug wins; one without a slug compares as an empty string. With
        // the built-in list, "jobs" is found and "billing" falls through to the 404.
        for (const Json& d : Docs(c.state)) {
          if (d.value("slug", "") == r.Param("slug")) return JsonReply(d);
        }
        return ErrorReply(404, "There is no document called " + r.Param("slug") + ".");
      },
      false);
}

}  // namespace pelora::testing::cli_routes
