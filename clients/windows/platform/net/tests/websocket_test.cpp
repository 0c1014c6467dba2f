// The message websocket against the loopback kit's websocket endpoint.
#include "platform/net/websocket.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net/http_client.h"
#include "platform/net/tests/net_test_support.h"
#include "platform/strings.h"
#include "testing/kit/server.h"

namespace pelora::platform {
namespace {

using namespace std::chrono_literals;
using pelora::testing::Request;
using pelora::testing::Response;
using pelora::testing::Server;
using pelora::testing::ServerOptions;
using pelora::testing::WebSocketHandlers;
using pelora::testing::WebSocketPeer;

// What a socket's events delivered, with bounded waits for them.
struct Events {
  // Socket handlers run on a thread other than the test's, so they take this lock for each change
  // and the waits read under it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> messages;
  // Filled in step with messages: entry i is the thread that delivered messages[i].
  std::vector<std::thread::id> message_threads;
  // Empty until a Closed event arrives. A second event would overwrite it, so closed_count is what
  // shows a repeat.
  std::optional<std::pair<uint16_t, std::string>> closed;
  int closed_count = 0;

  // Tests attach before they connect, because the server may send as soon as the connection opens.
  void Attach(MessageWebSocket& socket) {
    socket.MessageReceived([this](const std::string& text) {
      std::lock_guard lock(mu);
      messages.push_back(text);
      message_threads.push_back(std::this_thread::get_id());
      cv.notify_all();
    });
    socket.Closed([this](uint16_t code, const std::string& reason) {
      std::lock_guard lock(mu);
      closed = std::make_pair(code, reason);
      ++closed_count;
      cv.notify_all();
    });
  }
  // Counts messages since Attach, not since the last wait: after WaitMessages(1), WaitMessages(3)
  // waits for two more. Returns at once if they are already there, and false after 10 seconds.
  bool WaitMessages(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= n; });
  }
  bool WaitClosed() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return closed.has_value(); });
  }
};

TEST(MessageWebSocket, HeadersMessagesAndTheServersCloseCode) {
  Server server;
  WebSocketHandlers h;
  // Sent before the client says anything, so the greeting is messages[0] and the echoes start at
  // index 1.
  h.on_open = [](WebSocketPeer& p) { p.Send(R"({"status":"running"})"); };
  h.on_message = [](WebSocketPeer& p, const std::string& text) {
    // The echo goes out ahead of the close, so "echo bye" still arrives as a message before Closed
    // is raised.
    p.Send("echo " + text);
    if (text == "bye") p.Close(4001, "done here");
  };
  server.WebSocket("/v1/workstations/{id}/watch", h);
  server.Start();

  MessageWebSocket socket;
  Events events;
  events.Attach(socket);
  socket.SetRequestHeader("X-Pelora-Platform", "windows");
  // The wide-string overload; the server must see the same plain text as from the narrow one.
  socket.SetRequestHeader(std::wstring(L"X-Pelora-Version"), std::wstring(L"1.2.3"));
  // The path fills {id} with "w1", and the escaped %2B must reach the server intact to decode to
  // "a+b".
  socket.Connect(server.WebSocketBaseUrl() + "/v1/workstations/w1/watch?access_token=a%2Bb");

  ASSERT_TRUE(events.WaitMessages(1));
  EXPECT_EQ(events.messages[0], R"({"status":"running"})");
  EXPECT_NE(events.message_threads[0], std::this_thread::get_id());

  // The server's list must hold an entry before index 0 is read.
  ASSERT_TRUE(server.WaitForWebSockets(1, 10s));
  const Request& hs = server.WebSockets()[0]->Handshake();
  EXPECT_EQ(hs.Param("id"), "w1");
  EXPECT_EQ(hs.QueryParam("access_token"), "a+b");
  EXPECT_EQ(hs.HeaderValue("X-Pelora-Platform"), "windows");
  EXPECT_EQ(hs.HeaderValue("X-Pelora-Version"), "1.2.3");
  // The token travels in the query only; the socket must not turn it into a header.
  EXPECT_FALSE(hs.HasHeader("Authorization"));

  socket.SendMessage("hello");
  socket.SendMessage("bye");
  // The greeting plus two echoes.
  ASSERT_TRUE(events.WaitMessages(3));
  EXPECT_EQ(events.messages[1], "echo hello");
  EXPECT_EQ(events.messages[2], "echo bye");
  ASSERT_TRUE(events.WaitClosed());
  EXPECT_EQ(events.closed->first, 4001);
  EXPECT_EQ(events.closed->second, "done here");
  EXPECT_EQ(server.WebSockets()[0]->Received(), (std::vector<std::string>{"hello", "bye"}));
  EXPECT_THROW(socket.SendMessage("late"), hresult_error);
}

TEST(MessageWebSocket, SecureConnectionAndClientClose) {
  ServerOptions options;
  options.tls = true;
  Server server(options);
  server.WebSocket("/watch");
  server.Start();

  {
    // Without the server's certificate the connection must fail. It never becomes a websocket on
    // the server, so index 0 below is the trusted socket.
    MessageWebSocket untrusted;
    EXPECT_THROW(untrusted.Connect(server.WebSocketBaseUrl() + "/watch"), hresult_error);
  }

  MessageWebSocket socket;
  Events events;
  events.Attach(socket);
  // Must come before connecting, since the TLS handshake is where the certificate is checked.
  socket.AddTrustedCertificate(server.CertificatePem());
  IAsyncAction connect = socket.ConnectAsync(std::wstring(to_wide(server.WebSocketBaseUrl() + "/watch")));
  ASSERT_EQ(connect.wait_for(10s), AsyncStatus::Completed);
  ASSERT_TRUE(server.WaitForWebSockets(1, 10s));
  auto peer = server.WebSockets()[0];
  peer->Send("over tls");
  ASSERT_TRUE(events.WaitMessages(1));
  EXPECT_EQ(events.messages[0], "over tls");

  socket.Close(1001, "going away");
  ASSERT_TRUE(peer->WaitForEnd(10s));
  ASSERT_TRUE(peer->ClientClose().has_value());
  EXPECT_EQ(peer->ClientClose()->first, 1001);
  EXPECT_EQ(peer->ClientClose()->second, "going away");
  ASSERT_TRUE(events.WaitClosed());
  EXPECT_EQ(events.closed->first, 1001);  // the server's answer to our close
  socket.Close(1000, "again");            // harmless
  std::lock_guard lock(events.mu);
  EXPECT_EQ(events.closed_count, 1);
}

TEST(MessageWebSocket, BrokenConnectionIsReportedAs1006) {
  Server server;
  server.WebSocket("/watch");
  server.Start();
  MessageWebSocket socket;
  Events events;
  events.Attach(socket);
  socket.Connect(server.WebSocketBaseUrl() + "/watch");
  // Ends the connection with no close frame. 1006 never travels on the wire: the client's side
  // reports it itself, with an empty reason.
  server.Stop();
  ASSERT_TRUE(events.WaitClosed());
  EXPECT_EQ(events.closed->first, 1006);
  EXPECT_EQ(events.closed->second, "");
}

TEST(MessageWebSocket, FailedConnectsRaise) {
  Server server;
  WebSocketHandlers refuse;
  // Returning a response answers the handshake with that 401 instead of an upgrade.
  refuse.accept = [](const Request&) {
    return std::optional<Response>(Response::Json(R"({"error":"unauthorized"})", 401));
  };
  server.WebSocket("/watch", refuse);
  server.Start();

  struct Case {
    std::string uri;
    int32_t code;
  };
  // The first two reach the server and get an HTTP answer that is no upgrade. The last two fail on
  // the URI alone, one for its scheme and one for its missing host, hence an argument error and
  // not a connection error.
  const Case cases[] = {
      {server.WebSocketBaseUrl() + "/watch", WININET_E_INVALID_SERVER_RESPONSE},  // upgrade refused
      {server.WebSocketBaseUrl() + "/nothing-here", WININET_E_INVALID_SERVER_RESPONSE},
      {"http://127.0.0.1:1/watch", E_INVALIDARG},
      {"ws://", E_INVALIDARG},
  };
  for (const Case& c : cases) {
    MessageWebSocket socket;
    Events events;
    events.Attach(socket);
    EXPECT_EQ(CodeOf([&] { socket.Connect(c.uri); }), c.code) << c.uri;
    EXPECT_THROW(socket.SendMessage("x"), hresult_error);
  }

  // Read while the server runs; after Stop nothing listens there, so the connection itself fails
  // instead of the handshake.
  uint16_t port = server.Port();
  server.Stop();
  MessageWebSocket closed_port;
  EXPECT_EQ(CodeOf([&] { closed_port.Connect("ws://127.0.0.1:" + std::to_string(port) + "/watch"); }),
            WININET_E_CANNOT_CONNECT);
}

TEST(MessageWebSocket, RemovedHandlersAndHeadersAfterConnect) {
  Server server;
  server.WebSocket("/watch");
  server.Start();
  MessageWebSocket socket;
  int removed_calls = 0;
  int64_t token = socket.MessageReceived([&](const std::string&) { ++removed_calls; });
  Events events;
  events.Attach(socket);
  // The overload that takes a token removes that handler; the one from Attach stays.
  socket.MessageReceived(token);
  socket.Connect(server.WebSocketBaseUrl() + "/watch");
  // Headers go out with the handshake, so a late one raises instead of being silently lost.
  EXPECT_THROW(socket.SetRequestHeader("X-Late", "1"), hresult_error);
  EXPECT_THROW(socket.Connect(server.WebSocketBaseUrl() + "/watch"), hresult_error);

  ASSERT_TRUE(server.WaitForWebSockets(1, 10s));
  server.Broadcast("one");
  ASSERT_TRUE(events.WaitMessages(1));
  // The other handler got the message, so a zero here comes from the removal and not from a
  // message that never arrived.
  EXPECT_EQ(removed_calls, 0);
}

// Destroying an open socket raises no event and ends the connection; a close
// queued just before still reaches the peer. (After Close itself the peer's
// answer may raise Closed before the socket goes, as Close promises, so the
// socket that counts events never calls it.)
TEST(MessageWebSocket, DestroyingAnOpenSocketRaisesNoEventsAndClosesIt) {
  Server server;
  server.WebSocket("/watch");
  server.Start();
  // Atomic because the handler may run on another thread, and declared outside the block so it
  // outlives the socket.
  std::atomic<int> closed_events{0};
  {
    MessageWebSocket socket;
    socket.Closed([&](uint16_t, const std::string&) { ++closed_events; });
    socket.Connect(server.WebSocketBaseUrl() + "/watch");
  }
  ASSERT_TRUE(server.WaitForWebSockets(1, 10s));
  // Waits until the server has seen the connection end, so the count is read after the teardown
  // and not during it.
  ASSERT_TRUE(server.WebSockets()[0]->WaitForEnd(10s));
  EXPECT_EQ(closed_events.load(), 0);

  {
    MessageWebSocket socket;
    socket.Connect(server.WebSocketBaseUrl() + "/watch");
    socket.Close(1001, "going away");
  }
  // The server keeps ended peers in its list, so the second socket makes two and sits at index 1.
  ASSERT_TRUE(server.WaitForWebSockets(2, 10s));
  auto peer = server.WebSockets()[1];
  ASSERT_TRUE(peer->WaitForEnd(10s));
  ASSERT_TRUE(peer->ClientClose().has_value());
  EXPECT_EQ(peer->ClientClose()->first, 1001);
}

}  // namespace
}  // namespace pelora::platform
