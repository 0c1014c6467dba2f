/*
 * Checks the pieces of the OAuth sign-in that need no session: PKCE and state values, the
 * authorize address, token replies and ID token claims. The plain tests call pure functions and
 * compare whole strings, so a change in field order or escaping fails them. TokenEndpointTest
 * instead sends real requests through OAuthClient to the fixture's fake provider, then reads the
 * recorded requests back to see what was sent. The claim tests build their tokens with the Token
 * helper.
 */
#include "PeloraWindows/auth/claims.h"
#include "PeloraWindows/auth/oauth_client.h"
#include "PeloraWindows/auth/tests/auth_fixture.h"
#include "platform/random.h"

namespace pelora::auth::test {
namespace {

using platform::to_utf8;

// An empty string passes, so the callers check lengths as well. A '=' fails, which also catches
// padding left on a base64url value.
bool UrlSafe(const std::wstring& s) {
  for (wchar_t c : s) {
    bool ok =
        (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-' || c == L'_';
    if (!ok) return false;
  }
  return true;
}

TEST(Pkce, LengthsAlphabetAndTheChallengeOfTheVerifier) {
  // The values are random, so one pass could miss a '+' or '/' that was not converted; fifty
  // passes make that unlikely.
  for (int i = 0; i < 50; ++i) {
    PkcePair p = MakePkcePair();
    std::wstring state = RandomUrlToken();
    // Unpadded base64 spends 6 bits per character: 86 characters fit 64 bytes, and 43 fit 32
    // bytes, the size of a SHA-256 digest.
    EXPECT_EQ(p.verifier.size(), 86u);
    EXPECT_EQ(p.challenge.size(), 43u);
    EXPECT_EQ(state.size(), 43u);
    EXPECT_TRUE(UrlSafe(p.verifier) && UrlSafe(p.challenge) && UrlSafe(state));
    auto d = platform::Sha256(to_utf8(p.verifier));
    EXPECT_EQ(p.challenge, Base64Url(std::vector<uint8_t>(d.begin(), d.end())));
  }
  // The published S256 example.
  auto d = platform::Sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(Base64Url(std::vector<uint8_t>(d.begin(), d.end())), L"E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The bits 111110 111111 1111 are the values 62, 63 and, filled up with two zero bits, 60: the
  // two characters that differ from plain base64, then '8', with no '=' after them.
  EXPECT_EQ(Base64Url({0xfb, 0xff}), L"-_8");
}

TEST(OAuthUrls, PercentEncodingAndTheAuthorizeAddress) {
  EXPECT_EQ(PercentEncode(L"Az09-._~"), L"Az09-._~");
  EXPECT_EQ(PercentEncode(L"a b/c:"), L"a%20b%2Fc%3A");
  // A character beyond ASCII passes through unchanged, unlike the space, slash and colon above.
  EXPECT_EQ(PercentEncode(L"\u00e9"), L"\u00e9");
  OAuthClient c(L"auth.example", L"cid", L"http://localhost:8765/callback", kScope);
  // State and challenge are passed in rather than made inside, so the whole address can be
  // compared exactly.
  EXPECT_EQ(c.AuthorizeUrl(L"CH", L"ST"),
            L"https://auth.example/oauth2/authorize?response_type=code&client_id=cid"
            L"&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback"
            L"&scope=openid%20email%20profile%20aws.cognito.signin.user.admin&state=ST&code_challenge=CH"
            L"&code_challenge_method=S256");
  EXPECT_EQ(RedirectUriForPort(8765), L"http://localhost:8765/callback");
  EXPECT_EQ(AuthSettings().loopback_port, 8765);
}

TEST(OAuthReplies, TokenResponses) {
  EXPECT_FALSE(ParseTokenResponse(L""));
  EXPECT_FALSE(ParseTokenResponse(L"[]"));
  // The access token is the one required field; an ID token alone gives no result.
  EXPECT_FALSE(ParseTokenResponse(L"{\"id_token\":\"x\"}"));
  auto r = ParseTokenResponse(L"{\"access_token\":\"a\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->access_token, L"a");
  EXPECT_EQ(r->id_token, L"");
  EXPECT_EQ(r->refresh_token, L"");
  // A missing lifetime reads as an hour, and the other missing texts as empty.
  EXPECT_EQ(r->expires_in, 3600);
  r = ParseTokenResponse(L"{\"access_token\":\"a\",\"expires_in\":3599.9,\"refresh_token\":\"r\",\"id_token\":\"i\"}");
  ASSERT_TRUE(r);
  // Fractions are cut off, not rounded: 3599.9 becomes 3599, so a token is never taken to live
  // longer than the reply said.
  EXPECT_EQ(r->expires_in, 3599);
  EXPECT_EQ(r->refresh_token, L"r");
  EXPECT_EQ(r->id_token, L"i");
  // Values of the wrong type read as missing; an access token that is no text is no token.
  r = ParseTokenResponse(L"{\"access_token\":\"a\",\"expires_in\":\"60\",\"id_token\":5}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->expires_in, 3600);
  EXPECT_EQ(r->id_token, L"");
  EXPECT_FALSE(ParseTokenResponse(L"{\"access_token\":7}"));
}

class TokenEndpointTest : public AuthTest {};

TEST_F(TokenEndpointTest, GrantsAreFormBodiesAndOnlyA200GivesText) {
  OAuthClient c(platform::to_wide(idp_->Domain()), L"7ks2p4nq8d1vx6m3c9r0tjh5wb", L"http://localhost:8765/callback",
                kScope);
  std::string refresh = idp_->IssueRefreshToken("sub-bob");
  TokenReply ok = pump_.Await(c.RefreshAsync(platform::to_wide(refresh)));
  EXPECT_EQ(ok.status, 200);
  auto resp = ParseTokenResponse(ok.body);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->access_token, L"at-bob");
  // back() is the latest request, so this has to be read before the next call to the endpoint.
  auto req = idp_->Http().RequestsTo("POST", "/oauth2/token").back();
  // rfind from position 0 is a prefix test, which lets a charset follow the type.
  EXPECT_EQ(req.HeaderValue("Content-Type").rfind("application/x-www-form-urlencoded", 0), 0u);
  EXPECT_FALSE(req.HasHeader("Authorization"));  // no client secret

  TokenReply refused = pump_.Await(c.RefreshAsync(L"rt-unknown"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.error, "invalid_grant");
  // Refused marks a definite no from the provider. The session tests sign the user out on such an
  // answer, but keep the stored sign-in after a 500 or a dropped connection.
  EXPECT_TRUE(refused.Refused());
  // PostTokenAsync hands back just the text, so a refusal shows as an empty string with no status
  // or error.
  EXPECT_EQ(
      pump_.Await(c.PostTokenAsync(L"grant_type=refresh_token&client_id=7ks2p4nq8d1vx6m3c9r0tjh5wb&refresh_token=x")),
      L"");

  // An authorization code exchange carries the code, redirect and verifier.
  pump_.Await(c.ExchangeCodeAsync(L"code 1", L"ver"));
  EXPECT_EQ(idp_->Http().RequestsTo("POST", "/oauth2/token").back().body,
            "grant_type=authorization_code&client_id=7ks2p4nq8d1vx6m3c9r0tjh5wb&code=code%201"
            "&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback&code_verifier=ver");

  // A reply far larger than any token reply, or one that never ends, is read
  // no further than 1 MiB and counts as no reply.
  for (testing::Hostile h : {testing::Hostile::Huge, testing::Hostile::Endless}) {
    SCOPED_TRACE(testing::HostileName(h));
    idp_->WithState([h](testing::IdpState& s) { s.token_hostile = h; });
    TokenReply big = pump_.Await(c.RefreshAsync(platform::to_wide(refresh)));
    // Status 0 stands for no reply. It must not count as a refusal, although the refresh token
    // sent is the one that worked above.
    EXPECT_EQ(big.status, 0);
    EXPECT_TRUE(big.body.empty());
    EXPECT_FALSE(big.Refused());
  }
  idp_->WithState([](testing::IdpState& s) { s.token_hostile.reset(); });

  // Stays last, since the requests above need the provider running. An unreachable provider gives
  // the same status 0 as an unusable reply.
  idp_->Stop();
  TokenReply none = pump_.Await(c.RefreshAsync(platform::to_wide(refresh)));
  EXPECT_EQ(none.status, 0);
  EXPECT_FALSE(none.Refused());
}

// Builds header.payload.sig around the given JSON; two_parts leaves off the last part.
std::wstring Token(const std::string& payload_json, bool two_parts = false) {
  std::string p = platform::Base64Encode(payload_json.data(), payload_json.size());
  // Token parts use the base64url alphabet without padding, so '+' and '/' are swapped here and
  // the '=' signs dropped next.
  for (char& c : p) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!p.empty() && p.back() == '=') p.pop_back();
  return platform::to_wide("eyJhbGciOiJub25lIn0." + p + (two_parts ? "" : ".sig"));
}

TEST(IdTokenClaims, ReadsPayloadClaims) {
  std::wstring t = Token(R"({"sub":"s1","email":"a@b.c","name":"Ann","picture":"https://p/x.png","n":5})");
  EXPECT_EQ(IdTokenClaim(t, L"sub"), L"s1");
  EXPECT_EQ(IdTokenClaim(t, L"email"), L"a@b.c");
  EXPECT_EQ(IdTokenClaim(t, L"name"), L"Ann");
  EXPECT_EQ(IdTokenClaim(t, L"picture"), L"https://p/x.png");
  EXPECT_EQ(IdTokenClaim(t, L"missing"), L"");
  EXPECT_EQ(IdTokenClaim(t, L"n"), L"");  // not a string
  // The payload is still read when the third part is absent.
  EXPECT_EQ(IdTokenClaim(Token(R"({"sub":"two"})", true), L"sub"), L"two");
  EXPECT_EQ(IdTokenClaim(L"no-dots-at-all", L"sub"), L"");
  EXPECT_EQ(IdTokenClaim(L"a..b", L"sub"), L"");
  EXPECT_EQ(IdTokenClaim(L"a.!!!.b", L"sub"), L"");
  // Payload lengths that leave 2 or 3 over need padding; 1 over is no base64.
  EXPECT_EQ(IdTokenClaim(Token(R"({"sub":"ab"})"), L"sub"), L"ab");
  // These 13 payload bytes make 18 characters without padding, two past a multiple of four; the 12
  // bytes of the case above make exactly 16.
  EXPECT_EQ(IdTokenClaim(Token(R"({"sub":"abc"})"), L"sub"), L"abc");
  EXPECT_EQ(IdTokenClaim(L"h.eyJzdWIiOiJhIn0x.s", L"sub"), L"");
}

// A readable identities list, given as an array or as JSON text, decides alone: an empty one means
// not federated even for google_123. If it is absent or unreadable, the username prefix decides.
// The prefix needs its underscore, so google123 fails while GOOGLE_abc passes.
TEST(IdTokenClaims, FederatedAccounts) {
  struct Case {
    const char* payload;
    bool federated;
  } cases[] = {
      {R"({"identities":[{"providerName":"Google"}]})", true},
      {R"({"identities":[],"cognito:username":"google_123"})", false},
      {R"({"identities":"[{\"providerName\":\"GitHub\"}]"})", true},
      {R"({"identities":"[]","cognito:username":"google_1"})", false},
      {R"({"identities":"not json","cognito:username":"GitHub_9"})", true},
      {R"({"identities":5,"cognito:username":"SignInWithApple_x"})", true},
      {R"({"cognito:username":"GOOGLE_abc"})", true},
      {R"({"cognito:username":"google123"})", false},
      {R"({"cognito:username":"apple_1"})", false},
      {R"({"cognito:username":"ann"})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFederatedIdToken(Token(c.payload)), c.federated) << c.payload;
  EXPECT_FALSE(IsFederatedIdToken(L"nodots"));
  // Text shorter than a provider prefix does not match, even where it begins like one.
  EXPECT_FALSE(HasProviderPrefix(L"gith"));
}

}  // namespace
}  // namespace pelora::auth::test
