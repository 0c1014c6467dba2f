// A loopback fake of the service: the REST API and the live-status websockets
// on two hosts (the default API host and the EU one), over HTTP or TLS, with
// one in-memory model that both hosts share.
//
//   pelora::testing::FakeService fake(pelora::testing::FixtureOptions());
//   fake.Start();
//   // fake.DefaultBaseUrl(), fake.EuBaseUrl(); bearer tokens come from the fixture's "users"
//   fake.DefaultHost().FailWith(500);          // failure switches of the server kit
//   fake.RequestsTo("DELETE", "/v1/workstations/ws-1");  // recorded requests of both hosts
//
// The model is one JSON document (the fixture, changed by the requests), so both
// programs' endpoints read and change the same organizations, workspaces,
// machines, jobs, environments, applications, billing and people:
//   users[]            {sub, name, email, token}
//   orgs[]             {id, name, created_at, machine_limit, members[{sub, role, added_at,
//                       every_workspace, workspace_ids[]}], invitations[], credit{}, billing_overview{}}
//   default_org_id
//   workstations[]     the workspace objects as the API lists them, plus org_id, user_id, access[]
//   machines{ws}[]     machine list entries {machine{}, runtime{}, ssh{}, env_state, wait_until}
//   jobs{ws}[]         jobs;  environments{ws} {versions[], retention, current}
//   env_save_incomplete  true: a saved environment version starts with completed false
//   applications{ws}   the applications reply; app_operations{ws}{op id}
//   workspace_billing{ws}, details{ws} (runtime, resolution, stream_profile, shared_bytes)
//   catalog, app_catalog, capacity, size_availability{}, can_provision, referrals, payers[],
//   ssh_keys{sub}[], sessions{sub}[], job_emails{sub}, spend_cap{}, events[], pairings[],
//   stream_sessions[], avatars{}
// Tests read and change it with WithState; handlers run under the same lock.
//
// Adding endpoints: call Route (both hosts) from a registrar. The command-line
// program's endpoints are defined in this folder's cli_*.cpp files, whose
// cli_routes.cpp defines RegisterCliRoutes; the fake calls it from its
// constructor after its own routes, so a CLI route registered for the same
// method and pattern wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "testing/kit/hostile.h"
#include "testing/kit/server.h"

namespace pelora::testing {

class FakeService;

// What a route handler gets besides the request: the model (locked for the
// length of the call), the signed-in user and which host it came to.
struct Call {
  FakeService& service;
  nlohmann::json& state;
  std::string sub;  // the user of the bearer token; empty on unauthenticated routes
  bool eu = false;  // the request came to the EU host
};

using ApiHandler = std::function<Response(const Request&, Call&)>;

struct FakeServiceOptions {
  bool tls = false;
  std::string fixture_path;  // read at construction; empty: fixture_json (or an empty model)
  std::string fixture_json;
  uint16_t default_port = 0;  // 0: any free port
  uint16_t eu_port = 0;
};

class FakeService {
 public:
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  void Start();
  void Stop();

  Server& DefaultHost();
  Server& EuHost();
  std::string DefaultBaseUrl() const;
  std::string EuBaseUrl() const;
  // Both hosts use one certificate under TLS; empty over plain HTTP.
  std::string CertificatePem() const;

  // A route on both hosts. With `auth` the request must carry a bearer token
  // of a fixture user (else 401 {"error": "unauthorized"}).
  void Route(std::string method, std::string pattern, ApiHandler handler, bool auth = true);

  // The route answers as a hostile server would (after the bearer token was
  // checked): registered last, it wins over the fake's own route.
  void AnswerHostile(std::string method, std::string pattern, Hostile behaviour);

  // Runs fn on the model under the model's lock.
  void WithState(const std::function<void(nlohmann::json&)>& fn);
  // A copy of the model as JSON text.
  std::string StateJson() const;
  // The bearer token of a fixture user (the first one when sub is empty).
  std::string TokenFor(std::string_view sub = {}) const;

  // Recorded requests of both hosts (default host first).
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(std::string_view method, std::string_view path) const;
  void ClearRequests();
  // Failure switches on both hosts.
  void AddFailure(const Failure& failure);
  void ClearFailures();

  // Live status: sends the current state of a workspace to its single-workspace
  // watches and the list to every list watch. Handlers that change a workspace
  // call it; tests may too after WithState.
  void PublishWorkspace(const std::string& workspace_id);
  // Closes every single-workspace watch of this workspace with a close code
  // (1008 tells the desktop program that the user lost access).
  void CloseWorkspaceWatches(const std::string& workspace_id, uint16_t code, const std::string& reason);

  // The pair route's hand-off of a PIN to the streaming host (a test sets it
  // to the test host's submitPin): workspace id, machine name, PIN.
  using PairHook = std::function<void(const std::string&, const std::string&, const std::string&)>;
  void SetPairHook(PairHook hook);
  PairHook GetPairHook() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The fixture that ships with the fake. Its data reads as of its "now" (dates,
// running times, invoices), which ui_dump's clock starts at; keep it so when
// changing it, and let a test that needs awkward data set that data itself.
std::string DefaultFixturePath();
// Options that seed the fake from that fixture.
inline FakeServiceOptions FixtureOptions(bool tls = false) {
  FakeServiceOptions o;
  o.tls = tls;
  o.fixture_path = DefaultFixturePath();
  return o;
}

// The time the fake stamps on what it creates ("created_at", "running_since"…):
// the system clock unless replaced, e.g. by a program that draws the fixture on
// a clock of its own. An empty function restores the system clock.
void SetFakeServiceClock(std::function<int64_t()> unixSeconds);

// Defined by the command-line program's route file (cli_routes.cpp).
void RegisterCliRoutes(FakeService& service);

// JSON reply helpers for route handlers.
Response JsonReply(const nlohmann::json& body, int status = 200);
Response ErrorReply(int status, std::string_view error, std::string_view code = {});

}  // namespace pelora::testing
