#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/client/datagram.h"

using pelora::client::net::AsioDatagramTransport;

namespace {

// A plain UDP socket on 127.0.0.1 standing for the host side.
struct Peer {
  int fd = -1;
  uint16_t port = 0;
  sockaddr_in client{};

  explicit Peer(uint16_t bindPort = 0) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(bindPort);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  // Waits (bounded) for one datagram and remembers who sent it.
  std::vector<uint8_t> receive() {
    std::vector<uint8_t> buf(65536);
    socklen_t len = sizeof client;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
  void sendToClient(const std::vector<uint8_t>& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
  }
};

// Collects what arrives on the I/O thread; waits with a generous deadline.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> datagrams;
  std::vector<std::string> lines;
  int ticks = 0;

  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), pred);
  }
  void add(const uint8_t* d, uint64_t n) {
    std::lock_guard lk(mu);
    datagrams.emplace_back(d, d + n);
    cv.notify_all();
  }
  void line(const std::string& s) {
    std::lock_guard lk(mu);
    lines.push_back(s);
    cv.notify_all();
  }
};

std::unique_ptr<AsioDatagramTransport> makeTransport(Inbox& in) {
  auto t = std::make_unique<AsioDatagramTransport>("video-rx", [&in](const std::string& s) { in.line(s); });
  t->setOnDatagram([&in](const uint8_t* d, uint64_t n) { in.add(d, n); });
  return t;
}

// Sends a marker until the peer has seen it, so the peer knows our address.
void handshake(AsioDatagramTransport& t, Peer& peer) {
  const uint8_t hello[] = {'h', 'i'};
  t.send(hello, sizeof hello);
  ASSERT_EQ(peer.receive().size(), 2u);
}

}  // namespace

TEST(MediaDatagram, UnresolvableHostReportsOneLine) {
  Inbox in;
  auto t = makeTransport(in);
  std::vector<std::pair<bool, std::string>> results;
  t->setOnOpenResult([&](bool ok, const std::string& d) { results.emplace_back(ok, d); });
  const std::string host(70, 'a');  // a label too long to ask any resolver about
  EXPECT_FALSE(t->open(host + ".invalid", 4242));
  ASSERT_EQ(in.lines.size(), 1u);
  EXPECT_EQ(in.lines[0].rfind("video-rx: resolve " + host + ".invalid:4242 \xE2\x80\x94 ", 0), 0u) << in.lines[0];
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].first);
}

TEST(MediaDatagram, DeliversWholeDatagramsAndDropsOversizedOnes) {
  Peer peer;
  Inbox in;
  auto t = makeTransport(in);
  ASSERT_TRUE(t->open("127.0.0.1", peer.port));
  handshake(*t, peer);
  std::vector<uint8_t> max(4096), big(5000), small = {1, 2, 3};
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < max.size(); ++i) max[i] = static_cast<uint8_t>(i * 7);
  peer.sendToClient({});   // empty: not delivered
  peer.sendToClient(big);  // oversized: dropped and reported, never cut
  peer.sendToClient(max);
  peer.sendToClient(small);
  ASSERT_TRUE(in.waitFor([&] { return in.datagrams.size() >= 2; }));
  EXPECT_EQ(in.datagrams[0], max);
  EXPECT_EQ(in.datagrams[1], small);
  EXPECT_EQ(t->oversizedDropped(), 1u);
  ASSERT_EQ(in.lines.size(), 1u);
  EXPECT_NE(in.lines[0].find("video-rx: dropped datagram longer than 4096 bytes"), std::string::npos);
  t->close();
}

// Datagrams are read in batches: a burst that is waiting all at once (more
// than several batches) arrives whole and in order, each with its own bytes,
// the oversized one among them dropped and counted; one sent after the burst
// still arrives.
TEST(MediaDatagram, AWaitingBurstArrivesWholeAndInOrderAcrossBatches) {
  Peer peer;
  Inbox in;
  auto t = makeTransport(in);
  ASSERT_TRUE(t->open("127.0.0.1", peer.port));
  handshake(*t, peer);
  // Hold the I/O thread so the whole burst queues on the socket first.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool parked = false, go = false;
  t->post([&] {
    std::unique_lock lk(gateMu);
    parked = true;
    gateCv.notify_all();
    gateCv.wait(lk, [&] { return go; });
  });
  {
    std::unique_lock lk(gateMu);
    gateCv.wait(lk, [&] { return parked; });
  }
  std::vector<std::vector<uint8_t>> expected;
  for (int i = 0; i < 140; ++i) {
    if (i == 50) {
      peer.sendToClient(std::vector<uint8_t>(5000, 0xAB));  // oversized
      continue;
    }
    if (i == 70) {
      peer.sendToClient({});  // empty
      continue;
    }
    std::vector<uint8_t> d(1 + static_cast<size_t>(i) * 7 % 300);
    for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>(i + j);
    peer.sendToClient(d);
    expected.push_back(std::move(d));
  }
  {
    std::lock_guard lk(gateMu);
    go = true;
    gateCv.notify_all();
  }
  ASSERT_TRUE(in.waitFor([&] { return in.datagrams.size() >= expected.size(); }));
  peer.sendToClient({4, 2});
  ASSERT_TRUE(in.waitFor([&] { return in.datagrams.size() >= expected.size() + 1; }));
  t->close();
  expected.push_back({4, 2});
  ASSERT_EQ(in.datagrams.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(in.datagrams[i], expected[i]) << "datagram " << i;
  EXPECT_EQ(t->oversizedDropped(), 1u);
}

TEST(MediaDatagram, ReceiveErrorsDoNotStopReceiving) {
  uint16_t port;
  {
    Peer gone;  // take a free port, then free it again
    port = gone.port;
  }
  Inbox in;
  auto t = makeTransport(in);
  ASSERT_TRUE(t->open("127.0.0.1", port));
  const uint8_t ping[] = {'P', 'I', 'N', 'G'};
  t->send(ping, 4);  // answered by a port-unreachable report: a failed receive
  t->send(ping, 4);
  bool sent = false;
  t->post([&] {
    std::lock_guard lk(in.mu);
    sent = true;
    in.cv.notify_all();
  });
  ASSERT_TRUE(in.waitFor([&] { return sent; }));  // both pings left before the port opens
  Peer peer(port);                                // the host comes up on that port
  handshake(*t, peer);
  peer.sendToClient({9, 9});
  ASSERT_TRUE(in.waitFor([&] { return !in.datagrams.empty(); }));
  EXPECT_EQ(in.datagrams[0], (std::vector<uint8_t>{9, 9}));
}

TEST(MediaDatagram, TimersPostsAndCancelRunOnTheIoThread) {
  Peer peer;
  Inbox in;
  auto t = makeTransport(in);
  ASSERT_TRUE(t->open("127.0.0.1", peer.port));
  std::thread::id ioThread;
  t->post([&] {
    std::lock_guard lk(in.mu);
    ioThread = std::this_thread::get_id();
    in.cv.notify_all();
  });
  ASSERT_TRUE(in.waitFor([&] { return ioThread != std::thread::id(); }));
  EXPECT_TRUE(ioThread != std::this_thread::get_id());

  // A timer that cancels itself from its own function runs exactly once.
  uint64_t id = 0;
  int selfRuns = 0;
  id = t->schedule(1, [&] {
    t->cancel(id);
    std::lock_guard lk(in.mu);
    ++selfRuns;
    in.cv.notify_all();
  });
  int other = 0;
  const uint64_t id2 = t->schedule(1, [&] {
    std::lock_guard lk(in.mu);
    ++other;
    in.cv.notify_all();
  });
  EXPECT_EQ(id2, id + 1);
  // Wait until the other timer has ticked several times: the cancelled one
  // had every chance to run again.
  ASSERT_TRUE(in.waitFor([&] { return other >= 5; }));
  t->cancel(id2);
  {
    std::lock_guard lk(in.mu);
    EXPECT_EQ(selfRuns, 1);
  }
  t->close();
  t->close();  // a second close only waits
  const int after = other;
  bool ran = false;
  t->post([&] { ran = true; });
  t->schedule(1, [&] { ran = true; });
  const uint8_t d[] = {1};
  t->send(d, 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(other, after);
}

TEST(MediaDatagram, ReopensAfterClose) {
  Peer peer;
  Inbox in;
  auto t = makeTransport(in);
  ASSERT_TRUE(t->open("127.0.0.1", peer.port));
  t->close();
  ASSERT_TRUE(t->open("127.0.0.1", peer.port));
  handshake(*t, peer);
  peer.sendToClient({7});
  ASSERT_TRUE(in.waitFor([&] { return !in.datagrams.empty(); }));
  peer.sendToClient({8});
  ASSERT_TRUE(in.waitFor([&] { return in.datagrams.size() >= 2; }));
  EXPECT_EQ(in.datagrams[1], std::vector<uint8_t>{8});
  EXPECT_EQ(in.datagrams.size(), 2u);  // one receive loop, no duplicates
}

// Closed or destroyed from its own datagram callback, the transport hands
// on nothing more; a close leaves the join to the owner's next close.
TEST(MediaDatagram, ClosedOrDestroyedFromItsOwnThread) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    Peer peer;
    Inbox in;
    auto t = makeTransport(in);
    AsioDatagramTransport* raw = t.get();
    std::atomic<int> callsAfter{0};
    std::atomic<bool> acted{false};
    raw->setOnDatagram([&](const uint8_t* d, uint64_t n) {
      if (acted.exchange(true)) {
        ++callsAfter;
        return;
      }
      if (destroy)
        t.reset();
      else
        raw->close();
      in.add(d, n);
    });
    raw->schedule(0, [&] {
      if (acted) ++callsAfter;
    });
    ASSERT_TRUE(raw->open("127.0.0.1", peer.port));
    handshake(*raw, peer);
    for (uint8_t i = 1; i <= 5; ++i) peer.sendToClient({i});
    ASSERT_TRUE(in.waitFor([&] { return !in.datagrams.empty(); }));
    if (!destroy) {
      raw->close();  // joins the thread
      EXPECT_EQ(raw->localPort(), 0);
      t.reset();
      EXPECT_EQ(callsAfter.load(), 0);
    }
  }
}

TEST(MediaDatagram, AnExceptionInAHandlerIsReportedAndEndsTheThread) {
  Peer peer;
  Inbox in;
  auto t = makeTransport(in);
  t->setOnDatagram([](const uint8_t*, uint64_t) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t->open("127.0.0.1", peer.port));
  handshake(*t, peer);
  peer.sendToClient({1});
  ASSERT_TRUE(in.waitFor([&] { return !in.lines.empty(); }));
  EXPECT_EQ(in.lines[0], "video-rx: uncaught exception in io thread");
  t->close();  // joins the ended thread
}
