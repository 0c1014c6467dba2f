/*
 * Tests how the client reads HTTP replies, builds request targets and decides which TLS host to
 * talk to. The first part feeds raw bytes to HttpReplyReader with no network involved. The rest
 * sends requests through AsioHostTransport to a test host on loopback, whose framing, faults,
 * certificates and TLS versions are set per test. A failed fetch is checked from both ends where
 * it matters: the client gets false, and the host's request log shows whether a request reached
 * it.
 */
#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>

#include "access_fixture.h"
#include "core/client/host_api.h"
#include "core/client/tls_context.h"

using namespace access_test;
using pelora::client::HttpReplyReader;
using State = HttpReplyReader::State;

// --- the reply reader on its own -------------------------------------------

namespace {
// One wire reply and the state it must end in. The body is compared only when that state is Done.
struct ReadCase {
  const char* name;
  std::string wire;
  bool endStream;  // the peer closes after the bytes
  State state;
  std::string body;
};

// Passes the reply in one call or one byte per call. The byte loop stops as soon as the reader is
// done or has failed, so trailing bytes such as EXTRA are never fed in that mode, while the single
// call hands them over with the rest.
State feedAll(HttpReplyReader& r, const std::string& wire, bool byteByByte) {
  if (byteByByte) {
    for (char c : wire)
      if (r.feed(&c, 1) != State::NeedMore) break;
  } else {
    r.feed(wire.data(), wire.size());
  }
  return r.state();
}
}  // namespace

TEST(AccessReplyReader, FramingsCapsAndTruncation) {
  // Twice the 100 byte body cap used below. As a chunk its size line is c8, which is 200 in hex.
  const std::string big(200, 'b');
  const ReadCase cases[] = {
      {"length cuts the body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", false, State::Done, "hello"},
      {"length name in capitals", "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nhi", false, State::Done, "hi"},
      {"later length wins", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-length: 2\r\n\r\nhi", false, State::Done,
       "hi"},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, State::Done, ""},
      {"short body fails", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, State::Failed, ""},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it", true, State::Done, "all of it"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\nWiki\r\n5\r\npedia\r\n0\r\nT: 1\r\n\r\n", false,
       State::Done, "Wikipedia"},
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false,
       State::Done, "ok"},
      {"chunked cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWi", true, State::Failed, ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::Failed, ""},
      {"chunk without CRLF after data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX\r\n", false,
       State::Failed, ""},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\nabcd", false, State::Failed, ""},
      {"length above the body cap", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", false, State::Failed, ""},
      {"until close above the body cap", "HTTP/1.1 200 OK\r\n\r\n" + big, true, State::Failed, ""},
      {"chunked above the body cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nc8\r\n" + big + "\r\n0\r\n\r\n", false, State::Failed, ""},
      {"header block above its cap", "HTTP/1.1 200 OK\r\nX: " + std::string(300, 'h') + "\r\n\r\n", false,
       State::Failed, ""},
      {"no blank line before the end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", true, State::Failed, ""},
  };
  // Each case runs both ways because a header line, chunk size or CRLF may be split at any point
  // between reads, and the result must not depend on it.
  for (bool byteByByte : {false, true}) {
    for (const auto& c : cases) {
      // Small caps keep the limit cases short. A Content-Length of 101 is one byte over and fails
      // on the headers alone, and the 300 character header line passes 256 before its blank line
      // arrives.
      HttpReplyReader r(/*maxHeaderBytes=*/256, /*maxBodyBytes=*/100);
      feedAll(r, c.wire, byteByByte);
      // Tells the reader that the peer closed. This completes a reply that has neither a length
      // nor chunks, but fails one that is still short of its promised body or has not finished its
      // headers.
      if (c.endStream) r.finish();
      EXPECT_EQ(r.state(), c.state) << c.name << (byteByByte ? " (byte by byte)" : "");
      if (c.state == State::Done) {
        EXPECT_EQ(r.body(), c.body) << c.name;
      }
    }
  }
}

TEST(AccessRequestTarget, FixedPrefixAndEncodedValues) {
  // Only the values are percent-encoded. The name "a b" goes out as it is, so callers must pass
  // names that need no encoding. An empty value keeps its equals sign, and the parameters follow
  // uniqueid and uuid in the order given.
  EXPECT_EQ(pelora::client::buildRequestTarget("/pair", {{"a b", "x y&z=/+"}, {"k", ""}}, "00ff"),
            "/pair?uniqueid=6451501326FFFFBB&uuid=00ff&a b=x%20y%26z%3D%2F%2B&k=");
}

// --- over loopback against the test host ------------------------------------

using AccessTransport = AccessFixture;

TEST_F(AccessTransport, PlainRequestCarriesIdentificationAndFreshUuid) {
  auto t = transport();
  auto [ok, body] = fetch(*t, "/serverinfo", false, {{"note", "a b&c"}});
  ASSERT_TRUE(ok);
  EXPECT_NE(body.find("<hostname>pelora-test-host</hostname>"), std::string::npos);
  fetch(*t, "/serverinfo", false, {{"note", "a b&c"}});

  const auto reqs = host_.state().requestsTo("/serverinfo");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].param("uniqueid"), "6451501326FFFFBB");
  EXPECT_EQ(reqs[0].param("note"), "a b&c");
  // param() returns the decoded value, so the raw target is searched to see that the client really
  // encoded the space and the ampersand.
  EXPECT_NE(reqs[0].target.find("note=a%20b%26c"), std::string::npos);
  EXPECT_EQ(reqs[0].param("uuid").size(), 32u);
  // Two otherwise identical requests must still carry different uuids.
  EXPECT_NE(reqs[0].param("uuid"), reqs[1].param("uuid"));
  EXPECT_FALSE(reqs[0].tls);
}

TEST_F(AccessTransport, ReplyFramingsAndFaults) {
  // The ok column follows the body, not the HTTP status: a 404 that carries a document succeeds,
  // while a reply with an empty body fails.
  struct Case {
    const char* name;
    sh::ReplyFraming framing;
    sh::RequestFault fault;
    bool ok;
  } cases[] = {
      {"content-length", sh::ReplyFraming::ContentLength, sh::RequestFault::None, true},
      {"CONTENT-LENGTH", sh::ReplyFraming::ContentLengthUpperCase, sh::RequestFault::None, true},
      {"chunked", sh::ReplyFraming::Chunked, sh::RequestFault::None, true},
      {"until close", sh::ReplyFraming::UntilClose, sh::RequestFault::None, true},
      {"HTTP 404 with a body", sh::ReplyFraming::ContentLength, sh::RequestFault::HttpNotFound, true},
      {"empty body", sh::ReplyFraming::ContentLength, sh::RequestFault::EmptyBody, false},
      {"truncated body", sh::ReplyFraming::ContentLength, sh::RequestFault::TruncatedBody, false},
      {"dropped", sh::ReplyFraming::ContentLength, sh::RequestFault::Drop, false},
  };
  auto t = transport();
  std::string reference;
  for (const auto& c : cases) {
    // The host keeps its settings between requests, so every case sets both the framing and the
    // fault.
    setHost([&](sh::HostData& d) {
      d.framing = c.framing;
      d.requestFaults["/serverinfo"] = c.fault;
    });
    auto [ok, body] = fetch(*t, "/serverinfo", false);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(body.empty()) << c.name;
      continue;
    }
    // Every framing yields exactly the XML document, without chunk framing.
    EXPECT_EQ(body.rfind("<?xml", 0), 0u) << c.name;
    // The closing tag is seven characters long. Finding it at the very end shows that no chunk
    // trailer or stray bytes were left in the body.
    EXPECT_EQ(body.substr(body.size() - 7), "</root>") << c.name;
    EXPECT_TRUE(pelora::client::parseServerInfo(body).valid) << c.name;
    // The first successful body becomes the reference, and each later success, the 404 included,
    // must match it byte for byte.
    if (reference.empty()) reference = body;
    EXPECT_EQ(body, reference) << c.name;
  }
}

TEST_F(AccessTransport, ReplyAboveTheBodyCapFails) {
  HostTransportLimits small;
  small.maxBodyBytes = 64;
  auto t = transport(small);
  // The size becomes known in a different way for each framing: up front from the header, chunk by
  // chunk, or only as the bytes arrive. The cap has to hold for all three.
  for (auto framing : {sh::ReplyFraming::ContentLength, sh::ReplyFraming::Chunked, sh::ReplyFraming::UntilClose}) {
    setHost([&](sh::HostData& d) { d.framing = framing; });
    EXPECT_FALSE(fetch(*t, "/serverinfo", false).first);
  }
}

TEST_F(AccessTransport, SilentHostFailsWithinTheDeadline) {
  HostTransportLimits quick;
  quick.replyTimeout = std::chrono::milliseconds(300);
  auto t = transport(quick);
  // Without a pin the TLS round would fail at once, before contacting the host, and would say
  // nothing about the deadline.
  t->setServerCert(host_.certPem());
  setHost([](sh::HostData& d) { d.requestFaults["/serverinfo"] = sh::RequestFault::NeverAnswer; });
  for (bool tls : {false, true}) {
    const auto started = std::chrono::steady_clock::now();
    auto [ok, body] = fetch(*t, "/serverinfo", tls);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(body.empty());
    // Far above the 300 ms limit, so a slow machine does not fail the test while a request that
    // hangs still does.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the deadline did not end the request";
  }
  // Both requests reached the host, so the failures above were missing answers and not failed
  // connections.
  EXPECT_EQ(host_.state().requestsTo("/serverinfo").size(), 2u);
}

TEST_F(AccessTransport, UnreachableHostFails) {
  // A port that was free a moment ago: nothing listens there.
  uint16_t port;
  {
    // The inner scope destroys this host, which frees the port it was given.
    sh::StreamHost other;
    other.start();
    port = other.httpPort();
  }
  AsioHostTransport t("127.0.0.1", port, port, identity_.get());
  EXPECT_FALSE(fetch(t, "/serverinfo", false).first);
  // The .invalid top-level domain is reserved and never resolves, so this fails at the name lookup
  // and the port plays no part.
  AsioHostTransport badName("no-such-host.invalid", 1, 1, identity_.get());
  EXPECT_FALSE(fetch(badName, "/serverinfo", false).first);
}

TEST_F(AccessTransport, TlsWithoutPinnedCertificateContactsNobody) {
  auto t = transport();
  EXPECT_EQ(fetch(*t, "/serverinfo", true), std::make_pair(false, std::string()));
  // The log is empty, so the client did not fall back to a request in the clear either.
  EXPECT_TRUE(host_.state().requests().empty());
}

TEST_F(AccessTransport, TlsAcceptsExactlyThePinnedLeafCertificate) {
  auto t = transport();
  t->setServerCert(host_.certPem());
  auto [ok, body] = fetch(*t, "/serverinfo", true);
  ASSERT_TRUE(ok);
  auto info = pelora::client::parseServerInfo(body);
  EXPECT_TRUE(info.valid);
  EXPECT_FALSE(info.paired);
  EXPECT_EQ(info.httpsPort, host_.httpsPort());
  // The host saw our client certificate in the handshake.
  auto reqs = host_.state().requestsTo("/serverinfo");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].tls);
  EXPECT_TRUE(sh::hostcrypto::sameCertificate(reqs[0].clientCertPem, identity_->certPem));

  // A pin that differs from the host's certificate in a single byte is refused.
  const std::string oneByteOff = sh::hostcrypto::withOneByteChanged(host_.certPem());
  // An empty string would be refused for having no pin at all, which would prove nothing about the
  // comparison.
  ASSERT_FALSE(oneByteOff.empty());
  ASSERT_FALSE(sh::hostcrypto::sameCertificate(oneByteOff, host_.certPem()));
  t->setServerCert(oneByteOff);
  EXPECT_EQ(fetch(*t, "/serverinfo", true), std::make_pair(false, std::string()));
  // So is some other host's certificate, and a pin that is not a certificate.
  t->setServerCert(sh::hostcrypto::makeSelfSigned("elsewhere").certPem);
  EXPECT_FALSE(fetch(*t, "/serverinfo", true).first);
  t->setServerCert("garbage");
  EXPECT_FALSE(fetch(*t, "/serverinfo", true).first);
  // Still only the first request. The refused pins ended the connection before any request was
  // sent.
  EXPECT_EQ(host_.state().requestsTo("/serverinfo").size(), 1u);
}

TEST(AccessTls, PinnedCertificateElsewhereInTheChainIsNotEnough) {
  // An impostor presents its own leaf and sends the pinned certificate along
  // as a chain member: only the leaf counts.
  sh::StreamHost genuine;
  // The genuine host is never started, as only its certificate is needed.
  sh::StreamHostOptions opts;
  opts.tlsLeaf = sh::hostcrypto::makeSelfSigned("impostor");
  opts.tlsExtraChain = {genuine.certPem()};
  sh::StreamHost impostor(opts);
  impostor.start();
  // The null identity means that this client presents no certificate of its own.
  AsioHostTransport t("127.0.0.1", impostor.httpPort(), impostor.httpsPort(), nullptr);
  t.setServerCert(genuine.certPem());
  EXPECT_FALSE(fetch(t, "/serverinfo", true).first);
  EXPECT_TRUE(impostor.state().requests().empty());
  // The same host pinned by its real leaf answers.
  t.setServerCert(opts.tlsLeaf->certPem);
  // Shows that the refusal above came from the pin and not from a host that could not answer.
  EXPECT_TRUE(fetch(t, "/serverinfo", true).first);
}

TEST(AccessTls, ContextAllowsTls12AndLaterOnly) {
  auto host = sh::hostcrypto::makeSelfSigned("pin");
  auto ctx = pelora::client::makePinnedTlsContext(nullptr, host.certPem);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx->native_handle()), TLS1_2_VERSION);
  // A pin that cannot be parsed yields no context, so callers must test the result before using
  // it.
  EXPECT_FALSE(pelora::client::makePinnedTlsContext(nullptr, "not a certificate"));
}

TEST(AccessTls, HostThatSpeaksOnlyTls11IsRefused) {
  sh::StreamHostOptions old;
  old.minTlsVersion = TLS1_1_VERSION;
  old.maxTlsVersion = TLS1_1_VERSION;
  sh::StreamHost host(old);
  host.start();
  {
    // The host really does speak TLS 1.1 to a client that allows it...
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    // Recent OpenSSL releases refuse TLS 1.1 above security level 0, so without this the control
    // handshake would fail on the client side.
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_1_VERSION);
    // Only the protocol version matters here, and the host's self-signed certificate would not
    // pass normal verification.
    ctx.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    s.next_layer().connect({asio::ip::make_address("127.0.0.1"), host.httpsPort()});
    boost::system::error_code ec;
    s.handshake(asio::ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(SSL_version(s.native_handle()), TLS1_1_VERSION);
  }
  // ...but not to ours.
  AsioHostTransport t("127.0.0.1", host.httpPort(), host.httpsPort(), nullptr);
  t.setServerCert(host.certPem());
  EXPECT_FALSE(fetch(t, "/serverinfo", true).first);
  EXPECT_TRUE(host.state().requests().empty());
}
