/*
 * Runs the account operations against the fake identity provider and checks three things: the
 * request that was sent, the text handed back to the screen, and the state left in the fake pool.
 * An operation is awaited on the test pump, then the newest recorded request is read back. Where
 * the fake pool's own behaviour is not enough, a test replaces the route or forces a failure to
 * produce a given reply. For operations that return an error text, the empty string means success.
 */
#include "PeloraWindows/auth/user_pool.h"

#include <nlohmann/json.hpp>

#include "PeloraWindows/auth/tests/auth_fixture.h"
#include "testing/fake_idp/user_pool.h"

namespace pelora::auth::test {
namespace {

using nlohmann::json;

// Adds helpers to the sign-in fixture for awaiting an operation, reading the newest request and
// looking at the test user.
class UserPoolTest : public AuthTest {
 public:
  // The last user-pool request: its operation and body.
  std::pair<std::string, json> Last() {
    // All operations are posted to the same path, so the newest entry is the last operation
    // whatever its name. The checks on the headers run for each request read this way: the token
    // belongs in the body, never in an Authorization header.
    auto reqs = idp_->Http().RequestsTo("POST", "/");
    EXPECT_FALSE(reqs.empty());
    // EXPECT does not stop the function, and back() on an empty list would be undefined.
    if (reqs.empty()) return {};
    const auto& r = reqs.back();
    EXPECT_EQ(r.HeaderValue("Content-Type").rfind("application/x-amz-json-1.1", 0), 0u);
    EXPECT_FALSE(r.HasHeader("Authorization"));
    // Parsing without exceptions turns a malformed body into a discarded value, so the caller's
    // comparison fails instead of the test throwing.
    return {r.HeaderValue("X-Amz-Target"), json::parse(r.body, nullptr, false)};
  }
  // Returns a copy taken at the time of the call, so it has to be called again after each
  // operation whose effect is checked.
  testing::PoolUser Alice() {
    testing::PoolUser u;
    testing::WithUserPool(*idp_, [&](testing::UserPoolState& p) { u = p.users["sub-alice"]; });
    return u;
  }
  template <class T>
  T Run(const platform::IAsyncOperation<T>& op) {
    return pump_.Await(op);
  }
};

TEST_F(UserPoolTest, TheEndpointIsTheRegionsHostUnlessTheSettingsSayOtherwise) {
  EXPECT_EQ(UserPoolEndpoint(), L"https://" + platform::to_wide(idp_->Domain()) + L"/");
  // With default settings there is no host override, and the address is built from the region.
  SetAuthSettings({});
  EXPECT_EQ(UserPoolEndpoint(), L"https://cognito-idp.us-east-1.amazonaws.com/");
}

TEST_F(UserPoolTest, ProfileAttributesAndEmailVerification) {
  EXPECT_EQ(Run(UpdateNameAsync(L"at-alice", L"Alice A.")), L"");
  auto [target, body] = Last();
  EXPECT_EQ(target, "AWSCognitoIdentityProviderService.UpdateUserAttributes");
  EXPECT_EQ(body, json::parse(R"({"AccessToken":"at-alice","UserAttributes":[{"Name":"name","Value":"Alice A."}]})"));
  EXPECT_EQ(Alice().attributes["name"], "Alice A.");

  // An empty picture is sent as an empty Value, not left out of the request.
  EXPECT_EQ(Run(UpdatePictureAsync(L"at-alice", L"")), L"");
  EXPECT_EQ(Last().second["UserAttributes"][0], json::parse(R"({"Name":"picture","Value":""})"));

  // A new address resets email_verified in the pool; a wrong code leaves it that way, and only the
  // right one sets it back to true.
  EXPECT_EQ(Run(UpdateEmailAsync(L"at-alice", L"new@example.com")), L"");
  EXPECT_EQ(Alice().attributes["email_verified"], "false");
  EXPECT_EQ(Run(VerifyEmailAsync(L"at-alice", L"email", L"000000")),
            L"Invalid verification code provided, please try again.");
  EXPECT_EQ(Run(VerifyEmailAsync(L"at-alice", L"email", L"246810")), L"");
  std::tie(target, body) = Last();
  EXPECT_EQ(target, "AWSCognitoIdentityProviderService.VerifyUserAttribute");
  EXPECT_EQ(body, json::parse(R"({"AccessToken":"at-alice","AttributeName":"email","Code":"246810"})"));
  EXPECT_EQ(Alice().attributes["email_verified"], "true");
}

TEST_F(UserPoolTest, PasswordChangeAndItsRefusals) {
  // The refusals carry the provider's own message through to the caller, and the password in the
  // pool changes only with the third call.
  EXPECT_EQ(Run(ChangePasswordAsync(L"at-alice", L"wrong", L"New-passw0rd")), L"Incorrect username or password.");
  EXPECT_EQ(Run(ChangePasswordAsync(L"at-alice", L"Old-passw0rd", L"short")),
            L"Password does not conform to policy: Password not long enough");
  EXPECT_EQ(Run(ChangePasswordAsync(L"at-alice", L"Old-passw0rd", L"New-passw0rd")), L"");
  auto [target, body] = Last();
  EXPECT_EQ(target, "AWSCognitoIdentityProviderService.ChangePassword");
  EXPECT_EQ(
      body,
      json::parse(R"({"AccessToken":"at-alice","PreviousPassword":"Old-passw0rd","ProposedPassword":"New-passw0rd"})"));
  EXPECT_EQ(Alice().password, "New-passw0rd");
  EXPECT_EQ(Run(ChangePasswordAsync(L"not-a-token", L"a", L"b")), L"Invalid Access Token");
}

TEST_F(UserPoolTest, TwoFactorSetUpVerificationAndTurningItOff) {
  EXPECT_FALSE(Run(GetTotpEnabledAsync(L"at-alice")));
  EXPECT_EQ(Last().first, "AWSCognitoIdentityProviderService.GetUser");
  // Turning it on before the app is verified fails with the provider's text.
  EXPECT_EQ(Run(VerifySoftwareTokenAsync(L"at-alice", L"123456")), L"That code didn't match. Try again.");

  EXPECT_EQ(Run(AssociateSoftwareTokenAsync(L"at-alice")), L"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
  EXPECT_EQ(Last().second, json::parse(R"({"AccessToken":"at-alice"})"));
  // Any answer but status 200 with Status SUCCESS gives this one fixed text.
  EXPECT_EQ(Run(VerifySoftwareTokenAsync(L"at-alice", L"999999")), L"That code didn't match. Try again.");
  EXPECT_EQ(Run(VerifySoftwareTokenAsync(L"at-alice", L"123456")), L"");
  auto reqs = idp_->Http().RequestsTo("POST", "/");
  // One successful verification sends two requests, the code and then the preference, so the code
  // is the last but one. The size check keeps the index from wrapping below zero.
  ASSERT_GE(reqs.size(), 2u);
  const auto& verify = reqs[reqs.size() - 2];
  EXPECT_EQ(verify.HeaderValue("X-Amz-Target"), "AWSCognitoIdentityProviderService.VerifySoftwareToken");
  EXPECT_EQ(json::parse(verify.body),
            json::parse(R"({"AccessToken":"at-alice","UserCode":"123456","FriendlyDeviceName":"Pelora for Windows"})"));
  auto [target, body] = Last();
  EXPECT_EQ(target, "AWSCognitoIdentityProviderService.SetUserMFAPreference");
  EXPECT_EQ(body["SoftwareTokenMfaSettings"], json::parse(R"({"Enabled":true,"PreferredMfa":true})"));
  EXPECT_TRUE(Run(GetTotpEnabledAsync(L"at-alice")));

  // This call only ever turns the second factor off; switching it on is the last step of
  // VerifySoftwareTokenAsync.
  EXPECT_EQ(Run(SetTotpMfaAsync(L"at-alice")), L"");
  EXPECT_EQ(Last().second["SoftwareTokenMfaSettings"], json::parse(R"({"Enabled":false,"PreferredMfa":false})"));
  EXPECT_FALSE(Run(GetTotpEnabledAsync(L"at-alice")));
  // A refused query has no error text to give: the caller sees an empty secret.
  EXPECT_EQ(Run(AssociateSoftwareTokenAsync(L"bad-token")), L"");
}

TEST_F(UserPoolTest, VerifiedCodeButRefusedPreferenceGivesThatRefusal) {
  Run(AssociateSoftwareTokenAsync(L"at-alice"));
  // The code is accepted, the preference refused.
  idp_->Http().Route("POST", "/", [](const testing::Request& r) {
    // Both operations arrive as POST to the same path, so the target header is the only way to
    // tell them apart.
    if (r.HeaderValue("X-Amz-Target").find("VerifySoftwareToken") != std::string::npos)
      return testing::Response::Json(R"({"Status":"SUCCESS"})");
    return testing::Response::Json(R"({"__type":"InvalidParameterException","message":"MFA is not allowed"})", 400);
  });
  EXPECT_EQ(Run(VerifySoftwareTokenAsync(L"at-alice", L"123456")), L"MFA is not allowed");
}

TEST_F(UserPoolTest, GetUserReadings) {
  // Either the preferred setting or an entry in the list is enough. The list must be an array, the
  // name must match in case, and a reply that is not an object reads as off.
  const std::pair<const char*, bool> cases[] = {
      {R"({"PreferredMfaSetting":"SOFTWARE_TOKEN_MFA"})", true},
      {R"({"UserMFASettingList":["SMS_MFA","SOFTWARE_TOKEN_MFA"]})", true},
      {R"({"UserMFASettingList":"SOFTWARE_TOKEN_MFA"})", false},
      {R"({"PreferredMfaSetting":"software_token_mfa"})", false},
      {R"({"Username":"x"})", false},
      {R"([1])", false},
  };
  for (const auto& [reply, on] : cases) {
    // The handler stays installed after this line, so it captures its own copy of the reply text.
    std::string body = reply;
    idp_->Http().Route("POST", "/", [body](const testing::Request&) { return testing::Response::Json(body); });
    EXPECT_EQ(Run(GetTotpEnabledAsync(L"at-alice")), on) << reply;
  }
}

TEST_F(UserPoolTest, ErrorRepliesAndUnreachableServer) {
  // The row with null pointers stands for the long message built below.
  struct Case {
    int status;
    const char* body;
    const wchar_t* text;
  } cases[] = {
      {400, R"({"__type":"X","message":"Provider says no"})", L"Provider says no"},
      {400, R"({"__type":"X","message":""})", L"The request failed. Please try again."},
      {400, R"({"Message":"wrong key case"})", L"The request failed. Please try again."},
      {500, "not json", L"The request failed. Please try again."},
      {201, R"({})", L"The request failed. Please try again."},  // only 200 is success
      {200, "anything", L""},
      // A screen shows the message without the control characters a hostile
      // reply may carry, and never more than 300 characters of it.
      {400, "{\"message\":\"Provider\\u001b[2J says\\r\\nno\\u0007\"}", L"Provider[2J saysno"},
      {400, nullptr, nullptr},
  };
  const std::string longMessage = "{\"message\":\"" + std::string(100000, 'm') + "\"}";
  // 100000 characters come in; 300 of them and the ellipsis come out, 301 in all.
  const std::wstring longShown = std::wstring(300, L'm') + L"…";
  for (const auto& c : cases) {
    const std::string body = c.body ? c.body : longMessage;
    const std::wstring text = c.text ? c.text : longShown;
    // Drops the previous row's forced reply, so that each row is answered by its own.
    idp_->Http().ClearFailures();
    idp_->Http().AddFailure(FailOn("/", c.status, body));
    EXPECT_EQ(Run(UserPoolCallAsync(L"DeleteUser", L"{}")), text) << body.substr(0, 80);
    // A query hands back the raw body on 200, even when it is not JSON, and an empty string for
    // any other status.
    EXPECT_EQ(Run(UserPoolQueryAsync(L"GetUser", L"{}")), c.status == 200 ? L"anything" : L"") << body.substr(0, 80);
  }
  idp_->Http().ClearFailures();
  // The operation name is put behind the target prefix unchanged, dot included; the provider's
  // reply offers no message to show.
  EXPECT_EQ(Run(UserPoolCallAsync(L"Custom.Op", L"{}")), L"The request failed. Please try again.");
  EXPECT_EQ(Last().first, "AWSCognitoIdentityProviderService.Custom.Op");
  // From here on nothing answers, and each kind of operation shows its own form of failure: a
  // text, an empty string or false.
  idp_->Stop();
  EXPECT_EQ(Run(UserPoolCallAsync(L"DeleteUser", L"{}")), L"Couldn't reach the server.");
  EXPECT_EQ(Run(UserPoolQueryAsync(L"GetUser", L"{}")), L"");
  // A code that never reached the provider was not refused.
  EXPECT_EQ(Run(VerifySoftwareTokenAsync(L"at-alice", L"1")), L"Couldn't reach the server.");
  EXPECT_FALSE(Run(GetTotpEnabledAsync(L"at-alice")));
}

TEST_F(UserPoolTest, DeletingTheUserEndsTheAccount) {
  EXPECT_EQ(Run(DeleteUserAsync(L"at-alice")), L"");
  auto [target, body] = Last();
  EXPECT_EQ(target, "AWSCognitoIdentityProviderService.DeleteUser");
  EXPECT_EQ(body, json::parse(R"({"AccessToken":"at-alice"})"));
  // The token was good until the deletion, so the refusal shows that the account is gone.
  EXPECT_EQ(Run(UpdateNameAsync(L"at-alice", L"x")), L"Invalid Access Token");
}

}  // namespace
}  // namespace pelora::auth::test

namespace pelora::auth::test {
namespace {

// Every user-pool body carries the access token: a redirect is not followed
// to the other origin, it fails the operation.
TEST_F(UserPoolTest, RedirectsAreNotFollowed) {
  auto other = StartOtherOrigin();
  // 307 and 308 ask a client to repeat the POST with its body, while clients commonly turn 302
  // into a GET, so both kinds are tried.
  for (int status : {302, 307, 308}) {
    SCOPED_TRACE(status);
    idp_->Http().Route("POST", "/", [&other, status](const testing::Request&) {
      return testing::Response::Status(status).WithHeader("Location", other->BaseUrl() + "/");
    });
    // An unfollowed redirect is simply a reply whose status is not 200, which the caller sees as
    // an error text.
    EXPECT_NE(Run(UpdateNameAsync(L"at-alice", L"Mallory")), L"");
  }
  // Counted after all three statuses, so a single followed redirect would be enough to fail here.
  EXPECT_EQ(other->RequestCount(), 0u);
  EXPECT_NE(Alice().attributes["name"], "Mallory");
}

}  // namespace
}  // namespace pelora::auth::test
