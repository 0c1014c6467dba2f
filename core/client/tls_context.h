// TLS client set-up for peers that are trusted by a pinned certificate rather
// than by a certificate authority: the streaming host and the workspace's file
// server. Offers the client identity's certificate and key, allows TLS 1.2 and
// later only, and accepts exactly the peer whose own (leaf) certificate equals
// the pinned one; chain, dates and names are not consulted.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX
namespace boost::asio::ssl {
class context;
}

namespace pelora::client {

struct ClientIdentity;

// Configures an existing OpenSSL client context (for example one handed over
// by an HTTP library). identity may be null: then no client certificate is
// offered. False when the identity's certificate or key does not load or the
// pinned text is not a certificate. The context keeps its own copy of the
// pinned certificate.
bool configurePinnedClientTls(ssl_ctx_st* ctx, const ClientIdentity* identity, const std::string& pinnedCertPem);

// A new Boost.Asio client context configured as above, or null.
std::unique_ptr<boost::asio::ssl::context> makePinnedTlsContext(const ClientIdentity* identity,
                                                                const std::string& pinnedCertPem);

}  // namespace pelora::client
