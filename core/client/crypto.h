// Cryptographic primitives of the streaming client over OpenSSL's EVP layer.
//
// No function throws: each reports failure with an empty result (or false) and
// the caller decides what that means. All functions are safe to call from any
// thread; the only state they share is the parsed keys and certificates kept
// by their PEM text, which nothing changes. Inputs are spans so callers can pass
// vectors or slices of a received datagram without copying.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct x509_st;      // OpenSSL's X509, kept out of this header
struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace pelora::client::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// A source of random bytes with the contract of randomBytes; callers that
// must behave well when the generator fails take one so tests can inject it.
using RandomSource = std::function<Bytes(int32_t)>;

struct GcmSealed {
  Bytes ciphertext;
  Bytes tag;        // 16 bytes on success
  bool ok = false;  // both vectors are empty when false
};

struct X509Deleter {
  void operator()(x509_st* cert) const;
};
using X509Ptr = std::unique_ptr<x509_st, X509Deleter>;
struct PkeyDeleter {
  void operator()(evp_pkey_st* key) const;
};
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyDeleter>;

// Direction and channel bytes of the GCM nonce.
inline constexpr uint8_t kFromClient = 'C';
inline constexpr uint8_t kFromHost = 'H';
inline constexpr uint8_t kChannelRtsp = 'R';
inline constexpr uint8_t kChannelControl = 'C';

// n bytes from the cryptographic generator; empty when n < 1 or it fails.
Bytes randomBytes(int32_t n);

// 32-byte SHA-256 digest; empty on failure.
Bytes sha256(ByteView data);

// The vectors one after the other.
Bytes concatBytes(std::initializer_list<ByteView> parts);

// AES-128-ECB without padding. Empty unless the key is 16 bytes and the data a
// non-empty multiple of 16 bytes.
Bytes aesEcbCrypt(ByteView data, ByteView key, bool encrypt);
Bytes aesEcbEncrypt(ByteView data, ByteView key);
Bytes aesEcbDecrypt(ByteView data, ByteView key);

// AES-128-CBC with PKCS #7 padding. Decryption is empty unless the data is a
// non-empty multiple of 16 bytes and the padding is valid.
Bytes aesCbcCrypt(ByteView data, ByteView key, ByteView iv, bool encrypt);
Bytes aesCbcDecrypt(ByteView data, ByteView key, ByteView iv);

// AES-128-GCM with a 12-byte nonce, no additional data, 16-byte tag.
GcmSealed aesGcmSeal(ByteView plaintext, ByteView key, ByteView nonce);
// Plaintext, or empty on any failure (including a tag mismatch).
Bytes aesGcmOpen(ByteView ciphertext, ByteView tag, ByteView key, ByteView nonce);

// 12 bytes: sequence little-endian in 0-3, zeros, direction at 10, channel at 11.
Bytes makeGcmNonce(uint32_t sequence, uint8_t direction, uint8_t channel);
// 16 bytes: (base + sequence) mod 2^32 big-endian in 0-3, then zeros.
Bytes makeCbcIv(int32_t base, uint16_t sequence);

// The PEM certificate, or null. OpenSSL 3 takes far longer to parse a
// certificate or a key than to use one, and every connect parses the same few
// texts again (the client's certificate and key, the pinned host
// certificate), so the last few parsed objects are kept by their text and each
// caller gets a reference of its own. Callers only read them.
X509Ptr readPemCertificate(const std::string& pem);
// The PEM private key (any form OpenSSL reads, not encrypted), or null; kept
// as certificates are.
PkeyPtr readPemPrivateKey(const std::string& pem);
// The certificate's signature value; empty when the text is not a certificate.
Bytes certSignature(const std::string& certPem);

// RSA (PKCS #1 v1.5) signature with SHA-256 over data; empty on failure.
Bytes rsaSha256Sign(ByteView data, const std::string& privateKeyPem);
// True exactly when the signature verifies with the certificate's public key.
bool rsaSha256Verify(ByteView data, ByteView signature, const std::string& certPem);

}  // namespace pelora::client::crypto
