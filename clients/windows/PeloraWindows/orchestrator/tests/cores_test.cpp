// The three request cores over real loopback sockets: status to result and
// error fields, headers and their order, the Accept header, bodies, the
// missing token, transport failures and the 30-second limit of GetAsync.
#include <algorithm>

#include "client_fixture.h"
#include "testing/kit/gzip_bomb.h"

namespace pelora::orchestrator::testing {
namespace {

using Kind = pelora::testing::Failure::Kind;

constexpr const char* kUnpaid = R"({"error":"pay first","code":"workspace_unpaid","checkout_url":"https://pay/ws"})";
constexpr const char* kLimit = R"({"error":"too many","code":"machine_limit","limit":2})";

// The catalog call exercises GetAsync. Even a 201 with a body reads as an empty text, so a caller
// of this core cannot tell a refusal from another 2xx. A new client is made for each case, so the
// zero status below is its starting value.
TEST_F(ApiClientTest, GetAsyncGivesOnlyA200Body) {
  struct Case {
    int status;
    const char* body;
    const wchar_t* want;
  } cases[] = {{200, R"({"a":1})", LR"({"a":1})"},
               {201, "{}", L""},
               {204, "", L""},
               {401, "{}", L""},
               {402, kUnpaid, L""},
               {404, "{}", L""},
               {409, kLimit, L""},
               {500, "oops", L""}};
  for (const auto& c : cases) {
    AnswerNext(c.status, c.body);
    auto client = Client();
    EXPECT_EQ(Run(client->GetCatalogAsync()), c.want) << c.status;
    EXPECT_EQ(client->last_status, 0) << "GetAsync writes no error field";
    EXPECT_TRUE(client->last_error_body.empty());
  }
}

TEST_F(ApiClientTest, GetAsyncTransportFailureAndTimeLimit) {
  FailNext(Kind::Drop);
  auto client = Client();
  EXPECT_EQ(Run(client->GetCatalogAsync()), L"");

  FailNext(Kind::NeverAnswer);
  auto op = client->GetCatalogAsync();
  // The dropped request was counted too, so the pending one is the second. Waiting for it makes
  // sure the request is on the wire before the clock moves.
  ASSERT_TRUE(fake_.DefaultHost().WaitForRequests(2, std::chrono::seconds(10)));
  // The clock alone moves: the pump's Advance would wait for the pool, which
  // the pending request keeps busy.
  pump_.Clock().advance(std::chrono::seconds(29));
  // The predicate is never true, so this just pumps the UI thread for 300 ms of real time and
  // gives a completion that came too early the chance to show.
  pump_.RunUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(op.Status(), pelora::platform::AsyncStatus::Started) << "still waiting before 30 seconds";
  // 29 + 2 = 31 seconds on the manual clock, past the 30-second limit, so the operation now ends
  // with an empty text.
  pump_.Clock().advance(std::chrono::seconds(2));
  EXPECT_EQ(Run(op), L"");
}

TEST_F(ApiClientTest, SendAsyncRecordsStatusAndErrorBody) {
  struct Case {
    int status;
    std::string body;
    std::wstring want, error;
  } cases[] = {
      {200, R"({"orgs":[]})", LR"({"orgs":[]})", L""},
      {201, R"({"id":"o"})", LR"({"id":"o"})", L""},
      {204, "", L"", L""},
      {400, R"({"error":"short"})", L"", L"short"},
      {401, R"({"error":"sign in"})", L"", L"sign in"},
      {402, R"({"error":"cap","code":"spend_cap_reached"})", L"", L"cap"},
      {404, R"({"error":"gone"})", L"", L"gone"},
      {409, R"({"error":"busy","code":"no_org"})", L"", L"busy"},
      {500, "plain text", L"", L""},
  };
  for (const auto& c : cases) {
    AnswerNext(c.status, c.body);
    auto client = Client();
    EXPECT_EQ(Run(client->ListOrgsAsync()), c.want) << c.status;
    EXPECT_EQ(client->last_status, c.status);
    // The message comes from the "error" member of a JSON body. The plain-text 500 therefore has
    // no message, yet its raw text is still kept in last_error_body.
    EXPECT_EQ(client->last_error, c.error) << c.status;
    EXPECT_EQ(client->last_error_body, c.status < 300 ? L"" : detail::Widen(c.body)) << c.status;
  }
}

TEST_F(ApiClientTest, SendAsyncWithoutTokenOrReply) {
  tokens_.token.clear();
  auto client = Client();
  // A leftover value shows that the call clears last_error even when it stops before sending
  // anything.
  client->last_error = L"stale";
  EXPECT_EQ(Run(client->ListOrgsAsync()), L"");
  // This 401 is set by the client itself, as the request count below shows. A dropped connection
  // gives 0 instead, which lets callers tell "sign in" from "no reply".
  EXPECT_EQ(client->last_status, 401);
  EXPECT_EQ(client->last_error, L"");
  EXPECT_EQ(fake_.Requests().size(), 0u) << "nothing is sent without a token";

  tokens_.token = L"token-ada";
  FailNext(Kind::Drop);
  EXPECT_EQ(Run(client->ListOrgsAsync()), L"");
  EXPECT_EQ(client->last_status, 0);

  // SendAsync has no 30-second limit of its own; only the HTTP layer's 60.
  FailNext(Kind::NeverAnswer);
  auto op = client->ListOrgsAsync();
  // The call without a token sent nothing, so the dropped request is the first and this one the
  // second.
  ASSERT_TRUE(fake_.DefaultHost().WaitForRequests(2, std::chrono::seconds(10)));
  pump_.Clock().advance(std::chrono::seconds(31));
  pump_.RunUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(op.Status(), pelora::platform::AsyncStatus::Started);
  // 31 seconds were already past the limit GetAsync has. Another 30 make 61, which crosses the 60
  // seconds of the HTTP layer and ends the call with status 0.
  pump_.Clock().advance(std::chrono::seconds(30));
  EXPECT_EQ(Run(op), L"");
  EXPECT_EQ(client->last_status, 0);
}

// A 402 is told apart by its "code", and an unknown code falls back to Failed. The checkout
// address is taken with workspace_unpaid alone, so the "x" sent with spend_cap_reached is dropped.
// A 409 counts as the machine limit when the body also has the "limit" number; the code by itself
// gives Failed.
TEST_F(ApiClientTest, PostActionMapsStatusAndCodes) {
  struct Case {
    int status;
    const char* body;
    ApiResult want;
    std::wstring checkout;
    bool limit;
  } cases[] = {
      {200, "{}", Ok, L"", false},
      {204, "", Ok, L"", false},
      {401, "{}", Unauthorized, L"", false},
      {402, R"({"code":"spend_cap_reached","checkout_url":"x"})", SpendCapReached, L"", false},
      {402, R"({"code":"credit_exhausted"})", CreditExhausted, L"", false},
      {402, kUnpaid, WorkspaceUnpaid, L"https://pay/ws", false},
      {402, R"({"code":"other"})", Failed, L"", false},
      {404, "{}", NotFound, L"", false},
      {409, kLimit, MachineLimitReached, L"", true},
      {409, R"({"code":"machine_limit"})", Failed, L"", false},
      {409, R"({"code":"no_org"})", Failed, L"", false},
      {409, R"({"error":"busy"})", Failed, L"", false},
      {500, "oops", Failed, L"", false},
  };
  for (const auto& c : cases) {
    AnswerNext(c.status, c.body);
    auto client = Client();
    EXPECT_EQ(Run(client->PauseWorkstationAsync(L"ws-design")), c.want) << c.status << " " << c.body;
    EXPECT_EQ(client->checkout_url, c.checkout) << c.body;
    EXPECT_EQ(client->limit_error_body, c.limit ? std::string(kLimit) : std::string()) << c.body;
  }
  FailNext(Kind::Drop);
  auto client = Client();
  EXPECT_EQ(Run(client->PauseWorkstationAsync(L"ws-design")), Failed);
  tokens_.token.clear();
  EXPECT_EQ(Run(client->PauseWorkstationAsync(L"ws-design")), Unauthorized);
}

// This core overwrites a refusal field when a matching refusal arrives and does not clear it
// otherwise. The checkout address from the first answer survives the spend-cap refusal, and the
// limit body survives the last 409. Callers must go by the returned result before they read these
// fields.
TEST_F(ApiClientTest, PostActionKeepsEarlierRefusalFields) {
  auto client = Client();
  AnswerNext(402, kUnpaid);
  EXPECT_EQ(Run(client->ResumeMachineAsync(L"ws-design", L"eval")), WorkspaceUnpaid);
  AnswerNext(402, R"({"code":"spend_cap_reached"})");
  EXPECT_EQ(Run(client->ResumeMachineAsync(L"ws-design", L"eval")), SpendCapReached);
  EXPECT_EQ(client->checkout_url, L"https://pay/ws");
  AnswerNext(409, kLimit);
  EXPECT_EQ(Run(client->ResumeMachineAsync(L"ws-design", L"eval")), MachineLimitReached);
  AnswerNext(409, R"({"code":"other"})");
  EXPECT_EQ(Run(client->ResumeMachineAsync(L"ws-design", L"eval")), Failed);
  EXPECT_EQ(client->limit_error_body, kLimit);
}

TEST_F(ApiClientTest, HeadersInOrderAndAcceptWhereNamed) {
  auto expect_headers = [&](bool accept) {
    auto r = LastRequest();
    std::vector<std::string> ours;
    for (const auto& n : HeaderNames(r)) {
      // rfind with position 0 is a prefix test. Headers added by the HTTP layer, such as Host, are
      // skipped so that the comparison covers the order of the client's own names.
      if (n == "Authorization" || n.rfind("X-Pelora-", 0) == 0 || n == "Accept") ours.push_back(n);
    }
    std::vector<std::string> want = {"Authorization", "X-Pelora-Client", "X-Pelora-Platform", "X-Pelora-Version",
                                     "X-Pelora-Session"};
    // Accept comes after the provider's headers, so it is appended last.
    if (accept) want.push_back("Accept");
    EXPECT_EQ(ours, want) << r.method << " " << r.target;
    EXPECT_EQ(r.HeaderValue("Authorization"), "Bearer token-ada");
    EXPECT_EQ(r.HeaderValue("X-Pelora-Client"), "desktop");
    if (accept) {
      EXPECT_EQ(r.HeaderValue("Accept"), "application/json");
    }
  };
  auto client = Client();
  Run(client->GetCatalogAsync());
  expect_headers(true);
  Run(client->ListOrgsAsync());
  expect_headers(true);
  Run(client->PauseWorkstationAsync(L"ws-design"));
  expect_headers(false);
  Run(client->RenameWorkstationAsync(L"ws-design", L"New"));
  expect_headers(false);
  Run(client->CreateMachineAsync(L"ws-design", L"new-one", L"gpu-24", 0));
  expect_headers(true);
  Run(client->StartJobAsync(L"ws-design", L"train", L"ls"));
  expect_headers(true);
  Run(client->SaveEnvironmentAsync(L"ws-design", L""));
  expect_headers(true);
  Run(client->SetSpendCapAsync(100, L""));
  expect_headers(false);
  Run(client->DeleteSshKeyAsync(L"key-1"));
  expect_headers(false);
}

TEST_F(ApiClientTest, SendAsyncBodiesAndContentType) {
  auto client = Client();
  Run(client->LeaveOrgAsync(L"org-acme"));
  auto r = LastRequest();
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.HasHeader("Content-Type")) << "no body, no content";

  Run(client->RenameOrgAsync(L"org-acme", L"{\"name\":\"Acme \u00e9\"}"));
  r = LastRequest();
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.path, "/v1/orgs/org-acme");
  // The wide body is sent as UTF-8, so U+00E9 becomes the two bytes C3 A9.
  EXPECT_EQ(r.body, "{\"name\":\"Acme \xC3\xA9\"}");
  // A prefix match, so a charset parameter after the media type is allowed.
  EXPECT_EQ(r.HeaderValue("Content-Type").rfind("application/json", 0), 0u);
}

// A reply of about 80 KiB on the wire that inflates to 80 MiB: every
// core stops at 64 MiB of inflated bytes and fails the call, the ones with
// error fields saying why.
TEST_F(ApiClientTest, AReplyIsCappedAt64MiBOfInflatedBytes) {
  // The same path answers both methods, so GetAsync, SendAsync and PostActionAsync can all be
  // pointed at it. 80 << 20 is 83,886,080 bytes, above the cap of 67,108,864.
  for (const char* method : {"GET", "POST"}) {
    fake_.DefaultHost().Route(method, "/v1/bomb", [](const pelora::testing::Request&) {
      return pelora::testing::GzipBombAnswer(size_t(80) << 20);
    });
  }
  // StartJobAsync builds its own path, so the oversized answer has to be placed on the jobs route
  // as well.
  fake_.DefaultHost().Route("POST", "/v1/workspaces/{ws}/machines/{m}/jobs", [](const pelora::testing::Request&) {
    return pelora::testing::GzipBombAnswer(size_t(80) << 20);
  });
  auto client = Client();
  // Sizes, not texts: a failing check would print 80 MiB.
  EXPECT_EQ(Run(client->GetAsync(L"/v1/bomb")).size(), 0u);
  EXPECT_EQ(Run(client->SendAsync("POST", L"/v1/bomb", L"{}")).size(), 0u);
  EXPECT_EQ(client->last_error, L"The service's reply was larger than 64 MiB, so it was not read.");
  EXPECT_EQ(Run(client->StartJobAsync(L"ws", L"m", L"true")).size(), 0u);
  EXPECT_EQ(client->last_error, L"The service's reply was larger than 64 MiB, so it was not read.");
  // PostActionAsync hands back a result code and no text, so Failed is what shows the cap here.
  EXPECT_EQ(Run(client->PostActionAsync(L"/v1/bomb")), Failed);
}

TEST_F(ApiClientTest, AnInvalidBaseAddressIsATransportFailure) {
  // The token is present, so the failure comes from the address itself and reads like a lost
  // connection: empty text, Failed and status 0.
  OrchestratorClient client(L"not a url", &tokens_);
  EXPECT_EQ(Run(client.GetCatalogAsync()), L"");
  EXPECT_EQ(Run(client.PauseWorkstationAsync(L"x")), Failed);
  EXPECT_EQ(Run(client.ListOrgsAsync()), L"");
  EXPECT_EQ(client.last_status, 0);
  // A null token source counts as signed out. The base address is valid here, so Unauthorized can
  // come from the missing source alone.
  OrchestratorClient no_session(Base(), nullptr);
  EXPECT_EQ(Run(no_session.PauseWorkstationAsync(L"x")), Unauthorized);
}

}  // namespace
}  // namespace pelora::orchestrator::testing
