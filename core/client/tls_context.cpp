/*
 * Prepares an OpenSSL client context so that one stored certificate decides which peer is
 * accepted. The parsed certificate hangs on the context itself, in an ex-data slot where the
 * verify callback finds it during the handshake. The identity is loaded before the slot is
 * touched, so one that fails to load leaves an earlier pin in place.
 */
#include "core/client/tls_context.h"

#include <boost/asio/ssl/context.hpp>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/client/crypto.h"
#include "core/client/identity.h"

namespace pelora::client {

namespace {

void freePinned(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { X509_free(static_cast<X509*>(ptr)); }

// One slot number serves every context; the static registers it once even when threads race, and a
// negative value means registration failed.
int pinnedIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePinned);
  return index;
}

// Replaces the whole chain verification: the peer is accepted exactly when
// the certificate it presents for itself equals the pinned one.
int verifyPinned(X509_STORE_CTX* store, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(arg);
  auto* pinned = static_cast<X509*>(SSL_CTX_get_ex_data(ctx, pinnedIndex()));
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (pinned && leaf && X509_cmp(leaf, pinned) == 0) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

bool loadIdentity(SSL_CTX* ctx, const ClientIdentity& identity) {
  auto cert = crypto::readPemCertificate(identity.certPem);
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) return false;
  auto key = crypto::readPemPrivateKey(identity.keyPem);
  return key && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

}  // namespace

bool configurePinnedClientTls(ssl_ctx_st* ctx, const ClientIdentity* identity, const std::string& pinnedCertPem) {
  if (!ctx || pinnedIndex() < 0) return false;
  auto pinned = crypto::readPemCertificate(pinnedCertPem);
  if (!pinned) return false;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  if (identity && !loadIdentity(ctx, *identity)) return false;

  // Setting a slot does not free what it held, so a second call on the same context must drop the
  // old pin here.
  if (auto* old = static_cast<X509*>(SSL_CTX_get_ex_data(ctx, pinnedIndex()))) X509_free(old);
  // The unique_ptr still owns the certificate here; on failure the slot is cleared, or the context
  // would later free it a second time.
  if (SSL_CTX_set_ex_data(ctx, pinnedIndex(), pinned.get()) != 1) {
    SSL_CTX_set_ex_data(ctx, pinnedIndex(), nullptr);
    return false;
  }
  (void)pinned.release();  // now owned by the context, freed with it
  // Without SSL_VERIFY_PEER a client would carry on with the handshake even when verifyPinned
  // returns 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPinned, ctx);
  return true;
}

std::unique_ptr<boost::asio::ssl::context> makePinnedTlsContext(const ClientIdentity* identity,
                                                                const std::string& pinnedCertPem) {
  try {
    auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    if (!configurePinnedClientTls(ctx->native_handle(), identity, pinnedCertPem)) return nullptr;
    return ctx;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace pelora::client
