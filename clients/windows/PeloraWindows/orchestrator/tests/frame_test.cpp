// Error-body readers and texts, result codes, base addresses, paths, watch
// addresses and the device identity.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "PeloraWindows/orchestrator/api_result.h"
#include "PeloraWindows/orchestrator/detail/text.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/orchestrator/token_source.h"
#include "PeloraWindows/orchestrator/watchers.h"

namespace pelora::orchestrator {
namespace {

// The server text is shown with a capital first letter and a closing full stop, unless it already
// ends in one of the marks . ! or ?, so "name taken" becomes "Name taken." Status 0 gives the
// fallback even when the body holds a usable error, as do a missing, empty or non-string field and
// a body that is not JSON. The accented row checks that a multi-byte UTF-8 first letter passes
// through unchanged.
TEST(ApiErrorBodies, TextsShownForAFailedReply) {
  const std::string fb = "Something went wrong. Try again.";
  struct Case {
    int status;
    const char* body;
    std::string want;
  } cases[] = {
      {0, R"({"error": "no"})", fb},
      {400, R"({"error": "name taken"})", "Name taken."},
      {400, R"({"error": "stop!"})", "Stop!"},
      {400, R"({"error": "why?"})", "Why?"},
      {400, R"({"error": "done."})", "Done."},
      {400, R"({"error": "4 machines"})", "4 machines."},
      {400, "{\"error\": \"\xC3\xA9t\xC3\xA9\"}", "\xC3\xA9t\xC3\xA9."},
      {400, R"({"error": ""})", fb},
      {400, R"({"error": 5})", fb},
      {400, R"({})", fb},
      {500, "Internal Server Error", fb},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorTextFromBody(c.status, c.body, fb), c.want) << c.body;
}

// Codes are matched exactly, case included, and any other code, type or body in this table reads
// as the general Failed.
TEST(ApiErrorBodies, PaymentAndLimitClassifiers) {
  struct Case {
    const wchar_t* body;
    ApiResult want;
  } cases[] = {{LR"({"code": "spend_cap_reached"})", SpendCapReached},
               {LR"({"code": "credit_exhausted"})", CreditExhausted},
               {LR"({"code": "workspace_unpaid"})", WorkspaceUnpaid},
               {LR"({"code": "SPEND_CAP_REACHED"})", Failed},
               {LR"({})", Failed},
               {L"not json", Failed},
               {LR"({"code": 7})", Failed}};
  for (const auto& c : cases) EXPECT_EQ(ClassifyPaymentError(c.body), c.want) << c.body;

  // Both conditions must hold: status 402 and the exact code. The same body under 409 is not an
  // unpaid workspace.
  EXPECT_TRUE(IsWorkspaceUnpaid(402, R"({"code": "workspace_unpaid"})"));
  EXPECT_FALSE(IsWorkspaceUnpaid(409, R"({"code": "workspace_unpaid"})"));
  EXPECT_FALSE(IsWorkspaceUnpaid(402, R"({"code": "Workspace_unpaid"})"));
  EXPECT_FALSE(IsWorkspaceUnpaid(402, R"({"code": 1})"));
  EXPECT_FALSE(IsWorkspaceUnpaid(402, "x"));

  // The limit has to be a number at the top level of a 409 body. The string "2", a missing limit
  // and one nested under another key are all turned down.
  EXPECT_TRUE(ParseMachineLimitError(409, R"({"code": "machine_limit", "limit": 2})"));
  EXPECT_FALSE(ParseMachineLimitError(409, R"({"code": "machine_limit", "limit": "2"})"));
  EXPECT_FALSE(ParseMachineLimitError(409, R"({"code": "machine_limit"})"));
  EXPECT_FALSE(ParseMachineLimitError(409, R"({"code": "machine_limit", "x": {"limit": 2}})"));
  EXPECT_FALSE(ParseMachineLimitError(400, R"({"code": "machine_limit", "limit": 2})"));

  // These readers answer a wrong type, an array body or plain text with an empty string instead of
  // throwing, so an error path can call them on whatever arrived.
  EXPECT_EQ(CheckoutUrlFromBody(LR"({"checkout_url": "https://pay/x"})"), L"https://pay/x");
  EXPECT_EQ(CheckoutUrl(R"({"checkout_url": 5})"), "");
  EXPECT_EQ(ErrorCode(R"({"code": "no_org"})"), "no_org");
  EXPECT_EQ(ErrorCode("[]"), "");
  EXPECT_EQ(ErrorFieldText(LR"({"error": "x"})"), L"x");
  EXPECT_EQ(ErrorFieldText(L"plain"), L"");
}

// The status alone cannot tell the kinds of 402 and 409 apart, so both map to Failed here; the
// payment and limit readers tested above look at the body for the finer reason.
TEST(ApiResultCodes, StatusToResult) {
  EXPECT_EQ(StatusToResult(200), Ok);
  EXPECT_EQ(StatusToResult(204), Ok);
  EXPECT_EQ(StatusToResult(299), Ok);
  EXPECT_EQ(StatusToResult(401), Unauthorized);
  EXPECT_EQ(StatusToResult(404), NotFound);
  EXPECT_EQ(StatusToResult(402), Failed);
  EXPECT_EQ(StatusToResult(409), Failed);
  EXPECT_EQ(StatusToResult(0), Failed);
}

TEST(ApiPaths, RegionAndEscaping) {
  // The addresses outlive this call, so every lookup up to the next SetApiBaseAddresses sees them.
  // The region must match exactly: upper case or a trailing space falls back to the first address.
  SetApiBaseAddresses(L"https://api.test", L"https://eu.api.test");
  EXPECT_EQ(ApiBaseForRegion(L"eu-central-1"), L"https://eu.api.test");
  for (const wchar_t* r : {L"EU-CENTRAL-1", L"eu-central-1 ", L"", L"us-east-1"}) {
    EXPECT_EQ(ApiBaseForRegion(r), L"https://api.test") << r;
  }
  // With the test addresses cleared, only the scheme is checked. A match from rfind with position
  // 0 can only be at the start of the string.
  SetApiBaseAddresses(L"", L"");
  EXPECT_EQ(ApiBaseForRegion(L"").rfind(L"https://", 0), 0u);

  // A raw slash, question mark or hash in an id would change how the URL splits, so each is
  // escaped. Characters outside ASCII are escaped per UTF-8 byte, which turns U+00E9 into %C3%A9.
  EXPECT_EQ(EscapeId(L"a b/c?d#e%f"), L"a%20b%2Fc%3Fd%23e%25f");
  EXPECT_EQ(EscapeId(L"train-1_x.y~z"), L"train-1_x.y~z");
  // An id made up of one or two dots would read as a relative path segment, so its dots are
  // escaped; dots inside a longer id stay.
  EXPECT_EQ(EscapeId(L".."), L"%2E%2E");
  EXPECT_EQ(EscapeId(L"."), L"%2E");
  EXPECT_EQ(EscapeId(L"a..b"), L"a..b");
  EXPECT_EQ(EscapeId(L"\u00e9"), L"%C3%A9");
  EXPECT_EQ(WorkspaceAppsPath(L"w 1"), L"/v1/workspaces/w%201/applications");
  EXPECT_EQ(OrgPath(L"a/b"), L"/v1/orgs/a%2Fb");
  EXPECT_EQ(OrgQuery(L"", L'?'), L"");
  EXPECT_EQ(OrgQuery(L"a b", L'?'), L"?org=a%20b");
  // An empty machine name selects the workstations route, while a named machine goes through
  // workspaces and machines.
  EXPECT_EQ(SessionPath(L"ws", L""), L"/v1/workstations/ws/session");
  EXPECT_EQ(SessionPath(L"w s", L"m 1"), L"/v1/workspaces/w%20s/machines/m%201/session");
}

TEST(ApiWatchAddresses, SchemeTokenAndStatus) {
  EXPECT_EQ(WatchUrl(L"http://h:1", L"t"), L"ws://h:1/v1/workstations/watch?access_token=t");
  EXPECT_EQ(WatchUrl(L"https://h", L"ws 1", L"t"), L"wss://h/v1/workstations/ws%201/watch?access_token=t");
  EXPECT_EQ(WatchBase(L"HTTPS://h"), L"HTTPS://h");
  EXPECT_EQ(PercentEncodeToken(L"a=b+c/d e"), L"a%3Db%2Bc%2Fd%20e");
  EXPECT_EQ(PercentEncodeToken(L"eyJ.abc-_~09"), L"eyJ.abc-_~09");

  // The stage has two empty forms: no runtime object leaves it unset, while a runtime without a
  // stage gives an empty string.
  auto s = ParseWatchStatus(R"({"status": "running"})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->stage.has_value());
  s = ParseWatchStatus(R"({"status": "starting", "runtime": {}})");
  ASSERT_TRUE(s && s->stage);
  EXPECT_EQ(*s->stage, L"");
  s = ParseWatchStatus(R"({"status": "starting", "runtime": {"stage": "booting"}})");
  EXPECT_EQ(s->stage.value_or(L""), L"booting");
  for (const char* m : {R"({"status": "unknown"})", R"({"status": ""})", R"({})", "nope"}) {
    EXPECT_FALSE(ParseWatchStatus(m).has_value()) << m;
  }
}

class ApiDeviceIdentity : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs out of each other's folders, and the removal
  // clears what an earlier run with the same name left behind.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("pelora-devid-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Binary mode writes line endings exactly as given, which the \r\n case depends on.
  void Write(const std::string& text) {
    std::filesystem::create_directories(dir_ / "Pelora");
    std::ofstream(dir_ / "Pelora" / "device-id", std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST_F(ApiDeviceIdentity, ReadsTheFirstLineTrimmed) {
  Write("  my-id \r\nsecond line\n");
  EXPECT_EQ(LoadOrCreateDeviceId(), L"my-id");
  Write("{ABC-Upper}\n");
  EXPECT_EQ(LoadOrCreateDeviceId(), L"{ABC-Upper}");
}

TEST_F(ApiDeviceIdentity, CreatesAndKeepsAnId) {
  const std::wstring id = LoadOrCreateDeviceId();
  // The pattern is a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(detail::Narrow(id),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::ifstream in(dir_ / "Pelora" / "device-id", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, detail::Narrow(id) + "\n");
  EXPECT_EQ(LoadOrCreateDeviceId(), id);
  // This call has to come before the file is removed, so that the cached value is the saved id. An
  // earlier GetDeviceId call in the same process would fix a different id and fail this test.
  EXPECT_EQ(GetDeviceId(), id);
  std::filesystem::remove(dir_ / "Pelora" / "device-id");
  EXPECT_EQ(GetDeviceId(), id);  // cached for the process
}

TEST_F(ApiDeviceIdentity, BlankFileIsReplacedAndNoFolderMeansNoFile) {
  // A line of spaces trims to nothing and counts as no id; 36 is the length of a UUID, 32 digits
  // and 4 hyphens.
  Write("   \n");
  EXPECT_EQ(LoadOrCreateDeviceId().size(), 36u);
  ::setenv("LOCALAPPDATA", "", 1);
  EXPECT_TRUE(DeviceIdPath().empty());
  EXPECT_EQ(LoadOrCreateDeviceId().size(), 36u);
  // Trimming stops at the vertical tab, which is not among the stripped characters.
  EXPECT_EQ(TrimSpaces(L"\t a \v\r\n"), L"a \v");
}

TEST(ApiCertFingerprint, DigestsTheDerForm) {
  // Input without a readable certificate gives an empty string, even when the BEGIN and END
  // markers are in place.
  EXPECT_EQ(CertFingerprintSha256(""), "");
  EXPECT_EQ(CertFingerprintSha256("no certificate here"), "");
  EXPECT_EQ(CertFingerprintSha256("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "");
}

}  // namespace
}  // namespace pelora::orchestrator

namespace pelora::orchestrator {
namespace {

// TokenSourceOf takes the session type as a template parameter, so this needs only a matching
// method and no common base class.
struct FakeSession {
  pelora::platform::IAsyncOperation<std::wstring> GetAccessTokenAsync() { co_return std::wstring(L"from-session"); }
};

TEST(ApiTokenSource, AdaptsASessionType) {
  FakeSession session;
  // The adapter is given a pointer, so the session is declared first and outlives it.
  TokenSourceOf<FakeSession> tokens(&session);
  ITokenSource& source = tokens;
  EXPECT_EQ(source.GetAccessTokenAsync().get(), L"from-session");
}

}  // namespace
}  // namespace pelora::orchestrator
