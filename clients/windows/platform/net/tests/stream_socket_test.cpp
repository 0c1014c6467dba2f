// The loopback listener over real sockets, with a plain Asio client.
#include "platform/net/stream_socket.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/net/tests/net_test_support.h"
#include "platform/test_pump.h"
#include "platform/threadpool.h"
#include "testing/kit/server.h"

namespace pelora::platform {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Client {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  void Connect(uint16_t port) { socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  void Send(const std::string& s) { asio::write(socket, asio::buffer(s)); }
  std::string ReadToEnd() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
  }
};

TEST(StreamSocketListener, ReportsConnectionsOnThePoolAndServesThem) {
  StreamSocketListener listener;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool on_pool = true;
  listener.ConnectionReceived([&](std::shared_ptr<StreamSocket> socket) {
    std::string got = socket->ReadSome(2048);
    {
      // Recorded before the reply goes out: the client sends its second
      // request only once it has read this reply, so the records keep the
      // order of the requests even when two pool threads run handlers.
      std::lock_guard lock(mu);
      on_pool = on_pool && is_thread_pool_thread();
      EXPECT_EQ(socket->RemoteAddress(), "127.0.0.1");
      lines.push_back(got.substr(0, got.find("\r\n")));
      cv.notify_all();
    }
    socket->Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhi");
    socket->Close();
  });
  listener.BindEndpoint("127.0.0.1", "0");
  ASSERT_NE(listener.LocalPort(), 0);

  for (const char* target : {"/callback?code=abc&state=xyz", "/favicon.ico"}) {
    Client c;
    c.Connect(listener.LocalPort());
    c.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(c.ReadToEnd(), "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhi");
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return lines.size() == 2; }));
  EXPECT_TRUE(on_pool);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"GET /callback?code=abc&state=xyz HTTP/1.1", "GET /favicon.ico HTTP/1.1"}));
}

TEST(StreamSocketListener, ATakenPortFailsAtOnce) {
  StreamSocketListener first;
  first.BindEndpoint("127.0.0.1", "0");
  std::string port = std::to_string(first.LocalPort());

  StreamSocketListener second;
  int32_t code = CodeOf([&] { second.BindEndpoint("127.0.0.1", port); });
  EXPECT_EQ(code, hresult_from_errno(EADDRINUSE));

  // The asynchronous form fails the same way, and so does a port another program holds.
  pelora::testing::Server other;
  other.Start();
  StreamSocketListener third;
  IAsyncAction bind = third.BindEndpointAsync("127.0.0.1", std::to_string(other.Port()));
  ASSERT_EQ(bind.wait_for(10s), AsyncStatus::Error);
  EXPECT_EQ(bind.ErrorCode(), hresult_from_errno(EADDRINUSE));

  // Once the first one closes, the port can be bound again.
  first.Close();
  StreamSocketListener again;
  EXPECT_NO_THROW(again.BindEndpoint("127.0.0.1", port));
}

TEST(StreamSocketListener, BadAddressesAreRefused) {
  for (auto [host, port] : {std::pair<std::string, std::string>{"localhost", "8765"},
                            {"127.0.0.1", "http"},
                            {"127.0.0.1", "70000"},
                            {"127.0.0.1", "-1"}}) {
    StreamSocketListener listener;
    EXPECT_EQ(CodeOf([&, &host = host, &port = port] { listener.BindEndpoint(host, port); }), E_INVALIDARG)
        << host << ":" << port;
  }
  StreamSocketListener twice;
  twice.BindEndpoint("127.0.0.1", "0");
  EXPECT_EQ(CodeOf([&] { twice.BindEndpoint("127.0.0.1", "0"); }), E_ILLEGAL_METHOD_CALL);
}

TEST(StreamSocketListener, CloseStopsListening) {
  StreamSocketListener listener;
  listener.BindEndpoint("127.0.0.1", "0");
  uint16_t port = listener.LocalPort();
  listener.Close();
  listener.Close();
  Client c;
  EXPECT_THROW(c.Connect(port), boost::system::system_error);
}

TEST(StreamSocket, ReadsEndAtTimeoutAtCloseAndAtEndOfStream) {
  StreamSocketListener listener;
  std::promise<std::shared_ptr<StreamSocket>> accepted;
  listener.ConnectionReceived([&](std::shared_ptr<StreamSocket> s) { accepted.set_value(s); });
  listener.BindEndpoint("127.0.0.1", "0");
  Client c;
  c.Connect(listener.LocalPort());
  auto future = accepted.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  std::shared_ptr<StreamSocket> s = future.get();

  // Nothing sent yet: a read with a time limit gives nothing.
  EXPECT_EQ(s->ReadSome(100, 20ms), "");
  // One load takes what has arrived, at most the asked size.
  c.Send("abcdef");
  EXPECT_EQ(s->ReadSome(4), "abcd");
  EXPECT_EQ(s->ReadSome(100), "ef");

  // Close from another thread ends a read that waits.
  auto blocked = std::async(std::launch::async, [&] { return s->ReadSome(100); });
  s->Close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), "");
  EXPECT_NE(CodeOf([&] { s->Write("x"); }), 0);
  EXPECT_EQ(c.ReadToEnd(), "");
}

// Accepted sockets of one listener, collected as they are reported.
struct Accepted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<StreamSocket>> sockets;
  explicit Accepted(StreamSocketListener& listener) {
    listener.ConnectionReceived([this](std::shared_ptr<StreamSocket> s) {
      std::lock_guard lock(mu);
      sockets.push_back(std::move(s));
      cv.notify_all();
    });
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return sockets.size() >= n; });
  }
};

// More loads waiting at once than the pool has threads: none of them holds
// one, so other work of the pool runs, and each load still gives its bytes.
TEST(StreamSocket, WaitingLoadsHoldNoPoolThread) {
  constexpr size_t kConnections = 200;
  StreamSocketListener listener;
  Accepted accepted(listener);
  listener.BindEndpoint("127.0.0.1", "0");
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>());
    clients.back()->Connect(listener.LocalPort());
  }
  ASSERT_TRUE(accepted.WaitFor(kConnections));
  std::vector<IAsyncOperation<std::string>> loads;
  for (auto& s : accepted.sockets) loads.push_back(s->LoadAsync(100));

  std::promise<void> ran;
  thread_pool_post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);

  // Each client sends its own port; connections may be reported in any order.
  for (auto& c : clients) c->Send(std::to_string(c->socket.local_endpoint().port()));
  for (size_t i = 0; i < kConnections; ++i) {
    ASSERT_EQ(loads[i].wait_for(10s), AsyncStatus::Completed) << i;
    EXPECT_EQ(loads[i].GetResults(), std::to_string(accepted.sockets[i]->RemotePort()));
  }
}

// Bytes that have arrived complete a load before it returns, on the caller's
// thread: a reader under a flood of new connections waits for no trip through
// the loop and back through the pool. Once the peer has gone, the end of the
// stream comes the same way.
TEST(StreamSocket, ALoadOfBytesAlreadyThereCompletesAtOnce) {
  StreamSocketListener listener;
  Accepted accepted(listener);
  listener.BindEndpoint("127.0.0.1", "0");
  Client c;
  c.Connect(listener.LocalPort());
  ASSERT_TRUE(accepted.WaitFor(1));
  std::shared_ptr<StreamSocket> s = accepted.sockets[0];
  c.Send("AB");  // one segment: once "A" can be read, so can "B"
  EXPECT_EQ(s->ReadSome(1, 10s), "A");
  auto load = s->LoadAsync(10);
  EXPECT_EQ(load.Status(), AsyncStatus::Completed);
  EXPECT_EQ(load.GetResults(), "B");
  c.socket.close();
  EXPECT_EQ(s->ReadSome(10, 10s), "");  // the end of the stream has come
  auto end = s->LoadAsync(10);
  EXPECT_EQ(end.Status(), AsyncStatus::Completed);
  EXPECT_EQ(end.GetResults(), "");
}

// Close ends a waiting load with nothing and a waiting write with an error;
// Cancel ends a load as canceled, and the socket reads on after it.
TEST(StreamSocket, WaitingLoadsAndWritesEndAtCloseAndCancel) {
  StreamSocketListener listener;
  Accepted accepted(listener);
  listener.BindEndpoint("127.0.0.1", "0");
  Client a, b;
  a.Connect(listener.LocalPort());
  b.Connect(listener.LocalPort());
  ASSERT_TRUE(accepted.WaitFor(2));
  // Reported in either order.
  if (accepted.sockets[0]->RemotePort() != a.socket.local_endpoint().port())
    std::swap(accepted.sockets[0], accepted.sockets[1]);
  std::shared_ptr<StreamSocket> first = accepted.sockets[0], second = accepted.sockets[1];

  auto canceled = first->LoadAsync(10);
  canceled.Cancel();
  EXPECT_EQ(canceled.wait_for(10s), AsyncStatus::Canceled);
  auto load = first->LoadAsync(10);
  a.Send("after");
  ASSERT_EQ(load.wait_for(10s), AsyncStatus::Completed);
  EXPECT_EQ(load.GetResults(), "after");

  auto waiting = first->LoadAsync(10);
  // A peer that reads nothing: the write waits once the buffers are full.
  auto write = second->WriteAsync(std::string(64 << 20, 'x'));
  EXPECT_EQ(write.wait_for(50ms), AsyncStatus::Started);
  first->Close();
  second->Close();
  ASSERT_EQ(waiting.wait_for(10s), AsyncStatus::Completed);
  EXPECT_EQ(waiting.GetResults(), "");
  EXPECT_EQ(write.wait_for(10s), AsyncStatus::Error);
  EXPECT_EQ(a.ReadToEnd(), "");
}

// A written reply reaches the peer whole, and a listener closed while its
// sockets wait leaves them working.
TEST(StreamSocket, WritesArriveWholeAndOutliveTheirListener) {
  auto listener = std::make_unique<StreamSocketListener>();
  Accepted accepted(*listener);
  listener->BindEndpoint("127.0.0.1", "0");
  Client c;
  c.Connect(listener->LocalPort());
  ASSERT_TRUE(accepted.WaitFor(1));
  std::shared_ptr<StreamSocket> s = accepted.sockets[0];
  auto load = s->LoadAsync(100);
  listener.reset();
  c.Send("ping");
  ASSERT_EQ(load.wait_for(10s), AsyncStatus::Completed);
  EXPECT_EQ(load.GetResults(), "ping");
  std::string big(3 << 20, 'r');
  auto write = s->WriteAsync(big);
  std::string got;
  std::thread reader([&] { got = c.ReadToEnd(); });
  ASSERT_EQ(write.wait_for(10s), AsyncStatus::Completed);
  s->Close();
  reader.join();
  EXPECT_EQ(got, big);
}

// With no descriptor left the listener does not spin on the connection that
// waits: it tries again after a while on the clock, and then reports it.
TEST(StreamSocketListener, OutOfDescriptorsItAcceptsAgainAfterAWhile) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker reads the memory behind a virtual call
  // through a descriptor of its own, and with none left it takes the clock
  // for a bad object.
  GTEST_SKIP() << "a sanitizer build needs descriptors of its own";
#endif
  TestPump pump;
  StreamSocketListener listener;
  Accepted accepted(listener);
  listener.BindEndpoint("127.0.0.1", "0");
  Client c;
  c.socket.open(tcp::v4());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;  // every descriptor left
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  c.socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), listener.LocalPort()));
  const bool waits = pump.RunUntil([&] { return pump.Clock().pending() == 1; }, 10s);
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(waits);
  EXPECT_TRUE(accepted.sockets.empty());
  pump.Advance(100ms);
  EXPECT_TRUE(accepted.WaitFor(1));
}

}  // namespace
}  // namespace pelora::platform
