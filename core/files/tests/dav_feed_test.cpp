// The change feed against the in-memory share with the service's feed, its
// 405 fallback, long polls and unreadable replies.
#include <cstring>

#include <gtest/gtest.h>

#include "core/files/tests/dav_fixture.h"
#include "testing/webdav/memory_store.h"

namespace pelora::client::files {
namespace {

using namespace testsupport;
using tw::DavReply;
using tw::DavRequestRecord;

// Drives the client's changes() call against a loopback server whose handler is, by default, an
// in-memory share, so a test can alter the share directly and read the effect through the client.
// A reply carries a token, which the test hands back in a later ask to get the folders changed
// since then. Some tests swap the share's handler for fixed replies, to see what statuses and
// bodies the share would not send do to the result. The share is used from the test's thread and
// from the server's, and a long poll may still be held in it when a test ends.
class DavFeed : public ScriptedPeer {
 protected:
  void SetUp() override {
    ScriptedPeer::SetUp();
    onRequest(store.handler());
  }
  void TearDown() override {
    // Comes before the base stops the server: a long poll still held in the store's handler is let
    // go first, so stopping does not have to wait for it.
    store.wakeWaiters();
    ScriptedPeer::TearDown();
  }
  // Being a member of the derived class, the store is destroyed before the base's server, so the
  // server has to be stopped in TearDown and not left to its destructor.
  tw::MemoryDavStore store;
};

TEST_F(DavFeed, FirstAskGivesAPositionThenChangedFolders) {
  DavClient client(config());
  TDavChanges first;
  // The empty token means that no position is known yet, and 0 asks for an answer without waiting.
  TDavResult result = client.changes("", 0, first, "/");
  ASSERT_EQ(result.status, 200);
  EXPECT_TRUE(result.text.empty());
  EXPECT_FALSE(first.token.empty());
  EXPECT_FALSE(first.complete) << "without a position the answer cannot be complete";
  const auto report = requestsOf("REPORT").back();
  EXPECT_EQ(report.target, "/");
  EXPECT_EQ(report.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(report.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><H:changes xmlns:H=\"urn:pelora:files\" since=\"\" "
            "wait=\"0\"/>");

  store.makeFolder("/Docs");
  store.putFile("/Docs/My File.txt", "hello");
  store.makeFolder("/Docs/Sub \xC3\xBC");
  TDavChanges next;
  ASSERT_EQ(client.changes(first.token, 0, next, "/").status, 200);
  EXPECT_TRUE(next.complete);
  EXPECT_NE(next.token, first.token);
  // Making a folder reports its parent and the folder itself, writing a file reports its parent,
  // and repeats are kept in order: "/" and "/Docs" from the first step, "/Docs" from the file,
  // then "/Docs" and the subfolder.
  EXPECT_EQ(next.containers, (std::vector<std::string>{"/", "/Docs", "/Docs", "/Docs", "/Docs/Sub \xC3\xBC"}));

  TDavChanges quiet;
  ASSERT_EQ(client.changes(next.token, 0, quiet, "/").status, 200);
  EXPECT_TRUE(quiet.complete);
  EXPECT_TRUE(quiet.containers.empty());
  EXPECT_EQ(quiet.token, next.token);

  store.forgetHistory();
  TDavChanges stale;
  // The status is 200 here too, so a caller has to look at complete to learn that the list of
  // folders cannot be relied on.
  ASSERT_EQ(client.changes(first.token, 0, stale, "/").status, 200);
  EXPECT_FALSE(stale.complete) << "a position the share forgot gives an incomplete answer";
}

// A share without the feed answers 405; a server that does not know the
// REPORT at all (a plain mod_dav) answers 501. Both mean "no change feed";
// other errors are outages, to be asked again.
TEST_F(DavFeed, StatusesWithoutAFeedArePassedOnUnchanged) {
  struct Case {
    int status;
    bool noFeed;
  };
  const Case cases[] = {{405, true}, {501, true}, {404, false}, {500, false}, {503, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // The 405 comes from the share itself with its feed turned off; the other statuses come from a
    // fixed reply that replaces the share's handler.
    if (c.status == 405) {
      store.setFeedEnabled(false);
      onRequest(store.handler());
    } else {
      const int status = c.status;
      onRequest([status](const DavRequestRecord&) { return DavReply::answer(status, "<html>no</html>"); });
    }
    DavClient client(config());
    TDavChanges out;
    // Filled beforehand to show that an error status leaves the caller's position and folders as
    // they were, while a 200 that cannot be read clears them.
    out.token = "keep";
    out.containers = {"/kept"};
    TDavResult result = client.changes("keep", 25, out, "/");
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.text.empty());
    EXPECT_EQ(noChangeFeed(result.status), c.noFeed);
    EXPECT_EQ(out.token, "keep");
    EXPECT_EQ(out.containers, std::vector<std::string>{"/kept"});
  }
}

TEST_F(DavFeed, ALongPollAnswersWhenSomethingChanges) {
  DavClient client(config());
  TDavChanges start;
  ASSERT_EQ(client.changes("", 0, start, "/").status, 200);
  auto poll = std::async(std::launch::async, [&] {
    TDavChanges out;
    TDavResult result = client.changes(start.token, 25, out, "/");
    return std::make_pair(result, out);
  });
  // Counts the first ask and the poll. Waiting for both means the folder is made after the poll
  // reached the server, so the test does not turn into a plain ask about an old change.
  ASSERT_TRUE(server->waitForRequests(2, std::chrono::seconds(20)));
  EXPECT_NE(requestsOf("REPORT").back().body.find("wait=\"25\""), std::string::npos);
  store.makeFolder("/New");
  // Shorter than the 25 seconds the poll asked for, so an answer in time comes from the new folder
  // and not from the poll running out.
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [result, out] = poll.get();
  EXPECT_EQ(result.status, 200);
  EXPECT_TRUE(out.complete);
  EXPECT_EQ(out.containers, (std::vector<std::string>{"/", "/New"}));
}

TEST_F(DavFeed, AReplyThatIsNotAFeedIsAParseError) {
  onRequest([](const DavRequestRecord&) { return DavReply::answer(200, "<html>portal</html"); });
  DavClient client(config());
  TDavChanges out;
  out.token = "old";
  TDavResult result = client.changes("old", 0, out, "/");
  // The server's 200 is replaced by 0, so a page from something other than a feed does not pass
  // for an empty list of changes.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.text, "change feed parse error");
  EXPECT_TRUE(out.token.empty());
  EXPECT_TRUE(out.containers.empty());
}

TEST_F(DavFeed, HostileContainersNeverReachTheCaller) {
  onRequest([](const DavRequestRecord&) {
    return DavReply::answer(200,
                            "<changes token=\"9\" state=\"ok\"><container>/Docs/..%2F..%2F</container>"
                            "<container>https://h/%2E%2E/Windows</container><container>/Docs</container></changes>");
  });
  DavClient client(config());
  TDavChanges out;
  ASSERT_EQ(client.changes("8", 0, out, "/").status, 200);
  // Paths are judged after the host is cut off and the escapes are decoded: the first becomes
  // "/Docs/../../" and the second "/../Windows". Both are dropped one by one, and the good entry
  // and the 200 remain.
  EXPECT_EQ(out.containers, std::vector<std::string>{"/Docs"});
}

TEST_F(DavFeed, TheSharedShareServesListingsAndTransfers) {
  DavClient client(config());
  ASSERT_EQ(client.mkcol("/Docs").status, 201);
  const std::string text = "some text";
  size_t pos = 0;
  ASSERT_EQ(client
                .put("/Docs/a.txt", text.size(),
                     [&](char* b, uint64_t c) {
                       uint64_t n = std::min<uint64_t>(c, text.size() - pos);
                       std::memcpy(b, text.data() + pos, n);
                       pos += n;
                       return n;
                     })
                .status,
            201);
  std::vector<TDavEntry> entries;
  ASSERT_EQ(client.propfind("/Docs", true, entries).status, 207);
  // The listing holds the file alone, with no entry for the folder that was asked about.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].size, text.size());
  std::string got;
  EXPECT_EQ(client
                .getRange("/Docs/a.txt", 5, 4,
                          [&](const char* d, uint64_t n) {
                            got.append(d, n);
                            return true;
                          })
                .status,
            206);
  EXPECT_EQ(got, "text");
  EXPECT_EQ(client.move("/Docs/a.txt", "/Docs/b.txt", false).status, 201);
  EXPECT_EQ(client.remove("/Docs/b.txt").status, 204);
  EXPECT_FALSE(store.exists("/Docs/b.txt"));
}

}  // namespace
}  // namespace pelora::client::files
