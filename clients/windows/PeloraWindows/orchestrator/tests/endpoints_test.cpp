// Endpoint families against the fake: paths and escaping, request bodies
// byte for byte, and the error fields each family writes.
#include <functional>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "PeloraWindows/orchestrator/apps_records.h"
#include "PeloraWindows/orchestrator/billing_records.h"
#include "PeloraWindows/orchestrator/catalog_records.h"
#include "PeloraWindows/orchestrator/credit_records.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/orchestrator/orgs_records.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/orchestrator/wsbill_records.h"
#include "client_fixture.h"
#include "platform/net/http_client.h"
#include "testing/kit/certificate.h"

namespace pelora::orchestrator::testing {
namespace {

using Kind = pelora::testing::Failure::Kind;

// The expected targets are written as they appear on the wire, still escaped. A slash, question
// mark, hash, ampersand or blank inside an id must not change how the path or query is divided,
// and ".." must not climb a level. Integers such as an environment version go in as decimal text,
// sign included. An empty user or organization id drops the query altogether, but an empty device
// id still sends "device_id=".
TEST_F(ApiClientTest, IdsAndNamesStayOnePathSegment) {
  auto client = Client();
  struct Case {
    // The lambdas capture the client by reference and run later in the loop, so the table itself
    // sends nothing.
    std::function<void()> call;
    const char* method;
    const char* target;
  } cases[] = {
      {[&] { Run(client->DeleteMachineAsync(L"ws-design", L"..")); }, "DELETE",
       "/v1/workspaces/ws-design/machines/%2E%2E"},
      {[&] { Run(client->DeleteWorkstationAsync(L"a/b")); }, "DELETE", "/v1/workstations/a%2Fb"},
      {[&] { Run(client->CreateMachineAsync(L"w s", L"m", L"s", 0)); }, "POST", "/v1/workspaces/w%20s/machines"},
      {[&] { Run(client->GetApplicationsAsync(L"w s")); }, "GET", "/v1/workspaces/w%20s/applications"},
      {[&] { Run(client->GetAppOperationAsync(L"ws", L"op/1")); }, "GET",
       "/v1/workspaces/ws/applications/operations/op%2F1"},
      {[&] { Run(client->CancelJobAsync(L"w?x", L"j#1")); }, "POST", "/v1/workspaces/w%3Fx/jobs/j%231/cancel"},
      {[&] { Run(client->DeleteSshKeyAsync(L"k/1")); }, "DELETE", "/v1/account/ssh-keys/k%2F1"},
      {[&] { Run(client->RevokeSessionAsync(L"s/1")); }, "DELETE", "/v1/sessions/s%2F1"},
      {[&] { Run(client->UpdateEnvVersionAsync(L"ws", 12, L"")); }, "PATCH", "/v1/workspaces/ws/environment/12"},
      {[&] { Run(client->UpdateEnvVersionAsync(L"ws", -3, L"")); }, "PATCH", "/v1/workspaces/ws/environment/-3"},
      {[&] { Run(client->GetEnvironmentAsync(L"..")); }, "GET", "/v1/workspaces/%2E%2E/environment"},
      {[&] { Run(client->GetMachineAsync(L"ws", L"my box")); }, "GET", "/v1/workspaces/ws/machines/my%20box"},
      {[&] { Run(client->PauseMachineAsync(L"ws", L"..")); }, "POST", "/v1/workspaces/ws/machines/%2E%2E/pause"},
      {[&] { Run(client->StartJobAsync(L"ws", L"a/b", L"ls")); }, "POST", "/v1/workspaces/ws/machines/a%2Fb/jobs"},
      {[&] { Run(client->ListWorkstationsAsync(L"")); }, "GET", "/v1/workstations"},
      {[&] { Run(client->ListWorkstationsAsync(L"u-1")); }, "GET", "/v1/workstations?user_id=u-1"},
      {[&] { Run(client->GetWorkstationAsync(L"a b")); }, "GET", "/v1/workstations/a%20b"},
      {[&] { Run(client->WakeWorkstationAsync(L"..")); }, "POST", "/v1/workstations/%2E%2E/wake"},
      {[&] { Run(client->GetBillingOverviewAsync(L"")); }, "GET", "/v1/billing/overview"},
      {[&] { Run(client->GetBillingOverviewAsync(L"o 1")); }, "GET", "/v1/billing/overview?org=o%201"},
      {[&] { Run(client->SetSpendCapAsync(0, L"a b")); }, "PUT", "/v1/billing/spend-cap?org=a%20b"},
      {[&] { Run(client->GetOrgCreditAsync(L"a/b")); }, "GET", "/v1/orgs/a%2Fb/credit"},
      {[&] { Run(client->SetOrgPersonRoleAsync(L"o?", L"u/1", L"{}")); }, "PUT", "/v1/orgs/o%3F/people/u%2F1/role"},
      {[&] { Run(client->RevokeInvitationAsync(L"o", L"i/1")); }, "DELETE", "/v1/orgs/o/invitations/i%2F1"},
      {[&] { Run(client->SetPayerDetailsAsync(L"p/1", L"{}")); }, "PUT", "/v1/payers/p%2F1/details"},
      {[&] { Run(client->StartSessionAsync(L"ws", L"d", nullptr, L"")); }, "POST", "/v1/workstations/ws/session"},
      {[&] { Run(client->StartSessionAsync(L"w s", L"d", nullptr, L"m 1")); }, "POST",
       "/v1/workspaces/w%20s/machines/m%201/session"},
      {[&] { Run(client->SessionHeartbeatAsync(L"ws", L"d", L"m 1")); }, "POST",
       "/v1/workspaces/ws/machines/m%201/session/heartbeat"},
      {[&] { Run(client->SessionHeartbeatAsync(L"ws", L"d", L"")); }, "POST", "/v1/workstations/ws/session/heartbeat"},
      {[&] { Run(client->EndSessionAsync(L"ws", L"", L"")); }, "DELETE", "/v1/workstations/ws/session?device_id="},
      {[&] { Run(client->EndSessionAsync(L"ws", L"d&x=1", L"")); }, "DELETE",
       "/v1/workstations/ws/session?device_id=d%26x%3D1"},
      {[&] { Run(client->PairAsync(L"a b", L"1234", L"pc", L"", "")); }, "POST", "/v1/workstations/a%20b/pair"},
  };
  for (const auto& c : cases) {
    // Clearing first means LastRequest can only see what this case sent. If the call sent nothing,
    // the check inside LastRequest fails instead of matching the request of the case before.
    fake_.ClearRequests();
    c.call();
    auto r = LastRequest();
    EXPECT_EQ(r.method, c.method) << c.target;
    // The results of the calls are ignored, since many of these ids belong to nothing. The fake
    // records a request whatever it answers.
    EXPECT_EQ(r.target, c.target);
  }
}

// Bodies are compared as whole strings, so member order and the absence of blanks count too.
// Optional members are left out rather than sent empty: an environment version of 0 or -1 is
// omitted while 3 is sent, and an empty name, user, organization or access list disappears from a
// new workspace. Other members stay even when empty, such as stream_quality, label and device_id.
TEST_F(ApiClientTest, RequestBodiesByteForByte) {
  auto client = Client();
  struct Case {
    std::function<void()> call;
    std::string body;
  } cases[] = {
      {[&] { Run(client->CreateMachineAsync(L"ws-design", L"box", L"gpu-24", 0)); },
       R"({"name":"box","size_id":"gpu-24"})"},
      {[&] { Run(client->CreateMachineAsync(L"ws-design", L"box", L"gpu-24", -1)); },
       R"({"name":"box","size_id":"gpu-24"})"},
      {[&] { Run(client->CreateMachineAsync(L"ws-design", L"box", L"gpu-24", 3)); },
       R"({"name":"box","size_id":"gpu-24","env_version":3})"},
      {[&] { Run(client->CreateWorkstationAsync(L"", L"", L"", L"", {}, false)); },
       R"({"stream_quality":"","require_checkout":false})"},
      {[&] {
         // With every optional argument filled, the whole member order shows. The access list is
         // left out when it has no elements, but an empty string inside it is sent as it stands.
         Run(client->CreateWorkstationAsync(L"N", L"4k60", L"u", L"o", {L"a", L""}, true));
       },
       R"({"name":"N","stream_quality":"4k60","user_id":"u","org_id":"o","access":["a",""],"require_checkout":true})"},
      {[&] { Run(client->AddSshKeyAsync(L"", L"ssh-ed25519 AAAA")); },
       R"({"label":"","public_key":"ssh-ed25519 AAAA"})"},
      {[&] { Run(client->CreateAvatarUploadUrlAsync(L"image/png")); }, R"({"content_type":"image/png"})"},
      {[&] { Run(client->UpdateEnvVersionAsync(L"ws-design", 1, L"")); }, R"({"description":""})"},
      {[&] { Run(client->SetSpendCapAsync(0, L"")); }, R"({"cap_cents":0})"},
      {[&] { Run(client->SetSpendCapAsync(250000, L"")); }, R"({"cap_cents":250000})"},
      {[&] { Run(client->SetWorkspaceBudgetAsync(L"ws-design", 1234)); }, R"({"cap_cents":1234})"},
      {[&] { Run(client->SetJobEmailsAsync(L"failures")); }, R"({"setting":"failures"})"},
      {[&] { Run(client->GetTotpQrAsync(L"otpauth://totp/Pelora:a?secret=S&issuer=Pelora")); },
       R"({"uri":"otpauth://totp/Pelora:a?secret=S&issuer=Pelora"})"},
      {[&] { Run(client->RenameWorkstationAsync(L"ws-design", L"")); }, R"({"name":""})"},
      {[&] { Run(client->StartJobAsync(L"ws-design", L"train", L"")); }, R"({"command":""})"},
      {[&] { Run(client->StartSessionAsync(L"ws-design", L"", nullptr, L"")); }, R"({"device_id":""})"},
      {[&] { Run(client->SessionHeartbeatAsync(L"ws-design", L"", L"")); }, R"({"device_id":""})"},
      {[&] { Run(client->SetAppsSetupHiddenAsync(L"ws-design", true)); }, R"({"hidden":true})"},
      {[&] { Run(client->SetAppsSetupHiddenAsync(L"ws-design", false)); }, R"({"hidden":false})"},
      {[&] { Run(client->StartAppOperationAsync(L"ws-design", L"install", {}, L"")); },
       R"({"verb":"install","apps":[]})"},
      {[&] {
         // The app list keeps the caller's order. The request id is added because it is not empty;
         // the install case above has an empty one and no such member, yet still sends its empty
         // "apps" array.
         Run(client->StartAppOperationAsync(L"ws-design", L"update", {L"a", L"b"}, L"r1"));
       },
       R"({"verb":"update","apps":["a","b"],"request_id":"r1"})"},
      {[&] { Run(client->SaveEnvironmentAsync(L"ws-design", L"v3 \u00e9")); }, "{\"description\":\"v3 \xC3\xA9\"}"},
      {[&] { Run(client->SaveEnvironmentAsync(L"ws-design", L"")); }, ""},
      {[&] { Run(client->PairAsync(L"ws-design", L"1234", L"PC", L"train", "")); },
       R"({"machine":"train","name":"PC","pin":"1234"})"},
      {[&] { Run(client->PairAsync(L"ws-design", L"1234", L"Caf\u00e9", L"", "ab12")); },
       "{\"device_id\":\"ab12\",\"name\":\"Caf\xC3\xA9\",\"pin\":\"1234\"}"},
  };
  for (const auto& c : cases) {
    fake_.ClearRequests();
    c.call();
    // Saving an environment without a description sends no bytes, whereas updating a version
    // without one sends an empty description member. The two calls look alike but must not share a
    // body builder.
    EXPECT_EQ(LastRequest().body, c.body);
  }
  // The pairing body keeps "name" and "pin" even when they are empty, and leaves out an empty
  // device id and machine. Its members come in alphabetical order, as the two pairing cases above
  // show.
  EXPECT_EQ(MakePairBody("", "", "", ""), R"({"name":"","pin":""})");
}

// A refusal is spread over several fields. The payment flags follow the "code" of a 402, the
// checkout address accompanies workspace_unpaid, and the message is taken from "error" whatever
// the status. The spend-cap code sets neither flag, so just its message and status reach the
// caller. The limit body is kept when the 409 carries the "limit" number.
TEST_F(ApiClientTest, CreateMachineErrorFields) {
  struct Case {
    int status;
    std::string body;
    bool unpaid, credit;
    std::wstring checkout, error;
    bool limit;
  } cases[] = {
      {402, R"({"error":"no credit","code":"credit_exhausted"})", false, true, L"", L"no credit", false},
      {402, R"({"error":"pay","code":"workspace_unpaid","checkout_url":"https://pay"})", true, false, L"https://pay",
       L"pay", false},
      {402, R"({"code":"workspace_unpaid"})", true, false, L"", L"", false},
      {402, R"({"error":"cap","code":"spend_cap_reached"})", false, false, L"", L"cap", false},
      {409, R"({"error":"limit","code":"machine_limit","limit":2})", false, false, L"", L"limit", true},
      {409, R"({"error":"limit","code":"machine_limit"})", false, false, L"", L"limit", false},
      {500, "oops", false, false, L"", L"", false},
  };
  // One client serves all the cases, so they also check that fields are cleared: credit_exhausted,
  // set by the first case, has to be false again in the second.
  auto client = Client();
  for (const auto& c : cases) {
    AnswerNext(c.status, c.body);
    EXPECT_EQ(Run(client->CreateMachineAsync(L"ws-design", L"box", L"gpu-24", 0)), L"") << c.body;
    EXPECT_EQ(client->workspace_unpaid, c.unpaid) << c.body;
    EXPECT_EQ(client->credit_exhausted, c.credit) << c.body;
    EXPECT_EQ(client->checkout_url, c.checkout) << c.body;
    EXPECT_EQ(client->last_error, c.error) << c.body;
    // The body is kept as the raw UTF-8 text, so ParseMachineLimit can read it later.
    EXPECT_EQ(client->limit_error_body, c.limit ? c.body : std::string()) << c.body;
    EXPECT_EQ(client->last_status, c.status);
  }
  // The next call starts from cleared fields; the fake's own answer is a 201.
  const std::wstring made = Run(client->CreateMachineAsync(L"ws-design", L"box", L"gpu-24", 0));
  EXPECT_NE(made.find(L"\"name\":\"box\""), std::wstring::npos);
  EXPECT_FALSE(client->workspace_unpaid || client->credit_exhausted);
  EXPECT_TRUE(client->last_error.empty() && client->limit_error_body.empty());
  // An empty 2xx body is a success too.
  AnswerNext(201, "");
  // An empty text means failure for this call, so a success without a body is returned as "{}" to
  // stay distinguishable.
  EXPECT_EQ(Run(client->CreateMachineAsync(L"ws-design", L"box2", L"gpu-24", 0)), L"{}");
  EXPECT_EQ(client->last_status, 201);
}

TEST_F(ApiClientTest, CreateMachineAgainstTheModel) {
  auto client = Client();
  // ws-unpaid waits for a card; org-bob has no credit; the machine limit of org-acme is 2.
  EXPECT_EQ(Run(client->CreateMachineAsync(L"ws-unpaid", L"box", L"gpu-24", 0)), L"");
  EXPECT_TRUE(client->workspace_unpaid);
  EXPECT_EQ(client->checkout_url, L"https://pelora.invalid/dashboard/checkout/ws-unpaid");
  // This machine takes the last place under the limit of 2, so the next call is refused with the
  // 409 whose body is parsed below.
  EXPECT_NE(Run(client->CreateMachineAsync(L"ws-design", L"second", L"gpu-24", 2)), L"");
  EXPECT_EQ(Run(client->CreateMachineAsync(L"ws-design", L"third", L"gpu-24", 2)), L"");
  // The parser takes the status along with the body. The refusal lists the two running machines
  // and the next step, a limit of 4.
  auto limit = pelora::linux_client::ParseMachineLimit(409, client->limit_error_body);
  ASSERT_TRUE(limit.has_value());
  EXPECT_EQ(limit->limit, 2);
  EXPECT_EQ(limit->running_machines.size(), 2u);
  EXPECT_EQ(limit->next->limit, 4);

  // Clients share tokens_ by pointer, so from here on the first client would send Bob's token as
  // well.
  tokens_.token = L"token-bob";
  auto bob = Client();
  EXPECT_EQ(Run(bob->CreateMachineAsync(L"ws-lab", L"box", L"gpu-24", 0)), L"");
  EXPECT_TRUE(bob->credit_exhausted);
  // Bob still has no credit, yet the answer is about the name, so the fake checks the name before
  // the credit.
  EXPECT_EQ(Run(bob->CreateMachineAsync(L"ws-lab", L"Bad Name", L"gpu-24", 0)), L"");
  EXPECT_EQ(bob->last_error, L"use lowercase letters, digits and hyphens for the name");
}

// The returned text is empty for each refusal here, and last_result carries the reason. A 402 maps
// by its code and gives no message, even when the body has one, as the "cap" case shows. Other
// refusals give Failed with the message from "error". Belonging to no organization is also Failed,
// with no_org set to tell it apart.
TEST_F(ApiClientTest, CreateWorkstationErrorFields) {
  struct Case {
    int status;
    std::string body;
    ApiResult result;
    bool no_org;
    std::wstring message;
  } cases[] = {
      {402, R"({"code":"spend_cap_reached","error":"cap"})", SpendCapReached, false, L""},
      {402, R"({"code":"credit_exhausted"})", CreditExhausted, false, L""},
      {402, R"({"code":"workspace_unpaid"})", WorkspaceUnpaid, false, L""},
      {402, R"({"code":"other"})", Failed, false, L""},
      {409, R"({"code":"no_org","error":"join one"})", Failed, true, L"join one"},
      {409, R"({"code":"other","error":"x"})", Failed, false, L"x"},
      {401, R"({"error":"who"})", Failed, false, L"who"},
      {404, "{}", Failed, false, L""},
      {500, "plain", Failed, false, L""},
  };
  auto client = Client();
  for (const auto& c : cases) {
    AnswerNext(c.status, c.body);
    EXPECT_EQ(Run(client->CreateWorkstationAsync(L"n", L"1080p60", L"", L"", {}, false)), L"") << c.body;
    // A 401 from the service is Failed here, with its message kept. Unauthorized is the result
    // when there is no token to send, as checked further down.
    EXPECT_EQ(client->last_result, c.result) << c.body;
    EXPECT_EQ(client->no_org, c.no_org) << c.body;
    EXPECT_EQ(client->error_message, c.message) << c.body;
  }
  AnswerNext(201, "");
  EXPECT_EQ(Run(client->CreateWorkstationAsync(L"n", L"q", L"", L"", {}, false)), L"");
  // The text is empty although the workspace was created, the same text a failure returns. Callers
  // must look at last_result, not at the text, to learn the outcome.
  EXPECT_EQ(client->last_result, Ok);
  // No reply is a failure, not a success.
  FailNext(Kind::Drop);
  EXPECT_EQ(Run(client->CreateWorkstationAsync(L"n", L"q", L"", L"", {}, false)), L"");
  EXPECT_EQ(client->last_result, Failed);
  tokens_.token.clear();
  EXPECT_EQ(Run(client->CreateWorkstationAsync(L"n", L"q", L"", L"", {}, false)), L"");
  // The missing token is noticed before anything is sent, so this differs from the Failed that the
  // dropped connection gave.
  EXPECT_EQ(client->last_result, Unauthorized);

  // Against the model: Eve belongs to no organization.
  tokens_.token = L"token-eve";
  auto eve = Client();
  EXPECT_EQ(Run(eve->CreateWorkstationAsync(L"n", L"q", L"user-eve", L"", {}, false)), L"");
  EXPECT_TRUE(eve->no_org);
  tokens_.token = L"token-ada";
  auto ada = Client();
  const std::wstring made = Run(ada->CreateWorkstationAsync(L"Fresh", L"1080p60", L"user-ada", L"org-acme", {}, false));
  WorkstationDetail d;
  // The model's reply goes through the real reader, so the shape of the reply and the parser are
  // checked together.
  ASSERT_TRUE(ParseWorkstationDetail(made, d));
  EXPECT_EQ(d.workstation.name, L"Fresh");
  EXPECT_EQ(d.workstation.org_id, L"org-acme");
}

// Seven operations that share one mapping from status to result: 200 and 204 are Ok, 401 and 404
// have results of their own, and the rest is Failed. The 402 carries a payment code on purpose,
// because these calls judge by the status alone and must not report WorkspaceUnpaid.
TEST_F(ApiClientTest, DeletionsAndStatusOnlyOperations) {
  struct Case {
    int status;
    ApiResult want;
  } cases[] = {{200, Ok}, {204, Ok}, {401, Unauthorized}, {402, Failed}, {404, NotFound}, {409, Failed}, {500, Failed}};
  auto client = Client();
  for (const auto& c : cases) {
    for (int op = 0; op < 7; ++op) {
      // Queued inside the inner loop because a canned answer is used up by one request. 7 statuses
      // times 7 operations need 49 of them.
      AnswerNext(c.status, R"({"code":"workspace_unpaid","checkout_url":"x"})");
      ApiResult got = 0;
      switch (op) {
        case 0:
          got = Run(client->DeleteWorkstationAsync(L"ws-x"));
          break;
        case 1:
          got = Run(client->DeleteMachineAsync(L"ws-x", L"m"));
          break;
        case 2:
          got = Run(client->DeleteSshKeyAsync(L"k"));
          break;
        case 3:
          got = Run(client->UpdateEnvVersionAsync(L"ws-x", 1, L"d"));
          break;
        case 4:
          got = Run(client->SetSpendCapAsync(5, L""));
          break;
        case 5:
          got = Run(client->RevokeSessionAsync(L"s"));
          break;
        case 6:
          got = Run(client->PairAsync(L"ws-x", L"1234", L"pc", L"", ""));
          break;
      }
      EXPECT_EQ(got, c.want) << "status " << c.status << " op " << op;
    }
  }
  EXPECT_TRUE(client->checkout_url.empty()) << "these operations read no payment codes";
  FailNext(Kind::Drop);
  EXPECT_EQ(Run(client->DeleteWorkstationAsync(L"ws-x")), Failed);
  tokens_.token.clear();
  EXPECT_EQ(Run(client->DeleteWorkstationAsync(L"ws-x")), Unauthorized);
  // Saving the email setting is not among the seven operations above, but it reports a missing
  // token in the same way.
  EXPECT_EQ(Run(client->SetJobEmailsAsync(L"all")), Unauthorized);
}

// Rename and wake get the same answers, and the table shows where they part. Wake reads the
// payment codes of a 402 and has a Conflict result for a 409, while rename reports Failed for
// both. The message is taken from the body of a refusal; the "ignored" text of the 202 is not,
// since any 2xx is a success.
TEST_F(ApiClientTest, RenameAndWake) {
  auto client = Client();
  struct Case {
    int status;
    std::string body;
    ApiResult rename, wake;
    std::wstring message;
  } cases[] = {
      {204, "", Ok, Ok, L""},
      {202, R"({"error":"ignored"})", Ok, Ok, L""},
      {400, R"({"error":"bad name"})", Failed, Failed, L"bad name"},
      {401, R"({"error":"who"})", Unauthorized, Unauthorized, L"who"},
      {402, R"({"error":"pay","code":"workspace_unpaid","checkout_url":"https://pay"})", Failed, WorkspaceUnpaid,
       L"pay"},
      {402, R"({"code":"credit_exhausted"})", Failed, CreditExhausted, L""},
      {404, R"({"error":"gone"})", NotFound, NotFound, L"gone"},
      {409, R"({"error":"busy"})", Failed, Conflict, L"busy"},
      {409, "", Failed, Conflict, L""},
      {500, "x", Failed, Failed, L""},
  };
  for (const auto& c : cases) {
    AnswerNext(c.status, c.body);
    EXPECT_EQ(Run(client->RenameWorkstationAsync(L"ws-design", L"N")), c.rename) << c.status;
    EXPECT_EQ(client->error_message, c.message);
    // The first call used up the canned answer, so the same one is queued again for the wake.
    AnswerNext(c.status, c.body);
    EXPECT_EQ(Run(client->WakeWorkstationAsync(L"ws-design")), c.wake) << c.status;
    EXPECT_EQ(client->error_message, c.message);
    // An unpaid refusal keeps where the card is added; every other answer clears it.
    EXPECT_EQ(client->checkout_url, c.wake == WorkspaceUnpaid ? L"https://pay" : L"") << c.status;
  }
  tokens_.token.clear();
  // An old message shows that it is cleared even when the call ends early for want of a token.
  client->error_message = L"old";
  EXPECT_EQ(Run(client->WakeWorkstationAsync(L"ws-design")), Unauthorized);
  EXPECT_EQ(client->error_message, L"");
}

// The return value is a small code: 0 when the session started, 1 when a 409 says another device
// holds it, and 2 for other refusals and for a missing token. The caller's profile is an
// out-parameter and may be null.
TEST_F(ApiClientTest, StartSessionAndTheProfile) {
  auto client = Client();
  // The caller fills in values that should not survive. Once the reply has a profile object,
  // members it leaves out take built-in defaults and not what the caller had: the id becomes
  // 1080p60, the height 1080 and the bitrate 25000.
  StreamProfile p;
  p.id = L"caller";
  p.width = 1;
  AnswerNext(200, R"({"stream_profile": {"width": 2560, "fps": 59.94}})");
  EXPECT_EQ(Run(client->StartSessionAsync(L"ws-design", L"dev", &p, L"")), 0);
  EXPECT_EQ(p.id, L"1080p60");
  EXPECT_EQ(p.width, 2560);
  EXPECT_EQ(p.height, 1080);
  // The reply says 59.94 and the fraction is cut off, not rounded, so the field holds 59.
  EXPECT_EQ(p.fps, 59);
  EXPECT_EQ(p.bitrate_kbps, 25000);

  // A body that is not JSON, or a profile that is not an object, leaves the caller's struct
  // untouched. The session still counts as started, because the status was 200.
  for (const char* body : {"not json", R"({"stream_profile": "x"})"}) {
    StreamProfile kept;
    kept.width = 7;
    AnswerNext(200, body);
    EXPECT_EQ(Run(client->StartSessionAsync(L"ws-design", L"dev", &kept, L"")), 0);
    EXPECT_EQ(kept.width, 7);
  }
  AnswerNext(200, "{}");
  EXPECT_EQ(Run(client->StartSessionAsync(L"ws-design", L"dev", nullptr, L"")), 0);
  for (int status : {401, 403, 404, 500}) {
    AnswerNext(status, "{}");
    EXPECT_EQ(Run(client->StartSessionAsync(L"ws-design", L"dev", nullptr, L"")), 2) << status;
  }
  AnswerNext(409, "{}");
  EXPECT_EQ(Run(client->StartSessionAsync(L"ws-design", L"dev", nullptr, L"")), 1);

  // The model: a second device is refused until the first ends its session.
  StreamProfile real;
  EXPECT_EQ(Run(client->StartSessionAsync(L"ws-design", L"dev-a", &real, L"")), 0);
  EXPECT_EQ(real.id, L"1440p60");
  // The first device still holds the session, so the second gets the 409 code until the first one
  // ends it.
  EXPECT_EQ(Run(client->StartSessionAsync(L"ws-design", L"dev-b", nullptr, L"")), 1);
  EXPECT_TRUE(Run(client->SessionHeartbeatAsync(L"ws-design", L"dev-a", L"")));
  // A heartbeat is accepted from the device that holds the session and refused for another, so
  // false tells a client that it does not hold the session.
  EXPECT_FALSE(Run(client->SessionHeartbeatAsync(L"ws-design", L"dev-b", L"")));
  EXPECT_EQ(Run(client->EndSessionAsync(L"ws-design", L"dev-a", L"")), Ok);
  // This session names a machine, so it goes through the machine path, and the heartbeats that
  // follow have to name the same machine.
  EXPECT_EQ(Run(client->StartSessionAsync(L"ws-design", L"dev-b", nullptr, L"train")), 0);
  EXPECT_TRUE(Run(client->SessionHeartbeatAsync(L"ws-design", L"dev-b", L"train")));

  for (int status : {204, 409, 410}) {
    AnswerNext(status, "");
    // Of these three statuses the 204 alone keeps the session alive. A 409 or 410, and below also
    // a lost connection or a missing token, read as false.
    EXPECT_EQ(Run(client->SessionHeartbeatAsync(L"ws-design", L"dev-b", L"train")), status == 204) << status;
  }
  FailNext(Kind::Drop);
  EXPECT_FALSE(Run(client->SessionHeartbeatAsync(L"ws-design", L"dev-b", L"train")));
  FailNext(Kind::Drop);
  // Ending a session returns a result code, so a lost connection shows as Failed here, where the
  // heartbeat just says false.
  EXPECT_EQ(Run(client->EndSessionAsync(L"ws-design", L"dev-b", L"train")), Failed);
  tokens_.token.clear();
  EXPECT_EQ(Run(client->StartSessionAsync(L"ws-design", L"dev", nullptr, L"")), 2);
  EXPECT_FALSE(Run(client->SessionHeartbeatAsync(L"ws-design", L"dev", L"")));
}

TEST_F(ApiClientTest, JobStartAndEnvironmentSave) {
  auto client = Client();
  AnswerNext(201, R"({"job":{"id":"j"}})");
  EXPECT_EQ(Run(client->StartJobAsync(L"ws-design", L"train", L"ls")), LR"({"job":{"id":"j"}})");
  AnswerNext(204, "");
  // As with creating a machine, an empty success becomes "{}", because an empty text stands for
  // failure.
  EXPECT_EQ(Run(client->StartJobAsync(L"ws-design", L"train", L"ls")), L"{}") << "a 204 is a started job";
  EXPECT_EQ(client->last_status, 204);
  AnswerNext(400, R"({"error":"T"})");
  EXPECT_EQ(Run(client->StartJobAsync(L"ws-design", L"train", L"ls")), L"");
  EXPECT_EQ(client->last_error, L"T");
  tokens_.token.clear();
  EXPECT_EQ(Run(client->StartJobAsync(L"ws-design", L"train", L"ls")), L"");
  EXPECT_EQ(client->last_error, L"");
  // The client sets this 401 itself when there is no token, and clears the message left by the 400
  // before.
  EXPECT_EQ(client->last_status, 401);
  tokens_.token = L"token-ada";

  AnswerNext(202, "");
  EXPECT_EQ(Run(client->SaveEnvironmentAsync(L"ws-design", L"")), L"{}") << "a 202 without body is a save";
  EXPECT_EQ(client->last_status, 202);
  AnswerNext(409, R"({"error":"T"})");
  EXPECT_EQ(Run(client->SaveEnvironmentAsync(L"ws-design", L"x")), L"");
  EXPECT_EQ(client->last_error, L"T");

  EnvSaveResult saved;
  // No canned answer is queued from here on, so the fake's own model replies and the remaining
  // calls see one another's effects.
  ASSERT_TRUE(ParseEnvSaveResult(Run(client->SaveEnvironmentAsync(L"ws-design", L"fresh")), saved));
  EXPECT_EQ(saved.version, 3);
  EnvVersionList versions;
  ASSERT_TRUE(ParseEnvVersions(Run(client->GetEnvironmentAsync(L"ws-design")), versions));
  // The version just saved is at the back of the list, so the list ends with the newest one.
  EXPECT_EQ(versions.versions.back().description, L"fresh");
  MachineList machines;
  ASSERT_TRUE(ParseMachines(Run(client->ListMachinesAsync(L"ws-design")), machines));
  EXPECT_EQ(machines.entries.size(), 2u);
  EXPECT_EQ(machines.limit, 2);
  const std::wstring started = Run(client->StartJobAsync(L"ws-design", L"train", L"gpu-info"));
  EXPECT_NE(started.find(L"gpu-info"), std::wstring::npos);
  EXPECT_EQ(ParseJobs(Run(client->ListJobsAsync(L"ws-design"))).size(), 3u);
}

TEST_F(ApiClientTest, AccountEndpoints) {
  auto client = Client();
  // This call returns the message to show, so an empty text means success, the reverse of the
  // calls that return a reply.
  EXPECT_EQ(Run(client->AddSshKeyAsync(L"desk", L"ssh-ed25519 AAAAC3Nza desk")), L"");
  EXPECT_EQ(ParseSshKeys(Run(client->ListSshKeysAsync())).size(), 2u);
  // This sentence comes from the service. When the body has none to read, or there is no reply,
  // the client uses a fixed sentence of its own, as the next checks show.
  EXPECT_EQ(Run(client->AddSshKeyAsync(L"bad", L"not a key")), L"that doesn't look like an SSH public key");
  AnswerNext(400, "not json");
  EXPECT_EQ(Run(client->AddSshKeyAsync(L"x", L"y")), L"Couldn't add that key. Try again.");
  AnswerNext(201, "");
  EXPECT_EQ(Run(client->AddSshKeyAsync(L"x", L"y")), L"");
  FailNext(Kind::Drop);
  EXPECT_EQ(Run(client->AddSshKeyAsync(L"x", L"y")), L"Couldn't add that key. Try again.");
  tokens_.token.clear();
  // Without a token the text asks for a new sign-in and does not use the general "try again"
  // sentence.
  EXPECT_EQ(Run(client->AddSshKeyAsync(L"x", L"y")), L"Sign in again.");
  tokens_.token = L"token-ada";

  EXPECT_EQ(Run(client->GetJobEmailsAsync()), L"long");
  EXPECT_EQ(Run(client->SetJobEmailsAsync(L"failures")), Ok);
  EXPECT_EQ(Run(client->GetJobEmailsAsync()), L"failures");
  AnswerNext(200, "{}");
  // The stored setting is "failures" at this point, so "long" must be the client's default for a
  // reply without the member. A body that is not JSON gives the same default.
  EXPECT_EQ(Run(client->GetJobEmailsAsync()), L"long");
  AnswerNext(200, "not json");
  EXPECT_EQ(Run(client->GetJobEmailsAsync()), L"long");
  AnswerNext(200, R"({"setting": 5})");
  // A member of the wrong JSON type is not treated as missing: the exception passes through the
  // awaited operation to the caller.
  EXPECT_THROW(Run(client->GetJobEmailsAsync()), ReadError);

  EXPECT_EQ(ParseDeviceSessions(Run(client->ListSessionsAsync())).size(), 2u);
  EXPECT_EQ(Run(client->RevokeSessionAsync(L"sess-old")), Ok);
  // The first call removed the session, so repeating it finds nothing. A caller that retries has
  // to be ready for NotFound.
  EXPECT_EQ(Run(client->RevokeSessionAsync(L"sess-old")), NotFound);
  EXPECT_EQ(Run(client->SignOutAllSessionsAsync()), Ok);

  auto qr = Run(client->GetTotpQrAsync(L"otpauth://totp/Pelora:ada?secret=ABC&issuer=Pelora"));
  ASSERT_TRUE(qr.has_value());
  // A PNG file starts with the byte 0x89 and the letters PNG, so the result is raw image bytes and
  // not text.
  EXPECT_EQ(std::string(qr->begin(), qr->begin() + 4), "\x89PNG");
  AnswerNext(201, "bytes");
  // A 201 is not accepted as an image even though it has a body, so the optional stays empty.
  EXPECT_FALSE(Run(client->GetTotpQrAsync(L"otpauth://x")).has_value());

  // The avatar: an upload address, then a PUT without the service's headers.
  const std::wstring reply = Run(client->CreateAvatarUploadUrlAsync(L"image/png"));
  auto doc = nlohmann::json::parse(detail::Narrow(reply));
  // The conversion to std::string throws if the member is missing or not a string, so a wrong
  // reply ends the test here.
  const std::string put_url = doc["put_url"];
  fake_.ClearRequests();
  EXPECT_TRUE(Run(UploadAvatarAsync(detail::Widen(put_url), L"image/png", {1, 2, 3})));
  auto put = LastRequest();
  EXPECT_EQ(put.method, "PUT");
  // The length is given explicitly so that the expected value is exactly the three bytes sent.
  EXPECT_EQ(put.body, std::string("\x01\x02\x03", 3));
  // The upload goes to the address the service handed out and must not carry the user's token or
  // the client header to it.
  EXPECT_FALSE(put.HasHeader("Authorization"));
  EXPECT_FALSE(put.HasHeader("X-Pelora-Client"));
  EXPECT_EQ(put.HeaderValue("Content-Type"), "image/png");
  EXPECT_FALSE(Run(UploadAvatarAsync(detail::Widen(put_url), L"image/jpeg", {1})));  // 403: not what was signed
  AnswerNext(204, "");
  EXPECT_TRUE(Run(UploadAvatarAsync(detail::Widen(put_url), L"image/png", {1})));
  // An unusable address gives false and does not throw, the same outcome as a refusal.
  EXPECT_FALSE(Run(UploadAvatarAsync(L"not a url", L"image/png", {1})));
  AnswerNext(500, "");
  EXPECT_EQ(Run(client->CreateAvatarUploadUrlAsync(L"image/png")), L"");
}

// PostEventsAsync is a free function that gets the base address and the token as arguments and
// returns the bare status. It needs no client object and touches no error fields. A result of 0
// means that no reply came.
TEST_F(ApiClientTest, UsageEvents) {
  fake_.ClearRequests();
  EXPECT_EQ(Run(PostEventsAsync(Base(), L"token-ada", LR"({"events":[]})")), 202);
  auto r = LastRequest();
  EXPECT_EQ(r.path, "/v1/events");
  EXPECT_FALSE(r.HasHeader("Accept"));
  EXPECT_EQ(r.HeaderValue("X-Pelora-Client"), "desktop");
  EXPECT_EQ(Run(PostEventsAsync(Base(), L"wrong", LR"({})")), 401);
  AnswerNext(204, "");
  EXPECT_EQ(Run(PostEventsAsync(Base(), L"token-ada", L"")), 204);
  r = LastRequest();
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.HeaderValue("Content-Type").rfind("application/json", 0), 0u) << "an empty body is still sent";
  // An explicit zero length together with the content type shows that an empty body is sent as a
  // body, unlike the bodiless SendAsync calls.
  EXPECT_EQ(r.HeaderValue("Content-Length"), "0");
  // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
  // fails.
  EXPECT_EQ(Run(PostEventsAsync(L"http://127.0.0.1:1", L"t", L"{}")), 0);
}

TEST_F(ApiClientTest, BillingOrganizationsAndApps) {
  auto client = Client();
  EXPECT_EQ(Run(client->ListPayersAsync()), 200);
  // Without its payers the fake answers 501. The call passes the status through, so a caller can
  // tell a service without this feature from a failed request, which gives 0.
  fake_.WithState([](nlohmann::json& s) { s.erase("payers"); });
  EXPECT_EQ(Run(client->ListPayersAsync()), 501);
  FailNext(Kind::Drop);
  EXPECT_EQ(Run(client->ListPayersAsync()), 0);

  BillingOverview overview;
  ASSERT_TRUE(ParseBillingOverview(Run(client->GetBillingOverviewAsync(L"org-acme")), overview));
  EXPECT_TRUE(overview.configured);
  EXPECT_EQ(overview.payment_method->last4, L"4242");
  // The billing overview feeds two readers: the one above takes the wide text and fills a
  // BillingOverview, while this one takes parsed JSON and returns an optional payer. The text is
  // narrowed to UTF-8 before it is parsed.
  auto payer = pelora::linux_client::wsbill::ParsePayer(
      nlohmann::json::parse(detail::Narrow(Run(client->GetBillingOverviewAsync(L"org-acme")))));
  ASSERT_TRUE(payer.has_value());
  EXPECT_TRUE(payer->card_added_by_you);

  auto credit = pelora::linux_client::credit::ParseCredit(detail::Narrow(Run(client->GetOrgCreditAsync(L"org-acme"))));
  ASSERT_TRUE(credit.has_value());
  EXPECT_EQ(credit->available_cents, 4200);
  EXPECT_EQ(credit->top_ups.front().id, "tu-2");

  EXPECT_EQ(Run(client->SetSpendCapAsync(10000, L"org-acme")), Ok);
  // The cap of an organization that Ada is not in is answered with NotFound.
  EXPECT_EQ(Run(client->SetSpendCapAsync(10000, L"org-bob")), NotFound);

  pelora::linux_client::orgs::OrgList orgs;
  // The reply is stored before last_status is read. C++ does not fix the order in which arguments
  // are evaluated, so with both in one call the status could be read before the request had run.
  const std::wstring listed = Run(client->ListOrgsAsync());
  ASSERT_TRUE(ParseOrgs(listed, client->last_status, orgs));
  EXPECT_EQ(orgs.orgs.size(), 1u);
  EXPECT_EQ(orgs.default_org_id, "org-acme");

  EXPECT_NE(Run(client->CreateOrgAsync(detail::Widen(MakeNameBody("Side project")))), L"");
  EXPECT_EQ(client->last_status, 201);
  // Deleting an organization takes its name in the body as a confirmation. A wrong name is refused
  // with a 400, and the organization is still there for the calls below.
  EXPECT_EQ(Run(client->DeleteOrgAsync(L"org-acme", detail::Widen(MakeNameBody("wrong")))), L"");
  EXPECT_EQ(client->last_status, 400);
  EXPECT_EQ(client->last_error, L"type the organization's name to delete it");

  EXPECT_NE(
      Run(client->InviteToOrgAsync(L"org-acme", LR"({"email":"d@example.com","role":"owner","workspace_ids":[]})")),
      L"");
  pelora::linux_client::orgs::People people;
  ASSERT_TRUE(pelora::linux_client::orgs::ParsePeople(
      nlohmann::json::parse(detail::Narrow(Run(client->ListOrgPeopleAsync(L"org-acme")))), people));
  // The invitation sent just above is among these two.
  EXPECT_EQ(people.invitations.size(), 2u);
  EXPECT_EQ(people.people.size(), 2u);

  // Bob loses access to ws-design: his watch of it closes with 1008 (see watchers_test).
  EXPECT_NE(Run(client->SetWorkspacePeopleAsync(L"ws-design", LR"({"subs":[]})")), L"");
  auto wp = nlohmann::json::parse(detail::Narrow(Run(client->GetWorkspacePeopleAsync(L"ws-design"))));
  // The reader gets the "members" array and not the whole reply.
  auto members = pelora::linux_client::orgs::ReadWorkspacePeople(wp["members"]);
  ASSERT_EQ(members.size(), 1u);
  EXPECT_TRUE(members[0].has_access) << "bob still has ws-design through his workspace_ids";

  auto apps = pelora::linux_client::apps::ParseApplications(
      nlohmann::json::parse(detail::Narrow(Run(client->GetApplicationsAsync(L"ws-design")))));
  EXPECT_EQ(apps.installed, (std::vector<std::string>{"blender"}));
  const std::wstring op = Run(client->StartAppOperationAsync(L"ws-design", L"install", {L"comfyui"}, L"req-1"));
  // A 202 means that the install was accepted, not finished. The reply describes the operation,
  // and its id is what the cancel call below needs.
  EXPECT_EQ(client->last_status, 202);
  auto operation = pelora::linux_client::apps::ParseAppOperation(nlohmann::json::parse(detail::Narrow(op)));
  EXPECT_EQ(operation.apps, (std::vector<std::string>{"comfyui"}));
  EXPECT_NE(Run(client->CancelAppOperationAsync(L"ws-design", detail::Widen(operation.id))), L"");
  // The probe has no reply body, so its text is empty on success as well. The status of 204 is
  // what tells it from a failure.
  EXPECT_EQ(Run(client->ProbeApplicationsAsync(L"ws-design")), L"");
  EXPECT_EQ(client->last_status, 204);
  auto catalog = pelora::linux_client::apps::ParseAppCatalog(
      nlohmann::json::parse(detail::Narrow(Run(client->ListAppCatalogAsync()))));
  EXPECT_EQ(catalog.apps.size(), 2u);

  Catalog prices;
  EXPECT_TRUE(ParseCatalog(Run(client->GetCatalogAsync()), prices));
  EXPECT_EQ(prices.sizes.size(), 2u);
  EXPECT_NE(Run(client->GetCapacityAsync()), L"");
  ReferralsOverview referrals;
  EXPECT_TRUE(ParseReferrals(Run(client->GetReferralsAsync()), referrals));
  EXPECT_EQ(referrals.code, L"ADA10");
  pelora::linux_client::wsbill::Billing bill;
  EXPECT_TRUE(pelora::linux_client::wsbill::ParseBilling(
      nlohmann::json::parse(detail::Narrow(Run(client->GetWorkspaceBillingAsync(L"ws-design")))), bill));
  EXPECT_EQ(bill.budget_cap_cents, 10000);
  EXPECT_NE(Run(client->SetWorkspaceBudgetAsync(L"ws-design", 5000)), L"");
  EXPECT_EQ(Run(client->DeleteAccountAsync()), L"");
  // As with the probe, the empty text says nothing about the outcome, so last_status has to be
  // checked.
  EXPECT_EQ(client->last_status, 204);
}

// Follows a workspace from the list to its own region: the list comes from the default host, the
// region of the entry picks the base address, and a second client talks to that host. The same
// token source serves both clients.
TEST_F(ApiClientTest, WorkspacesOnTheirRegionsHost) {
  auto list = ParseWorkstations(Run(Client()->ListWorkstationsAsync(L"user-ada")));
  ASSERT_EQ(list.size(), 3u);
  const auto& render = list[1];
  EXPECT_EQ(render.region, L"eu-central-1");
  // The hosts must be replaced before ApiBaseForRegion is called, or the client would be built
  // with the built-in address and leave the loopback.
  SetApiBaseAddresses(Base(), EuBase());
  OrchestratorClient eu(ApiBaseForRegion(render.region), &tokens_);
  WorkstationDetail d;
  ASSERT_TRUE(ParseWorkstationDetail(Run(eu.GetWorkstationAsync(render.id)), d));
  EXPECT_EQ(d.workstation.name, L"Render farm");
  // Counts the request on the EU host itself, so a client that went to the default host would be
  // noticed even if the answer looked right.
  EXPECT_EQ(fake_.EuHost().RequestsTo("GET", "/v1/workstations/ws-render").size(), 1u);
  EXPECT_EQ(Run(eu.WakeWorkstationAsync(render.id)), Ok);
  EXPECT_EQ(Run(eu.WakeWorkstationAsync(L"ws-unpaid")), WorkspaceUnpaid);
  // The addresses belong to the process and not to this test. Empty texts bring the built-in ones
  // back for the tests that follow.
  SetApiBaseAddresses(L"", L"");
}

TEST_F(ApiClientTest, WorksOverTls) {
  // A second fake with TLS runs beside the fixture's plain one, which cannot serve this case. The
  // fixture does not own it, so the test starts and stops it itself.
  pelora::testing::FakeService tls(pelora::testing::FixtureOptions(/*tls=*/true));
  tls.Start();
  // Must come before the first request, since the fake's certificate is not one the client trusts
  // by default.
  pelora::platform::SetProcessTrustedCertificates(tls.CertificatePem());
  OrchestratorClient client(detail::Widen(tls.DefaultBaseUrl()), &tokens_);
  EXPECT_EQ(ParseWorkstations(Run(client.ListWorkstationsAsync(L""))).size(), 3u);
  // Withdraws the trust. This proves that the check is really made, and it also resets a
  // process-wide setting before the next test.
  pelora::platform::SetProcessTrustedCertificates("");
  EXPECT_EQ(Run(client.ListWorkstationsAsync(L"")), L"") << "an untrusted certificate is a transport failure";
  tls.Stop();
}

// Works out the fingerprint a second way and compares the two: PEM to certificate, certificate to
// DER bytes, then SHA-256 over the DER. Hashing the PEM text would give another value, because its
// base64 and header lines are not part of the certificate.
TEST(ApiCertFingerprintOfARealCertificate, MatchesTheDerDigest) {
  auto made = pelora::testing::MakeSelfSignedCertificate();
  // The BIO reads straight from the string's memory without copying it, so the certificate text
  // has to stay alive until BIO_free.
  BIO* bio = BIO_new_mem_buf(made.certificate_pem.data(), static_cast<int>(made.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer and returns its length. The buffer
  // belongs to the caller and is released with OPENSSL_free.
  const int len = i2d_X509(cert, &der);
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &dlen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  BIO_free(bio);
  std::string hex;
  for (unsigned char b : digest) {
    static const char* k = "0123456789abcdef";
    // The high half of the byte comes first, so 0x0F gives "0f" with its leading zero. 32 bytes
    // therefore make exactly 64 digits, in lower case.
    hex += k[b >> 4];
    hex += k[b & 15];
  }
  EXPECT_EQ(CertFingerprintSha256(made.certificate_pem), hex);
  EXPECT_EQ(hex.size(), 64u);
}

}  // namespace
}  // namespace pelora::orchestrator::testing
