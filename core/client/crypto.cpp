/*
 * Runs AES-128, SHA-256 and RSA signature operations through OpenSSL, and turns PEM texts into
 * certificates and keys. The cipher functions check sizes first, then create a context for that
 * one call, so every early return frees it through its owner and hands back no partial output. ECB
 * and CBC share one update-and-final helper, while GCM runs its own steps because the tag has to
 * be read or set at a fixed point. Signing, verifying and reading a certificate's signature get
 * their objects from two process-wide tables of parsed PEM texts, each behind its own mutex.
 */
#include "core/client/crypto.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace pelora::client::crypto {

namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

using Pkey = PkeyPtr;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// The EVP update calls and memory BIOs take lengths as int, so a larger size must be refused
// before the cast, which could turn it negative.
bool fitsInt(size_t n) { return n <= static_cast<size_t>(std::numeric_limits<int>::max()); }

// The BIO reads the text in place without copying it, so the text must outlive the BIO. Empty text
// gives null, which the PEM readers turn into a null object.
Bio memoryBio(const std::string& text) {
  if (text.empty() || !fitsInt(text.size())) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Runs one update + final over data with an initialised context; the result
// is cut to the bytes produced. Empty on any failure.
bool runCipher(EVP_CIPHER_CTX* ctx, ByteView data, Bytes& out) {
  if (!fitsInt(data.size())) return false;
  // Padding can add up to a whole block: encrypting 16 bytes with CBC gives 16 from the update and
  // 16 more from the final step, 32 in all.
  out.assign(data.size() + 16, 0);
  int produced = 0;
  if (!data.empty() && EVP_CipherUpdate(ctx, out.data(), &produced, data.data(), static_cast<int>(data.size())) != 1)
    return false;
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx, out.data() + produced, &tail) != 1) return false;
  out.resize(static_cast<size_t>(produced) + static_cast<size_t>(tail));
  return true;
}

// The last few objects parsed from PEM texts, newest last. An entry holds one
// reference; each lookup hands out another.
template <class T, int (*UpRef)(T*), void (*Free)(T*)>
class ParsedByText {
 public:
  ~ParsedByText() {
    // Drops only the table's own references; an object a caller still holds lives on.
    for (auto& [text, object] : entries_) Free(object);
  }
  template <class Parse>
  T* get(const std::string& text, Parse parse) {
    {
      std::lock_guard lock(mutex_);
      for (auto& [known, object] : entries_)
        if (known == text && UpRef(object) == 1) return object;
    }
    // Parsing runs outside the lock, so a slow parse doesn't hold up other lookups. Two threads
    // that miss on the same text both parse it and both add an entry; lookups then find the older
    // one.
    T* made = parse();
    // The parse gives one reference and this adds a second: one for the table, one for the caller.
    // If there is no second, the caller gets the only one and nothing is kept; a failed parse
    // isn't remembered either.
    if (!made || UpRef(made) != 1) return made;
    std::lock_guard lock(mutex_);
    entries_.emplace_back(text, made);
    // A ninth entry pushes out the one added first, however recently it was used.
    if (entries_.size() > kKept) {
      Free(entries_.front().second);
      entries_.pop_front();
    }
    return made;
  }

 private:
  static constexpr size_t kKept = 8;
  std::mutex mutex_;
  std::deque<std::pair<std::string, T*>> entries_;
};

ParsedByText<X509, X509_up_ref, X509_free>& parsedCertificates() {
  static auto* kept = new ParsedByText<X509, X509_up_ref, X509_free>;  // threads may still parse at exit
  return *kept;
}
ParsedByText<EVP_PKEY, EVP_PKEY_up_ref, EVP_PKEY_free>& parsedKeys() {
  static auto* kept = new ParsedByText<EVP_PKEY, EVP_PKEY_up_ref, EVP_PKEY_free>;
  return *kept;
}

}  // namespace

void X509Deleter::operator()(x509_st* cert) const { X509_free(cert); }
void PkeyDeleter::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Bytes randomBytes(int32_t n) {
  if (n < 1) return {};
  Bytes out(static_cast<size_t>(n), 0);
  // On failure the buffer is dropped, so its zeros can't be taken for random bytes.
  if (RAND_bytes(out.data(), n) != 1) return {};
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(32, 0);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) return {};
  return out;
}

Bytes concatBytes(std::initializer_list<ByteView> parts) {
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  Bytes out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes aesEcbCrypt(ByteView data, ByteView key, bool encrypt) {
  if (key.size() != 16 || data.empty() || data.size() % 16 != 0) return {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {};
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) return {};
  // With padding left on, encrypting 16 bytes would give 32 and fail the size check below.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out;
  if (!runCipher(ctx.get(), data, out) || out.size() != data.size()) return {};
  return out;
}

Bytes aesEcbEncrypt(ByteView data, ByteView key) { return aesEcbCrypt(data, key, true); }
Bytes aesEcbDecrypt(ByteView data, ByteView key) { return aesEcbCrypt(data, key, false); }

Bytes aesCbcCrypt(ByteView data, ByteView key, ByteView iv, bool encrypt) {
  if (key.size() != 16 || iv.size() != 16) return {};
  // Only decryption needs whole blocks. Encrypting empty data is allowed and gives one block of
  // padding.
  if (!encrypt && (data.empty() || data.size() % 16 != 0)) return {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {};
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) return {};
  Bytes out;
  if (!runCipher(ctx.get(), data, out)) return {};
  return out;
}

Bytes aesCbcDecrypt(ByteView data, ByteView key, ByteView iv) { return aesCbcCrypt(data, key, iv, false); }

GcmSealed aesGcmSeal(ByteView plaintext, ByteView key, ByteView nonce) {
  GcmSealed sealed;
  if (key.size() != 16 || nonce.size() != 12 || !fitsInt(plaintext.size())) return sealed;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return sealed;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1) return sealed;
  Bytes out(plaintext.size(), 0);
  int produced = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &produced, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
    return sealed;
  int tail = 0;
  uint8_t scratch[16];
  // GCM keeps the plaintext's length, so the final step must add no bytes; it completes the tag,
  // which can be read only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), scratch, &tail) != 1 || tail != 0) return sealed;
  Bytes tag(16, 0);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) return sealed;
  out.resize(static_cast<size_t>(produced));
  sealed.ciphertext = std::move(out);
  sealed.tag = std::move(tag);
  sealed.ok = true;
  return sealed;
}

Bytes aesGcmOpen(ByteView ciphertext, ByteView tag, ByteView key, ByteView nonce) {
  if (tag.size() != 16 || key.size() != 16 || nonce.size() != 12 || !fitsInt(ciphertext.size())) return {};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {};
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1) return {};
  Bytes out(ciphertext.size(), 0);
  int produced = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &produced, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
    return {};
  // The library takes a non-const pointer for the expected tag; copy it.
  uint8_t expected[16];
  std::copy(tag.begin(), tag.end(), expected);
  // The expected tag must be set before the final step, which does the comparison. The plaintext
  // already sits in the local buffer by then, but leaves this function only if the tag matches.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, expected) != 1) return {};
  int tail = 0;
  uint8_t scratch[16];
  if (EVP_DecryptFinal_ex(ctx.get(), scratch, &tail) != 1 || tail != 0) return {};
  out.resize(static_cast<size_t>(produced));
  return out;
}

// A GCM nonce must not repeat under one key; the direction and channel bytes keep senders that
// count from the same sequence apart. Sequence 0x01020304 is stored as 04 03 02 01.
Bytes makeGcmNonce(uint32_t sequence, uint8_t direction, uint8_t channel) {
  Bytes nonce(12, 0);
  for (int i = 0; i < 4; ++i) nonce[static_cast<size_t>(i)] = static_cast<uint8_t>(sequence >> (8 * i));
  nonce[10] = direction;
  nonce[11] = channel;
  return nonce;
}

Bytes makeCbcIv(int32_t base, uint16_t sequence) {
  Bytes iv(16, 0);
  // Unsigned addition makes the wrap well defined: base -1 with sequence 2 gives 1, so the IV
  // starts 00 00 00 01.
  const uint32_t s = static_cast<uint32_t>(base) + static_cast<uint32_t>(sequence);
  iv[0] = static_cast<uint8_t>(s >> 24);
  iv[1] = static_cast<uint8_t>(s >> 16);
  iv[2] = static_cast<uint8_t>(s >> 8);
  iv[3] = static_cast<uint8_t>(s);
  return iv;
}

X509Ptr readPemCertificate(const std::string& pem) {
  return X509Ptr(parsedCertificates().get(pem, [&]() -> X509* {
    Bio bio = memoryBio(pem);
    return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  }));
}

PkeyPtr readPemPrivateKey(const std::string& pem) {
  return PkeyPtr(parsedKeys().get(pem, [&]() -> EVP_PKEY* {
    Bio bio = memoryBio(pem);
    return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  }));
}

Bytes certSignature(const std::string& certPem) {
  X509Ptr cert = readPemCertificate(certPem);
  if (!cert) return {};
  const ASN1_BIT_STRING* sig = nullptr;
  // The signature pointer belongs to the certificate, so its bytes are copied out before the
  // reference held here is released.
  X509_get0_signature(&sig, nullptr, cert.get());
  if (!sig) return {};
  const int len = ASN1_STRING_length(sig);
  if (len <= 0) return {};
  const uint8_t* p = ASN1_STRING_get0_data(sig);
  return Bytes(p, p + len);
}

Bytes rsaSha256Sign(ByteView data, const std::string& privateKeyPem) {
  Pkey key = readPemPrivateKey(privateKeyPem);
  if (!key) return {};
  MdCtx md(EVP_MD_CTX_new());
  if (!md) return {};
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return {};
  size_t len = 0;
  // The first call, without a buffer, only asks for the largest possible length; the second signs
  // and sets the real one, to which the result is cut.
  if (EVP_DigestSign(md.get(), nullptr, &len, data.data(), data.size()) != 1 || len == 0) return {};
  Bytes sig(len, 0);
  if (EVP_DigestSign(md.get(), sig.data(), &len, data.data(), data.size()) != 1) return {};
  sig.resize(len);
  return sig;
}

bool rsaSha256Verify(ByteView data, ByteView signature, const std::string& certPem) {
  X509Ptr cert = readPemCertificate(certPem);
  if (!cert) return false;
  // This key is borrowed from the certificate and must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return false;
  MdCtx md(EVP_MD_CTX_new());
  if (!md) return false;
  if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only 1
  // counts as verified.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

}  // namespace pelora::client::crypto
