// The command-line endpoints of the fake service, called through the
// program's own API client.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "helpers.h"

namespace pelora::cli {
namespace {

// Each test starts signed in and sends its requests from this process. The fake's address and its
// certificate come from the environment variables that FakeWorld sets.
class FakeCliRoutes : public ::testing::Test {
 protected:
  void SetUp() override { world.signIn(); }
  // For requests that must succeed. A failure is recorded but does not stop the test, and the
  // caller gets a null value back. Without a body argument none is sent.
  json::Value call(const std::string& method, const std::string& path, const json::Ordered* body = nullptr) {
    json::Value out;
    Error e = callBody(Context(), method, apiBase(), path, body, [&](const json::Value& v) {
      // The reply is only lent to the callback, so it is copied to outlive the call.
      out = v;
      return Error();
    });
    EXPECT_FALSE(e) << method << " " << path << ": " << e.text();
    return out;
  }
  test::TempHome home;
  test::FakeWorld world;
};

TEST_F(FakeCliRoutes, WorkspaceLifecycle) {
  json::Ordered body = {{"name", "render box"}};
  json::Value ws = call("POST", "/v1/workspaces", &body);
  const std::string id = ws.value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(ws["org"]["id"], "org-acme");
  EXPECT_EQ(call("GET", "/v1/workspaces/" + id)["workstation"]["name"], "render box");
  json::Ordered rename = {{"name", "renamed"}};
  call("PATCH", "/v1/workspaces/" + id, &rename);
  call("POST", "/v1/workspaces/" + id + "/pause");
  // One read after both changes shows that the pause did not undo the new name.
  json::Value shown = call("GET", "/v1/workspaces/" + id)["workstation"];
  EXPECT_EQ(shown["name"], "renamed");
  EXPECT_EQ(shown["status"], "paused");
  call("DELETE", "/v1/workspaces/" + id);
  // Goes around call(), which would count the expected 404 as a failure.
  Error e = callBody(Context(), "GET", apiBase(), "/v1/workspaces/" + id, nullptr, nullptr);
  ASSERT_NE(errorAs<ApiError>(e), nullptr);
  EXPECT_EQ(errorAs<ApiError>(e)->status, 404);
}

TEST_F(FakeCliRoutes, JobsSpendAndDocs) {
  json::Ordered body = {{"command", "gpu-info"}, {"after", "job-1"}};
  json::Value job = call("POST", "/v1/workspaces/ws-design/machines/train/jobs", &body);
  const std::string id = job.value("id", "");
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["after"], "job-1");
  EXPECT_EQ(call("GET", "/v1/workspaces/ws-design/jobs/" + id)["command"], "gpu-info");
  json::Value log = call("GET", "/v1/workspaces/ws-design/jobs/" + id + "/log");
  // The job is still queued, so its log can be neither reached nor complete.
  EXPECT_EQ(log["reachable"], false);
  EXPECT_EQ(log["final"], false);

  json::Value spend = call("GET", "/v1/spend?org=org-acme");
  EXPECT_TRUE(spend["units"].is_array());
  // Compares amounts with each other and not with fixed prices, so the fixture's prices may
  // change: a day is 24 hours, and the estimate's total is the current rate plus the added one.
  EXPECT_EQ(spend["daily_cents"].get<int64_t>(), spend["hourly_cents"].get<int64_t>() * 24);
  json::Value est = call("GET", "/v1/spend/estimate?size=gpu-24&disk=100");
  EXPECT_EQ(est["storage_gb"], 100);
  EXPECT_EQ(est["total_hourly_cents"].get<int64_t>(),
            est["current_hourly_cents"].get<int64_t>() + est["hourly_cents"].get<int64_t>());

  // The documentation needs no sign-in.
  json::Value docs;
  ASSERT_FALSE(callPublic(Context(), "GET", apiBase(), "/v1/docs", [&](const json::Value& v) {
    docs = v;
    return Error();
  }));
  ASSERT_FALSE(docs["docs"].empty());
  // An unknown page must come back as a 404, not as an empty document.
  Error e = callPublic(Context(), "GET", apiBase(), "/v1/docs/nope", nullptr);
  ASSERT_NE(errorAs<ApiError>(e), nullptr);
  EXPECT_EQ(errorAs<ApiError>(e)->status, 404);
}

}  // namespace
}  // namespace pelora::cli
