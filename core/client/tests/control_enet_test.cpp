// The ENet control transport against the test host's control peer and a
// silent UDP port on loopback: connect, cancel, time-out, sends, the host
// ending the connection, schedules and disconnect.
#include <condition_variable>
#include <mutex>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/client/enet_transport.h"
#include "core/client/tests/silent_udp.h"
#include "testing/streamhost/control_peer.h"

namespace {

namespace sh = pelora::testing::streamhost;
using pelora::client::net::EnetControlTransport;

struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
      cv.notify_all();
    };
  }
  int count(const std::string& l) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count(lines.begin(), lines.end(), l));
  }
  bool waitFor(const std::string& l) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return std::count(lines.begin(), lines.end(), l) > 0; });
  }
};

TEST(ControlEnet, BadHostTextCancelAndTimeout) {
  Lines lines;
  {
    EnetControlTransport t("control", lines.fn(), 48, 10000);
    EXPECT_FALSE(t.connect("not a host!", 1, 0, 100));
    EXPECT_EQ(lines.count("control: enet_address_set_host failed for not a host!"), 1);
    t.disconnect();
    t.disconnect();
  }
  const SilentUdp silent;
  const uint16_t port = silent.port;
  {
    std::atomic<bool> cancel{true};
    EnetControlTransport t("control", lines.fn(), 48, 10000);
    t.setCancelFlag(&cancel);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.connect("127.0.0.1", port, 0, 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));  // not the time-out
    EXPECT_EQ(lines.count("control: ENet CONNECT cancelled"), 1);
    EXPECT_EQ(lines.count("control: ENet CONNECT timeout"), 1);
  }
  {
    EnetControlTransport t("control", lines.fn(), 48, 10000);
    EXPECT_FALSE(t.connect("127.0.0.1", port, 0, 200));
    EXPECT_EQ(lines.count("control: ENet CONNECT timeout"), 2);
    EXPECT_FALSE(t.send(0, {1, 2, 3}));
  }
}

TEST(ControlEnet, ConnectsSendsSchedulesAndSeesTheHostLeave) {
  sh::HostState state;
  sh::ControlPeer peer(state);
  peer.start();
  Lines lines;
  EnetControlTransport t("control", lines.fn(), 48, 10000);
  EXPECT_FALSE(t.send(0, {1}));  // before connecting
  // Counters the service thread bumps and the test waits on (bounded, no polling).
  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
    void operator++() {
      {
        std::lock_guard lk(mu);
        ++n;
      }
      cv.notify_all();
    }
    int load() {
      std::lock_guard lk(mu);
      return n;
    }
    bool waitFor(int atLeast) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, std::chrono::seconds(10), [&] { return n >= atLeast; });
    }
  };
  Count connected, disconnected, ticks;
  std::atomic<int> received{0};
  std::atomic<bool> sendOk{false}, emptyRefused{false};
  t.setOnConnected([&] {
    // Sends happen on the service thread.
    sendOk = t.send(0, std::vector<uint8_t>(30, 7));
    emptyRefused = !t.send(0, {});
    ++connected;
  });
  t.setOnDisconnected([&] { ++disconnected; });
  t.setOnReceive([&](uint8_t, const uint8_t*, uint64_t) { ++received; });
  const auto every = t.schedule(0, [&] { ++ticks; });
  const auto never = t.schedule(0, [] { ADD_FAILURE() << "a cancelled call ran"; });
  t.cancel(never);
  t.cancel(never);
  t.cancel(9999);
  EXPECT_EQ(never, every + 1);

  ASSERT_TRUE(t.connect("127.0.0.1", peer.port(), 424242, 5000));
  EXPECT_EQ(lines.count("control: ENet peer established (connect-data=424242)"), 1);
  ASSERT_TRUE(peer.waitFor([](const sh::ControlLog& l) { return l.connected && l.badFrames >= 1; }));
  EXPECT_EQ(peer.log().connectData, 424242u);
  EXPECT_TRUE(connected.waitFor(1));
  EXPECT_TRUE(sendOk.load());
  EXPECT_TRUE(emptyRefused.load());
  EXPECT_EQ(connected.load(), 1);
  EXPECT_TRUE(ticks.waitFor(5));
  EXPECT_GE(ticks.load(), 5);

  peer.disconnectClient();
  ASSERT_TRUE(lines.waitFor("control: ENet peer disconnected"));
  EXPECT_TRUE(disconnected.waitFor(1));
  EXPECT_EQ(disconnected.load(), 1);
  EXPECT_FALSE(t.connected());
  t.disconnect();
  t.disconnect();
  EXPECT_EQ(lines.count("control: ENet peer disconnected"), 1);
  peer.stop();
}

// Stopped or destroyed from one of its own scheduled calls, the transport
// calls nothing more once that call returns. A stop leaves the join to the
// owner's next disconnect; a transport destroyed there ends its thread on
// its own and still says goodbye to the host.
TEST(ControlEnet, StoppedOrDestroyedFromItsOwnThread) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    sh::HostState state;
    sh::ControlPeer peer(state);
    peer.start();
    Lines lines;
    auto t = std::make_unique<EnetControlTransport>("control", lines.fn(), 48, 10000);
    EnetControlTransport* raw = t.get();
    std::mutex mu;
    std::condition_variable cv;
    bool acted = false;
    std::atomic<bool> go{false};  // once the host has seen the connection
    std::atomic<int> callsAfter{0};
    raw->schedule(0, [&] {
      {
        std::lock_guard lk(mu);
        if (acted) {
          ++callsAfter;
          return;
        }
      }
      if (!go) return;
      if (destroy)
        t.reset();
      else
        raw->disconnect();
      std::lock_guard lk(mu);
      acted = true;
      cv.notify_all();
    });
    raw->schedule(0, [&] {  // later in the same pass: must not run once the first has acted
      std::lock_guard lk(mu);
      if (acted) ++callsAfter;
    });
    raw->setOnDisconnected([&] { ++callsAfter; });
    raw->setOnReceive([&](uint8_t, const uint8_t*, uint64_t) {
      std::lock_guard lk(mu);
      if (acted) ++callsAfter;
    });
    ASSERT_TRUE(raw->connect("127.0.0.1", peer.port(), 5, 5000));
    ASSERT_TRUE(peer.waitFor([](const sh::ControlLog& l) { return l.connected; }));
    go = true;
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return acted; }));
    }
    if (!destroy) {
      raw->disconnect();  // joins the thread
      EXPECT_FALSE(raw->connected());
      t.reset();
    }
    // Either way the host sees the client leave, from the owner's join or
    // from the thread cleaning up after itself.
    ASSERT_TRUE(peer.waitFor([](const sh::ControlLog& l) { return l.disconnected; }));
    EXPECT_EQ(callsAfter.load(), 0);
    peer.stop();
  }
}

TEST(ControlEnet, TwoTransportsInOneProcess) {
  sh::HostState state;
  sh::ControlPeer peer(state);
  peer.start();
  EnetControlTransport a("a", nullptr, 48, 10000), b("b", nullptr, 48, 10000);
  ASSERT_TRUE(a.connect("127.0.0.1", peer.port(), 1, 5000));
  ASSERT_TRUE(b.connect("127.0.0.1", peer.port(), 2, 5000));
  a.disconnect();
  EXPECT_TRUE(b.connected());
  b.disconnect();
  // The library is initialised again for a later user.
  EnetControlTransport c("c", nullptr, 48, 10000);
  EXPECT_TRUE(c.connect("127.0.0.1", peer.port(), 3, 5000));
  peer.stop();
}

}  // namespace
