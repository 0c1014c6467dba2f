// A loopback HTTP/1.1 and websocket server for tests and for the fakes built on it.
//
// It listens on 127.0.0.1 only, on a free port unless one is asked for, over plain TCP or
// over TLS with a certificate it makes at start-up. Handlers are plain std::function values
// that take the parsed request and return the answer; they run on the server's own threads
// (4 unless asked), so they must lock whatever state they share with the test and should not
// block for long: a slow answer is Response::delay, not a sleep. Failure switches make the
// server misbehave on purpose (fixed status, delay, never answer, drop, close after headers).
//
//   pelora::testing::ServerOptions options;
//   options.tls = true;
//   pelora::testing::Server server(options);
//   server.Route("GET", "/v1/workstations/{id}", [](const pelora::testing::Request& r) {
//     return pelora::testing::Response::Json(R"({"id":")" + r.Param("id") + R"("})");
//   });
//   server.Start();
//   // server.BaseUrl() == "https://127.0.0.1:<port>", server.CertificatePem() to trust it
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::testing {

struct Header {
  std::string name;
  std::string value;
};

// One request as the server read it.
struct Request {
  std::string method;           // "GET"
  std::string target;           // raw request target: "/v1/a%20b?x=1"
  std::string path;             // percent-decoded path: "/v1/a b"
  std::string query;            // raw text after the first '?', empty when none
  std::vector<Header> headers;  // in the order received, names as sent
  std::string body;
  std::map<std::string, std::string> params;  // route captures ("{name}", and "*" for a tail)
  std::string client_certificate_pem;         // the TLS client certificate, when one was shown

  // First value of a header, names compared without case; empty when absent.
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // First value of a query key, decoded ('+' is a space); empty when absent.
  std::string QueryParam(std::string_view key) const;
  bool HasQueryParam(std::string_view key) const;
  // A route capture; empty when absent.
  std::string Param(std::string_view name) const;
};

// What a handler answers.
struct Response {
  enum class Action {
    Answer,             // send status, headers and body
    NeverAnswer,        // read the request, say nothing, keep the connection until the peer leaves
    Drop,               // close the connection without a byte
    CloseAfterHeaders,  // send the status line and headers (with the full Content-Length), then close
  };

  int status = 200;
  std::string reason;           // empty: the standard phrase for the status
  std::vector<Header> headers;  // Content-Length is added unless given or chunked
  std::string body;
  // When not empty the body is sent in these pieces instead of `body`: with chunked transfer
  // encoding when `chunked`, else as plain pieces of one Content-Length body (a drip).
  std::vector<std::string> pieces;
  bool chunked = false;
  std::chrono::milliseconds delay{0};           // wait before the status line
  std::chrono::milliseconds piece_interval{0};  // wait between pieces
  bool close = false;                           // "Connection: close" and close after this answer
  Action action = Action::Answer;

  static Response Json(std::string body, int status = 200);
  static Response Text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
  static Response Status(int status);
  static Response Chunked(std::vector<std::string> chunks, std::string content_type = "text/plain",
                          std::chrono::milliseconds interval = {});
  // The body in pieces of `piece_size` bytes with `interval` between them.
  static Response Drip(std::string body, size_t piece_size, std::chrono::milliseconds interval,
                       std::string content_type = "text/plain");
  static Response Never();
  static Response DropConnection();

  Response& WithHeader(std::string name, std::string value);
};

using Handler = std::function<Response(const Request&)>;

// A switch that makes matching requests fail on purpose. The newest matching switch wins.
struct Failure {
  enum class Kind {
    Status,  // answer `status` with `body` (after `delay`), the handler is not called
    Delay,   // wait `delay`, then answer normally
    NeverAnswer,
    Drop,
    CloseAfterHeaders,  // the handler's answer, cut after its headers
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::string body = {};
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::string method = {};       // empty: any method
  std::string path_prefix = {};  // empty: any path; else the decoded path must start with it
  bool whole_path = false;       // the decoded path must be path_prefix exactly
  int times = 0;                 // 0: until cleared; N: only the next N matching requests

  // Built a field at a time, e.g. Failure::Answer(404, body).On("GET", "/v1/x").Times(1):
  // answers with `status` and `body` (Kind::Status), or fails as `kind` does.
  static Failure Answer(int status, std::string body = {});
  static Failure Of(Kind kind);
  // Requests of `method` (empty: any) whose decoded path starts with `path_prefix`.
  Failure On(std::string method, std::string path_prefix) const;
  // ...whose decoded path is `path` exactly.
  Failure OnExactly(std::string method, std::string path) const;
  Failure Times(int n) const;
  Failure After(std::chrono::milliseconds wait) const;
  Failure WithContentType(std::string type) const;
};

// The server side of one accepted websocket connection.
class WebSocketPeer {
 public:
  virtual ~WebSocketPeer() = default;
  virtual const Request& Handshake() const = 0;
  // Queue a text message; ignored once the connection is closed.
  virtual void Send(std::string text) = 0;
  // Send a close frame with this code and reason.
  virtual void Close(uint16_t code, std::string reason) = 0;
  virtual bool IsOpen() const = 0;
  // Text messages received from the client, in order.
  virtual std::vector<std::string> Received() const = 0;
  // Wait (bounded) until at least `count` messages arrived.
  virtual bool WaitForMessages(size_t count, std::chrono::milliseconds timeout) const = 0;
  // The client's close frame, once one arrived: its code and reason.
  virtual std::optional<std::pair<uint16_t, std::string>> ClientClose() const = 0;
  // Wait (bounded) until the connection has ended, by either side or by a network error.
  virtual bool WaitForEnd(std::chrono::milliseconds timeout) const = 0;
};

struct WebSocketHandlers {
  // Called with the upgrade request; return a response to refuse the upgrade (401, 404...).
  std::function<std::optional<Response>(const Request&)> accept;
  std::function<void(WebSocketPeer&)> on_open;
  std::function<void(WebSocketPeer&, const std::string& text)> on_message;
  // The client's close frame (code and reason) or, when the connection broke, 1006 and "".
  std::function<void(WebSocketPeer&, uint16_t code, const std::string& reason)> on_close;
};

struct ServerOptions {
  bool tls = false;
  bool require_client_certificate = false;  // TLS only: refuse clients without a certificate
  std::string client_ca_pem;                // when set, client certificates must chain to it
  std::string certificate_pem;              // when both are empty, a certificate is made at Start
  std::string private_key_pem;
  uint16_t port = 0;  // 0: any free port
  int threads = 4;
};

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes may be added before or after Start. A pattern is a path whose segments are literals
  // (compared with the decoded segment), "{name}" (captures one decoded segment) or, as the last
  // segment, "*" (captures the decoded rest, possibly empty). Method "*" matches any method.
  // When several routes match, the one registered last wins, so a test can override a fake.
  void Route(std::string method, std::string pattern, Handler handler);
  // Answers every request that no route matches (default: 404 "not found").
  void Fallback(Handler handler);
  // A websocket endpoint: GET upgrade requests whose path matches the pattern.
  void WebSocket(std::string pattern, WebSocketHandlers handlers = {});

  // Binds 127.0.0.1 and starts serving. Throws std::runtime_error when the port can't be bound.
  void Start();
  // Closes the listener and every connection; idempotent. Not from a handler (it waits for them).
  void Stop();

  uint16_t Port() const;
  std::string BaseUrl() const;           // "http://127.0.0.1:N" or "https://127.0.0.1:N"
  std::string WebSocketBaseUrl() const;  // "ws://127.0.0.1:N" or "wss://127.0.0.1:N"
  std::string CertificatePem() const;    // the server certificate (TLS), empty otherwise

  // Every request read so far (websocket upgrades included), in arrival order.
  std::vector<Request> Requests() const;
  std::vector<Request> RequestsTo(std::string_view method, std::string_view path) const;
  size_t RequestCount() const;
  // Connections accepted so far (TCP accepts, whether or not a request followed).
  size_t ConnectionCount() const;
  void ClearRequests();
  // Wait (bounded) until at least `count` requests were read in total.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

  void AddFailure(Failure failure);
  void FailWith(int status, std::string body = {});
  void DelayAnswers(std::chrono::milliseconds delay);
  void NeverAnswer();
  void DropConnections();
  void CloseAfterHeaders();
  void ClearFailures();

  // Websocket connections accepted so far, in order (closed ones included).
  std::vector<std::shared_ptr<WebSocketPeer>> WebSockets() const;
  bool WaitForWebSockets(size_t count, std::chrono::milliseconds timeout) const;
  // Send a text message to every open websocket whose path starts with `path_prefix`.
  void Broadcast(const std::string& text, std::string_view path_prefix = {});

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Percent-decoding as servers do it: "%XX" becomes the byte; with `plus_is_space`, '+' is a space.
std::string PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace pelora::testing
