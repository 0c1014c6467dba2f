#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/claims.h"
#include "PeloraWindows/auth/tests/auth_fixture.h"
#include "platform/files.h"
#include "platform/net/stream_socket.h"
#include "testing/kit/hostile.h"

namespace pelora::auth::test {
namespace {

using platform::to_utf8;
using platform::to_wide;

class SessionTest : public AuthTest {
 public:
  void SetUp() override {
    AuthTest::SetUp();
    SetCliLogout([this] {
      std::lock_guard lk(logout_mu_);
      ++logouts_;
      logout_cv_.notify_all();
    });
  }
  void TearDown() override {
    SetCliLogout({});
    AuthTest::TearDown();
  }
  // Waits (bounded) for the detached logout thread.
  bool LogoutRan() {
    std::unique_lock lk(logout_mu_);
    return logout_cv_.wait_for(lk, std::chrono::seconds(10), [&] { return logouts_ > 0; });
  }
  int Logouts() {
    std::lock_guard lk(logout_mu_);
    return logouts_;
  }
  // A stored sign-in of alice whose access token expires `seconds` from now.
  StoredTokens StoreAlice(int64_t seconds) {
    StoredTokens t;
    t.access = L"stale-access";
    t.refresh = to_wide(idp_->IssueRefreshToken("sub-alice"));
    t.id = to_wide(testing::FakeIdp::MakeIdToken("sub-alice", "alice@example.com"));
    t.expires_at = pump_.Clock().unix_seconds() + seconds;
    t.subject = L"sub-alice";
    SaveTokens(t);
    return t;
  }
  int TokenCalls() {
    int n = 0;
    idp_->WithState([&](testing::IdpState& s) { n = s.token_calls; });
    return n;
  }
  // Holds every token request until Release; then answers alice's tokens.
  void GateTokenEndpoint() {
    idp_->Http().Route("POST", "/oauth2/token", [this](const testing::Request&) {
      arrived_.fetch_add(1);
      gate_future_.wait();
      return testing::Response::Json(R"({"access_token":"at-alice","expires_in":3600,"id_token":")" +
                                     testing::FakeIdp::MakeIdToken("sub-alice", "alice@example.com") + R"("})");
    });
  }
  void WaitForArrivals(int n) {
    ASSERT_TRUE(pump_.RunUntil([&] { return arrived_.load() >= n; }));
  }
  void Release() { gate_.set_value(); }
  // How many browsers have had their answer (without waiting for the others).
  size_t BrowsedCount() {
    std::lock_guard lk(mu_);
    return browsed_.size();
  }
  // A sign-in whose browser comes back with a failure: the failure ends
  // nothing, and the sign-in waits on for another callback until its time limit.
  SignInResult SignInThatFails(AuthSession& session) {
    const size_t before = BrowsedCount();
    auto op = session.SignInAsync();
    EXPECT_TRUE(pump_.RunUntil([&] { return BrowsedCount() > before; }));
    pump_.RunUntilIdle();
    EXPECT_EQ(op.Status(), platform::AsyncStatus::Started) << "a failed callback ended the sign-in";
    pump_.Advance(std::chrono::seconds(180));
    return ParseSignInResult(pump_.Await(op));
  }

  std::mutex logout_mu_;
  std::condition_variable logout_cv_;
  int logouts_ = 0;
  std::atomic<int> arrived_{0};
  std::promise<void> gate_;
  std::shared_future<void> gate_future_ = gate_.get_future().share();
};

TEST_F(SessionTest, BrowserSignInStoresTheTokensAndANewSessionRestoresThem) {
  AuthSession session;
  EXPECT_FALSE(session.SignedIn);
  SignInResult r = ParseSignInResult(pump_.Await(session.SignInAsync()));
  ASSERT_TRUE(r.ok) << to_utf8(r.error);
  EXPECT_EQ(r.subject, L"sub-alice");
  EXPECT_EQ(r.error, L"");
  EXPECT_TRUE(session.SignedIn);
  EXPECT_EQ(session.Email, L"alice@example.com");
  EXPECT_FALSE(session.Federated);

  // The launch went to the provider's authorize page with PKCE and our redirect.
  ASSERT_EQ(launches_.size(), 1u);
  const std::string& url = launches_[0];
  EXPECT_EQ(url.rfind("https://" + idp_->Domain() + "/oauth2/authorize?response_type=code&client_id=", 0), 0u) << url;
  EXPECT_EQ(QueryValue(url, "redirect_uri"), "http%3A%2F%2Flocalhost%3A" + std::to_string(port_) + "%2Fcallback");
  EXPECT_EQ(QueryValue(url, "code_challenge_method"), "S256");
  EXPECT_EQ(QueryValue(url, "state").size(), 43u);
  auto browsed = Browsed();
  ASSERT_EQ(browsed.size(), 1u);
  EXPECT_EQ(browsed[0].error, "");
  EXPECT_EQ(browsed[0].callback_status, 200);
  EXPECT_NE(browsed[0].callback_body.find("You're signed in"), std::string::npos);

  auto stored = LoadTokens();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access, L"at-alice");
  EXPECT_FALSE(stored->refresh.empty());
  EXPECT_EQ(stored->subject, L"sub-alice");
  EXPECT_EQ(stored->expires_at, pump_.Clock().unix_seconds() + 3600);

  AuthSession restored;
  EXPECT_TRUE(restored.SignedIn);
  EXPECT_EQ(restored.Subject, L"sub-alice");
  EXPECT_EQ(restored.Email, L"alice@example.com");
  const int calls = TokenCalls();
  EXPECT_EQ(pump_.Await(restored.GetAccessTokenAsync()), L"at-alice");
  EXPECT_EQ(TokenCalls(), calls);  // a fresh token is handed out without a request
}

struct FailedSignIn {
  const char* name;
  std::function<void(SessionTest&)> setup;
  std::wstring error;
  const char* page;  // what the browser is shown
};

TEST_F(SessionTest, EveryFailedSignInEndsWithItsErrorAndTheBrowserIsNotToldItSucceeded) {
  const std::vector<FailedSignIn> cases = {
      {"provider refusal",
       [](SessionTest& t) { t.idp_->WithState([](auto& s) { s.authorize_error = "access_denied"; }); }, L"canceled",
       "Sign-in canceled"},
      {"provider error", [](SessionTest& t) { t.idp_->WithState([](auto& s) { s.authorize_error = "server_error"; }); },
       L"server_error", "Sign-in didn't complete"},
      {"empty error", [](SessionTest& t) { t.browse_ = t.CallbackWith("error=&state={state}"); },
       L"Sign-in didn't complete.", "Sign-in didn't complete"},
      {"no code", [](SessionTest& t) { t.idp_->WithState([](auto& s) { s.omit_code = true; }); }, L"no_code",
       "Sign-in didn't complete"},
      {"token endpoint down", [](SessionTest& t) { t.idp_->Http().AddFailure(FailOn("/oauth2/token", 503)); },
       L"Token exchange failed.", "Sign-in didn't complete"},
      {"code refused",
       [](SessionTest& t) { t.idp_->Http().AddFailure(FailOn("/oauth2/token", 400, R"({"error":"invalid_grant"})")); },
       L"Token exchange failed.", "Sign-in didn't complete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_->Http().ClearFailures();
    idp_->WithState([](testing::IdpState& s) {
      s.authorize_error.clear();
      s.omit_code = false;
      s.state_override.clear();
    });
    browse_ = [this](const std::string& u) { return DefaultBrowse(u); };
    {
      std::lock_guard lk(mu_);
      browsed_.clear();
    }
    c.setup(*this);
    AuthSession session;
    SignInResult r = SignInThatFails(session);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.subject, L"");
    EXPECT_FALSE(session.SignedIn);
    EXPECT_FALSE(LoadTokens());
    auto browsed = Browsed();
    ASSERT_EQ(browsed.size(), 1u);
    EXPECT_NE(browsed[0].callback_body.find(c.page), std::string::npos) << browsed[0].callback_body;
    EXPECT_EQ(browsed[0].callback_body.find("You're signed in"), std::string::npos);
  }
}

TEST_F(SessionTest, ABrowserThatCannotOpenFreesThePortAtOnce) {
  launch_throws_ = true;
  AuthSession session;
  SignInResult r = ParseSignInResult(pump_.Await(session.SignInAsync()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, L"Couldn't open the browser.");
  {
    platform::StreamSocketListener probe;
    EXPECT_NO_THROW(probe.BindEndpoint("127.0.0.1", std::to_string(port_)));
  }
  // The next try works right away.
  launch_throws_ = false;
  r = ParseSignInResult(pump_.Await(session.SignInAsync()));
  EXPECT_TRUE(r.ok) << to_utf8(r.error);
}

// Whoever holds the port, on either loopback address, would be handed the
// code and could answer the browser as it liked: the browser is not opened
// and the sign-in says why at once.
TEST_F(SessionTest, APortSomeoneElseHoldsEndsTheSignInAtOnceWithoutOpeningTheBrowser) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    platform::StreamSocketListener other;  // another user's listener, or another sign-in
    other.BindEndpoint(host, std::to_string(port_));
    AuthSession session;
    SignInResult r = ParseSignInResult(pump_.Await(session.SignInAsync()));
    EXPECT_FALSE(r.ok);
    const std::wstring port = std::to_wstring(port_);
    EXPECT_EQ(r.error, L"Couldn't listen on localhost:" + port + L" for the sign-in: another program is using port " +
                           port + L" (is another sign-in open?). Close it and try again.");
    std::lock_guard lk(mu_);
    EXPECT_TRUE(launches_.empty());
  }
}

// Callbacks without the sign-in's state, from a local program, a web page or
// a stale tab of an earlier sign-in, are answered and ignored: the real
// redirect that follows still signs the user in.
TEST_F(SessionTest, ForgedCallbacksDoNotEndTheSignIn) {
  std::vector<int> forged_statuses;
  browse_ = [this, &forged_statuses](const std::string& url) {
    for (const char* forged : {"/callback?code=x&state=guess", "/callback?code=x", "/callback"}) {
      forged_statuses.push_back(HttpGet(port_, forged).callback_status);
    }
    return DefaultBrowse(url);
  };
  AuthSession session;
  SignInResult r = ParseSignInResult(pump_.Await(session.SignInAsync()));
  EXPECT_TRUE(r.ok) << to_utf8(r.error);
  EXPECT_EQ(r.subject, L"sub-alice");
  auto browsed = Browsed();
  ASSERT_EQ(browsed.size(), 1u);
  EXPECT_NE(browsed[0].callback_body.find("You're signed in"), std::string::npos);
  EXPECT_EQ(forged_statuses, (std::vector<int>{400, 400, 400}));
}

// Any local user can read the sign-in address, and so its state, on the
// browser's command line. A refusal that carries the state, and a code with
// the state that the provider refuses, are shown in the browser that sent
// them and end nothing: the real redirect that follows signs the user in.
TEST_F(SessionTest, AFailedCallbackWithTheRealStateDoesNotEndTheSignIn) {
  std::vector<testing::BrowseResult> failed;
  browse_ = [this, &failed](const std::string& url) {
    const std::string state = QueryValue(url, "state");
    failed.push_back(HttpGet(port_, "/callback?error=access_denied&state=" + state));
    failed.push_back(HttpGet(port_, "/callback?code=not-a-code&state=" + state));
    return DefaultBrowse(url);
  };
  AuthSession session;
  SignInResult r = ParseSignInResult(pump_.Await(session.SignInAsync()));
  EXPECT_TRUE(r.ok) << to_utf8(r.error);
  EXPECT_EQ(r.subject, L"sub-alice");
  EXPECT_TRUE(LoadTokens());
  auto browsed = Browsed();
  ASSERT_EQ(browsed.size(), 1u);
  EXPECT_NE(browsed[0].callback_body.find("You're signed in"), std::string::npos);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_NE(failed[0].callback_body.find("Sign-in canceled"), std::string::npos) << failed[0].callback_body;
  EXPECT_NE(failed[1].callback_body.find("Sign-in didn't complete"), std::string::npos) << failed[1].callback_body;
}

// A redirect whose state is not this sign-in's leaves it waiting for the real
// one until its time limit.
TEST_F(SessionTest, ARedirectWithAnotherStateLeavesTheSignInWaitingUntilItsTimeLimit) {
  idp_->WithState([](testing::IdpState& s) { s.state_override = "forged"; });
  AuthSession session;
  auto op = session.SignInAsync();
  ASSERT_TRUE(pump_.RunUntil([&] { return !Browsed().empty(); }));
  auto browsed = Browsed();
  EXPECT_EQ(browsed[0].callback_status, 400);
  EXPECT_EQ(browsed[0].callback_body.find("You're signed in"), std::string::npos);
  pump_.RunUntilIdle();
  EXPECT_EQ(op.Status(), platform::AsyncStatus::Started);
  pump_.Advance(std::chrono::seconds(180));
  EXPECT_EQ(ParseSignInResult(pump_.Await(op)).error, L"listener_failed");
  EXPECT_FALSE(LoadTokens());
}

TEST_F(SessionTest, ABrowserThatNeverComesBackEndsAfter180Seconds) {
  browse_ = nullptr;  // the launch is recorded, nobody follows it
  AuthSession session;
  auto op = session.SignInAsync();
  pump_.Advance(std::chrono::seconds(179));
  pump_.RunUntilIdle();
  EXPECT_EQ(op.Status(), platform::AsyncStatus::Started);
  pump_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(ParseSignInResult(pump_.Await(op)).error, L"listener_failed");
}

TEST_F(SessionTest, ATokenIsRefreshedFrom30SecondsBeforeItsExpiry) {
  StoreAlice(31);
  AuthSession session;
  EXPECT_TRUE(session.SignedIn);
  EXPECT_EQ(pump_.Await(session.GetAccessTokenAsync()), L"stale-access");
  EXPECT_EQ(TokenCalls(), 0);

  StoredTokens before = StoreAlice(30);
  EXPECT_EQ(pump_.Await(session.GetAccessTokenAsync()), L"at-alice");
  EXPECT_EQ(TokenCalls(), 1);
  auto after = LoadTokens();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->refresh, before.refresh);  // the reply had no new refresh token
  EXPECT_EQ(after->expires_at, pump_.Clock().unix_seconds() + 3600);
  auto form = idp_->Http().RequestsTo("POST", "/oauth2/token").back().body;
  EXPECT_EQ(form,
            "grant_type=refresh_token&client_id=7ks2p4nq8d1vx6m3c9r0tjh5wb&refresh_token=" + to_utf8(before.refresh));
}

TEST_F(SessionTest, NothingStoredGivesNoTokenAndStartsNothing) {
  AuthSession session;
  EXPECT_FALSE(session.SignedIn);
  EXPECT_EQ(pump_.Await(session.GetAccessTokenAsync()), L"");
  EXPECT_EQ(TokenCalls(), 0);
  EXPECT_EQ(Logouts(), 0);
}

struct RefreshOutcome {
  const char* name;
  std::function<void(SessionTest&)> setup;
  bool signs_out;
};

TEST_F(SessionTest, OnlyADefiniteRefusalOfTheRefreshSignsTheUserOut) {
  const std::vector<RefreshOutcome> cases = {
      {"refresh token revoked", [](SessionTest& t) { t.idp_->RevokeRefreshTokens(); }, true},
      {"client refused",
       [](SessionTest& t) { t.idp_->Http().AddFailure(FailOn("/oauth2/token", 401, R"({"error":"invalid_client"})")); },
       true},
      {"server error", [](SessionTest& t) { t.idp_->Http().AddFailure(FailOn("/oauth2/token", 500)); }, false},
      {"unavailable", [](SessionTest& t) { t.idp_->Http().AddFailure(FailOn("/oauth2/token", 503)); }, false},
      {"other 400",
       [](SessionTest& t) {
         t.idp_->Http().AddFailure(FailOn("/oauth2/token", 400, R"({"error":"invalid_request"})"));
       },
       false},
      {"connection dropped",
       [](SessionTest& t) { t.idp_->Http().AddFailure(FailOn("/oauth2/token", 0, {}, testing::Failure::Kind::Drop)); },
       false},
      {"unreadable 200", [](SessionTest& t) { t.idp_->Http().AddFailure(FailOn("/oauth2/token", 200, "<html>")); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    idp_->Http().ClearFailures();
    logouts_ = 0;
    StoredTokens stored = StoreAlice(0);
    AuthSession session;
    c.setup(*this);
    EXPECT_EQ(pump_.Await(session.GetAccessTokenAsync()), L"");
    if (c.signs_out) {
      EXPECT_FALSE(LoadTokens());
      EXPECT_FALSE(session.SignedIn);
      EXPECT_EQ(session.Subject, L"");
      EXPECT_EQ(session.Email, L"");
      EXPECT_TRUE(LogoutRan());
    } else {
      auto kept = LoadTokens();
      ASSERT_TRUE(kept);
      EXPECT_EQ(kept->refresh, stored.refresh);
      EXPECT_TRUE(session.SignedIn);
      EXPECT_EQ(session.Subject, L"sub-alice");
      // Once the provider answers again the same sign-in is refreshed.
      idp_->Http().ClearFailures();
      EXPECT_EQ(pump_.Await(session.GetAccessTokenAsync()), L"at-alice");
      EXPECT_EQ(Logouts(), 0);
    }
  }
}

TEST_F(SessionTest, RefreshesAreJoinedIntoOneRequest) {
  StoreAlice(0);
  AuthSession session;
  GateTokenEndpoint();
  auto a = session.GetAccessTokenAsync();
  auto b = session.GetAccessTokenAsync();
  WaitForArrivals(1);
  Release();
  EXPECT_EQ(pump_.Await(a), L"at-alice");
  EXPECT_EQ(pump_.Await(b), L"at-alice");
  EXPECT_EQ(arrived_.load(), 1);
}

TEST_F(SessionTest, ARefreshThatFinishesAfterSignOutDoesNotSignTheUserBackIn) {
  StoreAlice(0);
  AuthSession session;
  GateTokenEndpoint();
  auto pending = session.GetAccessTokenAsync();
  WaitForArrivals(1);
  session.SignOut();
  EXPECT_TRUE(LogoutRan());
  Release();
  EXPECT_EQ(pump_.Await(pending), L"");
  EXPECT_FALSE(LoadTokens());
  EXPECT_FALSE(session.SignedIn);
  EXPECT_EQ(session.Subject, L"");
}

TEST_F(SessionTest, SignOutClearsTheStoreAndTheProfile) {
  StoreAlice(3600);
  AuthSession session;
  ASSERT_TRUE(session.SignedIn);
  session.SignOut();
  EXPECT_TRUE(LogoutRan());
  EXPECT_FALSE(LoadTokens());
  EXPECT_FALSE(session.SignedIn);
  EXPECT_EQ(session.Email, L"");
  EXPECT_EQ(pump_.Await(session.GetAccessTokenAsync()), L"");
  EXPECT_FALSE(AuthSession().SignedIn);
}

TEST_F(SessionTest, ASignInReplyWithoutIdTokenStillSignsInWithAnEmptyProfile) {
  idp_->WithState([](testing::IdpState& s) { s.omit_id_token = true; });
  AuthSession session;
  SignInResult r = ParseSignInResult(pump_.Await(session.SignInAsync()));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.subject, L"");
  EXPECT_TRUE(session.SignedIn);
  EXPECT_EQ(session.Email, L"");
  auto stored = LoadTokens();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, L"");
}

// The bytes of every file the store may use (vault and sealed file), by name.
std::map<std::string, std::string> StoreFiles(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() == ".pem") continue;
    out[e.path().string()] = platform::ReadFileBytes(e.path()).value_or("");
  }
  return out;
}

// A token endpoint that answers 200 (or anything) without a usable access
// token never replaces the stored sign-in: not by a refresh, not by a new
// sign-in; the store is byte-for-byte what it was and nobody is signed out.
TEST_F(SessionTest, AHostileTokenEndpointNeverReplacesTheStoredSignIn) {
  using testing::Hostile;
  for (Hostile h :
       {Hostile::NoAccessToken, Hostile::EmptyAccessToken, Hostile::NumberAccessToken, Hostile::Null,
        Hostile::EmptyObject, Hostile::EmptyBody, Hostile::Html, Hostile::Garbage, Hostile::Escapes, Hostile::Status500,
        Hostile::Status502Html, Hostile::Reset, Hostile::CutAfterHeaders, Hostile::Huge, Hostile::Endless}) {
    SCOPED_TRACE(testing::HostileName(h));
    idp_->WithState([](testing::IdpState& s) { s.token_hostile.reset(); });
    logouts_ = 0;
    StoreAlice(0);  // due for a refresh
    const auto before = StoreFiles(root_);
    ASSERT_FALSE(before.empty());
    AuthSession session;
    idp_->WithState([h](testing::IdpState& s) { s.token_hostile = h; });
    const int calls = TokenCalls();

    EXPECT_EQ(pump_.Await(session.GetAccessTokenAsync()), L"");
    EXPECT_EQ(TokenCalls(), calls + 1);  // the refresh was asked for
    EXPECT_EQ(StoreFiles(root_), before);
    EXPECT_TRUE(session.SignedIn);
    EXPECT_EQ(session.Subject, L"sub-alice");

    {
      std::lock_guard lk(mu_);
      browsed_.clear();
    }
    SignInResult r = SignInThatFails(session);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, L"Token exchange failed.");
    EXPECT_EQ(TokenCalls(), calls + 2);  // and the code exchange
    EXPECT_EQ(StoreFiles(root_), before);
    EXPECT_TRUE(session.SignedIn);
    EXPECT_EQ(session.Subject, L"sub-alice");
    auto browsed = Browsed();
    ASSERT_EQ(browsed.size(), 1u);
    EXPECT_EQ(browsed[0].callback_body.find("You're signed in"), std::string::npos);
    EXPECT_EQ(Logouts(), 0);
  }
}

// A token endpoint that takes the request and never answers: the request's
// own time limit (60 s on the platform clock) ends the refresh and the code
// exchange, and the stored sign-in stays as it was.
TEST_F(SessionTest, ATokenEndpointThatNeverAnswersKeepsTheStoredSignIn) {
  StoreAlice(0);
  const auto before = StoreFiles(root_);
  AuthSession session;
  idp_->WithState([](testing::IdpState& s) { s.token_hostile = testing::Hostile::Hang; });
  const int calls = TokenCalls();
  auto refresh = session.GetAccessTokenAsync();
  ASSERT_TRUE(pump_.RunUntil([&] { return TokenCalls() == calls + 1; }));
  pump_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(pump_.Await(refresh), L"");
  EXPECT_EQ(StoreFiles(root_), before);
  EXPECT_TRUE(session.SignedIn);

  auto signIn = session.SignInAsync();
  ASSERT_TRUE(pump_.RunUntil([&] { return TokenCalls() == calls + 2; }));
  pump_.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(pump_.RunUntil([&] { return BrowsedCount() == 1; }));  // told it failed; the sign-in waits on
  pump_.Advance(std::chrono::seconds(180 - 61));
  EXPECT_EQ(ParseSignInResult(pump_.Await(signIn)).error, L"Token exchange failed.");
  EXPECT_EQ(StoreFiles(root_), before);
  EXPECT_TRUE(session.SignedIn);
  EXPECT_EQ(Logouts(), 0);
}

// The token requests carry the refresh token, or the code and its verifier:
// a 307 or 308 from the token endpoint is not followed to the other origin
// (which would be sent them and whose answer would become the sign-in), it
// fails the request and the stored sign-in stays.
TEST_F(SessionTest, TheTokenEndpointsRedirectsAreNotFollowed) {
  auto other = StartOtherOrigin();
  other->Route("POST", "/oauth2/token", [](const testing::Request&) {
    return testing::Response::Json(R"({"access_token":"at-other","refresh_token":"rt-other","expires_in":3600})");
  });
  for (int status : {302, 307, 308}) {
    SCOPED_TRACE(status);
    idp_->Http().Route("POST", "/oauth2/token", [&other, status](const testing::Request&) {
      return testing::Response::Status(status).WithHeader("Location", other->BaseUrl() + "/oauth2/token");
    });
    StoreAlice(0);  // due for a refresh
    const auto before = StoreFiles(root_);
    AuthSession session;
    EXPECT_EQ(pump_.Await(session.GetAccessTokenAsync()), L"");
    EXPECT_EQ(StoreFiles(root_), before);
    EXPECT_TRUE(session.SignedIn);

    {
      std::lock_guard lk(mu_);
      browsed_.clear();
    }
    SignInResult r = SignInThatFails(session);
    EXPECT_EQ(r.error, L"Token exchange failed.");
    EXPECT_EQ(StoreFiles(root_), before);
    Browsed();
  }
  EXPECT_EQ(other->RequestCount(), 0u);
  EXPECT_EQ(Logouts(), 0);
}

TEST(SignInResultText, RoundTripsAndReadsBadTextAsParseFailed) {
  SignInResult r = ParseSignInResult(MakeSignInResult(true, L"sub-1", L""));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.subject, L"sub-1");
  r = ParseSignInResult(MakeSignInResult(false, L"", L"canceled"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, L"canceled");
  r = ParseSignInResult(L"[1]");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, L"parse_failed");
  r = ParseSignInResult(L"{}");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, L"");
}

}  // namespace
}  // namespace pelora::auth::test
