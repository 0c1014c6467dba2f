/*
 * Builds throwaway TLS identities with OpenSSL and turns PEM certificates into DER. makeTestCert
 * creates a key, fills in and signs a certificate with it, then writes both as PEM through memory
 * BIOs that bioText copies out. It reports failure by throwing through fail, whereas certDer
 * returns an empty string. Smart pointers free the key, certificate and BIOs on early exits too.
 */
#include "testing/webdav/test_cert.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace pelora::testing::webdav {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test certificate: ") + what); }

// Copies the bytes because the BIO keeps ownership of its buffer, which goes away with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

TestCert makeTestCert(const std::string& commonName) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  CertPtr cert(X509_new());
  if (!cert) fail("certificate");
  // Versions count from zero: 2 means X.509 v3, which the extension added below requires.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  if (!san) fail("subject alternative name");
  // The certificate takes its own copy of the extension, so san is still ours to free.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes after every field is set, since the signature covers them all and a later change
  // would invalidate it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing");

  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail("PEM output");
  return {bioText(certBio.get()), bioText(keyBio.get())};
}

std::string certDer(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return {};
  CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return {};
  // With a null output this call only measures the encoding, so the string can be sized before the
  // second call writes.
  int length = i2d_X509(cert.get(), nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<size_t>(length), '\0');
  // i2d_X509 advances the pointer it is given, hence a separate variable.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &out);
  return der;
}

}  // namespace pelora::testing::webdav
