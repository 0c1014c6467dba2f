// One-shot GET requests to the streaming host's HTTP API, plain or over TLS
// with the client certificate and a pinned host certificate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pelora::client {

struct ClientIdentity;

class IHostTransport {
 public:
  using Query = std::vector<std::pair<std::string, std::string>>;
  using Callback = std::function<void(bool ok, const std::string& body)>;

  virtual ~IHostTransport() = default;
  // Performs one request and calls callback exactly once before returning:
  // ok is true exactly when a non-empty body was read. The HTTP status is
  // not judged here; the host's XML replies carry their own status.
  virtual void get(const std::string& path, const Query& query, bool tls, Callback callback) = 0;
  // Later TLS requests accept only a host whose own certificate equals pem.
  virtual void setServerCert(const std::string& pem) = 0;
};

// Deadlines and size caps of one request. The reply deadline covers the whole
// reply and must be long enough for the first pairing request, which the host
// answers only once the PIN has reached it through the service.
struct HostTransportLimits {
  std::chrono::milliseconds connectTimeout{10'000};    // resolving and TCP connect
  std::chrono::milliseconds handshakeTimeout{15'000};  // TLS handshake
  std::chrono::milliseconds writeTimeout{15'000};      // sending the request
  std::chrono::milliseconds replyTimeout{90'000};      // reading the whole reply
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 16 * 1024 * 1024;
};

// The request target: path, "?uniqueid=6451501326FFFFBB", "&uuid=" and uuidHex,
// then "&key=value" per pair with the value percent-encoded (keys as given).
std::string buildRequestTarget(const std::string& path, const IHostTransport::Query& query, const std::string& uuidHex);

// Reads an HTTP/1.1 reply fed to it in pieces: the header block (up to a cap),
// then a body framed by Content-Length (cut to it), by chunked transfer coding
// (decoded) or by the end of the stream (up to a cap).
class HttpReplyReader {
 public:
  enum class State { NeedMore, Done, Failed };

  HttpReplyReader(size_t maxHeaderBytes, size_t maxBodyBytes);
  State feed(const char* data, size_t size);
  // The stream ended (or failed): a reply framed by the end of the stream is
  // complete; one still waiting for announced bytes is not.
  State finish();
  State state() const { return state_; }
  const std::string& body() const { return body_; }

 private:
  enum class Framing { Length, Chunked, UntilClose };
  enum class ChunkStep { Size, Data, DataEnd, Trailer };

  State parseHeaders(size_t headerEnd);
  State feedBody(const char* data, size_t size);
  State feedChunked();

  size_t maxHeader_;
  size_t maxBody_;
  State state_ = State::NeedMore;
  bool inHeaders_ = true;
  std::string head_;
  Framing framing_ = Framing::UntilClose;
  uint64_t length_ = 0;
  std::string body_;
  // chunked decoding
  std::string raw_;
  size_t rawPos_ = 0;
  ChunkStep chunkStep_ = ChunkStep::Size;
  uint64_t chunkLeft_ = 0;
};

}  // namespace pelora::client

namespace boost::asio::ssl {
class context;
}

namespace pelora::linux_client {

class AsioHostTransport : public pelora::client::IHostTransport {
 public:
  AsioHostTransport(std::string host, uint16_t httpPort, uint16_t httpsPort,
                    const pelora::client::ClientIdentity* identity, pelora::client::HostTransportLimits limits = {});
  ~AsioHostTransport() override;

  void get(const std::string& path, const Query& query, bool tls, Callback callback) override;
  void setServerCert(const std::string& pem) override;

  const std::string& host() const { return host_; }
  uint16_t httpPort() const { return httpPort_; }
  uint16_t httpsPort() const { return httpsPort_; }
  std::string serverCert() const;

 private:
  std::string request(const std::string& path, const Query& query, bool tls) const;
  // The TLS set-up for the pinned certificate, made once per pin: reading the
  // key and making a context cost more than the handshake itself.
  std::shared_ptr<boost::asio::ssl::context> tlsContext(const std::string& pinned) const;

  std::string host_;
  uint16_t httpPort_;
  uint16_t httpsPort_;
  const pelora::client::ClientIdentity* identity_;
  pelora::client::HostTransportLimits limits_;
  mutable std::mutex certMutex_;
  std::string serverCert_;
  mutable std::shared_ptr<boost::asio::ssl::context> tls_;  // for tlsPin_; guarded by certMutex_
  mutable std::string tlsPin_;
};

}  // namespace pelora::linux_client
