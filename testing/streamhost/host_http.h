// The test streaming host's HTTP side: a plain and a TLS listener on
// 127.0.0.1 (free ports), its own RSA certificate, and the host API:
// "/serverinfo", "/applist", "/launch", "/cancel", "/pair" and "/unpair".
//
// TLS asks every client for its certificate; once a client is paired, only
// that certificate opens "/applist", "/launch", "/cancel" and the last pairing
// phase, and "/serverinfo" over TLS reports PairStatus 1 for it alone.
//
//   StreamHost host;
//   host.start();
//   // client: plain port host.httpPort(), TLS port host.httpsPort()
//   // the service's PIN delivery: host.state().submitPin(pin)
//   host.state().with([](HostData& d) { d.pairFault = PairFault::WrongPin; });
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/streamhost/host_crypto.h"
#include "testing/streamhost/host_state.h"

namespace pelora::testing::streamhost {

struct StreamHostOptions {
  // Highest TLS version the host speaks (an OpenSSL version constant); 0 = the library's highest.
  int maxTlsVersion = 0;
  // Lowest TLS version the host speaks; 0 = the library default.
  int minTlsVersion = 0;
  // When set, the TLS listener presents this certificate instead of the
  // one pairing hands out (an impostor or a re-keyed host).
  std::optional<hostcrypto::CertAndKey> tlsLeaf;
  // Further certificates sent after the leaf in the TLS handshake.
  std::vector<std::string> tlsExtraChain;
};

class StreamHost {
 public:
  explicit StreamHost(StreamHostOptions options = {});
  ~StreamHost();
  StreamHost(const StreamHost&) = delete;
  StreamHost& operator=(const StreamHost&) = delete;

  // Binds both listeners and starts serving. Throws std::runtime_error on failure.
  // httpPort: the plain listener's port (0: a free one); TLS always takes a free one.
  void start(uint16_t httpPort = 0);
  // Closes the listeners and every connection and joins the threads; idempotent.
  void stop();

  uint16_t httpPort() const;
  uint16_t httpsPort() const;
  // The certificate the TLS listener presents (and pairing hands out).
  const std::string& certPem() const;
  const hostcrypto::CertAndKey& identity() const;
  HostState& state();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::testing::streamhost
