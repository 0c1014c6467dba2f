// Self-signed certificates for loopback TLS servers and test clients.
#pragma once

#include <string>

namespace pelora::testing {

struct CertificateAndKey {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A fresh EC P-256 key and a self-signed certificate for it, valid from a day ago for 30 days,
// with the subject alternative names IP 127.0.0.1 and DNS localhost. It is marked as a CA so
// that a client can trust it directly. Throws std::runtime_error when OpenSSL fails.
CertificateAndKey MakeSelfSignedCertificate(const std::string& common_name = "127.0.0.1");

}  // namespace pelora::testing
