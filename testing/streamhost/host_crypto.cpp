/*
 * Wraps OpenSSL for the test host: certificates, signatures, hashing, AES blocks and text
 * encodings. Certificates and keys travel as PEM strings and are parsed anew on each call, so no
 * state is shared between calls. The smart pointers free the OpenSSL objects on every return path.
 * Bad input mostly yields an empty result or false, while makeSelfSigned and random throw, since a
 * test cannot go on without them.
 */
#include "testing/streamhost/host_crypto.h"

#include <initializer_list>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace pelora::testing::streamhost::hostcrypto {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// BIO_free returns an int, so it needs this wrapper to fit the Deleter's void function parameter.
void freeBio(BIO* b) { BIO_free(b); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// Copies the text out, because the BIO owns its memory and frees it.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

X509Ptr parseCert(const std::string& pem) {
  if (pem.empty()) return nullptr;
  // The BIO reads the string in place, so `pem` must stay alive until parsing ends.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Bytes der(X509* cert) {
  unsigned char* out = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself; it must be released with
  // OPENSSL_free.
  const int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

CertAndKey makeSelfSigned(const std::string& commonName) {
  PkeyPtr key(EVP_RSA_gen(2048));
  X509Ptr cert(X509_new());
  if (!key || !cert) throw std::runtime_error("host certificate: out of memory");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  // Starting an hour in the past tolerates a peer whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued. Signing must come last,
  // since the signature covers the fields set above.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("host certificate: sign");
  BioPtr c(BIO_new(BIO_s_mem())), k(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(c.get(), cert.get());
  // No cipher is given, so the key is written unencrypted.
  PEM_write_bio_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  CertAndKey out{drain(c.get()), drain(k.get())};
  if (out.certPem.empty() || out.keyPem.empty()) throw std::runtime_error("host certificate: PEM");
  return out;
}

// Gives a certificate that still parses, with the same key and names, but whose signature no
// longer matches. Flipping one bit leaves the DER lengths intact. Returns an empty string if the
// input cannot be parsed.
std::string withOneByteChanged(const std::string& certPem) {
  X509Ptr cert = parseCert(certPem);
  if (!cert) return {};
  Bytes d = der(cert.get());
  if (d.empty()) return {};
  d.back() ^= 0x01;  // the last byte belongs to the signature value
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = d.data();
  X509Ptr changed(d2i_X509(nullptr, &p, static_cast<long>(d.size())));
  if (!changed) return {};
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), changed.get());
  return drain(out.get());
}

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

Bytes unhex(std::string_view text) {
  // Odd length or a non-hex digit gives an empty result, the same as empty input.
  if (text.size() % 2) return {};
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present. "a%20b" becomes "a b", while "%2" and "%zz" are kept as they
    // stand, and so is a plus sign.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = nibble(text[i + 1]), lo = nibble(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes random(size_t n) {
  Bytes b(n);
  // A request for zero bytes skips the generator and returns an empty result.
  if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("host: no random bytes");
  return b;
}

Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

Bytes cat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

Bytes ecb(const Bytes& data, const Bytes& key, bool encrypt) {
  // Padding is off, so the data must be whole 16-byte blocks and the output has the same length.
  // Anything else, or a key that is not 16 bytes, returns empty.
  if (key.size() != 16 || data.empty() || data.size() % 16) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Leaves one spare block for the cipher calls; the resize below trims it to the bytes written.
  Bytes out(data.size() + 16);
  int a = 0, b = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(a) + static_cast<size_t>(b));
  return out;
}

Bytes sign(const Bytes& data, const std::string& keyPem) {
  BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  Bytes sig;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
      EVP_DigestSign(md, nullptr, &n, data.data(), data.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(md, sig.data(), &n, data.data(), data.size()) == 1)
      sig.resize(n);
    else
      sig.clear();
  }
  EVP_MD_CTX_free(md);
  return sig;
}

bool verify(const Bytes& data, const Bytes& signature, const std::string& certPem) {
  X509Ptr cert = parseCert(certPem);
  if (!cert) return false;
  // The key belongs to the certificate: it is not freed here, and `cert` must live until the check
  // is done.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok = key && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

Bytes signatureOf(const std::string& certPem) {
  X509Ptr cert = parseCert(certPem);
  if (!cert) return {};
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert.get());
  if (!sig || ASN1_STRING_length(sig) <= 0) return {};
  // Points into the certificate, so the bytes are copied out before `cert` is freed.
  const uint8_t* p = ASN1_STRING_get0_data(sig);
  return Bytes(p, p + ASN1_STRING_length(sig));
}

bool isCertificate(const std::string& pem) { return parseCert(pem) != nullptr; }

bool sameCertificate(const std::string& a, const std::string& b) {
  X509Ptr x = parseCert(a), y = parseCert(b);
  // Comparing the DER form ignores differences in PEM line breaks or surrounding text. Two texts
  // that both fail to parse do not count as the same.
  return x && y && der(x.get()) == der(y.get());
}

}  // namespace pelora::testing::streamhost::hostcrypto
