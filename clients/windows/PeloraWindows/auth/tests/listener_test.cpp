#include <atomic>
#include <condition_variable>
#include <filesystem>

#include <poll.h>
#include <sys/resource.h>

#include "PeloraWindows/auth/loopback_listener.h"
#include "PeloraWindows/auth/tests/auth_fixture.h"
#include "platform/net/stream_socket.h"
#include "platform/threadpool.h"
#include "testing/kit/other_user.h"

namespace pelora::auth::test {
namespace {

// The code of the platform error that f raises; 0 when it raises none.
int32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::hresult_error& e) {
    return e.code();
  }
  return 0;
}

struct LineCase {
  const char* line;
  bool ok;
  const wchar_t* code;
  const wchar_t* state;
  const wchar_t* error;
};

TEST(ListenerParsing, RequestLinesGiveTheirResults) {
  const LineCase cases[] = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1", true, L"abc", L"xyz", L""},
      {"GET /callback?code=abc&error=access_denied&state=s HTTP/1.1", false, L"", L"", L"access_denied"},
      {"GET /callback?code=one&code=two HTTP/1.1", true, L"two", L"", L""},
      {"GET /callback?code&state=s HTTP/1.1", true, L"", L"s", L""},
      {"GET /callback?error= HTTP/1.1", false, L"", L"", L""},
      {"GET /callback HTTP/1.1", false, L"", L"", L"no_code"},
      {"GET /callback?code=abc", false, L"", L"", L"no_code"},  // no second space
      {"", false, L"", L"", L"no_code"},
      {"GET /callback?&&code=a%2Bb+c&&state=%41 HTTP/1.1", true, L"a+b c", L"A", L""},
      {"GET /callback?error_description=x&state=s HTTP/1.1", false, L"", L"", L"no_code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ListenResult r = ListenResultFromQuery(ParseQuery(QueryFromRequestLine(c.line)));
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.error, c.error);
    // The JSON text carries all four keys back unchanged.
    ListenResult back = ParseListenResult(ListenResultToJson(r));
    EXPECT_EQ(back.ok, r.ok);
    EXPECT_EQ(back.code, r.code);
    EXPECT_EQ(back.state, r.state);
    EXPECT_EQ(back.error, r.error);
  }
  EXPECT_EQ(PathFromRequestLine("GET /callback?code=1 HTTP/1.1"), L"/callback");
  EXPECT_EQ(PathFromRequestLine("GET /favicon.ico HTTP/1.1"), L"/favicon.ico");
}

TEST(ListenerParsing, PercentDecoding) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"a+b", L"a b"},   {L"%41%62", L"Ab"},  {L"%4", L"%4"},       {L"%", L"%"},
      {L"x%zz", L"x%zz"}, {L"%e9", L"\u00e9"}, {L"100%25", L"100%"}, {L"%4x1", L"%4x1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << platform::to_utf8(in);
}

TEST(ListenerParsing, ListenTextsThatAreNotResults) {
  EXPECT_EQ(ParseListenResult(L"").error, L"listener_failed");
  EXPECT_EQ(ParseListenResult(L"not json").error, L"parse_failed");
  EXPECT_EQ(ParseListenResult(L"[]").error, L"parse_failed");
  ListenResult r = ParseListenResult(L"{\"ok\":true}");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, L"");
}

TEST(ListenerPages, OnlySuccessSaysSignedIn) {
  std::string ok = SignInReply(SignInPage::SignedIn);
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n", 0), 0u);
  EXPECT_NE(ok.find("You're signed in"), std::string::npos);
  EXPECT_NE(ok.find("You can close this tab and return to Pelora."), std::string::npos);
  EXPECT_NE(ok.find("<title>Pelora</title>"), std::string::npos);
  for (SignInPage page : {SignInPage::Canceled, SignInPage::Failed}) {
    EXPECT_EQ(SignInReply(page).find("You're signed in"), std::string::npos);
  }
  // A message is shown as text, never as markup.
  std::string failed = SignInReply(SignInPage::Failed, L"<script>x</script>");
  EXPECT_EQ(failed.find("<script>x"), std::string::npos);
  EXPECT_NE(failed.find("&lt;script&gt;x"), std::string::npos);
}

// A real listener on a free port, driven by raw requests.
class ListenerTest : public ::testing::Test {
 public:
  // The browser's redirect with the state "st" ends the listen with its
  // code, and the browser is shown that the sign-in worked.
  void RedirectEnds(LoopbackListener& listener, const platform::IAsyncOperation<std::wstring>& op,
                    const std::string& code, const std::string& host = "127.0.0.1") {
    testing::BrowseResult page;
    std::thread browser([&] { page = HttpGet(port_, "/callback?code=" + code + "&state=st", host); });
    ListenResult r = ParseListenResult(pump_.Await(op));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.code, platform::to_wide(code));
    listener.Finish(SignInPage::SignedIn);
    browser.join();
    EXPECT_EQ(page.callback_status, 200);
  }

  platform::TestPump pump_;
  pelora::testing::ReservedLoopbackPort reserved_;
  int port_ = reserved_.Port();
};

TEST_F(ListenerTest, OtherRequestsDoNotEndTheListenAndTheFirstCallbackWins) {
  auto listener = std::make_shared<LoopbackListener>();
  auto op = listener->ListenAsync(port_, L"st");
  // The browser asks for its site icon first: answered, ignored.
  EXPECT_EQ(HttpGet(port_, "/favicon.ico").callback_status, 404);
  // Anyone on this computer (or a web page) can send a callback: without this
  // sign-in's state it is answered and cannot end the listen, whatever it carries.
  for (const char* forged : {"/callback?code=x&state=guess", "/callback?code=x", "/callback?code=x&state=",
                             "/callback?error=access_denied&state=other", "/callback?error=access_denied",
                             "/callback?state=other", "/callback", "/callback?code=x&state=st2"}) {
    SCOPED_TRACE(forged);
    testing::BrowseResult answer = HttpGet(port_, forged);
    EXPECT_EQ(answer.callback_status, 400);
    EXPECT_NE(answer.callback_body.find("Sign-in didn't complete"), std::string::npos);
  }
  EXPECT_EQ(op.Status(), platform::AsyncStatus::Started);

  testing::BrowseResult page;
  std::thread browser([&] { page = HttpGet(port_, "/callback?code=c1&state=st"); });
  ListenResult r = ParseListenResult(pump_.Await(op));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, L"c1");
  EXPECT_EQ(r.state, L"st");
  // A later callback waits its turn while the first one's code is tried; the
  // first one's success ends the listen, and the later one is told it failed.
  testing::BrowseResult later;
  std::thread second([&] { later = HttpGet(port_, "/callback?code=c2&state=st"); });
  listener->Finish(SignInPage::SignedIn);
  browser.join();
  second.join();
  EXPECT_EQ(page.callback_status, 200);
  EXPECT_NE(page.callback_body.find("You're signed in"), std::string::npos);
  EXPECT_EQ(later.callback_body.find("You're signed in"), std::string::npos);
  EXPECT_EQ(HttpGet(port_, "/callback?code=c3&state=st").callback_status, 0);  // nothing listens any more
}

// The sign-in address, state and all, is on the browser's command line, where
// any local user can read it: a failure with the right state is shown in the
// browser and ends nothing; a code that the sign-in could not use is answered
// and the next one is waited for. With no code that works the listen gives,
// at its time limit, the last failure it saw.
TEST_F(ListenerTest, FailuresWithTheRightStateEndNothing) {
  auto listener = std::make_shared<LoopbackListener>();
  auto op = listener->ListenAsync(port_, L"st");
  const struct {
    const char* query;
    const char* page;
  } failures[] = {
      {"error=access_denied&state=st", "Sign-in canceled"},
      {"error=server_error&state=st", "Sign-in didn't complete"},
      {"state=st", "Sign-in didn't complete"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.query);
    testing::BrowseResult answer = HttpGet(port_, std::string("/callback?") + f.query);
    EXPECT_EQ(answer.callback_status, 200);
    EXPECT_NE(answer.callback_body.find(f.page), std::string::npos);
  }
  pump_.RunUntilIdle();
  EXPECT_EQ(op.Status(), platform::AsyncStatus::Started);

  // A code the exchange refuses: answered with the failure, and the wait goes on.
  testing::BrowseResult refused;
  std::thread first([&] { refused = HttpGet(port_, "/callback?code=forged&state=st"); });
  EXPECT_EQ(ParseListenResult(pump_.Await(op)).code, L"forged");
  auto next = listener->NextAsync(SignInPage::Failed, L"That code was refused.");
  first.join();
  EXPECT_NE(refused.callback_body.find("That code was refused."), std::string::npos);
  pump_.RunUntilIdle();
  EXPECT_EQ(next.Status(), platform::AsyncStatus::Started);

  RedirectEnds(*listener, next, "c1");

  // No code at all until the time limit: the last failure is the result.
  auto late = std::make_shared<LoopbackListener>();
  auto waiting = late->ListenAsync(port_, L"st");
  EXPECT_NE(HttpGet(port_, "/callback?error=access_denied&state=st").callback_body.find("Sign-in canceled"),
            std::string::npos);
  pump_.Advance(kListenTimeout);
  ListenResult r = ParseListenResult(pump_.Await(waiting));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, L"access_denied");
}

TEST_F(ListenerTest, StopFreesThePortAtOnceAndATakenPortFailsAtOnce) {
  auto listener = std::make_shared<LoopbackListener>();
  auto op = listener->ListenAsync(port_, L"st");
  EXPECT_TRUE(listener->Bound());
  auto second = std::make_shared<LoopbackListener>();
  EXPECT_EQ(pump_.Await(second->ListenAsync(port_, L"other")), L"");  // taken
  EXPECT_FALSE(second->Bound());
  listener->Stop();
  EXPECT_EQ(pump_.Await(op), L"");
  for (const char* host : {"127.0.0.1", "::1"}) {
    platform::StreamSocketListener probe;
    EXPECT_NO_THROW(probe.BindEndpoint(host, std::to_string(port_))) << host;
  }
}

// The redirect names localhost, which a browser may resolve to either
// loopback address: the listen holds both, a callback on either is taken,
// and another user holding either one fails the listen at once (and leaves
// the other address free).
TEST_F(ListenerTest, BothLoopbackAddressesAreHeld) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto listener = std::make_shared<LoopbackListener>();
    auto op = listener->ListenAsync(port_, L"st");
    ASSERT_TRUE(listener->Bound());
    platform::StreamSocketListener squatter;
    ASSERT_NE(CodeOf([&] { squatter.BindEndpoint(host, std::to_string(port_)); }), 0) << "left for another user";

    RedirectEnds(*listener, op, "c-v", host);
  }
  for (const auto& [taken, other] : {std::pair{"127.0.0.1", "::1"}, std::pair{"::1", "127.0.0.1"}}) {
    SCOPED_TRACE(taken);
    platform::StreamSocketListener squatter;
    squatter.BindEndpoint(taken, std::to_string(port_));
    auto listener = std::make_shared<LoopbackListener>();
    EXPECT_EQ(pump_.Await(listener->ListenAsync(port_, L"st")), L"");
    EXPECT_FALSE(listener->Bound());
    platform::StreamSocketListener probe;
    EXPECT_NO_THROW(probe.BindEndpoint(other, std::to_string(port_)));
  }
}

TEST_F(ListenerTest, AListenEndsAfter180SecondsOnTheClock) {
  auto listener = std::make_shared<LoopbackListener>();
  auto op = listener->ListenAsync(port_, L"st");
  pump_.Advance(std::chrono::seconds(179));
  EXPECT_EQ(op.Status(), platform::AsyncStatus::Started);
  pump_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(pump_.Await(op), L"");
}

// Connections of another program on this computer, held open by the test:
// each sends its first bytes and then as little as it likes.
class HeldConnections {
 public:
  ~HeldConnections() {
    for (int fd : fds_) ::close(fd);
  }
  // False when a connection could not be made.
  bool Open(int port, size_t n, const std::string& first) {
    for (size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
      }
      if (!first.empty()) ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      std::lock_guard lk(mu_);
      fds_.push_back(fd);
    }
    return true;
  }
  // One more byte of a request line on each (one the listener closed is skipped).
  void SendByte() {
    std::lock_guard lk(mu_);
    for (int fd : fds_) ::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // How many the listener has closed.
  size_t Closed() {
    std::vector<pollfd> ps;
    {
      std::lock_guard lk(mu_);
      for (int fd : fds_) ps.push_back({fd, POLLRDHUP, 0});
    }
    ::poll(ps.data(), ps.size(), 0);
    return static_cast<size_t>(std::count_if(
        ps.begin(), ps.end(), [](const pollfd& p) { return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; }));
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return fds_.size();
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
};

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sends a byte on every connection once a second of real time, as long as it
// lives: each read of a request line then always has something coming.
class Trickler {
 public:
  explicit Trickler(HeldConnections& c)
      : thread_([this, &c] {
          std::unique_lock lk(mu_);
          while (!cv_.wait_for(lk, std::chrono::seconds(1), [&] { return stop_; })) c.SendByte();
        }) {}
  ~Trickler() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// 150 connections that send their request line a byte at a time, then 1,500
// that send nothing, all before the browser's redirect: the program's other
// background work goes on, the listener holds only the newest of them, and
// the listen still ends as it should, with the redirect or at its time limit.
TEST_F(ListenerTest, SlowAndSilentConnectionsStallNeitherTheSignInNorTheProgram) {
  constexpr size_t kTrickling = 150, kSilent = 1500;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 4096) GTEST_SKIP() << "needs 4,096 descriptors";

  for (bool redirect : {true, false}) {
    SCOPED_TRACE(redirect ? "the redirect comes" : "no redirect");
    auto listener = std::make_shared<LoopbackListener>();
    auto op = listener->ListenAsync(port_, L"st");
    const size_t before = OpenDescriptors();
    HeldConnections trickling, silent;
    ASSERT_TRUE(trickling.Open(port_, kTrickling, "GET /callback?code="));
    Trickler trickler(trickling);
    ASSERT_TRUE(silent.Open(port_, kSilent, ""));

    // Every connection has reached the listener once all but the newest
    // kMaxReading are closed; the listener holds no more than those.
    ASSERT_TRUE(
        pump_.RunUntil([&] { return trickling.Closed() + silent.Closed() >= kTrickling + kSilent - kMaxReading; }));
    EXPECT_TRUE(pump_.RunUntil([&] { return OpenDescriptors() <= before + kTrickling + kSilent + kMaxReading + 4; }))
        << OpenDescriptors() - before - kTrickling - kSilent << " of the listener's own";

    // Another task of the program's pool runs meanwhile.
    std::atomic<bool> ran{false};
    platform::thread_pool_post([&] { ran = true; });
    EXPECT_TRUE(pump_.RunUntil([&] { return ran.load(); }));

    if (redirect) {
      RedirectEnds(*listener, op, "c1");
    } else {
      pump_.Advance(kListenTimeout);
      EXPECT_EQ(pump_.Await(op), L"");
    }
    // The end of the listen lets go of every connection it still read.
    EXPECT_TRUE(pump_.RunUntil([&] { return trickling.Closed() + silent.Closed() == kTrickling + kSilent; }));
  }
}

// Holds every thread of the pool, so that what is posted meanwhile (the
// listener's new connections) waits in the pool's queue in the order it came;
// then lets the threads go, one at a time or all.
class PoolHold {
 public:
  PoolHold() : s_(std::make_shared<State>()) {
    for (size_t i = 0; i < platform::thread_pool::kMaxThreads; ++i) {
      platform::thread_pool_post([s = s_] {
        std::unique_lock lk(s->mu);
        ++s->held;
        s->cv.notify_all();
        s->cv.wait(lk, [&] { return s->freed > 0; });
        --s->freed;
      });
    }
  }
  ~PoolHold() { Free(platform::thread_pool::kMaxThreads); }
  // Every thread of the pool is held.
  bool AllHeld() {
    std::unique_lock lk(s_->mu);
    return s_->cv.wait_for(lk, std::chrono::seconds(30),
                           [&] { return s_->held == platform::thread_pool::kMaxThreads; });
  }
  void Free(size_t n) {
    std::lock_guard lk(s_->mu);
    s_->freed += n;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    size_t held = 0;
    size_t freed = 0;
  };
  std::shared_ptr<State> s_;
};

// The browser's side of a callback sent before anything else happens: the
// request is in the listener's socket when this returns; Answer reads the reply.
class SentRequest {
 public:
  SentRequest(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    sent_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }
  ~SentRequest() { ::close(fd_); }
  bool Sent() const { return sent_; }
  std::string Answer() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

// Another user floods the port with new connections from several processes
// that send nothing. A connection that has sent part of its request line
// outlasts silent ones that came after it (the oldest silent one goes first),
// and the browser's redirect, in the socket before the flood, is taken and
// answered, however many come after it. The pool is held while they arrive,
// so the listener meets each flood at once and in order.
TEST_F(ListenerTest, AFloodOfNewConnectionsPushesOutNeitherARequestThatHasArrivedNorOneThatHasBegun) {
  if (!pelora::testing::CanPlantAsOtherUser()) GTEST_SKIP() << "connecting as another user needs root";
  constexpr int kProcesses = 4, kEach = 100;
  auto flood = [&] {
    std::vector<std::unique_ptr<pelora::testing::OtherUserChild>> children;
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(std::make_unique<pelora::testing::OtherUserChild>([port = port_](int report) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int n = 0; n < kEach; ++n) {
          const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
        }
        pelora::testing::OtherUserChild::Report(report, 'c');
      }));
    }
    for (auto& c : children) EXPECT_EQ(c->Next(), 'c') << "a child could not connect";
    return children;
  };
  auto listener = std::make_shared<LoopbackListener>();
  auto op = listener->ListenAsync(port_, L"st");

  HeldConnections begun, silent;
  {
    PoolHold hold;
    ASSERT_TRUE(hold.AllHeld());
    const size_t queued = platform::thread_pool::queued();
    ASSERT_TRUE(begun.Open(port_, 1, "GET /callback?code="));
    ASSERT_TRUE(silent.Open(port_, kMaxReading, ""));
    ASSERT_TRUE(pump_.RunUntil([&] { return platform::thread_pool::queued() >= queued + 1 + kMaxReading; }));
    hold.Free(1);
    ASSERT_TRUE(pump_.RunUntil([&] { return silent.Closed() == 1; }));
  }
  EXPECT_EQ(begun.Closed(), 0u) << "dropped before a silent connection";

  PoolHold hold;
  ASSERT_TRUE(hold.AllHeld());
  const size_t queued = platform::thread_pool::queued();
  SentRequest browser(port_, "/callback?code=c1&state=st");
  ASSERT_TRUE(browser.Sent());
  auto children = flood();
  ASSERT_TRUE(pump_.RunUntil([&] { return platform::thread_pool::queued() >= queued + 1 + kProcesses * kEach; }));
  hold.Free(1);
  ListenResult r = ParseListenResult(pump_.Await(op));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, L"c1");
  listener->Finish(SignInPage::SignedIn);
  const std::string answer = browser.Answer();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_NE(answer.find("You're signed in"), std::string::npos);
}

// The request line must come whole within kRequestDeadline of the
// connection, however steadily its bytes arrive; the listen goes on.
TEST_F(ListenerTest, ARequestLineHasOneDeadlineForTheWholeOfIt) {
  auto listener = std::make_shared<LoopbackListener>();
  auto op = listener->ListenAsync(port_, L"st");
  const size_t timers = pump_.Clock().pending();  // the listen's own time limit
  HeldConnections slow;
  ASSERT_TRUE(slow.Open(port_, 1, "GET /callback?code=c0&state=s"));
  ASSERT_TRUE(pump_.RunUntil([&] { return pump_.Clock().pending() == timers + 1; }));  // being read
  for (int second = 1; second < kRequestDeadline.count(); ++second) {
    slow.SendByte();
    pump_.Advance(std::chrono::seconds(1));
    ASSERT_EQ(slow.Closed(), 0u) << "after " << second << " s";
  }
  slow.SendByte();
  pump_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(pump_.RunUntil([&] { return slow.Closed() == 1; }));
  EXPECT_EQ(op.Status(), platform::AsyncStatus::Started);

  RedirectEnds(*listener, op, "c1");
}

}  // namespace
}  // namespace pelora::auth::test
