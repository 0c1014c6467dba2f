/*
 * Tests the client's HTTP layer and the API calls built on it, mostly against in-process servers
 * whose routes are lambdas. A test sets up routes, starts the server, makes a call, then checks
 * both what the caller got back and what the server recorded: requests, headers and connection
 * counts. The later groups add a saved sign-in, kept in a temporary home, and follow a 401 through
 * refresh, error and removal of the credentials file. Environment variables and the agent label
 * are state shared by the whole process, so a test sets what it depends on before it calls.
 */
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/auth.h"
#include "cli/files.h"
#include "cli/http.h"
#include "cli/telemetry.h"
#include "helpers.h"
#include "testing/kit/server.h"

namespace pelora::cli {
namespace {

using pelora::testing::Request;
using pelora::testing::Response;
using pelora::testing::Server;

// Sets an environment variable for the length of a scope and puts the earlier state back on
// destruction. The environment belongs to the process, so the change is seen by code on every
// thread while the object lives.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable is changed.
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  // A variable that was not set is removed again instead of being left as an empty string, since
  // code can tell the two apart.
  ~EnvVar() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// Both blocks use one server that accepts requests and never replies, so the exchange can end only
// from the client's side: first by a 200 ms deadline, then by a cancel from another thread. The
// two must give different errors.
TEST(Http, DeadlineAndCancelEndTheExchange) {
  Server s;
  s.NeverAnswer();
  s.Start();
  HttpRequest req;
  req.url = s.BaseUrl() + "/slow";
  HttpResponse resp;
  {
    auto [ctx, cancel] = withTimeout(Context(), std::chrono::milliseconds(200));
    Error e = httpDo(ctx, req, resp);
    EXPECT_TRUE(isError(e, errDeadlineExceeded())) << e.text();
    EXPECT_NE(e.text().find("Get \"" + req.url + "\": "), std::string::npos);
  }
  {
    auto [ctx, cancel] = withCancel(Context());
    // The cancel function is passed in by pointer through an init-capture, because C++17 does not
    // let a lambda capture a structured binding by name.
    std::thread t([&, c = &cancel] {
      // The timed-out request above was the first to arrive, so waiting for two means the second
      // is already at the server when the cancel comes. Cancelling earlier could end the call
      // before anything was sent.
      s.WaitForRequests(2, std::chrono::seconds(30));
      (*c)();
    });
    Error e = httpDo(ctx, req, resp);
    // The thread holds a pointer to `cancel`, so it has to finish before this block ends.
    t.join();
    EXPECT_TRUE(isError(e, errCanceled())) << e.text();
  }
}

TEST(Http, BodyCapStopsReading) {
  Server s;
  s.Route("GET", "/big", [](const Request&) { return Response::Text(std::string(5000, 'x')); });
  s.Start();
  HttpRequest req;
  req.url = s.BaseUrl() + "/big";
  req.maxBody = 2048;
  HttpResponse resp;
  ASSERT_FALSE(httpDo(Context(), req, resp));
  EXPECT_EQ(resp.status, 200);
  // Reaching the cap is not an error: of the 5000 bytes sent the caller gets the first 2048 with
  // the normal status, and `truncated` is the sign that more was there.
  EXPECT_EQ(resp.body.size(), 2048u);
  EXPECT_TRUE(resp.truncated);
}

// A kept connection that the server closes as the next request arrives
// (it timed the connection out just then): a request that means the same
// sent twice goes again once, on a new connection; a POST or a PATCH, which
// the server may have acted on, fails instead of going twice.
TEST(Http, AKeptConnectionClosedAsTheRequestArrives) {
  struct Row {
    const char* method;
    int drops;  // how many arrivals of the request the server closes the connection on
    bool ok;
    size_t arrivals;
  } rows[] = {
      {"GET", 1, true, 2},   {"HEAD", 1, true, 2},   {"PUT", 1, true, 2},  {"DELETE", 1, true, 2},
      {"POST", 1, false, 1}, {"PATCH", 1, false, 1}, {"GET", 2, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " dropped " + std::to_string(row.drops));
    // Each row gets a fresh server and drop counter, so connections and arrivals from one row do
    // not count in the next.
    Server s;
    std::atomic<int> dropped{0};
    s.Route("GET", "/warm", [](const Request&) { return Response::Text("warm"); });
    s.Route(row.method, "/next", [&](const Request&) {
      // fetch_add returns the count before this arrival. With drops = 1 the first arrival sees 0
      // and is dropped, and a second sees 1 and is answered; with drops = 2 both arrivals are
      // dropped, so the single retry is used up and the GET fails.
      if (dropped.fetch_add(1) < row.drops) return Response::DropConnection();
      return Response::Text("answered");
    });
    s.Start();
    HttpRequest warm;
    warm.url = s.BaseUrl() + "/warm";
    HttpResponse resp;
    // The warm-up request leaves one open connection behind. Without it the request under test
    // would start on a new connection and the kept-connection case would not be reached.
    ASSERT_FALSE(httpDo(Context(), warm, resp));
    ASSERT_EQ(s.ConnectionCount(), 1u);

    HttpRequest req;
    req.method = row.method;
    req.url = s.BaseUrl() + "/next";
    if (req.method == "PUT" || req.method == "POST" || req.method == "PATCH") {
      req.hasBody = true;
      req.body = R"({"a":1})";
    }
    Error e = httpDo(Context(), req, resp);
    // The arrival count is checked for failing rows too: one arrival for POST and PATCH is the
    // proof that they were not sent twice.
    EXPECT_EQ(s.RequestsTo(row.method, "/next").size(), row.arrivals);
    if (row.ok) {
      ASSERT_FALSE(e) << e.text();
      EXPECT_EQ(resp.status, 200);
      // A reply to HEAD has no body, so only its status can be compared.
      if (req.method != "HEAD") {
        EXPECT_EQ(resp.body, "answered");
      }
      if (req.hasBody) {
        // The retry must carry the full body again, not an empty or half-consumed one.
        EXPECT_EQ(s.RequestsTo(row.method, "/next").back().body, req.body);
      }
    } else {
      ASSERT_TRUE(e);
      if (row.drops == 1) {
        EXPECT_NE(e.text().find("the connection closed before any reply"), std::string::npos) << e.text();
      }
    }
  }
}

// Covers three redirects and one direct request: to another server (the token is dropped), to a
// path on the same server (the token is kept), to a plain http address (refused), and a plain http
// address asked for directly.
TEST(Http, RedirectsKeepCredentialsWithTheirHost) {
  Server other;
  other.Route("GET", "/landing", [](const Request&) { return Response::Text("ok"); });
  other.Start();
  Server s;
  s.Route("POST", "/away",
          [&](const Request&) { return Response::Status(302).WithHeader("Location", other.BaseUrl() + "/landing"); });
  s.Route("GET", "/here", [](const Request&) { return Response::Status(307).WithHeader("Location", "/there"); });
  s.Route("GET", "/there", [](const Request&) { return Response::Text("same host"); });
  s.Route("GET", "/insecure",
          [](const Request&) { return Response::Status(302).WithHeader("Location", "http://example.invalid/x"); });
  s.Start();

  HttpRequest req;
  req.method = "POST";
  req.url = s.BaseUrl() + "/away";
  req.hasBody = true;
  req.body = "{}";
  req.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "application/json"}};
  HttpResponse resp;
  ASSERT_FALSE(httpDo(Context(), req, resp));
  EXPECT_EQ(resp.body, "ok");
  auto landed = other.RequestsTo("GET", "/landing");  // a 302 turns the POST into a GET
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].HasHeader("Authorization"));

  req.method = "GET";
  req.hasBody = false;
  // `req` still carries the Authorization header from the first exchange. The relative Location
  // "/there" resolves against the same server, so this time the header must go along.
  req.url = s.BaseUrl() + "/here";
  ASSERT_FALSE(httpDo(Context(), req, resp));
  EXPECT_EQ(resp.body, "same host");
  EXPECT_EQ(s.RequestsTo("GET", "/there").at(0).HeaderValue("Authorization"), "Bearer secret");

  req.url = s.BaseUrl() + "/insecure";
  Error e = httpDo(Context(), req, resp);
  ASSERT_TRUE(e);
  // The message matters here: names under .invalid do not resolve, so a failed lookup would also
  // give an error, and only the text shows that the scheme was the reason.
  EXPECT_NE(e.text().find("not https"), std::string::npos);

  req.url = "http://example.invalid/v1";
  EXPECT_TRUE(httpDo(Context(), req, resp));  // refused before any connection
}

// A 307 or 308 sends the request's body again as it is: to the same host
// that is fine, to another one it is refused before a byte goes there (the
// body may carry a secret just as the Authorization header does).
TEST(Http, BodiesAreNotSentOnToAnotherHost) {
  Server other;
  other.Route("POST", "/landing", [](const Request&) { return Response::Text("took it"); });
  other.Start();
  Server s;
  for (int status : {307, 308}) {
    const std::string code = std::to_string(status);
    // The target address is copied into the handler when the route is added, which is why `other`
    // is started before this loop.
    s.Route("POST", "/away-" + code, [status, target = other.BaseUrl() + "/landing"](const Request&) {
      return Response::Status(status).WithHeader("Location", target);
    });
    s.Route("POST", "/near-" + code,
            [status](const Request&) { return Response::Status(status).WithHeader("Location", "/landing"); });
  }
  s.Route("POST", "/landing", [](const Request& r) { return Response::Text("same host: " + r.body); });
  s.Start();
  for (const char* code : {"307", "308"}) {
    SCOPED_TRACE(code);
    HttpRequest req;
    req.method = "POST";
    req.hasBody = true;
    req.body = R"({"secret":"s3"})";
    req.headers = {{"Content-Type", "application/json"}};
    HttpResponse resp;
    req.url = s.BaseUrl() + "/away-" + code;
    Error e = httpDo(Context(), req, resp);
    ASSERT_TRUE(e);
    EXPECT_NE(e.text().find("it would send the request's body to another host"), std::string::npos) << e.text();
    // The same method and body go to a redirect that stays on the host, so the refusal above is
    // shown to depend on the host and not on the 307 or 308 itself.
    req.url = s.BaseUrl() + "/near-" + code;
    ASSERT_FALSE(httpDo(Context(), req, resp));
    EXPECT_EQ(resp.body, R"(same host: {"secret":"s3"})");
  }
  // Counts requests of any kind over both status codes, so a redirect followed without its body
  // would be caught as well.
  EXPECT_EQ(other.RequestCount(), 0u);
}

// Makes the same request twice, first without and then with PELORA_TEST_CA_FILE. The first must
// fail, otherwise the second would prove nothing about the variable; the second succeeding shows
// that an earlier call does not fix the trust settings for the process.
TEST(Http, TrustsTheTestCertificateAuthority) {
  pelora::testing::ServerOptions o;
  o.tls = true;
  Server s(o);
  s.Route("GET", "/x", [](const Request&) { return Response::Text("tls"); });
  s.Start();
  HttpRequest req;
  req.url = s.BaseUrl() + "/x";
  HttpResponse resp;
  EXPECT_TRUE(httpDo(Context(), req, resp));  // not trusted by the system
  test::TempHome home;
  std::string ca = home.path() + "/ca.pem";
  // The temporary stream is closed at the end of this statement, so the certificate is fully
  // written before the next request reads the file.
  std::ofstream(ca) << s.CertificatePem();
  EnvVar trust("PELORA_TEST_CA_FILE", ca);
  ASSERT_FALSE(httpDo(Context(), req, resp));
  EXPECT_EQ(resp.body, "tls");
}

// Every exchange to a host goes over a connection kept from the one before:
// `pelora list` of many workspaces (one details request each, a few at once)
// opens a handful of connections, not one per workspace.
TEST(ApiSignedIn, ListKeepsAHandfulOfConnections) {
  test::TempHome home;
  test::FakeWorld world;
  world.signIn();
  world.service().WithState([](nlohmann::json& s) {
    // A copy, not a reference: push_back below may move the array's elements while the loop still
    // needs this one as its template.
    nlohmann::json first = s["workstations"][0];
    for (int i = 0; i < 60; ++i) {
      nlohmann::json w = first;
      w["id"] = "ws-many-" + std::to_string(i);
      w["name"] = "Many " + std::to_string(i);
      w["region"] = "us-east-1";
      s["workstations"].push_back(w);
      s["details"][w["id"].get<std::string>()] = {
          {"runtime", {{"phase", "running"}, {"ssh", {{"hostname", "many-" + std::to_string(i) + ".ssh.example"}}}}}};
    }
  });
  // Connections opened before the run, for instance while signing in, are taken off the total
  // afterwards, so only those of the `list` command count.
  const size_t before = world.service().DefaultHost().ConnectionCount() + world.service().EuHost().ConnectionCount();
  test::BinaryRun r = test::runPelora({"list"}, {{"PELORA_TELEMETRY", "off"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (int i = 0; i < 60; ++i) {
    // The dot after the number keeps "many-1" from matching "many-11", and the newline requires
    // the host name to end its line.
    EXPECT_NE(r.out.find("many-" + std::to_string(i) + ".ssh.example\n"), std::string::npos) << i;
  }
  // The list, then each workspace's details in list order.
  EXPECT_LT(r.out.find("Many 3 "), r.out.find("Many 40 "));
  const size_t opened =
      world.service().DefaultHost().ConnectionCount() + world.service().EuHost().ConnectionCount() - before;
  // The limit covers both hosts together, against more than 60 requests; one connection per
  // workspace would far exceed it.
  EXPECT_LE(opened, 6u);
}

TEST(Api, BaseAddresses) {
  // A value inherited from the shell would override the built-in addresses that the first four
  // checks expect.
  unsetenv("PELORA_API");
  EXPECT_EQ(apiBaseFor("eu-central-1"), "https://eu.api.pelora.app");
  EXPECT_EQ(apiBaseFor("us-east-1"), apiBase());
  EXPECT_EQ(apiBaseFor(""), apiBase());
  EXPECT_EQ(apiBaseFor("ap-south-1"), apiBase());
  EnvVar api("PELORA_API", "http://127.0.0.1:9//");
  EXPECT_EQ(apiBase(), "http://127.0.0.1:9/");
  EXPECT_EQ(apiBaseFor("eu-central-1"), "http://127.0.0.1:9/");
}

TEST(Api, RefusalMessages) {
  std::string big(5000, 'y');
  // Pairs a reply body with the text shown for it. A JSON body gives its `error` field, and
  // anything else, or an empty `error`, gives the body itself with outer whitespace trimmed.
  // Running machines are added only for the code machine_limit, with the workspace in brackets
  // when there is one. Text with control characters is quoted and escaped; 5000 y's are cut to 64
  // inside quotes, with the ellipsis after the closing quote.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"error":"no such key","code":"dup"})", "no such key"},
      {"  plain failure \n", "plain failure"},
      {R"({"error":""})", R"({"error":""})"},
      {R"({"error":"limit","code":"machine_limit","running_machines":[{"name":"a","workspace":"w1"},{"name":"b"}]})",
       "limit; running now: a (w1), b"},
      {R"({"error":"limit","code":"other","running_machines":[{"name":"a"}]})", "limit"},
      // What the server sent reaches the terminal escaped, and short.
      {"\x1b]0;owned\x07\x1b[2J", R"("\x1b]0;owned\a\x1b[2J")"},
      {R"({"error":"bad\u001b[2J"})", R"("bad\x1b[2J")"},
      {"two\nlines", R"("two\nlines")"},
      {big, "\"" + std::string(64, 'y') + "\"…"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalMessage(c.body), c.want) << c.body;
}

// The initial value is a marker: if it is still "untouched" after a call, the reply was not
// decoded into the object.
struct Out {
  std::string value = "untouched";
};
Error decodeJson(const json::Value& v, Out& o) {
  json::ObjectReader r(v);
  r.field("value", o.value);
  return r.error();
}

// Gives each test its own server and temporary home, so recorded requests and saved credentials do
// not carry over. The routes cover the reply shapes that callers must tell apart: a refusal with
// details, no content, an empty 200, an oversized refusal, a 401 and a normal answer.
class ApiCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Route("POST", "/v1/account/ssh-keys", [](const Request&) {
      return Response::Json(R"({"error":"that key is already registered","code":"key_exists","prepaid":true})", 409);
    });
    server.Route("GET", "/v1/nothing", [](const Request&) { return Response::Status(204); });
    server.Route("GET", "/v1/empty", [](const Request&) { return Response::Json("", 200); });
    server.Route("GET", "/v1/big-refusal", [](const Request&) { return Response::Text(std::string(5000, 'z'), 500); });
    server.Route("GET", "/v1/denied",
                 [](const Request&) { return Response::Json(R"({"error":"unauthorized"})", 401); });
    server.Route("POST", "/v1/echo", [](const Request&) { return Response::Json(R"({"value":"v"})"); });
    server.Start();
  }
  test::TempHome home;
  Server server;
};

TEST_F(ApiCalls, HeadersBodyAndReply) {
  EnvVar off("PELORA_TELEMETRY", "off");
  // Name and version are cleaned before they are joined with a slash: outer spaces are trimmed and
  // the CR and LF are dropped, so "X-Evil: 1" stays part of the label instead of starting a header
  // of its own.
  setMCPAgent("  Claude\r\nX-Evil: 1 ", " 1.2 ");
  json::Ordered body = json::Ordered::object();
  body["name"] = "n";
  body["size_id"] = "s";
  Out out;
  ASSERT_FALSE(callWith(Context(), "POST", server.BaseUrl(), "/v1/echo", &body, into(out), "tok"));
  EXPECT_EQ(out.value, "v");
  Request r = server.RequestsTo("POST", "/v1/echo").at(0);
  EXPECT_EQ(r.body, R"({"name":"n","size_id":"s"})");
  std::vector<std::string> ours;
  // Collects the names in the order they arrived, so the comparison below checks the order and any
  // extra X-Pelora header, while headers outside this filter are ignored.
  for (const auto& h : r.headers) {
    if (h.name == "Authorization" || h.name == "Accept" || h.name == "Content-Type" || h.name.rfind("X-Pelora", 0) == 0)
      ours.push_back(h.name);
  }
  EXPECT_EQ(ours,
            (std::vector<std::string>{"Authorization", "Accept", "Content-Type", "X-Pelora-Agent", "X-Pelora-Platform",
                                      "X-Pelora-Version", "X-Pelora-Session", "X-Pelora-Telemetry"}));
  EXPECT_EQ(r.HeaderValue("Authorization"), "Bearer tok");
  EXPECT_EQ(r.HeaderValue("X-Pelora-Agent"), "ClaudeX-Evil: 1/1.2");  // no line breaks reach the header
  EXPECT_EQ(r.HeaderValue("X-Pelora-Telemetry"), "off");
  EXPECT_EQ(r.HeaderValue("X-Pelora-Version"), "3.11.0");
  // With telemetry off the request still says "off", but it must not carry the install header.
  EXPECT_FALSE(r.HasHeader("X-Pelora-Install"));
}

TEST_F(ApiCalls, RefusalsBecomeApiErrors) {
  Error e = callWith(Context(), "POST", server.BaseUrl(), "/v1/account/ssh-keys", nullptr, nullptr, "tok");
  auto* api = errorAs<ApiError>(e);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status, 409);
  EXPECT_EQ(api->code, "key_exists");
  EXPECT_TRUE(api->prepaid);
  // The text is built from method, path, status and message; the base address is left out.
  EXPECT_EQ(e.text(), "POST /v1/account/ssh-keys → 409 that key is already registered");

  e = callWith(Context(), "GET", server.BaseUrl(), "/v1/big-refusal", nullptr, nullptr, "");
  ASSERT_NE(errorAs<ApiError>(e), nullptr);
  // Long bodies show as a short escaped excerpt, not a 2 KB error line.
  EXPECT_EQ(errorAs<ApiError>(e)->message, "\"" + std::string(64, 'z') + "\"…");

  Out out;
  // A 204 counts as success and skips decoding, whereas a 200 with an empty body is an error when
  // a decoder was given, because there is no JSON to read.
  EXPECT_FALSE(callWith(Context(), "GET", server.BaseUrl(), "/v1/nothing", nullptr, into(out), ""));
  EXPECT_EQ(out.value, "untouched");
  e = callWith(Context(), "GET", server.BaseUrl(), "/v1/empty", nullptr, into(out), "");
  EXPECT_TRUE(isError(e, json::errEndOfInput()));
}

// The same 401 has two meanings. For a public call it is an ordinary ApiError and the saved
// sign-in stays; for a call that sent the stored token it means the user is not signed in, and the
// file is removed. The public call has to come first, since the second deletes the file it checks.
TEST_F(ApiCalls, UnauthorizedWithAndWithoutToken) {
  Tokens t;
  t.access = "a";
  t.expiresAt = now() + std::chrono::hours(1);
  ASSERT_FALSE(saveTokens(t));
  Error e = callPublic(Context(), "GET", server.BaseUrl(), "/v1/denied", nullptr);
  ASSERT_NE(errorAs<ApiError>(e), nullptr);
  EXPECT_EQ(errorAs<ApiError>(e)->status, 401);
  EXPECT_TRUE(std::filesystem::exists(home.credentials()));
  e = callWith(Context(), "GET", server.BaseUrl(), "/v1/denied", nullptr, nullptr, "a");
  EXPECT_TRUE(isError(e, errNotSignedIn()));
  EXPECT_FALSE(std::filesystem::exists(home.credentials()));
}

// The user signs in again while a call with the old token is out (a long
// `pelora mcp`): the old token's 401 ends that call, not the new sign-in.
TEST_F(ApiCalls, RefusalOfOneTokenLeavesASignInSavedSince) {
  Tokens old;
  old.access = "a";
  old.expiresAt = now() + std::chrono::hours(1);
  ASSERT_FALSE(saveTokens(old));
  // The handler saves the new tokens before it replies, so by the time the client sees the 401 for
  // "a", the stored token is already "b". Removing the file without comparing the two would sign
  // the user out.
  server.Route("GET", "/v1/denied-meanwhile", [](const Request&) {
    Tokens fresh;
    fresh.access = "b";
    fresh.refresh = "rb";
    fresh.expiresAt = now() + std::chrono::hours(1);
    EXPECT_FALSE(saveTokens(fresh));
    return Response::Json(R"({"error":"unauthorized"})", 401);
  });
  Error e = callWith(Context(), "GET", server.BaseUrl(), "/v1/denied-meanwhile", nullptr, nullptr, "a");
  EXPECT_TRUE(isError(e, errNotSignedIn())) << e.text();
  Tokens t;
  ASSERT_FALSE(loadTokens(t));
  EXPECT_EQ(t.access, "b");
}

// The label stays set between calls, so the steps build on each other: a blank name leaves "first"
// in place. The limit is 64 bytes for name and version together, so 100 n's push the "/1" out. In
// the last step 63 n's plus the two-byte é make 65 bytes, and the whole é is dropped.
TEST(ApiAgent, LabelRules) {
  setMCPAgent("first", "");
  EXPECT_EQ(agentLabel(), "first");
  setMCPAgent("   ", "9");
  EXPECT_EQ(agentLabel(), "first");
  setMCPAgent(std::string(100, 'n'), "1");
  EXPECT_EQ(agentLabel(), std::string(64, 'n'));
  setMCPAgent(std::string(63, 'n') + "é", "");
  EXPECT_EQ(agentLabel(), std::string(63, 'n'));  // cut before the character, not inside it
}

// A signed-in call whose token the service no longer takes: one refresh, then
// the call again; a refresh the identity provider refuses removes the
// credentials.
TEST(ApiSignedIn, RefreshesOnceAfter401) {
  test::TempHome home;
  test::FakeWorld world;
  world.signIn();
  Tokens t;
  ASSERT_FALSE(loadTokens(t));
  // Only the access token is replaced. The refresh token and expiry stay as signIn left them, so
  // it is the 401 that starts the refresh, not the clock.
  t.access = "stale";  // the service answers 401 to it
  ASSERT_FALSE(saveTokens(t));
  struct List {
    json::Value raw;
  } list;
  auto decode = [&](const json::Value& v) {
    list.raw = v;
    return Error();
  };
  ASSERT_FALSE(callBody(Context(), "GET", apiBase(), "/v1/workstations", nullptr, decode));
  EXPECT_TRUE(list.raw.contains("workstations"));
  ASSERT_FALSE(loadTokens(t));
  // The refreshed token must also be written back to disk, or the next run would start with the
  // stale one again.
  EXPECT_EQ(t.access, "token-ada");

  t.access = "stale";
  ASSERT_FALSE(saveTokens(t));
  // Now the 401 leads to a refresh that fails, so the error names the token endpoint's 400 and the
  // saved sign-in is removed.
  world.idp().RevokeRefreshTokens();
  Error e = callBody(Context(), "GET", apiBase(), "/v1/workstations", nullptr, decode);
  EXPECT_NE(e.text().find("session expired — run `pelora login`: token endpoint answered 400"), std::string::npos)
      << e.text();
  EXPECT_FALSE(std::filesystem::exists(home.credentials()));
}

// A redirect to another host takes no token along, so a 401 from there is
// that host's refusal: the sign-in stays and the call fails with its answer.
// The service's own 401 (after one refresh) still ends the session.
TEST(ApiSignedIn, OnlyTheHostThatWasSentTheTokenEndsTheSession) {
  test::TempHome home;
  test::FakeWorld world;
  world.signIn();
  // The EU host is another origin (its own port) that wants a token too.
  const std::string target = world.service().EuBaseUrl() + "/v1/workstations";
  world.service().DefaultHost().Route(
      "GET", "/v1/moved", [target](const Request&) { return Response::Status(302).WithHeader("Location", target); });
  // The whole file is compared afterwards, so a refresh that rewrote the tokens would show up as
  // well as a deletion.
  const std::string stored = test::slurp(home.credentials());
  Error e = callBody(Context(), "GET", apiBase(), "/v1/moved", nullptr, nullptr);
  auto* api = errorAs<ApiError>(e);
  ASSERT_NE(api, nullptr) << e.text();
  // The error names the path the caller asked for, although the 401 came from the redirect's
  // target.
  EXPECT_EQ(e.text(), "GET /v1/moved → 401 unauthorized");
  EXPECT_EQ(test::slurp(home.credentials()), stored);
  auto landed = world.service().EuHost().RequestsTo("GET", "/v1/workstations");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].HasHeader("Authorization"));

  // This route answers 401 whatever token it is sent, so a refresh cannot help and the second
  // refusal ends the session.
  world.service().DefaultHost().Route(
      "GET", "/v1/refuses", [](const Request&) { return Response::Json(R"({"error":"unauthorized"})", 401); });
  e = callBody(Context(), "GET", apiBase(), "/v1/refuses", nullptr, nullptr);
  EXPECT_TRUE(isError(e, errNotSignedIn())) << e.text();
  EXPECT_FALSE(std::filesystem::exists(home.credentials()));
}

}  // namespace
}  // namespace pelora::cli

namespace pelora::cli {
namespace {

// Which deadline each request runs under, seen through the client's test hook.
class Deadlines : public ::testing::Test {
 protected:
  void SetUp() override {
    setHttpObserverForTests([this](const HttpRequest& req, std::optional<SteadyTime> deadline) {
      std::lock_guard lk(m);
      seen.emplace_back(req.url, deadline);
    });
    server.Route("GET", "/v1/ok",
                 [](const pelora::testing::Request&) { return pelora::testing::Response::Json("{}"); });
    server.Start();
  }
  // The hook captures `this`, so it must be cleared before the fixture is destroyed; otherwise a
  // later request would write to a dead object.
  void TearDown() override { setHttpObserverForTests({}); }
  // Seconds from now to the deadline of the last request; -1 without one.
  double lastDeadlineSeconds() {
    std::lock_guard lk(m);
    if (seen.empty() || !seen.back().second) return -1;
    return std::chrono::duration<double>(*seen.back().second - std::chrono::steady_clock::now()).count();
  }
  // Guards `seen`, which the hook appends to and the tests read.
  std::mutex m;
  std::vector<std::pair<std::string, std::optional<SteadyTime>>> seen;
  pelora::testing::Server server;
};

TEST_F(Deadlines, CallsGetTwentySecondsUnlessTheCallerSetOne) {
  ASSERT_FALSE(callWith(Context(), "GET", server.BaseUrl(), "/v1/ok", nullptr, nullptr, ""));
  // Measured after the call has returned, so a little of the 20 seconds is already gone. The lower
  // bound leaves room for a slow machine and also rejects the -1 that stands for no deadline.
  double d = lastDeadlineSeconds();
  EXPECT_GT(d, 15);
  EXPECT_LE(d, 20);
  // A caller's shorter deadline must stand: the default may not stretch 5 seconds to 20.
  auto [five, cancel] = withTimeout(Context(), std::chrono::seconds(5));
  ASSERT_FALSE(callWith(five, "GET", server.BaseUrl(), "/v1/ok", nullptr, nullptr, ""));
  d = lastDeadlineSeconds();
  EXPECT_GT(d, 0);
  EXPECT_LE(d, 5);
}

TEST_F(Deadlines, SlowCallsGetThreeMinutes) {
  test::TempHome home;
  Tokens t;
  t.access = "a";
  t.expiresAt = now() + std::chrono::hours(1);
  // callSlow takes no token argument, unlike callWith, so a sign-in with an hour left is saved for
  // it first.
  ASSERT_FALSE(saveTokens(t));
  ASSERT_FALSE(callSlow(Context(), "GET", server.BaseUrl(), "/v1/ok", nullptr));
  double d = lastDeadlineSeconds();
  EXPECT_GT(d, 170);
  EXPECT_LE(d, 180);
}

TEST_F(Deadlines, TokenExchangeGetsTwentySeconds) {
  setenv("PELORA_COGNITO_DOMAIN", "127.0.0.1:1", 1);  // nothing listens: the exchange fails at once
  Tokens t;
  // The exchange is expected to fail; the check works because the hook records the deadline even
  // when no connection can be made.
  EXPECT_TRUE(exchange(Context(), refreshForm("r"), t));
  unsetenv("PELORA_COGNITO_DOMAIN");
  double d = lastDeadlineSeconds();
  EXPECT_GT(d, 15);
  EXPECT_LE(d, 20);
}

}  // namespace
}  // namespace pelora::cli
