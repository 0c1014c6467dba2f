// Self-signed certificates for the WebDAV test peers.
#pragma once

#include <string>

namespace pelora::testing::webdav {

struct TestCert {
  std::string certPem;
  std::string keyPem;
};

// A fresh EC P-256 key and a self-signed certificate for it (subject CN
// `commonName`, subject alternative name IP 127.0.0.1), valid from an hour ago
// for 30 days. Throws std::runtime_error when OpenSSL fails.
TestCert makeTestCert(const std::string& commonName = "127.0.0.1");

// The DER bytes of a PEM certificate; empty when it does not read.
std::string certDer(const std::string& pem);

}  // namespace pelora::testing::webdav
