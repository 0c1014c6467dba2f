// Live-status watchers against the fake's websockets: messages reach the
// owner's UI queue, the handshake carries the analytics headers and the
// token, and each kind of close gives its report (or none).
#include "PeloraWindows/orchestrator/watchers.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client_fixture.h"

namespace pelora::orchestrator::testing {
namespace {

using namespace std::chrono_literals;

// What an owner does: post every report to the UI queue, where the test
// reads it, and note that it ran on the UI thread.
struct Reports {
  // One queued task appends to statuses and stages together, so the same index in both belongs to
  // the same message.
  std::vector<std::wstring> statuses;
  std::vector<std::optional<std::wstring>> stages;
  std::vector<uint16_t> closes;
  std::vector<std::wstring> lists;
  // Combined with &=, so a single report on the wrong thread keeps it false until the reports are
  // reset.
  bool all_on_ui = true;
};

// The callbacks handed to a watcher only queue a task; the reports change when the pump runs it.
// They hold a pointer to the fixture, which outlives the watchers because those are locals of the
// test bodies.
class ApiWatcherTest : public ApiClientTest {
 protected:
  WorkstationWatcher::StatusCallback StatusToUi() {
    auto queue = pump_.Queue();
    return [this, queue](const std::wstring& status, const std::optional<std::wstring>& stage) {
      // The task runs after the callback has returned, so it takes copies of status and stage, not
      // the references.
      queue.TryEnqueue([this, queue, status, stage] {
        reports_.all_on_ui &= queue.HasThreadAccess();
        reports_.statuses.push_back(status);
        reports_.stages.push_back(stage);
      });
    };
  }
  WorkstationWatcher::CloseCallback CloseToUi() {
    auto queue = pump_.Queue();
    return [this, queue](uint16_t code) { queue.TryEnqueue([this, code] { reports_.closes.push_back(code); }); };
  }
  WorkstationsListWatcher::MessageCallback ListToUi() {
    auto queue = pump_.Queue();
    return [this, queue](const std::wstring& text) {
      queue.TryEnqueue([this, queue, text] {
        reports_.all_on_ui &= queue.HasThreadAccess();
        reports_.lists.push_back(text);
      });
    };
  }
  // Runs the queue while it waits, which is what lets queued reports arrive. Gives false if the
  // condition still fails after ten seconds.
  bool WaitFor(const std::function<bool()>& done) { return pump_.RunUntil(done, 10s); }
  // Peers are numbered from 0, so Peer(1) waits until two sockets have connected.
  std::shared_ptr<pelora::testing::WebSocketPeer> Peer(size_t index) {
    EXPECT_TRUE(fake_.DefaultHost().WaitForWebSockets(index + 1, 10s));
    return fake_.DefaultHost().WebSockets().at(index);
  }

  Reports reports_;
};

TEST_F(ApiWatcherTest, StatusReachesTheUiQueueWithItsStage) {
  WorkstationWatcher watcher;
  watcher.Start(Base(), L"ws-design", L"token-ada", StatusToUi(), CloseToUi());
  // The fake sends the current status as soon as a watch opens, so one report comes before the
  // test changes anything.
  ASSERT_TRUE(WaitFor([&] { return reports_.statuses.size() == 1; }));
  EXPECT_EQ(reports_.statuses[0], L"running");
  EXPECT_EQ(reports_.stages[0].value_or(L"-"), L"ready");

  auto client = Client();
  EXPECT_EQ(Run(client->PauseWorkstationAsync(L"ws-design")), Ok);
  ASSERT_TRUE(WaitFor([&] { return reports_.statuses.size() == 2; }));
  EXPECT_EQ(reports_.statuses[1], L"paused");

  // Messages the owner must not see: "unknown", no status, not JSON.
  auto peer = Peer(0);
  peer->Send(R"({"status":"unknown"})");
  peer->Send(R"({"runtime":{}})");
  peer->Send("garbage");
  // Messages on one socket keep their order. Once this valid one arrives as the third status, the
  // three before it have been handled and dropped, with no need for a timed wait.
  peer->Send(R"({"status":"starting"})");
  ASSERT_TRUE(WaitFor([&] { return reports_.statuses.size() == 3; }));
  EXPECT_EQ(reports_.statuses[2], L"starting");
  // The message has no "runtime" object, so the stage is unset.
  EXPECT_FALSE(reports_.stages[2].has_value());
  EXPECT_TRUE(reports_.all_on_ui);
  watcher.Stop();
}

TEST_F(ApiWatcherTest, HandshakeCarriesHeadersAndTheEncodedToken) {
  // The user is added before connecting so that the fake accepts a token whose characters need
  // escaping.
  fake_.WithState([](nlohmann::json& s) { s["users"].push_back({{"sub", "user-x"}, {"token", "a+b/c="}}); });
  WorkstationsListWatcher watcher;
  watcher.Start(Base(), L"a+b/c=", ListToUi());
  auto peer = Peer(0);
  const auto& hs = peer->Handshake();
  // PercentEncodeToken turns + into %2B, / into %2F and = into %3D. A raw + in a query is commonly
  // read as a space, which would change the token.
  EXPECT_EQ(hs.target, "/v1/workstations/watch?access_token=a%2Bb%2Fc%3D");
  EXPECT_EQ(hs.HeaderValue("X-Pelora-Platform"), "windows");
  EXPECT_EQ(hs.HeaderValue("X-Pelora-Version"), "1.2.3");
  EXPECT_FALSE(hs.HasHeader("X-Pelora-Session")) << "a header the socket can't carry ends the list";
  // ApplySocketHeaders stops at the first header that can't be sent. Those already set still go
  // out, and the connection is made without the rest.
  EXPECT_FALSE(hs.HasHeader("X-Pelora-Client"));
  // The token travels in the address, so the handshake has no Authorization header.
  EXPECT_FALSE(hs.HasHeader("Authorization"));
  ASSERT_TRUE(WaitFor([&] { return reports_.lists.size() == 1; }));
  watcher.Stop();
}

// Unlike the status watcher, the list watcher does not parse or filter: it widens the text and
// hands it over.
TEST_F(ApiWatcherTest, ListMessagesArePassedOnWhole) {
  WorkstationsListWatcher watcher;
  watcher.Start(Base(), L"token-ada", ListToUi());
  ASSERT_TRUE(WaitFor([&] { return reports_.lists.size() == 1; }));
  EXPECT_EQ(ParseWorkstations(reports_.lists[0]).size(), 3u);
  auto client = Client();
  EXPECT_NE(Run(client->CreateWorkstationAsync(L"Fourth", L"1080p60", L"", L"org-acme", {}, false)), L"");
  // Creating a workstation makes the fake send the full list again, so the second message holds
  // four entries and not just the new one.
  ASSERT_TRUE(WaitFor([&] { return reports_.lists.size() == 2; }));
  EXPECT_EQ(ParseWorkstations(reports_.lists[1]).size(), 4u);
  // Text that is not JSON reaches the owner as well, so the owner has to be ready for it.
  Peer(0)->Send("not json at all");
  ASSERT_TRUE(WaitFor([&] { return reports_.lists.size() == 3; }));
  EXPECT_EQ(reports_.lists[2], L"not json at all");
  EXPECT_TRUE(reports_.all_on_ui);
}

// The codes stand for a policy violation, a normal close and a server error. Even the normal one
// is reported; the owner decides what each means.
TEST_F(ApiWatcherTest, EachCloseCodeReachesTheOwner) {
  for (uint16_t code : {uint16_t{1008}, uint16_t{1000}, uint16_t{1011}}) {
    // The waits below look for exactly one report, so counts from the round before must be
    // cleared.
    reports_ = {};
    fake_.DefaultHost().ClearRequests();
    WorkstationWatcher watcher;
    watcher.Start(Base(), L"ws-design", L"token-ada", StatusToUi(), CloseToUi());
    // The first status shows that the watch is open; closing earlier could find no socket to
    // close.
    ASSERT_TRUE(WaitFor([&] { return reports_.statuses.size() == 1; }));
    fake_.CloseWorkspaceWatches("ws-design", code, "bye");
    ASSERT_TRUE(WaitFor([&] { return reports_.closes.size() == 1; })) << code;
    EXPECT_EQ(reports_.closes[0], code);
    watcher.Stop();
  }
}

// Access is checked beyond the handshake: Bob's socket is already open when the grants go, and the
// fake closes it.
TEST_F(ApiWatcherTest, LosingAccessClosesWith1008) {
  WorkstationWatcher watcher;
  watcher.Start(Base(), L"ws-design", L"token-bob", StatusToUi(), CloseToUi());
  ASSERT_TRUE(WaitFor([&] { return reports_.statuses.size() == 1; }));
  // Ada takes ws-design away from Bob: no direct access, no workspace grant.
  auto client = Client();
  EXPECT_NE(Run(client->SetOrgPersonWorkspacesAsync(L"org-acme", L"user-bob", LR"({"workspace_ids":[]})")), L"");
  EXPECT_NE(Run(client->SetWorkspacePeopleAsync(L"ws-design", LR"({"subs":[]})")), L"");
  ASSERT_TRUE(WaitFor([&] { return !reports_.closes.empty(); }));
  EXPECT_EQ(reports_.closes[0], 1008);
}

// 1006 is never sent over the wire. It is the code reported locally when a connection ends without
// a close message, as when the fake stops.
TEST_F(ApiWatcherTest, ABrokenConnectionReports1006) {
  WorkstationWatcher watcher;
  watcher.Start(Base(), L"ws-design", L"token-ada", StatusToUi(), CloseToUi());
  ASSERT_TRUE(WaitFor([&] { return reports_.statuses.size() == 1; }));
  fake_.Stop();
  ASSERT_TRUE(WaitFor([&] { return !reports_.closes.empty(); }));
  EXPECT_EQ(reports_.closes[0], 1006);
}

TEST_F(ApiWatcherTest, OwnStopAndRestartReportNothing) {
  WorkstationWatcher watcher;
  watcher.Start(Base(), L"ws-design", L"token-ada", StatusToUi(), CloseToUi());
  ASSERT_TRUE(WaitFor([&] { return reports_.statuses.size() == 1; }));
  // Holding the peer lets the test read the client's close after the watcher has moved to a new
  // socket.
  auto first = Peer(0);

  // A second Start closes the first connection with 1001 "going away".
  watcher.Start(Base(), L"ws-design", L"token-ada", StatusToUi(), CloseToUi());
  // Start calls Stop first, which removes both handlers before it closes the socket. That order
  // keeps the watcher's own 1001 from reaching the owner.
  ASSERT_TRUE(first->WaitForEnd(10s));
  auto client_close = first->ClientClose();
  ASSERT_TRUE(client_close.has_value());
  EXPECT_EQ(client_close->first, 1001);
  EXPECT_EQ(client_close->second, "going away");
  ASSERT_TRUE(WaitFor([&] { return reports_.statuses.size() == 2; }));

  auto second = Peer(1);
  watcher.Stop();
  ASSERT_TRUE(second->WaitForEnd(10s));
  EXPECT_EQ(second->ClientClose().value_or(std::pair<uint16_t, std::string>{0, ""}).first, 1001);
  fake_.DefaultHost().Broadcast(R"({"status":"running"})");
  // The condition is never true, so the pump runs for the full 300 ms and gives a stray report
  // time to show up.
  pump_.RunUntil([] { return false; }, 300ms);
  EXPECT_TRUE(reports_.closes.empty()) << "a watcher's own close is not reported";
  // The two statuses are the opening ones, one from each Start.
  EXPECT_EQ(reports_.statuses.size(), 2u) << "nothing arrives after Stop";
}

TEST_F(ApiWatcherTest, RefusedHandshakeGivesNoStatus) {
  WorkstationWatcher watcher;
  watcher.Start(Base(), L"ws-design", L"wrong-token", StatusToUi(), CloseToUi());
  // Waiting for the request proves that the handshake reached the fake; without that, the lack of
  // a status would show nothing.
  ASSERT_TRUE(fake_.DefaultHost().WaitForRequests(1, 10s));
  pump_.RunUntil([] { return false; }, 300ms);
  EXPECT_TRUE(reports_.statuses.empty());
  EXPECT_EQ(fake_.DefaultHost().WebSockets().size(), 0u) << "the fake refused the upgrade";
  // A bad address raises to the caller without the token in its text.
  try {
    // WatchBase leaves an ftp address as it is, so the socket is what refuses it. Connect then
    // keeps the error code but swaps the text, because the address contains the token.
    watcher.Start(L"ftp://h", L"ws", L"secret-token", StatusToUi(), CloseToUi());
  } catch (const pelora::platform::hresult_error& e) {
    EXPECT_EQ(e.message().find(L"secret-token"), std::wstring::npos);
  }
}

}  // namespace
}  // namespace pelora::orchestrator::testing
