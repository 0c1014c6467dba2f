// The client core against the scripted TLS server: request heads, pinning and
// the client certificate, the connection pool, the retry rule and the watchdog.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/files/tests/dav_fixture.h"

namespace pelora::client::files {
namespace {

using namespace testsupport;
using tw::DavReply;
using tw::DavRequestRecord;

using DavCore = ScriptedPeer;

// Moves the manual clock on by `step` seconds and runs a watchdog pass, until
// the call ends or 50 passes went by. The request thread may touch its
// activity time just after the server saw the request, so the first pass past
// the limit need not end the call yet.
void passWatchdogUntilDone(std::future<TDavResult>& call, ManualClock& clock, DavClient& client, int64_t step) {
  for (int i = 0; i < 50 && !ready(call, std::chrono::milliseconds(100)); ++i) {
    clock.advanceSeconds(step);
    client.watchdogPass();
  }
}

TEST_F(DavCore, NamespaceRequestsCarryTheirHeadsAndBodies) {
  onRequest([](const DavRequestRecord& r) {
    if (r.method == "PROPFIND") return DavReply::answer(404);
    return DavReply::answer(r.method == "DELETE" ? 204 : 201);
  });
  DavClient client(config());
  std::vector<TDavEntry> entries(1);
  EXPECT_EQ(client.propfind("/Docs/My File", true, entries).status, 404);
  EXPECT_EQ(entries.size(), 1u) << "a non-207 reply leaves the entries alone";
  TDavResult made = client.mkcol("/Docs/New \xC3\xBC");
  EXPECT_EQ(made.status, 201);
  EXPECT_TRUE(made.text.empty());
  EXPECT_EQ(client.move("/Docs/a b", "/Docs/c d", false).status, 201);
  EXPECT_EQ(client.move("/x", "/y", true).status, 201);
  EXPECT_EQ(client.remove("/Docs/a%b").status, 204);

  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 5u);
  const DavRequestRecord& find = requests[0];
  EXPECT_EQ(find.method, "PROPFIND");
  EXPECT_EQ(find.target, "/Docs/My%20File");
  EXPECT_EQ(find.header("Host"), "127.0.0.1");
  EXPECT_EQ(find.header("User-Agent"), "pelora-files-client");
  EXPECT_EQ(find.header("Depth"), "1");
  EXPECT_EQ(find.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(find.header("Content-Length"), "90");
  EXPECT_EQ(find.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/></D:propfind>");
  EXPECT_NE(find.header("Connection"), "close");

  EXPECT_EQ(requests[1].method, "MKCOL");
  EXPECT_EQ(requests[1].target, "/Docs/New%20%C3%BC");
  EXPECT_FALSE(requests[1].hasHeader("Content-Length"));
  EXPECT_FALSE(requests[1].hasHeader("Transfer-Encoding"));
  EXPECT_EQ(requests[2].header("Destination"), "/Docs/c%20d");
  EXPECT_EQ(requests[2].header("Overwrite"), "F");
  EXPECT_EQ(requests[3].header("Overwrite"), "T");
  EXPECT_EQ(requests[4].method, "DELETE");
  EXPECT_EQ(requests[4].target, "/Docs/a%25b");
  EXPECT_EQ(server->connectionsAccepted(), 1u) << "one pooled connection serves them all";
}

TEST_F(DavCore, MultistatusThatDoesNotReadIsAParseError) {
  onRequest([](const DavRequestRecord&) { return DavReply::answer(207, "<html>oops"); });
  DavClient client(config());
  std::vector<TDavEntry> entries(2);
  TDavResult result = client.propfind("/", true, entries);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.text, "multistatus parse error");
  EXPECT_TRUE(entries.empty());
}

TEST_F(DavCore, OnlyThePinnedHostIsTrusted) {
  onRequest([](const DavRequestRecord&) { return DavReply::answer(201); });
  struct Case {
    const char* what;
    std::string pin;
  };
  const Case cases[] = {
      {"another certificate", tw::makeTestCert().certPem},
      {"no pin", ""},
      {"a pin that is not a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TDavConfig cfg = config();
    cfg.hostCertPem = c.pin;
    DavClient client(cfg);
    const size_t before = server->connectionsAccepted();
    TDavResult result = client.mkcol("/a");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.text.empty());
    EXPECT_EQ(server->connectionsAccepted(), before + 1) << "a failed handshake is not retried";
  }
  EXPECT_TRUE(requestsOf("MKCOL").empty());
}

TEST_F(DavCore, PresentsTheClientCertificate) {
  onRequest([](const DavRequestRecord&) { return DavReply::answer(201); });
  {
    TDavConfig cfg = config();
    cfg.clientCertPem.clear();
    cfg.clientKeyPem = "not read";
    DavClient client(cfg);
    EXPECT_EQ(client.mkcol("/a").status, 0) << "the server wants a certificate";
  }
  {
    TDavConfig cfg = config();
    tw::TestCert stranger = tw::makeTestCert("Stranger");
    cfg.clientCertPem = stranger.certPem;
    cfg.clientKeyPem = stranger.keyPem;
    DavClient client(cfg);
    EXPECT_EQ(client.mkcol("/a").status, 0) << "the server wants this client's certificate";
  }
  DavClient client(config());
  EXPECT_EQ(client.mkcol("/a").status, 201);
  EXPECT_EQ(requestsOf("MKCOL").size(), 1u);
}

TEST_F(DavCore, ConstructionThrowsOnlyForAnUnusableIdentity) {
  TDavConfig cfg = config();
  cfg.clientKeyPem = "garbage";
  EXPECT_ANY_THROW(DavClient{cfg});
  cfg = config();
  cfg.clientCertPem = "garbage";
  EXPECT_ANY_THROW(DavClient{cfg});
  cfg = config();
  cfg.hostCertPem = "garbage";
  EXPECT_NO_THROW(DavClient{cfg});
}

TEST_F(DavCore, SevenConcurrentRequestsShareSixConnections) {
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  onRequest([&](const DavRequestRecord&) {
    std::unique_lock<std::mutex> lock(gate);
    opened.wait(lock, [&] { return open; });
    return DavReply::answer(201);
  });
  DavClient client(config());
  std::vector<std::future<TDavResult>> calls;
  for (int i = 0; i < 7; ++i)
    calls.push_back(runAsync([&client, i] { return client.mkcol("/d" + std::to_string(i)); }));
  ASSERT_TRUE(server->waitForRequests(6, std::chrono::seconds(20)));
  EXPECT_FALSE(server->waitForRequests(7, std::chrono::milliseconds(300)))
      << "the seventh request must wait for a free connection";
  EXPECT_EQ(server->connectionsAccepted(), 6u);
  {
    std::lock_guard<std::mutex> lock(gate);
    open = true;
  }
  opened.notify_all();
  for (auto& call : calls) EXPECT_EQ(call.get().status, 201);
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests.back().indexOnConnection, 1) << "the seventh ran on a returned connection";
  EXPECT_EQ(server->connectionsAccepted(), 6u);
}

TEST_F(DavCore, ConnectionCloseInTheReplyRetiresTheConnection) {
  onRequest([](const DavRequestRecord& r) {
    return DavReply::answer(201, {},
                            r.connection == 1 ? tw::DavHeaderList{{"Connection", "close"}} : tw::DavHeaderList{});
  });
  DavClient client(config());
  EXPECT_EQ(client.mkcol("/a").status, 201);
  EXPECT_EQ(client.mkcol("/b").status, 201);
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 2);
  EXPECT_EQ(requests[1].indexOnConnection, 0);
}

TEST_F(DavCore, APooledConnectionTheServerClosedIsRetriedElsewhere) {
  onRequest([](const DavRequestRecord& r) {
    // The second request on the first connection finds it closed.
    if (r.connection == 1 && r.indexOnConnection == 1) return DavReply::closeBeforeReply();
    return DavReply::answer(201);
  });
  DavClient client(config());
  EXPECT_EQ(client.mkcol("/a").status, 201);
  TDavResult second = client.mkcol("/b");
  EXPECT_EQ(second.status, 201);
  EXPECT_TRUE(second.text.empty());
  EXPECT_EQ(requestsOf("MKCOL").size(), 3u);
  EXPECT_EQ(server->connectionsAccepted(), 2u);
}

TEST_F(DavCore, IdleConnectionClosedByTheServerIsRetried) {
  onRequest([](const DavRequestRecord&) { return DavReply::answer(204); });
  DavClient client(config());
  EXPECT_EQ(client.remove("/a").status, 204);
  // The server side marks the connection idle once it has written the reply
  // and waits for the next request; close it then, as a keep-alive limit does.
  server->closeIdleConnections();
  EXPECT_EQ(client.remove("/b").status, 204);
}

TEST_F(DavCore, AConnectionDroppedAfterAReplyGivesWayToANewOne) {
  onRequest([](const DavRequestRecord& r) {
    DavReply reply = DavReply::answer(201);
    reply.closeAfter = r.connection == 1;  // the server hangs up without saying so
    return reply;
  });
  DavClient client(config());
  EXPECT_EQ(client.mkcol("/a").status, 201);
  TDavResult second = client.mkcol("/b");
  EXPECT_EQ(second.status, 201) << second.text;
  auto requests = requestsOf("MKCOL");
  ASSERT_EQ(requests.size(), 2u) << "the dropped connection never delivered the second MKCOL";
  EXPECT_EQ(requests[1].connection, 2);
}

// A MOVE, DELETE or MKCOL on a pooled connection is made again only when the
// connection failed before any byte of a reply arrived; once a reply began,
// the server may have acted on it. A listing is read again in any case.
TEST_F(DavCore, RetryOnlyWhenNoByteOfAReplyArrived) {
  struct Case {
    const char* method;
    DavReply failure;
    bool retried;
  };
  const Case cases[] = {
      {"MOVE", DavReply::closeBeforeReply(), true},
      {"DELETE", DavReply::closeBeforeReply(), true},
      {"MKCOL", DavReply::closeBeforeReply(), true},
      {"PROPFIND", DavReply::closeBeforeReply(), true},
      {"PROPFIND", DavReply::closeMidBody(207, "<multistatus/>", 3), true},
      {"MOVE", DavReply::closeMidBody(201, "<html>created</html>", 5), false},
      {"DELETE", DavReply::closeMidHead(204, 1), false},
      {"MKCOL", DavReply::closeMidHead(201, 12), false},
      {"MKCOL", DavReply::closeMidBody(201, "<html>created</html>", 0), false},
      {"DELETE",
       [] {
         DavReply r = DavReply::closeMidBody(500, "x", 0);
         r.headers = {{"Content-Length", "100"}};
         return r;
       }(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.retried ? " retried" : " not retried"));
    const size_t base = server->requests().size();
    DavReply failure = c.failure;
    std::string method = c.method;
    onRequest([&, failure, method](const DavRequestRecord& r) {
      if (r.method == "PUT") return DavReply::answer(201);  // warms the connection up
      if (r.method == method && r.indexOnConnection == 1) return failure;
      return DavReply::answer(method == "PROPFIND" ? 207 : 201, method == "PROPFIND" ? "<multistatus/>" : "");
    });
    DavClient client(config());
    ASSERT_EQ(client.put("/warm", 0, [](char*, uint64_t) -> uint64_t { return 0; }).status, 201);
    TDavResult result;
    std::vector<TDavEntry> entries;
    if (method == "MOVE") result = client.move("/a", "/b", false);
    if (method == "DELETE") result = client.remove("/a");
    if (method == "MKCOL") result = client.mkcol("/a");
    if (method == "PROPFIND") result = client.propfind("/a", true, entries);
    size_t sent = 0;
    auto all = server->requests();
    for (size_t i = base; i < all.size(); ++i) sent += all[i].method == method;
    if (c.retried) {
      EXPECT_EQ(sent, 2u);
      EXPECT_GT(result.status, 0);
      EXPECT_TRUE(result.text.empty());
    } else {
      EXPECT_EQ(sent, 1u);
      EXPECT_EQ(result.status, 0);
      EXPECT_FALSE(result.text.empty());
    }
  }
}

TEST_F(DavCore, AFailureOnAFreshConnectionIsNotRetried) {
  onRequest([](const DavRequestRecord&) { return DavReply::closeBeforeReply(); });
  DavClient client(config());
  TDavResult result = client.move("/a", "/b", true);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.text.empty());
  EXPECT_EQ(requestsOf("MOVE").size(), 1u);
}

constexpr uint64_t kLimit = 64ull * 1024 * 1024;
constexpr const char* kTooLarge = "the host's reply is larger than 64 MiB";
constexpr const char* kTooSlow = "the host did not finish its reply within the time the call allows";

// Runs one operation of the client by its method's name.
TDavResult runOperation(DavClient& client, const std::string& method) {
  std::vector<TDavEntry> entries;
  TDavChanges changes;
  if (method == "PROPFIND") return client.propfind("/a", true, entries);
  if (method == "REPORT") return client.changes("1", 0, changes, "/");
  if (method == "MKCOL") return client.mkcol("/a");
  if (method == "PUT")
    return client.put("/a", 3, [](char* b, uint64_t) -> uint64_t {
      std::memcpy(b, "abc", 3);  // NOLINT(bugprone-not-null-terminated-result): a body, not a C string
      return 3;
    });
  if (method == "GET") return client.getRange("/a", 0, kDavToEnd, [](const char*, uint64_t) { return true; });
  return {-1, "unknown method"};
}

// Waits for a call that must end by itself; when it does not, the server is
// stopped so that the call (and the test) can end, and the test fails.
::testing::AssertionResult endsByItself(std::future<TDavResult>& call, tw::ScriptedDavServer& server) {
  if (ready(call, std::chrono::seconds(60))) return ::testing::AssertionSuccess();
  server.stop();
  call.wait();
  return ::testing::AssertionFailure() << "the call did not end until the server was stopped";
}

// A reply whose stated length is over the limit is refused from its head,
// even when body bytes came in the same read as the head (the HTTP parser's
// own verdict is lost then) and even when the whole body follows.
TEST_F(DavCore, RepliesOverTheLimitAreRefused) {
  struct Case {
    const char* what;
    const char* method;
    DavReply reply;
  };
  // A listing that reads well, padded to one byte over the limit. It is 64 MiB:
  // made in place and moved, never copied but where a reply is served.
  std::string listing;
  listing.reserve(kLimit + 1);
  listing = "<multistatus>";
  listing.resize(kLimit - 14, ' ');
  listing += "</multistatus>";
  listing += ' ';
  ASSERT_EQ(listing.size(), kLimit + 1);
  DavReply stated = DavReply::closeMidBody(207, std::string(4096, ' '), 4096);
  stated.headers = {{"Content-Length", std::to_string(kLimit + 1)}};
  DavReply statedPut = DavReply::closeMidBody(201, std::string(4096, 'x'), 4096);
  statedPut.headers = {{"Content-Length", std::to_string(kLimit + 1)}};
  Case cases[] = {
      {"a whole listing one byte over", "PROPFIND", DavReply::answer(207, std::move(listing))},
      {"a stated length with body bytes behind the head", "PROPFIND", stated},
      {"a PUT reply with a stated length over", "PUT", statedPut},
      {"a listing without a length that runs past the limit", "PROPFIND",
       DavReply::stream(207, std::string(65536, ' '), 0)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Shared: the handler is copied for each request it answers.
    auto reply = std::make_shared<const DavReply>(std::move(c.reply));
    onRequest([reply](const DavRequestRecord&) { return *reply; });
    DavClient client(config());
    auto call = runAsync([&client, method = std::string(c.method)] { return runOperation(client, method); });
    ASSERT_TRUE(endsByItself(call, *server));
    TDavResult result = call.get();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, kTooLarge);
    EXPECT_EQ(requestsOf(c.method).size(), 1u) << "a refused reply is not asked for again";
    server->stop();
    server = std::make_unique<tw::ScriptedDavServer>([this](const DavRequestRecord& r) { return handle(r); },
                                                     identity.certPem);
  }
}

// A body nobody reads (an error page, the reply to a MKCOL or a PUT) is read
// up to 64 KiB; an endless one costs the connection, not the call.
TEST_F(DavCore, UnreadBodiesAreDrainedOnlyUpTo64KiB) {
  struct Case {
    const char* method;
    int status;
  };
  const Case cases[] = {{"MKCOL", 201}, {"MKCOL", 500}, {"PUT", 201}, {"PROPFIND", 404}, {"REPORT", 405}, {"GET", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    const int status = c.status;
    onRequest([status](const DavRequestRecord& r) {
      if (r.connection == 1) return DavReply::stream(status, std::string(4096, 'x'), 0);
      return DavReply::answer(201);
    });
    DavClient client(config());
    auto call = runAsync([&client, method = std::string(c.method)] { return runOperation(client, method); });
    ASSERT_TRUE(endsByItself(call, *server));
    TDavResult result = call.get();
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.text.empty()) << result.text;
    EXPECT_EQ(client.mkcol("/next").status, 201);
    EXPECT_EQ(server->connectionsAccepted(), 2u) << "the connection with the endless body is not reused";
    server->stop();
    server = std::make_unique<tw::ScriptedDavServer>([this](const DavRequestRecord& r) { return handle(r); },
                                                     identity.certPem);
  }
}

// Bytes past the end of a reply would answer the next request on that
// connection (one file's bytes hydrated as another's): such a connection is
// closed after its reply.
TEST_F(DavCore, AConnectionWithBytesLeftAfterItsReplyIsNotReused) {
  const std::string stray = "HTTP/1.1 207 Multi-Status\r\nContent-Length: 14\r\n\r\n<multistatus/>";
  const char* const methods[] = {"MKCOL", "PROPFIND", "REPORT", "PUT", "GET"};
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    onRequest([&](const DavRequestRecord& r) {
      if (r.indexOnConnection > 0) return DavReply::answer(500);
      DavReply reply =
          r.method == "PROPFIND"
              ? DavReply::answer(207, "<multistatus><response><href>/a/right</href></response></multistatus>")
          : r.method == "REPORT" ? DavReply::answer(200, "<changes token=\"2\" state=\"ok\"/>")
          : r.method == "GET"    ? DavReply::answer(200, "abc")
                                 : DavReply::answer(201);
      reply.trailing = stray;
      return reply;
    });
    DavClient client(config());
    const size_t before = server->connectionsAccepted();
    EXPECT_GT(runOperation(client, method).status, 0);
    std::vector<TDavEntry> entries;
    TDavResult listed = client.propfind("/a", true, entries);
    EXPECT_EQ(listed.status, 207) << listed.text;
    ASSERT_EQ(entries.size(), 1u) << "the listing is the server's answer, not the stray bytes";
    EXPECT_EQ(entries[0].name, "right");
    EXPECT_EQ(server->connectionsAccepted(), before + 2);
    EXPECT_EQ(server->requests().back().indexOnConnection, 0);
  }
}

// A host that trickles a byte now and then never stalls long enough for the
// watchdog, but a call still ends: a whole call may take four times its
// time-out (30 s here, 35 s for the change feed's long poll).
TEST_F(DavCore, ACallEndsAtItsDeadlineHoweverSteadilyTheHostTrickles) {
  struct Case {
    const char* method;
    int status;
    int64_t allowedSeconds;
    int resultStatus;  // a ranged GET gives up only the error page it drains, not the status
  };
  const Case cases[] = {{"PROPFIND", 207, 120, 0}, {"MKCOL", 201, 120, 0}, {"REPORT", 200, 140, 0},
                        {"PUT", 201, 120, 0},      {"GET", 200, 120, 0},   {"GET", 404, 120, 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const int status = c.status;
    onRequest([status](const DavRequestRecord&) { return DavReply::stream(status, " ", 5); });
    ManualClock clock;
    DavClient client(config(), clock.clock());
    const std::string method = c.method;
    // Counted before the call starts: its request may be in before this
    // thread looks.
    const size_t before = server->requests().size();
    auto call = runAsync([&client, method] {
      if (method == "REPORT") {
        TDavChanges out;
        return client.changes("1", 25, out, "/");
      }
      return runOperation(client, method);
    });
    ASSERT_TRUE(server->waitForRequests(before + 1, std::chrono::seconds(20)));
    clock.advanceSeconds(c.allowedSeconds - 10);
    EXPECT_FALSE(ready(call, std::chrono::milliseconds(300))) << "within the call's allowance";
    clock.advanceSeconds(20);
    ASSERT_TRUE(endsByItself(call, *server));
    TDavResult result = call.get();
    EXPECT_EQ(result.status, c.resultStatus);
    EXPECT_EQ(result.text, c.resultStatus == 0 ? kTooSlow : "");
    EXPECT_EQ(requestsOf(c.method).size(), 1u) << "a call out of time is not made again";
    server->stop();
    server = std::make_unique<tw::ScriptedDavServer>([this](const DavRequestRecord& r) { return handle(r); },
                                                     identity.certPem);
  }
}

// An upload's allowance counts from the call's start, not from whenever the
// body happened to be sent: here reading the body took 100 s of the 120, so a
// host that trickles its reply has 20 s left, not a fresh 120.
TEST_F(DavCore, AnUploadsDeadlineCountsFromItsStart) {
  onRequest([](const DavRequestRecord&) { return DavReply::stream(201, " ", 5); });
  ManualClock clock;
  DavClient client(config(), clock.clock());
  auto call = runAsync([&client, &clock] {
    return client.put("/a", 3, [&clock](char* b, uint64_t) -> uint64_t {
      clock.advanceSeconds(100);
      std::memcpy(b, "abc", 3);  // NOLINT(bugprone-not-null-terminated-result): a body, not a C string
      return 3;
    });
  });
  ASSERT_TRUE(server->waitForRequests(1, std::chrono::seconds(20)));
  EXPECT_FALSE(ready(call, std::chrono::milliseconds(300))) << "within the call's allowance";
  clock.advanceSeconds(30);
  ASSERT_TRUE(endsByItself(call, *server));
  TDavResult result = call.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.text, kTooSlow);
  EXPECT_EQ(requestsOf("PUT").size(), 1u);
}

// A name the client leaves out of a listing (or a folder it leaves out of the
// change feed) is not dropped without a word: each is logged once, escaped.
TEST_F(DavCore, NamesLeftOutAreLoggedOnceEachEscaped) {
  onRequest([](const DavRequestRecord& r) {
    if (r.method == "REPORT")
      return DavReply::answer(200, "<changes token=\"2\" state=\"ok\"><container>/a%5Cb</container></changes>");
    auto response = [](const std::string& href) { return "<response><href>" + href + "</href></response>"; };
    return DavReply::answer(207, "<multistatus>" + response("/Docs/tab%09name") + response("/Docs/fine") +
                                     response("/Docs/back%5Cslash") + response("/Docs/tab%09name") +
                                     response("/Docs/bad%FF%0D") + "</multistatus>");
  });
  DavClient client(config());
  std::vector<std::string> lines;
  client.setLog([&](const std::string& line) { lines.push_back(line); });
  std::vector<TDavEntry> entries;
  ASSERT_EQ(client.propfind("/Docs", true, entries).status, 207);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "fine");
  const std::vector<std::string> expected = {
      R"(dav: the listing of "/Docs" leaves out a name that is not safe here: "/Docs/tab\tname")",
      R"(dav: the listing of "/Docs" leaves out a name that is not safe here: "/Docs/back\\slash")",
      R"(dav: the listing of "/Docs" leaves out a name that is not safe here: "/Docs/bad\xFF\r")",
  };
  EXPECT_EQ(lines, expected);

  lines.clear();
  TDavChanges changes;
  ASSERT_EQ(client.changes("1", 0, changes, "/").status, 200);
  EXPECT_TRUE(changes.containers.empty());
  EXPECT_EQ(lines, std::vector<std::string>{
                       R"(dav: the change feed of "/" leaves out a name that is not safe here: "/a\\b")"});
}

// Past the first few names a hostile listing is summed up in one line.
TEST_F(DavCore, AListingFullOfUnsafeNamesIsSummedUp) {
  std::string body = "<multistatus>";
  for (int i = 0; i < 1000; ++i) body += "<response><href>/x%09" + std::to_string(i) + "</href></response>";
  body += "</multistatus>";
  onRequest([body](const DavRequestRecord&) { return DavReply::answer(207, body); });
  DavClient client(config());
  std::vector<std::string> lines;
  client.setLog([&](const std::string& line) { lines.push_back(line); });
  std::vector<TDavEntry> entries;
  ASSERT_EQ(client.propfind("/", true, entries).status, 207);
  EXPECT_TRUE(entries.empty());
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], R"(dav: the listing of "/" leaves out a name that is not safe here: "/x\t0")");
  EXPECT_EQ(lines.back(), R"(dav: the listing of "/" leaves out 980 more)");
}

// On Linux a blocking read does not end by itself: a stalled request ends
// only because the watchdog shuts its socket down.
TEST_F(DavCore, WatchdogEndsAStalledRequest) {
  onRequest([](const DavRequestRecord& r) {
    if (r.method == "MKCOL" && r.indexOnConnection == 0) return DavReply::answer(201);
    return DavReply::stall();
  });
  ManualClock clock;
  DavClient client(config(), clock.clock());
  ASSERT_EQ(client.mkcol("/warm").status, 201);
  auto call = runAsync([&] { return client.move("/a", "/b", false); });
  ASSERT_TRUE(server->waitForRequests(2, std::chrono::seconds(20)));

  clock.advanceSeconds(29);
  client.watchdogPass();
  EXPECT_FALSE(ready(call, std::chrono::milliseconds(200))) << "29 s without progress is within 30 s";

  // Each pass past the limit shuts the socket down.
  passWatchdogUntilDone(call, clock, client, 31);
  ASSERT_TRUE(ready(call, std::chrono::seconds(10)));
  TDavResult result = call.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.text.empty());
  EXPECT_EQ(requestsOf("MOVE").size(), 1u) << "a stalled MOVE may have run: it is not sent again";
}

TEST_F(DavCore, ALongerRequestTimeOutHoldsForThatRequestOnly) {
  onRequest([](const DavRequestRecord& r) {
    if (r.indexOnConnection == 0) return DavReply::answer(200, "<changes token=\"1\" state=\"ok\"/>");
    return DavReply::stall();
  });
  ManualClock clock;
  DavClient client(config(), clock.clock());
  TDavChanges out;
  ASSERT_EQ(client.changes("", 25, out, "/").status, 200);

  // The change feed's wait of 25 s gives its request 35 s.
  onRequest([](const DavRequestRecord&) { return DavReply::stall(); });
  auto feed = runAsync([&] {
    TDavChanges changes;
    return client.changes("1", 25, changes, "/");
  });
  ASSERT_TRUE(server->waitForRequests(2, std::chrono::seconds(20)));
  for (int i = 0; i < 3; ++i) {
    clock.advanceSeconds(11);  // 33 s in all
    client.watchdogPass();
  }
  EXPECT_FALSE(ready(feed, std::chrono::milliseconds(200)));
  passWatchdogUntilDone(feed, clock, client, 36);
  ASSERT_TRUE(ready(feed, std::chrono::seconds(10)));
  EXPECT_EQ(feed.get().status, 0);
}

TEST_F(DavCore, TheConnectionGoesBackToThePoolWithTheDefaultTimeOut) {
  onRequest([](const DavRequestRecord& r) {
    if (r.indexOnConnection == 0) return DavReply::answer(200, "<changes token=\"1\" state=\"ok\"/>");
    return DavReply::stall();
  });
  ManualClock clock;
  DavClient client(config(), clock.clock());
  TDavChanges out;
  ASSERT_EQ(client.changes("", 25, out, "/").status, 200);
  auto call = runAsync([&] { return client.mkcol("/a"); });
  ASSERT_TRUE(server->waitForRequests(2, std::chrono::seconds(20)));
  ASSERT_EQ(server->requests()[1].indexOnConnection, 1);
  passWatchdogUntilDone(call, clock, client, 31);
  ASSERT_TRUE(ready(call, std::chrono::seconds(10)));
  EXPECT_EQ(call.get().status, 0);
}

// A host that stops taking an upload's body: once the socket's buffers are
// full nothing moves, and the watchdog ends the upload; the source is not
// read to its end.
TEST_F(DavCore, WatchdogEndsAnUploadTheHostStopsTaking) {
  server->stopReadingBodies();
  ManualClock clock;
  DavClient client(config(), clock.clock());
  constexpr uint64_t kSize = 1ull << 30;
  std::atomic<uint64_t> given{0};
  auto call = runAsync([&] {
    return client.put("/big", kSize, [&](char* b, uint64_t cap) -> uint64_t {
      std::memset(b, 'z', static_cast<size_t>(cap));
      given += cap;
      return cap;
    });
  });
  ASSERT_TRUE(server->waitForRequests(1, std::chrono::seconds(20)));
  // While the socket's buffers fill, each pass finds the upload active; the
  // first after they are full ends it.
  passWatchdogUntilDone(call, clock, client, 31);
  ASSERT_TRUE(endsByItself(call, *server));
  TDavResult result = call.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.text.empty());
  EXPECT_LT(given.load(), kSize);
  EXPECT_EQ(requestsOf("PUT").size(), 1u) << "an upload whose source was read is not made again";
}

// Only bytes the host takes are activity: a host that stops reading an
// upload ends it one answer limit (30 s) after it last took a byte, though
// the send loop keeps looking at the socket every second meanwhile. The
// clock moves 10 s at a time, each step a while apart, so those looks run
// between the steps; the call's own allowance (120 s) is never reached.
TEST_F(DavCore, AnUploadTheHostStopsTakingEndsAtTheAnswerLimit) {
  server->stopReadingBodies();
  ManualClock clock;
  DavClient client(config(), clock.clock());
  constexpr uint64_t kSize = 1ull << 30;
  auto call = runAsync([&] {
    return client.put("/big", kSize, [&](char* b, uint64_t cap) -> uint64_t {
      std::memset(b, 'z', static_cast<size_t>(cap));
      return cap;
    });
  });
  ASSERT_TRUE(server->waitForRequests(1, std::chrono::seconds(20)));
  int steps = 0;
  for (; steps < 9 && !ready(call, std::chrono::milliseconds(1500)); ++steps) {
    clock.advanceSeconds(10);
    client.watchdogPass();
  }
  ASSERT_TRUE(endsByItself(call, *server));
  TDavResult result = call.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.text, "the host did not finish its reply within the time the call allows")
      << "ended by the call's allowance, not by the answer limit";
  EXPECT_LT(steps, 9) << "still going " << steps * 10 << " s after the host stopped taking bytes";
}

// The same with the real watchdog thread and a one-second time-out: nothing
// but the watchdog can end the read.
TEST_F(DavCore, RealWatchdogThreadEndsAStallWithAShortTimeOut) {
  onRequest([](const DavRequestRecord&) { return DavReply::stall(); });
  TDavConfig cfg = config();
  cfg.timeoutSeconds = 1;
  DavClient client(cfg);
  auto call = runAsync([&] { return client.remove("/a"); });
  ASSERT_TRUE(ready(call, std::chrono::seconds(30)));
  TDavResult result = call.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.text.empty());
  EXPECT_EQ(requestsOf("DELETE").size(), 1u);
}

// A host that takes TCP connections (its backlog, or accept) and never
// answers a TLS handshake.
struct SilentHost {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  TDavConfig Config(int32_t timeoutSeconds) {
    TDavConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = acceptor.local_endpoint().port();
    cfg.hostCertPem = tw::makeTestCert().certPem;
    cfg.timeoutSeconds = timeoutSeconds;
    return cfg;
  }
};

// A host that takes the TCP connection but never answers the TLS handshake:
// opening the connection has its own deadline of the configured time-out.
TEST(DavConnect, AHandshakeThatNeverAnswersEnds) {
  SilentHost silent;
  DavClient client(silent.Config(1));
  auto call = runAsync([&] { return client.mkcol("/a"); });
  ASSERT_TRUE(ready(call, std::chrono::seconds(30)));
  TDavResult result = call.get();
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.text.empty());
}

// Stopping the client (a provider that stops) while a call is still opening
// its connection ends that call at once, not at the connection's time-out;
// and a call waiting for one of the six connections ends with it.
TEST(DavConnect, AbortEndsACallStillOpeningItsConnection) {
  SilentHost silent;
  DavClient client(silent.Config(600));
  std::vector<std::future<TDavResult>> calls;
  std::vector<boost::asio::ip::tcp::socket> peers;
  for (int i = 0; i < 7; ++i) calls.push_back(runAsync([&] { return client.mkcol("/a"); }));
  // Six connections reach the host, which never answers their handshakes;
  // the seventh call waits for a free one.
  for (int i = 0; i < 6; ++i) peers.push_back(silent.acceptor.accept());
  client.abort();
  bool allEnded = true;
  for (auto& call : calls) allEnded = allEnded && ready(call, std::chrono::seconds(30));
  peers.clear();  // on failure, lets the handshakes fail so the calls can end
  EXPECT_TRUE(allEnded);
  for (auto& call : calls) {
    TDavResult result = call.get();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text, "the client was stopped");
  }
}

TEST(DavConnect, NothingListeningFailsAtOnce) {
  boost::asio::io_context io;
  uint16_t port = 0;
  {
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  TDavConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = port;
  cfg.hostCertPem = tw::makeTestCert().certPem;
  DavClient client(cfg);
  std::vector<TDavEntry> entries;
  TDavResult result = client.propfind("/", true, entries);
  EXPECT_EQ(result.status, 0);
  EXPECT_FALSE(result.text.empty());
}

}  // namespace
}  // namespace pelora::client::files
