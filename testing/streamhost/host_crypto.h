// The test host's own cryptography for the HTTP side (certificates, pairing
// digests and signatures, hex), written apart from the client's helpers so a
// fault in one is not mirrored by the other.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::testing::streamhost::hostcrypto {

using Bytes = std::vector<uint8_t>;

struct CertAndKey {
  std::string certPem;
  std::string keyPem;
};

// A fresh RSA-2048 key and a self-signed certificate. Throws std::runtime_error on failure.
CertAndKey makeSelfSigned(const std::string& commonName);
// The certificate with one byte of its signature changed (same key, same
// subject): a certificate that differs from the original in exactly one byte.
std::string withOneByteChanged(const std::string& certPem);

std::string hex(const Bytes& bytes);
// Empty for odd length or a non-hex character.
Bytes unhex(std::string_view text);
std::string percentDecode(std::string_view text);
Bytes bytesOf(std::string_view text);

Bytes random(size_t n);
Bytes sha256(const Bytes& data);
Bytes cat(std::initializer_list<const Bytes*> parts);
// AES-128-ECB without padding; empty on bad sizes.
Bytes ecb(const Bytes& data, const Bytes& key, bool encrypt);
Bytes sign(const Bytes& data, const std::string& keyPem);
bool verify(const Bytes& data, const Bytes& signature, const std::string& certPem);
// The signature value of the certificate; empty when it is not a certificate.
Bytes signatureOf(const std::string& certPem);
bool isCertificate(const std::string& pem);
// Both texts are certificates with the same DER encoding.
bool sameCertificate(const std::string& a, const std::string& b);

}  // namespace pelora::testing::streamhost::hostcrypto
