// A scriptable loopback WebDAV server over TLS for the client's tests. A
// handler decides each reply; besides ordinary answers it can stall, drop the
// connection before a byte of the reply, cut a body short, or close a
// connection after a reply without saying so. It requires a TLS client
// certificate and, when one is given, only that certificate is accepted.
//
//   ScriptedDavServer server([](const DavRequestRecord& r) { return DavReply::answer(207); },
//                            identityCertPem);
//   // server.port(), server.certPem() (to pin), server.requests()
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::testing::webdav {

using DavHeaderList = std::vector<std::pair<std::string, std::string>>;

struct DavRequestRecord {
  std::string method;
  std::string target;  // as sent, still percent-encoded
  DavHeaderList headers;
  std::string body;
  int connection = 0;         // 1 for the first connection the server accepted, then 2, ...
  int indexOnConnection = 0;  // 0 for the first request on its connection

  // First value of a header (names compared without case); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

struct DavReply {
  enum class Kind {
    Answer,            // status line, headers, body
    Stall,             // say nothing until the server stops or releaseStalls()
    CloseBeforeReply,  // close the connection without a byte of a reply
    CloseMidBody,      // the head (with the full Content-Length), bodyBytesSent bytes, then close
    CloseMidHead,      // the first headBytesSent bytes of the head, then close
    Stream,            // the head, then `body` again and again (streamRepeats times, 0: without end),
                       // streamIntervalMs apart, until the client goes away or the server stops
  };
  Kind kind = Kind::Answer;
  int status = 200;
  DavHeaderList headers;
  std::string body;
  bool contentLength = true;  // false: no Content-Length; the body ends when the connection closes
  bool closeAfter = false;    // close the connection after this reply (no header says so)
  size_t bodyBytesSent = 0;   // CloseMidBody: how much of the body goes out
  size_t headBytesSent = 0;   // CloseMidHead: how much of the head goes out
  std::string trailing;       // Answer: bytes written right after the body, in the same write
  size_t streamRepeats = 0;   // Stream: how many times the body goes out; 0 without end
  int streamIntervalMs = 0;   // Stream: pause between two pieces

  static DavReply answer(int code, std::string body = {}, DavHeaderList headers = {});
  static DavReply stall();
  static DavReply closeBeforeReply();
  static DavReply closeMidBody(int code, std::string body, size_t sent, DavHeaderList headers = {});
  static DavReply closeMidHead(int code, size_t headBytes);
  // The head (headers as given, so a Content-Length only when given), then
  // `piece` without end, `intervalMs` apart: an endless or trickling body.
  static DavReply stream(int code, std::string piece, int intervalMs, DavHeaderList headers = {});
};

using DavHandler = std::function<DavReply(const DavRequestRecord&)>;

class ScriptedDavServer {
 public:
  // Listens on 127.0.0.1 on a free port with a fresh self-signed certificate.
  // clientCertPem empty: any client certificate is accepted, but one is required.
  explicit ScriptedDavServer(DavHandler handler, std::string clientCertPem = {});
  ~ScriptedDavServer();
  ScriptedDavServer(const ScriptedDavServer&) = delete;
  ScriptedDavServer& operator=(const ScriptedDavServer&) = delete;

  uint16_t port() const;
  const std::string& certPem() const;  // the server certificate, to pin
  void setHandler(DavHandler handler);

  std::vector<DavRequestRecord> requests() const;
  size_t connectionsAccepted() const;
  // TLS handshakes that failed (a client that did not trust us, or that we refused).
  size_t failedHandshakes() const;
  // Waits (bounded) until at least `count` requests were read.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  // Ends every stalled reply by closing its connection.
  void releaseStalls();
  // From now on a request is recorded from its head alone (body empty) and
  // its body is never read: the server stalls as for DavReply::stall().
  void stopReadingBodies();
  // Closes every connection that is waiting for its next request, as a server
  // does with keep-alive connections that stayed idle too long.
  void closeIdleConnections();
  // Stops listening and closes every connection; idempotent.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::testing::webdav
