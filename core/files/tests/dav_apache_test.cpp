// The client against a real WebDAV server: Debian's Apache with mod_dav over
// pinned TLS, requiring the program's own client identity as its certificate.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/client/identity.h"
#include "core/files/dav_client.h"
#include "testing/webdav/apache_server.h"
#include "testing/webdav/dropping_proxy.h"
#include "testing/webdav/test_cert.h"

namespace pelora::client::files {
namespace {

namespace fs = std::filesystem;
namespace tw = pelora::testing::webdav;

std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 37 + i / 4093) & 0xFF);
  return s;
}

DavSource sourceOf(const std::string& data) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos](char* buffer, uint64_t capacity) {
    uint64_t n = std::min<uint64_t>(capacity, data.size() - *pos);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a body chunk, not a C string
    std::memcpy(buffer, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One Apache for the whole suite: starting it costs about a second.
class DavApache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    identityDir = new fs::path(fs::temp_directory_path() / ("pelora-dav-identity-" + std::to_string(::getpid())));
    identity = pelora::client::ClientIdentity::loadOrCreate(*identityDir).release();
    if (!identity) return;
    auto started = tw::ApacheDavServer::start(identity->certPem);
    skipReason = new std::string(started.skipReason);
    startError = new std::string(started.error);
    apache = started.server.release();
  }
  static void TearDownTestSuite() {
    delete apache;
    apache = nullptr;
    delete identity;
    identity = nullptr;
    if (identityDir) fs::remove_all(*identityDir);
    delete identityDir;
    delete skipReason;
    delete startError;
  }
  void SetUp() override {
    ASSERT_NE(identity, nullptr) << "no client identity could be made";
    if (!skipReason->empty()) GTEST_SKIP() << *skipReason;
    ASSERT_NE(apache, nullptr) << *startError;
  }

  TDavConfig config() const {
    TDavConfig c;
    c.host = "127.0.0.1";
    c.port = apache->port();
    c.clientCertPem = identity->certPem;
    c.clientKeyPem = identity->keyPem;
    c.hostCertPem = apache->certPem();
    return c;
  }

  static fs::path* identityDir;
  static pelora::client::ClientIdentity* identity;
  static tw::ApacheDavServer* apache;
  static std::string* skipReason;
  static std::string* startError;
};

fs::path* DavApache::identityDir = nullptr;
pelora::client::ClientIdentity* DavApache::identity = nullptr;
tw::ApacheDavServer* DavApache::apache = nullptr;
std::string* DavApache::skipReason = nullptr;
std::string* DavApache::startError = nullptr;

TEST_F(DavApache, NamespaceListingAndTransfers) {
  DavClient client(config());
  const std::string folder = "/Suite One";
  ASSERT_EQ(client.mkcol(folder).status, 201);
  EXPECT_EQ(client.mkcol(folder).status, 405) << "an existing folder";
  EXPECT_EQ(client.mkcol("/missing/child").status, 409);

  const std::string data = pattern(700000);
  const std::string file = folder + "/My File \xC3\xBC.bin";
  TDavResult stored = client.put(file, data.size(), sourceOf(data));
  ASSERT_EQ(stored.status, 201) << stored.text;
  EXPECT_EQ(readFile(apache->documentRoot() / "Suite One" / "My File \xC3\xBC.bin"), data);
  EXPECT_EQ(client.put(file, data.size(), sourceOf(data)).status, 204) << "replacing a file";

  std::vector<TDavEntry> children;
  ASSERT_EQ(client.propfind(folder, true, children).status, 207);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, "My File \xC3\xBC.bin");
  EXPECT_FALSE(children[0].isCollection);
  EXPECT_EQ(children[0].size, data.size());
  EXPECT_GT(children[0].modified, 1'600'000'000);
  EXPECT_FALSE(children[0].etag.empty());
  EXPECT_EQ(children[0].etag.find('"'), std::string::npos);

  std::vector<TDavEntry> self;
  ASSERT_EQ(client.propfind(file, false, self).status, 207);
  ASSERT_EQ(self.size(), 1u);
  EXPECT_EQ(self[0].size, data.size());
  EXPECT_EQ(self[0].etag, children[0].etag);

  std::vector<TDavEntry> root;
  ASSERT_EQ(client.propfind("/", true, root).status, 207);
  bool listed = false;
  for (const auto& e : root) listed = listed || (e.name == "Suite One" && e.isCollection);
  EXPECT_TRUE(listed);

  std::string whole;
  TDavResult all = client.getRange(file, 0, kDavToEnd, [&](const char* d, uint64_t n) {
    whole.append(d, n);
    return true;
  });
  EXPECT_EQ(all.status, 200);
  EXPECT_TRUE(whole == data);

  std::string part;
  TDavResult ranged = client.getRange(file, 4096, 8192, [&](const char* d, uint64_t n) {
    part.append(d, n);
    return true;
  });
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(part, data.substr(4096, 8192));

  std::string tail;
  EXPECT_EQ(client
                .getRange(file, data.size() - 100, 1000,
                          [&](const char* d, uint64_t n) {
                            tail.append(d, n);
                            return true;
                          })
                .status,
            206)
      << "a range past the end of the file is answered up to the end";
  EXPECT_EQ(tail, data.substr(data.size() - 100));

  const std::string renamed = folder + "/Renamed (1).bin";
  EXPECT_EQ(client.move(file, renamed, false).status, 201);
  EXPECT_TRUE(fs::exists(apache->documentRoot() / "Suite One" / "Renamed (1).bin"));
  ASSERT_EQ(client.put(file, 3, sourceOf(std::string("abc"))).status, 201);
  EXPECT_EQ(client.move(file, renamed, false).status, 412) << "Overwrite F onto an existing file";
  EXPECT_EQ(client.move(file, renamed, true).status, 204);
  EXPECT_EQ(readFile(apache->documentRoot() / "Suite One" / "Renamed (1).bin"), "abc");

  EXPECT_EQ(client.remove(renamed).status, 204);
  std::vector<TDavEntry> gone(1);
  EXPECT_EQ(client.propfind(renamed, false, gone).status, 404);
  EXPECT_EQ(gone.size(), 1u);
  std::string none;
  EXPECT_EQ(client
                .getRange(renamed, 0, kDavToEnd,
                          [&](const char* d, uint64_t n) {
                            none.append(d, n);
                            return true;
                          })
                .status,
            404);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(client.remove(folder).status, 204);
}

TEST_F(DavApache, ConcurrentTransfersOnOneClient) {
  DavClient client(config());
  ASSERT_EQ(client.mkcol("/Concurrent").status, 201);
  const std::string data = pattern(300000);
  std::vector<std::future<bool>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(std::async(std::launch::async, [&, i] {
      const std::string path = "/Concurrent/f" + std::to_string(i);
      if (client.put(path, data.size(), sourceOf(data)).status != 201) return false;
      std::string back;
      TDavResult got = client.getRange(path, 1000, 5000, [&](const char* d, uint64_t n) {
        back.append(d, n);
        return true;
      });
      return got.status == 206 && back == data.substr(1000, 5000);
    }));
  }
  for (auto& job : jobs) EXPECT_TRUE(job.get());
  std::vector<TDavEntry> entries;
  ASSERT_EQ(client.propfind("/Concurrent", true, entries).status, 207);
  EXPECT_EQ(entries.size(), 8u);
}

TEST_F(DavApache, OnlyThePinnedServerAndThisClientAreAccepted) {
  {
    TDavConfig cfg = config();
    cfg.hostCertPem = tw::makeTestCert().certPem;
    DavClient client(cfg);
    std::vector<TDavEntry> entries;
    EXPECT_EQ(client.propfind("/", true, entries).status, 0) << "another host certificate";
  }
  {
    TDavConfig cfg = config();
    cfg.clientCertPem.clear();
    DavClient client(cfg);
    std::vector<TDavEntry> entries;
    EXPECT_EQ(client.propfind("/", true, entries).status, 0) << "Apache requires a client certificate";
  }
  {
    TDavConfig cfg = config();
    tw::TestCert stranger = tw::makeTestCert("Pelora");
    cfg.clientCertPem = stranger.certPem;
    cfg.clientKeyPem = stranger.keyPem;
    DavClient client(cfg);
    EXPECT_EQ(client.mkcol("/Stranger").status, 0) << "a client certificate Apache does not know";
  }
  EXPECT_FALSE(fs::exists(apache->documentRoot() / "Stranger"));
}

// A plain mod_dav does not know the change-feed REPORT and answers 501: that
// means "no change feed" as much as a 405 does, and the caller lists instead.
TEST_F(DavApache, NoChangeFeedOnAPlainServerMeansFullListings) {
  DavClient client(config());
  ASSERT_EQ(client.mkcol("/Fed").status, 201);
  ASSERT_EQ(client.put("/Fed/a.txt", 3, sourceOf(std::string("abc"))).status, 201);
  TDavChanges out;
  out.token = "kept";
  TDavResult result = client.changes("kept", 25, out, "/");
  EXPECT_EQ(result.status, 501);
  EXPECT_TRUE(result.text.empty());
  EXPECT_EQ(out.token, "kept");
  ASSERT_TRUE(noChangeFeed(result.status));

  // The fallback: a full listing of the share, folder by folder.
  std::vector<TDavEntry> root;
  ASSERT_EQ(client.propfind("/", true, root).status, 207);
  auto fed = std::find_if(root.begin(), root.end(), [](const TDavEntry& e) { return e.name == "Fed"; });
  ASSERT_NE(fed, root.end());
  EXPECT_TRUE(fed->isCollection);
  std::vector<TDavEntry> inside;
  ASSERT_EQ(client.propfind("/Fed", true, inside).status, 207);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].name, "a.txt");
  EXPECT_EQ(inside[0].size, 3u);
}

// A write that names the version it saw: Apache refuses it (412) once the
// file has changed since, and leaves the newer file as it is.
TEST_F(DavApache, WritesConditionalOnAVersionRefuseANewerFile) {
  DavClient client(config());
  ASSERT_EQ(client.mkcol("/Cond").status, 201);
  const std::string first = pattern(5000);
  ASSERT_EQ(client.put("/Cond/a.bin", first.size(), sourceOf(first)).status, 201);
  // Apache calls the tag of a file written less than a second ago weak, and
  // then refuses every If-Match; the file's time is set back instead of
  // waiting that second out.
  auto settle = [&](const std::string& name) {
    const fs::path file = apache->documentRoot() / "Cond" / name;
    fs::last_write_time(file, fs::last_write_time(file) - std::chrono::seconds(10));
  };
  auto etagOf = [&](const std::string& path) {
    std::vector<TDavEntry> one;
    EXPECT_EQ(client.propfind(path, false, one).status, 207);
    return one.size() == 1 ? one[0].etag : std::string();
  };
  // A tag seen weak names the same version once the file has settled.
  const std::string weak = etagOf("/Cond/a.bin");
  ASSERT_EQ(weak.rfind("W/", 0), 0u) << weak;
  settle("a.bin");
  const std::string seen = etagOf("/Cond/a.bin");
  ASSERT_NE(seen.rfind("W/", 0), 0u) << seen;
  EXPECT_NE(seen, weak.substr(2)) << "setting the time back moved the tag";
  {
    const std::string again = pattern(5000);
    TDavCondition early{"W/" + seen};
    EXPECT_EQ(client.put("/Cond/a.bin", again.size(), sourceOf(again), early).status, 204);
    settle("a.bin");
  }
  const std::string current = etagOf("/Cond/a.bin");

  // Someone else writes the file: a longer body, so the tag surely moves.
  const std::string theirs = pattern(6000);
  ASSERT_EQ(client.put("/Cond/a.bin", theirs.size(), sourceOf(theirs)).status, 204);
  settle("a.bin");
  ASSERT_NE(etagOf("/Cond/a.bin"), current);

  // The stale version's writes are refused, a big body as much as a small one.
  const std::string mine = pattern(3u << 20);
  EXPECT_EQ(client.put("/Cond/a.bin", mine.size(), sourceOf(mine), TDavCondition{current}).status, 412);
  EXPECT_EQ(client.remove("/Cond/a.bin", TDavCondition{current}).status, 412);
  EXPECT_EQ(readFile(apache->documentRoot() / "Cond" / "a.bin"), theirs);

  // The current version's go ahead.
  const std::string now = etagOf("/Cond/a.bin");
  EXPECT_EQ(client.put("/Cond/a.bin", mine.size(), sourceOf(mine), TDavCondition{now}).status, 204);
  EXPECT_EQ(readFile(apache->documentRoot() / "Cond" / "a.bin"), mine);
  settle("a.bin");
  // Only a free name takes a write that asks for one.
  EXPECT_EQ(client.put("/Cond/a.bin", 3, sourceOf(std::string("abc")), TDavCondition{"", true}).status, 412);
  EXPECT_EQ(client.put("/Cond/b.bin", 3, sourceOf(std::string("abc")), TDavCondition{"", true}).status, 201);
  // A tag no entity tag could be sends no condition: the write goes ahead as without one.
  EXPECT_EQ(client.put("/Cond/b.bin", 2, sourceOf(std::string("zz")), TDavCondition{"x\r\nX-Evil: 1"}).status, 204);
  EXPECT_EQ(readFile(apache->documentRoot() / "Cond" / "b.bin"), "zz");

  // A rename onto a name replaces only the version it names there.
  ASSERT_EQ(client.put("/Cond/c.bin", 1, sourceOf(std::string("c"))).status, 201);
  settle("b.bin");
  const std::string seenB = etagOf("/Cond/b.bin");
  ASSERT_EQ(client.put("/Cond/b.bin", 5, sourceOf(std::string("later"))).status, 204);
  settle("b.bin");
  EXPECT_EQ(client.move("/Cond/c.bin", "/Cond/b.bin", TDavCondition{seenB}).status, 412);
  EXPECT_EQ(client.move("/Cond/c.bin", "/Cond/b.bin", TDavCondition{"", true}).status, 412);
  EXPECT_EQ(readFile(apache->documentRoot() / "Cond" / "b.bin"), "later");
  EXPECT_EQ(client.move("/Cond/c.bin", "/Cond/b.bin", TDavCondition{etagOf("/Cond/b.bin")}).status, 204);
  EXPECT_EQ(readFile(apache->documentRoot() / "Cond" / "b.bin"), "c");
  EXPECT_EQ(client.move("/Cond/b.bin", "/Cond/d.bin", TDavCondition{"", true}).status, 201);

  EXPECT_EQ(client.remove("/Cond/a.bin", TDavCondition{etagOf("/Cond/a.bin")}).status, 204);
  EXPECT_FALSE(fs::exists(apache->documentRoot() / "Cond" / "a.bin"));
}

// A change whose answer the link loses after Apache made it: the client asks
// again on another connection, Apache refuses the second request (the source
// has moved, the file is gone, the folder is there, the version named is
// replaced), and the client looks at the share to tell what happened. A share
// that holds what this side sent reports the change done; one that holds
// something else (another client changed it in between) keeps the refusal.
TEST_F(DavApache, AChangeWhoseAnswerWasLostIsDoneOnlyWhenTheShareHoldsIt) {
  const fs::path root = apache->documentRoot();
  // Apache calls a tag weak for a second after a write and refuses it then.
  auto settle = [&](const std::string& relative) {
    fs::last_write_time(root / relative, fs::last_write_time(root / relative) - std::chrono::seconds(10));
  };
  DavClient direct(config());
  auto etagOf = [&](const std::string& path) {
    std::vector<TDavEntry> one;
    EXPECT_EQ(direct.propfind(path, false, one).status, 207) << path;
    return one.size() == 1 ? one[0].etag : std::string();
  };
  const std::string body = pattern(300 * 1024);  // more than one transfer buffer
  std::string other = body;
  other[150 * 1024] ^= 0x5A;  // the same size, another byte

  struct Case {
    const char* name;
    const char* method;
    bool meddle;  // another client changes the target before the request goes again
    bool done;
    bool fresh = false;  // on a new connection, which is not asked again
  };
  const Case cases[] = {
      {"rename of a file", "MOVE", false, true},
      {"rename of a file onto one replaced meanwhile", "MOVE", true, false},
      {"rename of a folder", "MOVE", false, true},
      {"rename of a folder whose name a file took meanwhile", "MOVE", true, false},
      {"rename of a file on a fresh connection", "MOVE", false, true, true},
      {"rename of a file on a fresh connection, replaced meanwhile", "MOVE", true, false, true},
      {"delete", "DELETE", false, true},
      {"delete of a file written again meanwhile", "DELETE", true, false},
      {"delete on a fresh connection", "DELETE", false, true, true},
      {"folder", "MKCOL", false, true},
      {"folder whose name a file took meanwhile", "MKCOL", true, false},
      {"folder on a fresh connection", "MKCOL", false, true, true},
      {"write of a new version", "PUT", false, true},
      {"write of a new version, another written meanwhile", "PUT", true, false},
      {"write of a new file", "PUT", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "Lost" + std::to_string(++n);
    apache->writeFile(dir + "/a.txt", body);
    apache->writeFile(dir + "/sub/inner.txt", "inner");
    settle(dir + "/a.txt");
    const std::string name(c.name);
    const bool folder = name.find("folder") != std::string::npos;
    const bool newFile = name.find("new file") != std::string::npos;
    const std::string a = "/" + dir + "/a.txt";
    const std::string seen = etagOf(a);

    std::function<void()> meddle;
    TDavResult result;
    tw::DroppingProxy link({apache->port(), apache->certPem(), apache->keyPem(), identity->certPem, identity->keyPem});
    TDavConfig viaLink = config();
    viaLink.port = link.port();
    DavClient client(viaLink);
    // The change goes on a pooled connection, as it does in use.
    std::vector<TDavEntry> warm;
    if (!c.fresh) {
      ASSERT_EQ(client.propfind("/" + dir, true, warm).status, 207);
    }
    const std::string method = c.method;
    // Another client puts a file where this one expects its folder.
    auto fileTakes = [&](const std::string& name) -> std::function<void()> {
      return [&, name] {
        fs::remove_all(root / dir / name);
        apache->writeFile(dir + "/" + name, "a file");
      };
    };
    if (method == "MOVE" && !folder) {
      if (c.meddle) meddle = [&] { apache->writeFile(dir + "/b.txt", "another file, of another size"); };
      link.dropAnswerOnce("MOVE", meddle);
      result = client.move(a, "/" + dir + "/b.txt", TDavCondition{"", true}, TDavItem{false, seen});
      EXPECT_EQ(readFile(root / dir / "b.txt"), c.meddle ? "another file, of another size" : body);
    } else if (method == "MOVE") {
      if (c.meddle) meddle = fileTakes("renamed");
      link.dropAnswerOnce("MOVE", meddle);
      result = client.move("/" + dir + "/sub", "/" + dir + "/renamed", TDavCondition{"", true}, TDavItem{true, ""});
      EXPECT_FALSE(fs::exists(root / dir / "sub"));
    } else if (method == "DELETE") {
      if (c.meddle) meddle = [&] { apache->writeFile(dir + "/a.txt", "written again"); };
      link.dropAnswerOnce("DELETE", meddle);
      result = client.remove(a, TDavCondition{seen});
      EXPECT_EQ(fs::exists(root / dir / "a.txt"), c.meddle);
    } else if (method == "MKCOL") {
      if (c.meddle) meddle = fileTakes("made");
      link.dropAnswerOnce("MKCOL", meddle);
      result = client.mkcol("/" + dir + "/made");
    } else {
      if (c.meddle) meddle = [&] { apache->writeFile(dir + "/a.txt", other); };
      link.dropAnswerOnce("PUT", meddle);
      const std::string target = newFile ? "/" + dir + "/new.txt" : a;
      // The same size as the other client's bytes: only the bytes tell them apart.
      std::string mine = body;
      mine[1000] ^= 1;
      result = client.put(target, mine.size(), sourceOf(mine), newFile ? TDavCondition{"", true} : TDavCondition{seen});
      EXPECT_EQ(readFile(root / dir / (newFile ? "new.txt" : "a.txt")), c.meddle ? other : mine);
    }
    EXPECT_EQ(link.dropped(), 1);
    // Apache got the change twice, but a PUT's body, gone from the source,
    // is never sent again.
    const auto passed = link.requests();
    EXPECT_EQ(std::count_if(passed.begin(), passed.end(),
                            [&](const std::string& r) { return r.rfind(method + " ", 0) == 0; }),
              method == "PUT" || c.fresh ? 1 : 2);
    if (c.done) {
      EXPECT_GE(result.status, 200) << result.text;
      EXPECT_LT(result.status, 300) << result.text;
      EXPECT_TRUE(result.text.empty()) << result.text;
    } else {
      EXPECT_TRUE(result.status < 200 || result.status >= 300) << result.status;
    }
  }
}

// The share carried a change out but its answer came only after the answer
// limit: the client gave up waiting, and the share's state decides, as for
// an answer lost. Another client may change the item while the answer is
// held; then the change is not taken for done. The limit runs on the
// client's manual clock, moved only once the share has answered.
TEST_F(DavApache, AChangeAnsweredPastTheAnswerLimitIsDecidedByTheShare) {
  const fs::path root = apache->documentRoot();
  DavClient direct(config());
  const std::string body = pattern(300 * 1024);
  struct Case {
    const char* method;
    bool meddle;  // another client changes the item while the answer is held
  };
  const Case cases[] = {{"MOVE", false},  {"MOVE", true},  {"DELETE", false}, {"DELETE", true},
                        {"MKCOL", false}, {"MKCOL", true}, {"PUT", false},    {"PUT", true}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string method = c.method;
    SCOPED_TRACE(method + (c.meddle ? ", changed meanwhile" : ""));
    const std::string dir = "Late" + std::to_string(++n);
    apache->writeFile(dir + "/a.txt", body);
    fs::last_write_time(root / dir / "a.txt", fs::last_write_time(root / dir / "a.txt") - std::chrono::seconds(10));
    std::vector<TDavEntry> one;
    ASSERT_EQ(direct.propfind("/" + dir + "/a.txt", false, one).status, 207);
    ASSERT_EQ(one.size(), 1u);
    const std::string seen = one[0].etag;
    const std::string a = "/" + dir + "/a.txt";
    std::string mine = body;
    mine[1000] ^= 1;

    tw::DroppingProxy link({apache->port(), apache->certPem(), apache->keyPem(), identity->certPem, identity->keyPem});
    TDavConfig viaLink = config();
    viaLink.port = link.port();
    std::atomic<int64_t> nowMs{1'000'000};
    DavClient client(viaLink, DavClock{[&] { return nowMs.load(); }, true});
    link.holdAnswerOnce(method);
    auto call = std::async(std::launch::async, [&] {
      if (method == "MOVE") return client.move(a, "/" + dir + "/b.txt", TDavCondition{"", true}, TDavItem{false, seen});
      if (method == "DELETE") return client.remove(a, TDavCondition{seen});
      if (method == "MKCOL") return client.mkcol("/" + dir + "/made");
      return client.put(a, mine.size(), sourceOf(mine), TDavCondition{seen});
    });
    auto within = [](const std::function<bool()>& done, std::chrono::seconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return done();
    };
    ASSERT_TRUE(within([&] { return link.held() == 1; }, std::chrono::seconds(30)));
    if (c.meddle) {
      if (method == "MOVE") apache->writeFile(dir + "/b.txt", "another file, of another size");
      if (method == "DELETE") apache->writeFile(dir + "/a.txt", "written again");
      if (method == "MKCOL") {
        fs::remove_all(root / dir / "made");
        apache->writeFile(dir + "/made", "a file");
      }
      if (method == "PUT") {
        std::string other = body;
        other[150 * 1024] ^= 0x5A;
        apache->writeFile(dir + "/a.txt", other);
      }
    }
    // Past the limit the watchdog ends the wait. Once the client has given
    // the connection up the clock stands still, so its looks at the share
    // are never cut.
    for (int i = 0; i < 5 && link.heldGivenUp() == 0; ++i) {
      nowMs += 31'000;
      client.watchdogPass();
      within([&] { return link.heldGivenUp() == 1; }, std::chrono::seconds(10));
    }
    ASSERT_EQ(link.heldGivenUp(), 1);
    ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const TDavResult result = call.get();
    if (c.meddle) {
      EXPECT_TRUE(result.status < 200 || result.status >= 300) << result.status;
    } else {
      EXPECT_GE(result.status, 200) << result.text;
      EXPECT_LT(result.status, 300) << result.text;
      EXPECT_TRUE(result.text.empty()) << result.text;
    }
    const auto passed = link.requests();
    EXPECT_EQ(std::count_if(passed.begin(), passed.end(),
                            [&](const std::string& r) { return r.rfind(method + " ", 0) == 0; }),
              1)
        << "a change that went whole is never sent again";
    link.stop();
  }
}

// The answer to a write was lost and the next try of it names the version it
// replaced (the one it saw before): the share refuses it (412), but holds
// exactly these bytes, so the write was done. A share holding other bytes of
// the same size keeps the refusal.
TEST_F(DavApache, AWriteRefusedWhileTheShareHoldsItsBytesIsDone) {
  DavClient client(config());
  const fs::path root = apache->documentRoot();
  apache->writeFile("Again/a.bin", "before");
  fs::last_write_time(root / "Again" / "a.bin", fs::last_write_time(root / "Again" / "a.bin") - std::chrono::hours(1));
  std::vector<TDavEntry> one;
  ASSERT_EQ(client.propfind("/Again/a.bin", false, one).status, 207);
  ASSERT_EQ(one.size(), 1u);
  const TDavCondition before{one[0].etag};
  const std::string mine = pattern(1u << 20);
  ASSERT_EQ(client.put("/Again/a.bin", mine.size(), sourceOf(mine), before).status, 204);

  EXPECT_EQ(client.put("/Again/a.bin", mine.size(), sourceOf(mine), before).status, 204);
  EXPECT_EQ(client.put("/Again/b.bin", 0, sourceOf(std::string()), TDavCondition{"", true}).status, 201);
  EXPECT_EQ(client.put("/Again/b.bin", 0, sourceOf(std::string()), TDavCondition{"", true}).status, 201)
      << "an empty file is there, as this write would leave it";

  std::string theirs = mine;
  theirs[mine.size() / 2] ^= 1;
  EXPECT_EQ(client.put("/Again/a.bin", theirs.size(), sourceOf(theirs), before).status, 412);
  EXPECT_EQ(client.put("/Again/a.bin", 5, sourceOf(std::string("short")), before).status, 412);
  EXPECT_EQ(client.put("/Again/b.bin", 1, sourceOf(std::string("x")), TDavCondition{"", true}).status, 412);
  EXPECT_EQ(readFile(root / "Again" / "a.bin"), mine);
}

}  // namespace
}  // namespace pelora::client::files
