// The network layer on this machine, against the loopback server kit: an HTTPS request with
// its headers in order, a DELETE with a body, a request that runs out of time, a secure
// websocket with a message and a close code, and a listener refusing a taken port.
// Prints one line per check and exits 1 at the first failure.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/http_client.h"
#include "platform/net/stream_socket.h"
#include "platform/net/websocket.h"
#include "testing/kit/server.h"

using namespace pelora::platform;
namespace kit = pelora::testing;
using namespace std::chrono_literals;

namespace {

// Check only counts, so a failed check does not stop the later ones; main turns the count into the
// exit status at the end.
int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++failures;
}

}  // namespace

int main() {
  try {
    kit::ServerOptions options;
    options.tls = true;
    kit::Server server(options);
    // Answers with the method, the X- header names in the order of r.headers, each followed by a
    // comma, and the body's length, so the reply shows what reached the server.
    server.Route("*", "/v1/echo", [](const kit::Request& r) {
      std::string names;
      for (const auto& h : r.headers)
        if (h.name.rfind("X-", 0) == 0) names += h.name + ",";
      return kit::Response::Json(R"({"method":")" + r.method + R"(","headers":")" + names + R"(","body":)" +
                                 std::to_string(r.body.size()) + "}");
    });
    server.Route("GET", "/v1/hang", [](const kit::Request&) { return kit::Response::Never(); });
    kit::WebSocketHandlers ws;
    ws.on_open = [](kit::WebSocketPeer& peer) {
      peer.Send(R"({"status":"running"})");
      peer.Close(4000, "feed over");
    };
    server.WebSocket("/v1/workstations/watch", ws);
    server.Start();
    // The websocket below adds no authority of its own, so it falls back to the process-wide
    // certificates; they have to be set before it connects.
    SetProcessTrustedCertificates(server.CertificatePem());
    std::printf("kit server at %s\n", server.BaseUrl().c_str());

    {
      HttpClient client;
      HttpRequestMessage req("POST", server.BaseUrl() + "/v1/echo");
      req.AppendHeader("X-Second", "2");
      req.AppendHeader("X-First", "1");
      req.SetStringContent(R"({"a":1})");
      HttpResponseMessage reply = client.Send(req);
      // The names were added out of alphabetical order, so a layer that sorted them would give
      // X-First before X-Second and fail here.
      Check(reply.status == 200 && reply.Text().find(R"("headers":"X-Second,X-First,")") != std::string::npos,
            "HTTPS POST keeps header order: " + reply.Text());
    }
    {
      HttpClient client;
      HttpRequestMessage req("DELETE", server.BaseUrl() + "/v1/echo");
      req.SetStringContent(R"({"ids":["a","b"]})");
      HttpResponseMessage reply = client.Send(req);
      // The JSON above is 17 bytes long, so a body lost or cut on the way shows as a smaller
      // number.
      Check(reply.Text().find(R"("method":"DELETE")") != std::string::npos &&
                reply.Text().find(R"("body":17)") != std::string::npos,
            "DELETE carries its body: " + reply.Text());
    }
    {
      HttpClient client;
      HttpRequestMessage req("GET", server.BaseUrl() + "/v1/hang");
      req.timeout = 500ms;
      // Stays 0 when Send returns normally, so an unexpected reply fails the check just as a
      // different error code does.
      int32_t code = 0;
      try {
        client.Send(req);
      } catch (const hresult_error& e) {
        code = e.code();
      }
      Check(code == WININET_E_TIMEOUT, "a request past its time limit fails instead of hanging");
    }
    {
      MessageWebSocket socket;
      std::mutex mu;
      std::condition_variable cv;
      std::string message;
      std::optional<std::pair<uint16_t, std::string>> closed;
      socket.MessageReceived([&](const std::string& text) {
        std::lock_guard lock(mu);
        // No wake-up is needed here: events come one at a time on the socket's thread, so message
        // is already set when the close arrives.
        message = text;
      });
      socket.Closed([&](uint16_t code, const std::string& reason) {
        std::lock_guard lock(mu);
        closed = std::make_pair(code, reason);
        cv.notify_all();
      });
      socket.Connect(server.WebSocketBaseUrl() + "/v1/workstations/watch?access_token=t");
      // Both events may have fired before this lock is taken; wait_for tests the predicate before
      // it sleeps, so an early close is not missed.
      std::unique_lock lock(mu);
      bool ended = cv.wait_for(lock, 10s, [&] { return closed.has_value(); });
      // ended is tested first, so closed is not dereferenced after a wait that ran out.
      Check(ended && message == R"({"status":"running"})" && closed->first == 4000 && closed->second == "feed over",
            "wss message and close code 4000 \"feed over\"");
    }
    {
      StreamSocketListener first;
      // Port 0 lets the system pick a free port, which LocalPort then reports; first stays in
      // scope so that the port is still taken when second tries it.
      first.BindEndpoint("127.0.0.1", "0");
      StreamSocketListener second;
      bool refused = false;
      try {
        second.BindEndpoint("127.0.0.1", std::to_string(first.LocalPort()));
      } catch (const hresult_error&) {
        refused = true;
      }
      Check(refused, "a second listener on a taken port fails at once");
    }
    SetProcessTrustedCertificates({});
  } catch (const std::exception& e) {
    std::printf("FAIL %s\n", e.what());
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
