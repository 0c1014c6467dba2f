/*
 * Runs a FakeIdp and a plain loopback callback server together and checks the sign-in flow from
 * the client's side. Authorize goes through the authorize page with Browse and cuts the code out
 * of the redirect; Token posts a form to the token endpoint with libcurl and returns status and
 * body. The fixture's redirect string ties the two together, since the code grant accepts a code
 * only with the redirect address it was issued for. Tests change the fake's behaviour while it
 * runs through WithState and RevokeRefreshTokens.
 */
#include "testing/fake_idp/fake_idp.h"

#include <fstream>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/fake_idp/idp_util.h"

namespace pelora::testing {
namespace {

// A status of 0 means that no HTTP response arrived, for example after a failed TLS handshake.
struct Reply {
  long status = 0;
  std::string body;
};

// libcurl may call this several times for one body, hence the append. Returning anything but s * n
// would make it abort the transfer.
size_t Collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

class FakeIdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeIdpOptions o;
    o.users = {{"user-ada", "ada@example.com", "token-ada"}};
    o.client_id = "client-1";
    idp = std::make_unique<FakeIdp>(o);
    idp->Start();
    ca = ::testing::TempDir() + "/fake-idp-ca-" + std::to_string(idp->Http().Port()) + ".pem";
    // The temporary stream is closed at the end of this statement, so the certificate is
    // completely written before libcurl or Browse opens the file.
    std::ofstream(ca) << idp->CertificatePem();
    callback.Route("GET", "/callback", [](const Request&) { return Response::Text("back"); });
    callback.Start();
    redirect = "http://127.0.0.1:" + std::to_string(callback.Port()) + "/callback";
  }

  Reply Token(const std::string& form) {
    Reply r;
    CURL* h = curl_easy_init();
    std::string url = idp->BaseUrl() + "/oauth2/token";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // This option turns the request into a POST with the form content type that the token endpoint
    // insists on. libcurl keeps the pointer without copying, so form must outlive
    // curl_easy_perform.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(h);
    return r;
  }

  // Signs in through the authorize page; returns the code of the redirect.
  std::string Authorize(const std::string& challenge) {
    std::string url = idp->BaseUrl() + "/oauth2/authorize?response_type=code&client_id=client-1&redirect_uri=" +
                      idp::QueryEscape(redirect) + "&state=s1&code_challenge=" + challenge +
                      "&code_challenge_method=S256";
    BrowseResult b = Browse(url, ca);
    EXPECT_EQ(b.error, "");
    EXPECT_EQ(b.authorize_status, 302);
    EXPECT_EQ(b.callback_status, 200);
    // From "?code=code-ab12&state=s1" this takes "code-ab12": at + 5 skips "code=", and the next
    // '&' ends the value.
    auto at = b.redirect.find("code=");
    auto end = b.redirect.find('&', at);
    EXPECT_NE(b.redirect.find("state=s1"), std::string::npos);
    return b.redirect.substr(at + 5, end - at - 5);
  }

  std::unique_ptr<FakeIdp> idp;
  Server callback;
  std::string ca, redirect;
};

TEST_F(FakeIdpTest, CodeGrantChecksTheVerifierOnce) {
  const std::string verifier = "verifier-verifier-verifier-verifier-verifier-0123";
  const std::string challenge = idp::Base64Url(idp::Sha256(verifier));
  std::string form = "grant_type=authorization_code&client_id=client-1&redirect_uri=" + idp::QueryEscape(redirect);

  std::string code = Authorize(challenge);
  // The wrong verifier already uses up the code, so the correct one fails on the next line and a
  // second Authorize is needed.
  EXPECT_EQ(Token(form + "&code=" + code + "&code_verifier=wrong").status, 400);
  EXPECT_EQ(Token(form + "&code=" + code + "&code_verifier=" + verifier).status, 400);  // a code works once

  code = Authorize(challenge);
  Reply ok = Token(form + "&code=" + code + "&code_verifier=" + verifier);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = nlohmann::json::parse(ok.body);
  EXPECT_EQ(j["access_token"], "token-ada");
  EXPECT_EQ(j["expires_in"], 3600);
  std::string refresh = j["refresh_token"];

  Reply again = Token("grant_type=refresh_token&client_id=client-1&refresh_token=" + refresh);
  ASSERT_EQ(again.status, 200);
  EXPECT_FALSE(nlohmann::json::parse(again.body).contains("refresh_token"));
  // The client is checked before the grant, so a still valid refresh token gets 401 here and not
  // 400.
  EXPECT_EQ(Token("grant_type=refresh_token&client_id=other&refresh_token=" + refresh).status, 401);
  idp->RevokeRefreshTokens();
  Reply refused = Token("grant_type=refresh_token&client_id=client-1&refresh_token=" + refresh);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "invalid_grant");
}

TEST_F(FakeIdpTest, AuthorizeRefusals) {
  idp->WithState([](IdpState& s) { s.authorize_error = "access_denied"; });
  std::string url = idp->BaseUrl() + "/oauth2/authorize?response_type=code&client_id=client-1&redirect_uri=" +
                    idp::QueryEscape(redirect) + "&state=s2&code_challenge=c&code_challenge_method=S256";
  BrowseResult b = Browse(url, ca);
  EXPECT_NE(b.redirect.find("error=access_denied&state=s2"), std::string::npos) << b.redirect;
  // Only loopback redirect addresses are served.
  std::string away = idp->BaseUrl() + "/oauth2/authorize?response_type=code&client_id=client-1&redirect_uri=" +
                     idp::QueryEscape("https://example.invalid/cb") + "&state=s";
  // authorize_error is still set, but the redirect address is checked first, so the answer is a
  // direct 400 with no redirect.
  EXPECT_EQ(Browse(away, ca).authorize_status, 400);
}

}  // namespace
}  // namespace pelora::testing
