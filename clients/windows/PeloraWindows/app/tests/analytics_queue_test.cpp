// Usage analytics against the loopback fake service: batching, the queue
// limit, the flush timer on the manual clock, opt-out, the quit-time bound
// against a service that never answers, and the exact body of one batch.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/auth/token_store.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/clock.h"
#include "platform/test_pump.h"
#include "testing/fake_service/fake_service.h"

namespace pelora::analytics {
namespace {

namespace fs = std::filesystem;
using platform::AsyncStatus;

// The event queue, the on/off choice and the stored tokens outlive a single test, so the fixture
// resets them around each one. Every test also gets its own data folder.
class AnalyticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs in parallel out of each other's folders. A folder
    // left by an earlier run with the same id is removed first.
    root_ = fs::temp_directory_path() / ("pelora-analytics-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    // Runs after LOCALAPPDATA points at the new folder, because the on/off choice is kept as a
    // file in the data folder.
    ResetForTesting();
    SetEnabled(true);
  }
  void TearDown() override {
    ResetForTesting();
    // Undoes an opt-out made by the test, which would otherwise make the next one drop its events.
    SetEnabled(true);
    auth::ClearTokens();
    fs::remove_all(root_);
  }
  // Points the program at the fake and stores a valid token of its user.
  void UseFake(testing::FakeService& fake) {
    // The fake has to be running before its addresses are read and handed to the program.
    fake.Start();
    orchestrator::SetApiBaseAddresses(util::FromUtf8(fake.DefaultBaseUrl()), util::FromUtf8(fake.EuBaseUrl()));
    auth::StoredTokens t;
    t.access = util::FromUtf8(fake.TokenFor());
    t.refresh = L"r";
    // An hour ahead on the program's own clock, so the token counts as valid when it is stored.
    t.expires_at = platform::current_clock()->unix_seconds() + 3600;
    auth::SaveTokens(t);
  }
  // Gives the number of events in each request, in the order the fake lists them, so one
  // comparison checks both the split and its order.
  static std::vector<size_t> BatchSizes(testing::FakeService& fake) {
    std::vector<size_t> sizes;
    for (const auto& r : fake.RequestsTo("POST", "/v1/events"))
      sizes.push_back(nlohmann::json::parse(r.body)["events"].size());
    return sizes;
  }
  static void Wait(platform::TestPump& pump, const platform::IAsyncAction& op) {
    // Any end of the operation satisfies this, failure included. The tests check the outcome
    // through the requests received or the queue.
    ASSERT_TRUE(pump.RunUntil([&] { return op.Status() != AsyncStatus::Started; }));
  }
  fs::path root_;
};

TEST_F(AnalyticsTest, SixtyEventsLeaveAsThreeRequestsInOrder) {
  testing::FakeService fake(testing::FixtureOptions());
  UseFake(fake);
  platform::TestPump pump;
  for (int i = 0; i < 60; ++i) Track(L"e" + std::to_wstring(i), {Param(L"i", int64_t{i})});
  auto op = FlushAsync();
  Wait(pump, op);
  // 60 events at no more than 25 a request make 25, 25 and 10.
  EXPECT_EQ(BatchSizes(fake), (std::vector<size_t>{25, 25, 10}));
  int expect = 0;
  for (const auto& r : fake.RequestsTo("POST", "/v1/events")) {
    EXPECT_EQ(r.HeaderValue("authorization"), "Bearer " + fake.TokenFor());
    const auto body = nlohmann::json::parse(r.body);
    // The counter runs on across the requests, so an event lost, repeated or moved between batches
    // fails here.
    for (const auto& e : body["events"]) EXPECT_EQ(e["params"]["i"], expect++);
  }
  EXPECT_EQ(expect, 60);
  EXPECT_TRUE(TakeQueue().empty());
}

// The queue holds 100 events. The 101st pushes out e0, so e1 to e100 remain, and TakeQueue hands
// them over in four batches.
TEST_F(AnalyticsTest, HundredFirstEventDropsTheOldest) {
  for (int i = 0; i < 101; ++i) Track(L"e" + std::to_wstring(i));
  auto batches = TakeQueue();
  ASSERT_EQ(batches.size(), 4u);
  size_t total = 0;
  for (auto& b : batches) total += b.size();
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(batches.front().front().name, L"e1");
  EXPECT_EQ(batches.back().back().name, L"e100");
}

TEST_F(AnalyticsTest, OptOutDropsEventsAndTimerSendsNothing) {
  testing::FakeService fake(testing::FixtureOptions());
  UseFake(fake);
  platform::TestPump pump;
  AttachTokenGetter(
      [token = util::FromUtf8(fake.TokenFor())]() -> platform::IAsyncOperation<std::wstring> { co_return token; });
  Track(L"before");
  // Opting out also discards what is already queued: "before" must not turn up in the queue or at
  // the service.
  EXPECT_TRUE(SetEnabled(false));
  // The file's presence means off. Opting in again removes it, as the end of the test checks.
  EXPECT_TRUE(fs::exists(root_ / "Pelora" / "analytics-off"));
  Track(L"while_off");
  EXPECT_TRUE(TakeQueue().empty());
  pump.Advance(kFlushInterval);
  pump.RunUntilIdle();
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/events").empty());
  EXPECT_TRUE(SetEnabled(true));
  EXPECT_FALSE(fs::exists(root_ / "Pelora" / "analytics-off"));
}

TEST_F(AnalyticsTest, FailedOptOutWriteIsReportedAndKeepsTheChoice) {
  // The data folder is a plain file: the marker cannot be written.
  fs::path blocked = root_ / "blocked";
  fs::create_directories(blocked);
  // A plain file now has the name the data folder needs, so the folder cannot be created.
  std::ofstream(blocked / "Pelora") << "not a folder";
  ::setenv("LOCALAPPDATA", blocked.c_str(), 1);
  EXPECT_FALSE(SetEnabled(false));
  // The return value reports the failed write, yet the choice holds in memory and events are
  // dropped at once.
  EXPECT_FALSE(Enabled());
  Track(L"dropped");
  EXPECT_TRUE(TakeQueue().empty());
  // Once the folder can be written, quit stores the choice for the next start.
  fs::remove(blocked / "Pelora");
  FlushOnQuit();
  EXPECT_TRUE(fs::exists(blocked / "Pelora" / "analytics-off"));
  ::setenv("LOCALAPPDATA", root_.c_str(), 1);
}

TEST_F(AnalyticsTest, TimerFlushesEveryThirtySecondsOnTheManualClock) {
  testing::FakeService fake(testing::FixtureOptions());
  UseFake(fake);
  platform::TestPump pump;
  AttachTokenGetter(
      [token = util::FromUtf8(fake.TokenFor())]() -> platform::IAsyncOperation<std::wstring> { co_return token; });
  Track(L"one");
  Track(L"two");
  // One second short of the interval nothing may have been sent; the next second makes the timer
  // due.
  pump.Advance(kFlushInterval - std::chrono::seconds(1));
  pump.RunUntilIdle();
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/events").empty());
  pump.Advance(std::chrono::seconds(1));
  // The request travels over a real loopback socket, so its arrival has to be waited for and does
  // not follow from moving the manual clock.
  ASSERT_TRUE(pump.RunUntil([&] { return fake.RequestsTo("POST", "/v1/events").size() == 1; }));
  EXPECT_EQ(BatchSizes(fake), (std::vector<size_t>{2}));
}

TEST_F(AnalyticsTest, TwentyQueuedEventsPostOneFlush) {
  testing::FakeService fake(testing::FixtureOptions());
  UseFake(fake);
  platform::TestPump pump;
  AttachTokenGetter(
      [token = util::FromUtf8(fake.TokenFor())]() -> platform::IAsyncOperation<std::wstring> { co_return token; });
  for (int i = 0; i < 19; ++i) Track(L"e");
  // 19 events are one short of the number that posts a flush.
  EXPECT_FALSE(State().flush_pending.load());
  for (int i = 0; i < 5; ++i) Track(L"e");  // the 20th posts; the rest add none
  EXPECT_TRUE(State().flush_pending.load());
  // The posted flush runs only when the pump does. By then all 24 events are queued, and since
  // they fit into one batch of 25 they leave in one request.
  ASSERT_TRUE(pump.RunUntil([&] { return fake.RequestsTo("POST", "/v1/events").size() == 1; }));
  pump.RunUntilIdle();
  EXPECT_EQ(BatchSizes(fake), (std::vector<size_t>{24}));
}

TEST_F(AnalyticsTest, SignedOutEventsWaitForATokenButFlushAsyncDropsThem) {
  platform::TestPump pump;
  AttachTokenGetter([]() -> platform::IAsyncOperation<std::wstring> { co_return std::wstring{}; });
  Track(L"kept");
  // The getter gives an empty token, so this flush leaves the event in the queue for a later
  // sign-in.
  FlushNow();
  pump.RunUntilIdle();
  auto kept = TakeQueue();
  ASSERT_EQ(kept.size(), 1u);
  Track(L"dropped");
  // FlushAsync goes by the stored token, not the getter. It takes the events off the queue and,
  // finding no token, does not put them back.
  auto op = FlushAsync();  // no stored token
  Wait(pump, op);
  EXPECT_TRUE(TakeQueue().empty());
}

TEST_F(AnalyticsTest, QuitFlushReturnsWithinItsBoundWhenTheServiceNeverAnswers) {
  // A listener that never accepts: the connection sits in its backlog.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port stays 0, so the system picks a free one. It is read back after the bind to make the
  // address below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::wstring base = L"http://127.0.0.1:" + std::to_wstring(ntohs(a.sin_port));
  orchestrator::SetApiBaseAddresses(base, base);
  auth::StoredTokens t;
  t.access = L"tok";
  t.expires_at = platform::current_clock()->unix_seconds() + 3600;
  auth::SaveTokens(t);

  Track(L"app_open");
  FlushOnQuit(std::chrono::milliseconds(50));  // returns although the send hangs
  // One send still running shows that the call returned because its time was up and not because
  // the send had ended.
  EXPECT_EQ(QuitSendsRunningForTesting(), 1);
  EXPECT_TRUE(TakeQueue().empty());
  // Closing the listener resets the pending connection and ends the sender.
  ::close(fd);
  platform::TestPump pump;
  // Waits for the sender to finish, so that it does not run on into the next test.
  EXPECT_TRUE(pump.RunUntil([] { return QuitSendsRunningForTesting() == 0; }));
}

TEST(AnalyticsBody, ExactBytesOfOneBatch) {
  Batch batch;
  batch.push_back(Event{L"app_open", {}, 1700000000123});
  batch.push_back(Event{L"stream_end",
                        {Param(L"workspace_id", std::wstring(L"w\"1\n")), Param(L"duration_s", int64_t{-5}),
                         Param(L"reason", std::wstring(L"a\x01\b\f\t\r\\/\x7f\u00e9"))},
                        42});
  EXPECT_EQ(EventsBody(batch),
            L"{\"events\":[{\"name\":\"app_open\",\"params\":{},\"at_ms\":1700000000123},"
            L"{\"name\":\"stream_end\",\"params\":{\"workspace_id\":\"w\\\"1\\n\",\"duration_s\":-5,"
            L"\"reason\":\"a\\u0001\\u0008\\u000c\\t\\r\\\\/\x7f\u00e9\"},\"at_ms\":42}]}");
  // An empty batch still gives a complete object with an empty list.
  EXPECT_EQ(EventsBody({}), L"{\"events\":[]}");
}

}  // namespace
}  // namespace pelora::analytics
