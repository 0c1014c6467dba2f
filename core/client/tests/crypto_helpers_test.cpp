/*
 * Checks the crypto helpers by comparing bytes and sizes: nonce and IV layouts, random bytes,
 * SHA-256, AES in ECB, CBC and GCM modes, and RSA signatures with PEM texts. Refused input is
 * expected to come back as an empty result, a cleared ok flag or a null object, so the tests look
 * for those. Keys and data mostly come from seq, a counting pattern in which a shifted or swapped
 * byte shows up. RSA pairs are generated at run time: certA and certB each build one on first use
 * and share it afterwards, while the last test makes its own.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/client/crypto.h"

namespace crypto = pelora::client::crypto;
using crypto::Bytes;

namespace {

struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

// The pointer leads into the BIO's own buffer, so the text has to be copied out before the BIO is
// freed. That buffer is not null-terminated, hence the explicit length.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// A self-signed RSA-2048 certificate made directly with OpenSSL, so these
// tests do not depend on the identity code.
KeyPair makeCert() {
  KeyPair kp;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  // X.509 counts versions from zero, so 2 means v3.
  X509_set_version(cert, 2);
  // Both offsets are seconds from now: the certificate is valid at once and for one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed. The name still belongs to
  // cert and must not be freed separately.
  X509_set_issuer_name(cert, name);
  // Signing comes after every field is set, because the signature covers them all.
  X509_sign(cert, key, EVP_sha256());
  BIO* b1 = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b1, cert);
  kp.certPem = bioText(b1);
  BIO* b2 = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be read back without a
  // passphrase.
  PEM_write_bio_PrivateKey(b2, key, nullptr, nullptr, 0, nullptr, nullptr);
  kp.keyPem = bioText(b2);
  BIO_free(b1);
  BIO_free(b2);
  // The certificate holds its own reference to the public key, so both objects are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return kp;
}

// A function-level static generates the slow RSA key once, and the returned reference stays valid
// for later tests.
const KeyPair& certA() {
  static KeyPair kp = makeCert();
  return kp;
}
// A second, unrelated pair, needed to show that a signature made with A's key fails under another
// certificate.
const KeyPair& certB() {
  static KeyPair kp = makeCert();
  return kp;
}

// Values wrap at 256: seq(3, 254) gives 254, 255, 0.
Bytes seq(size_t n, uint8_t start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

}  // namespace

TEST(CryptoLayouts, GcmNonceAndCbcIv) {
  // The nonce is 12 bytes: the sequence number in little-endian order, six zeros, then the two tag
  // bytes.
  EXPECT_EQ(crypto::makeGcmNonce(1, 0x43, 0x52), (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x43, 0x52}));
  EXPECT_EQ(crypto::makeGcmNonce(0x11223344, 'H', 'C'), (Bytes{0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 'H', 'C'}));

  Bytes wrapped(16, 0);
  // -1 + 2 wraps to 1, stored big-endian in the first four bytes as 0, 0, 0, 1.
  wrapped[3] = 1;
  EXPECT_EQ(crypto::makeCbcIv(-1, 2), wrapped);

  // 0x01020304 + 256 is 0x01020404, so the carry lands in the third byte.
  Bytes iv = crypto::makeCbcIv(0x01020304, 256);
  ASSERT_EQ(iv.size(), 16u);
  EXPECT_EQ(Bytes(iv.begin(), iv.begin() + 4), (Bytes{1, 2, 4, 4}));
  EXPECT_EQ(Bytes(iv.begin() + 4, iv.end()), Bytes(12, 0));
}

TEST(CryptoRandom, SizesAndFreshness) {
  EXPECT_TRUE(crypto::randomBytes(0).empty());
  EXPECT_TRUE(crypto::randomBytes(-5).empty());
  Bytes a = crypto::randomBytes(16), b = crypto::randomBytes(16);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

TEST(CryptoDigest, Sha256KnownValueAndConcat) {
  const std::string abc = "abc";
  Bytes d = crypto::sha256(Bytes(abc.begin(), abc.end()));
  ASSERT_EQ(d.size(), 32u);
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
  EXPECT_EQ(crypto::sha256(Bytes{}).size(), 32u);
  EXPECT_EQ(crypto::concatBytes({Bytes{1, 2}, Bytes{}, Bytes{3}}), (Bytes{1, 2, 3}));
}

TEST(CryptoEcb, RejectsBadLengthsAndRoundTrips) {
  const Bytes key = seq(16);
  // ECB adds no padding here: data must be a non-empty multiple of 16 bytes, and the key exactly
  // 16, so even a 32-byte key is refused.
  struct Case {
    size_t dataLen;
    size_t keyLen;
    size_t expected;
  } cases[] = {{15, 16, 0}, {0, 16, 0}, {32, 16, 32}, {16, 15, 0}, {16, 32, 0}, {48, 16, 48}};
  for (const auto& c : cases) {
    Bytes out = crypto::aesEcbEncrypt(seq(c.dataLen), seq(c.keyLen));
    EXPECT_EQ(out.size(), c.expected) << c.dataLen << "/" << c.keyLen;
  }
  // FIPS-197 appendix C.1 test vector.
  Bytes fipsKey = seq(16);
  Bytes plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  Bytes expect = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  EXPECT_EQ(crypto::aesEcbEncrypt(plain, fipsKey), expect);
  EXPECT_EQ(crypto::aesEcbDecrypt(expect, fipsKey), plain);
}

TEST(CryptoCbc, DecryptsPaddedDataAndRejectsBadPadding) {
  const Bytes key = seq(16, 7), iv = seq(16, 100);
  Bytes plain = seq(21);
  Bytes enc = crypto::aesCbcCrypt(plain, key, iv, true);
  // 21 bytes are padded with 11 more to fill two blocks.
  ASSERT_EQ(enc.size(), 32u);
  EXPECT_EQ(crypto::aesCbcDecrypt(enc, key, iv), plain);

  // A single block whose plaintext ends in 0x00 is not valid PKCS #7.
  Bytes badBlock = crypto::aesEcbEncrypt(Bytes(16, 0), key);  // CBC with iv 0 == ECB for one block
  // Decryption yields sixteen zeros, and a PKCS #7 count must lie between 1 and 16.
  EXPECT_TRUE(crypto::aesCbcDecrypt(badBlock, key, Bytes(16, 0)).empty());
  EXPECT_TRUE(crypto::aesCbcDecrypt(Bytes{}, key, iv).empty());
  EXPECT_TRUE(crypto::aesCbcDecrypt(seq(17), key, iv).empty());
  EXPECT_TRUE(crypto::aesCbcDecrypt(enc, seq(15), iv).empty());
}

TEST(CryptoGcm, SealOpenAndTamperDetection) {
  const Bytes key = seq(16, 3);
  const Bytes nonce = crypto::makeGcmNonce(9, crypto::kFromClient, crypto::kChannelControl);
  const Bytes plain = seq(40);
  crypto::GcmSealed s = crypto::aesGcmSeal(plain, key, nonce);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.ciphertext.size(), plain.size());
  EXPECT_EQ(s.tag.size(), 16u);
  EXPECT_EQ(crypto::aesGcmOpen(s.ciphertext, s.tag, key, nonce), plain);

  Bytes badCipher = s.ciphertext;
  // A single flipped bit, in the ciphertext or in the tag, must make the whole open fail.
  badCipher[5] ^= 0x01;
  EXPECT_TRUE(crypto::aesGcmOpen(badCipher, s.tag, key, nonce).empty());
  Bytes badTag = s.tag;
  badTag[15] ^= 0x80;
  EXPECT_TRUE(crypto::aesGcmOpen(s.ciphertext, badTag, key, nonce).empty());
  // Same sequence number but the other direction: the nonce differs, so a message sealed by one
  // side does not open as the other's.
  EXPECT_TRUE(
      crypto::aesGcmOpen(s.ciphertext, s.tag, key, crypto::makeGcmNonce(9, crypto::kFromHost, crypto::kChannelControl))
          .empty());

  EXPECT_FALSE(crypto::aesGcmSeal(plain, seq(15), nonce).ok);
  EXPECT_FALSE(crypto::aesGcmSeal(plain, key, seq(11)).ok);
  // An empty plaintext still gets a full tag, so ok, not the ciphertext size, tells success from
  // failure.
  crypto::GcmSealed empty = crypto::aesGcmSeal(Bytes{}, key, nonce);
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.tag.size(), 16u);
}

TEST(CryptoCertificates, SignatureValueAndRsaSignVerify) {
  EXPECT_FALSE(crypto::readPemCertificate("not a certificate"));
  EXPECT_TRUE(crypto::certSignature("not a certificate").empty());
  EXPECT_TRUE(crypto::certSignature("").empty());
  // An RSA-2048 signature is 2048 / 8 = 256 bytes long.
  EXPECT_EQ(crypto::certSignature(certA().certPem).size(), 256u);

  const Bytes data = seq(16);
  Bytes sig = crypto::rsaSha256Sign(data, certA().keyPem);
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_TRUE(crypto::rsaSha256Verify(data, sig, certA().certPem));
  EXPECT_FALSE(crypto::rsaSha256Verify(data, sig, certB().certPem));
  Bytes other = data;
  other[0] ^= 1;
  EXPECT_FALSE(crypto::rsaSha256Verify(other, sig, certA().certPem));
  EXPECT_FALSE(crypto::rsaSha256Verify(data, sig, "garbage"));
  EXPECT_TRUE(crypto::rsaSha256Sign(data, "garbage").empty());
}

TEST(CryptoCertificates, ParsedTextsGiveTheirOwnObjectsAlsoAfterOthersCameBetween) {
  // More texts than are kept, read twice over: each answer must be the
  // object of its own text, usable after the caller dropped earlier ones.
  std::vector<KeyPair> pairs;
  for (int i = 0; i < 10; ++i) pairs.push_back(makeCert());
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      auto cert = crypto::readPemCertificate(pairs[i].certPem);
      auto key = crypto::readPemPrivateKey(pairs[i].keyPem);
      // The neighbour's key, wrapping from pair 9 to pair 0, proves that the match below is not
      // accepted for just any key.
      auto otherKey = crypto::readPemPrivateKey(pairs[(i + 1) % pairs.size()].keyPem);
      // Stops here on a null object, before its pointer is handed to OpenSSL.
      ASSERT_TRUE(cert && key && otherKey) << "round " << round << " pair " << i;
      EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << "round " << round << " pair " << i;
      EXPECT_NE(X509_check_private_key(cert.get(), otherKey.get()), 1) << "round " << round << " pair " << i;
      EXPECT_EQ(crypto::certSignature(pairs[i].certPem).size(), 256u);
    }
  }
  EXPECT_FALSE(crypto::readPemPrivateKey("not a key"));
  EXPECT_FALSE(crypto::readPemPrivateKey(""));
}
