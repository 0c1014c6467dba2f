// The kit checked with clients of its own choosing: libcurl for HTTP, a blocking Beast client
// for websockets, so a fault in our platform clients can't hide a fault here.
#include "testing/kit/server.h"

#include <atomic>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "testing/kit/certificate.h"

namespace pelora::testing {
namespace {

using namespace std::chrono_literals;

// An instance describes one finished transfer. headers holds the raw header lines, status line
// included, and connects counts the connections opened for this transfer, so 0 means an existing
// one was used again.
struct CurlReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  long connects = 0;
};

// libcurl calls this once per piece received, so it appends. Any return value other than size * n
// would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// An empty body, ca_pem or client certificate means the matching libcurl option is not set at all.
// With no ca_pem, libcurl falls back to its default trust store.
struct CurlOptions {
  std::string method = "GET";
  std::vector<std::string> headers;
  std::string body;
  std::string ca_pem;
  CertificateAndKey client;
  long timeout_ms = 10000;
};

// Runs one blocking request and never throws on a transfer error: the outcome is in code. A handle
// passed as reuse stays the caller's to clean up, and its open connection survives for the next
// call. Options skipped here keep their earlier value on such a handle.
CurlReply Fetch(const std::string& url, const CurlOptions& o = {}, CURL* reuse = nullptr) {
  CURL* curl = reuse ? reuse : curl_easy_init();
  CurlReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // This replaces only the method word. With a body, CURLOPT_POSTFIELDS turns the transfer into a
  // POST, and this option is what makes it go out as PUT or DELETE.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  if (!o.body.empty()) {
    // libcurl keeps this pointer without copying, so o.body has to live until the transfer ends.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, o.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : o.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  // Keeps libcurl from using signals for timeouts, which matters because one test calls Fetch from
  // a second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // CURL_BLOB_COPY makes libcurl take its own copy during setopt, so these local structs need not
  // outlive the call. The const_cast is there because curl_blob holds a plain void pointer.
  curl_blob ca{const_cast<char*>(o.ca_pem.data()), o.ca_pem.size(), CURL_BLOB_COPY};
  if (!o.ca_pem.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_blob cert{const_cast<char*>(o.client.certificate_pem.data()), o.client.certificate_pem.size(), CURL_BLOB_COPY};
  curl_blob key{const_cast<char*>(o.client.private_key_pem.data()), o.client.private_key_pem.size(), CURL_BLOB_COPY};
  if (!o.client.certificate_pem.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(curl, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(curl, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(curl, CURLOPT_SSLKEYTYPE, "PEM");
  }
  reply.code = curl_easy_perform(curl);
  // The status stays 0 when no response arrived, so tests of broken connections look at code
  // instead.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &reply.connects);
  // The handle still points at the list. Detaching it before the free keeps a reused handle from
  // holding a dangling pointer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (!reuse) curl_easy_cleanup(curl);
  return reply;
}

// The answer spells out which route ran and what it was given: tag "one" for GET
// /v1/workstations/ws-1 yields "one|GET|/v1/workstations/ws-1|id=ws-1;". The tag is captured by
// value because the handler outlives this call.
Handler Echo(std::string tag) {
  return [tag](const Request& r) {
    std::string params;
    for (const auto& [k, v] : r.params) params += k + "=" + v + ";";
    return Response::Text(tag + "|" + r.method + "|" + r.path + "|" + params);
  };
}

TEST(KitRoutes, PatternsCaptureAndLastRegisteredWins) {
  Server server;
  server.Route("GET", "/v1/workstations/{id}", Echo("one"));
  server.Route("GET", "/v1/workstations/{id}/machines/{name}/session", Echo("session"));
  server.Route("*", "/files/*", Echo("files"));
  // The same method and pattern are registered twice. The tags tell the two handlers apart, so a
  // body starting with "new" shows that the later one answered.
  server.Route("GET", "/v1/override", Echo("old"));
  server.Route("GET", "/v1/override", Echo("new"));
  server.Start();

  struct Case {
    std::string method, target;
    long status;
    std::string body;
  };
  // The cases also pin down the decoding: "?x=1" is absent from the path, "gpu%20box" arrives as
  // "gpu box" in both path and parameter, and a trailing wildcard stores its match under the name
  // "*", empty for "/files/".
  const Case cases[] = {
      {"GET", "/v1/workstations/ws-1", 200, "one|GET|/v1/workstations/ws-1|id=ws-1;"},
      {"GET", "/v1/workstations/ws-1?x=1", 200, "one|GET|/v1/workstations/ws-1|id=ws-1;"},
      {"GET", "/v1/workstations/ws-1/machines/gpu%20box/session", 200,
       "session|GET|/v1/workstations/ws-1/machines/gpu box/session|id=ws-1;name=gpu box;"},
      // An escaped slash stays inside its segment.
      {"GET", "/v1/workstations/a%2Fb", 200, "one|GET|/v1/workstations/a/b|id=a/b;"},
      {"PUT", "/files/a/b%20c.txt", 200, "files|PUT|/files/a/b c.txt|*=a/b c.txt;"},
      {"GET", "/files/", 200, "files|GET|/files/|*=;"},
      {"GET", "/v1/override", 200, "new|GET|/v1/override|"},
      // Wrong method, too many or too few segments: no route.
      {"POST", "/v1/workstations/ws-1", 404, "not found"},
      {"GET", "/v1/workstations/ws-1/extra", 404, "not found"},
      {"GET", "/v1/workstations", 404, "not found"},
  };
  for (const Case& c : cases) {
    CurlOptions o;
    o.method = c.method;
    CurlReply r = Fetch(server.BaseUrl() + c.target, o);
    EXPECT_EQ(r.code, CURLE_OK) << c.target;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }

  // This is set while the server is running and replaces the 404 "not found" that unmatched paths
  // got above.
  server.Fallback([](const Request&) { return Response::Json(R"({"error":"nope"})", 418); });
  CurlReply r = Fetch(server.BaseUrl() + "/elsewhere");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, R"({"error":"nope"})");
}

// The exception's text must come back in the body, so a test that trips over a broken handler can
// see the reason.
TEST(KitRoutes, ThrowingHandlerGives500) {
  Server server;
  server.Route("GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("bad"); });
  server.Start();
  CurlReply r = Fetch(server.BaseUrl() + "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "handler failed: bad");
}

TEST(KitRecording, KeepsHeadersInOrderBodyAndQuery) {
  Server server;
  server.Route("*", "/echo", [](const Request& r) { return Response::Text(r.body); });
  server.Start();

  CurlOptions o;
  o.method = "DELETE";
  // Two spellings of one name with another header between them: lookup has to ignore case, while
  // the recorded list has to keep both the spelling and the order.
  o.headers = {"X-B: 2", "X-A: 1", "x-b: 3"};
  o.body = R"({"k":"v"})";
  // The query covers a plus sign for a space, percent escapes ("%2Fx%3D" is "/x="), a name without
  // "=" and a repeated name.
  CurlReply r = Fetch(server.BaseUrl() + "/echo?name=a+b&t=%2Fx%3D&empty&name=second", o);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, o.body);

  // This has to be an ASSERT, since the next line indexes the first recorded request.
  ASSERT_EQ(server.RequestCount(), 1u);
  Request got = server.Requests()[0];
  EXPECT_EQ(got.method, "DELETE");
  EXPECT_EQ(got.path, "/echo");
  EXPECT_EQ(got.body, o.body);
  EXPECT_EQ(got.QueryParam("name"), "a b");  // the first one
  EXPECT_EQ(got.QueryParam("t"), "/x=");
  EXPECT_TRUE(got.HasQueryParam("empty"));
  EXPECT_FALSE(got.HasQueryParam("missing"));
  EXPECT_EQ(got.HeaderValue("X-A"), "1");
  EXPECT_EQ(got.HeaderValues("X-B"), (std::vector<std::string>{"2", "3"}));
  // libcurl adds headers of its own, such as Host and Accept, so only names starting with "X-" or
  // "x-" are compared.
  std::vector<std::string> ours;
  for (const Header& h : got.headers)
    if (h.name.rfind("X-", 0) == 0 || h.name.rfind("x-", 0) == 0) ours.push_back(h.name + "=" + h.value);
  EXPECT_EQ(ours, (std::vector<std::string>{"X-B=2", "X-A=1", "x-b=3"}));

  EXPECT_EQ(server.RequestsTo("DELETE", "/echo").size(), 1u);
  EXPECT_TRUE(server.RequestsTo("GET", "/echo").empty());
  server.ClearRequests();
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(KitRecording, LargeBodyWithExpectContinue) {
  Server server;
  server.Route("PUT", "/big", [](const Request& r) { return Response::Text(std::to_string(r.body.size())); });
  server.Start();
  CurlOptions o;
  o.method = "PUT";
  // 3 << 20 is 3145728 bytes. The handler returns just the size, which is enough to detect a
  // truncated body without sending it back.
  o.body = std::string(3 << 20, 'x');
  o.headers = {"Expect: 100-continue"};
  CurlReply r = Fetch(server.BaseUrl() + "/big", o);
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, std::to_string(3 << 20));
}

TEST(KitAnswers, ChunkedDripAndKeepAlive) {
  Server server;
  // In chunked encoding a chunk of length zero ends the body. The empty second piece would
  // therefore cut the answer to "ab" if it were sent as it stands; the full "abcdef" shows it
  // isn't.
  server.Route("GET", "/chunked", [](const Request&) {
    return Response::Chunked({"ab", "", "cde", "f"}, "text/plain", 5ms);
  });
  server.Route("GET", "/drip", [](const Request&) { return Response::Drip("0123456789", 3, 5ms); });
  server.Route("GET", "/plain", [](const Request&) { return Response::Text("ok"); });
  server.Start();

  // One handle is shared by all three requests because libcurl keeps its connections per handle.
  // Reuse also needs each answer to end where its framing says; otherwise the next request could
  // not follow on the same connection.
  CURL* curl = curl_easy_init();
  CurlReply chunked = Fetch(server.BaseUrl() + "/chunked", {}, curl);
  EXPECT_EQ(chunked.code, CURLE_OK);
  EXPECT_EQ(chunked.body, "abcdef");
  EXPECT_NE(chunked.headers.find("Transfer-Encoding: chunked"), std::string::npos);
  CurlReply drip = Fetch(server.BaseUrl() + "/drip", {}, curl);
  EXPECT_EQ(drip.body, "0123456789");
  // Unlike the chunked answer, a dripped one announces its full length up front, here 10 for
  // "0123456789".
  EXPECT_NE(drip.headers.find("Content-Length: 10"), std::string::npos);
  CurlReply plain = Fetch(server.BaseUrl() + "/plain", {}, curl);
  EXPECT_EQ(plain.body, "ok");
  // The second and third requests ran on the first connection.
  EXPECT_EQ(drip.connects, 0);
  EXPECT_EQ(plain.connects, 0);
  curl_easy_cleanup(curl);
}

TEST(KitSwitches, FixedStatusCountsDownAndIsScoped) {
  Server server;
  server.Route("GET", "/a", [](const Request&) { return Response::Text("a"); });
  server.Route("GET", "/b", [](const Request&) { return Response::Text("b"); });
  server.Start();

  // The prefix limits the failure to /a, so the request to /b passes and uses up none of the two.
  // The next two requests to /a get 503 and the third reaches the route.
  Failure f;
  f.status = 503;
  f.body = R"({"error":"busy"})";
  f.path_prefix = "/a";
  f.times = 2;
  server.AddFailure(f);
  EXPECT_EQ(Fetch(server.BaseUrl() + "/b").body, "b");
  CurlReply first = Fetch(server.BaseUrl() + "/a");
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, R"({"error":"busy"})");
  EXPECT_EQ(Fetch(server.BaseUrl() + "/a").status, 503);
  EXPECT_EQ(Fetch(server.BaseUrl() + "/a").body, "a");

  // FailWith takes no path, so it reaches /b, which the scoped failure had left alone. The route
  // answers again after ClearFailures.
  server.FailWith(500, "down");
  EXPECT_EQ(Fetch(server.BaseUrl() + "/b").status, 500);
  server.ClearFailures();
  EXPECT_EQ(Fetch(server.BaseUrl() + "/b").status, 200);
  // Requests that failed on purpose are recorded too.
  EXPECT_EQ(server.RequestCount(), 6u);
}

TEST(KitSwitches, BrokenAnswersReachTheClientAsErrors) {
  Server server;
  server.Route("GET", "/x", [](const Request&) { return Response::Text("hello world"); });
  server.Start();

  // CURLE_GOT_NOTHING means the connection closed before any response byte, and CURLE_PARTIAL_FILE
  // that the body fell short of the announced length. Cases that must time out use 300 ms, well
  // under the 2 s delay; the others get 10 s, so a hang there shows up as the wrong code.
  struct Case {
    const char* name;
    std::function<void()> set;
    CURLcode want;
    long timeout_ms;
  };
  const Case cases[] = {
      {"drop", [&] { server.DropConnections(); }, CURLE_GOT_NOTHING, 10000},
      {"close after headers", [&] { server.CloseAfterHeaders(); }, CURLE_PARTIAL_FILE, 10000},
      {"never answer", [&] { server.NeverAnswer(); }, CURLE_OPERATION_TIMEDOUT, 300},
      {"delay", [&] { server.DelayAnswers(2s); }, CURLE_OPERATION_TIMEDOUT, 300},
      {"handler never", [&] { server.Route("GET", "/x", [](const Request&) { return Response::Never(); }); },
       CURLE_OPERATION_TIMEDOUT, 300},
  };
  // The switches are cleared after each case so they don't add up. The last case replaces the
  // route itself, which ClearFailures does not undo, so it has to stay last.
  for (const Case& c : cases) {
    c.set();
    CurlOptions o;
    o.timeout_ms = c.timeout_ms;
    EXPECT_EQ(Fetch(server.BaseUrl() + "/x", o).code, c.want) << c.name;
    server.ClearFailures();
  }
  // Registers /x again over the handler that never answers, and shows that the server still serves
  // after all the broken exchanges.
  server.Route("GET", "/x", [](const Request&) { return Response::Text("again"); });
  EXPECT_EQ(Fetch(server.BaseUrl() + "/x").body, "again");
  // A delay within the client's patience only delays.
  server.DelayAnswers(50ms);
  EXPECT_EQ(Fetch(server.BaseUrl() + "/x").body, "again");
}

TEST(KitTls, ClientsTrustTheCertificateItMade) {
  ServerOptions options;
  options.tls = true;
  Server server(options);
  server.Route("GET", "/t",
               [](const Request& r) { return Response::Text(r.client_certificate_pem.empty() ? "anon" : "cert"); });
  server.Start();
  EXPECT_EQ(server.BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
  ASSERT_NE(server.CertificatePem().find("BEGIN CERTIFICATE"), std::string::npos);

  // The server's certificate is self-signed, so handing it over as the CA is what makes
  // verification succeed.
  CurlOptions trusted;
  trusted.ca_pem = server.CertificatePem();
  CurlReply ok = Fetch(server.BaseUrl() + "/t", trusted);
  EXPECT_EQ(ok.code, CURLE_OK);
  EXPECT_EQ(ok.body, "anon");
  // "localhost" is in the certificate as well.
  EXPECT_EQ(Fetch("https://localhost:" + std::to_string(server.Port()) + "/t", trusted).code, CURLE_OK);

  // This certificate is just as well formed but isn't the server's. The failure shows that the
  // success above came from the given PEM and not from verification being off.
  CurlOptions other;
  other.ca_pem = MakeSelfSignedCertificate().certificate_pem;
  EXPECT_EQ(Fetch(server.BaseUrl() + "/t", other).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(KitTls, ClientCertificateRequirement) {
  CertificateAndKey client = MakeSelfSignedCertificate("test client");
  ServerOptions options;
  options.tls = true;
  // With no client_ca_pem set, a client must present a certificate but a self-signed one will do.
  // The handler then sees exactly the PEM the client sent.
  options.require_client_certificate = true;
  Server server(options);
  server.Route("GET", "/t", [](const Request& r) { return Response::Text(r.client_certificate_pem); });
  server.Start();

  CurlOptions without;
  without.ca_pem = server.CertificatePem();
  // Only "not OK" is checked, because the code varies: in TLS 1.3 a client can finish its side of
  // the handshake before the server rejects it, so the error may surface during a later read.
  EXPECT_NE(Fetch(server.BaseUrl() + "/t", without).code, CURLE_OK);

  CurlOptions with = without;
  with.client = client;
  CurlReply r = Fetch(server.BaseUrl() + "/t", with);
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.body, client.certificate_pem);

  // With a CA to check against, a certificate from elsewhere is refused.
  options.client_ca_pem = client.certificate_pem;
  // The client's certificate is self-signed and can therefore act as its own CA here.
  Server strict(options);
  strict.Route("GET", "/t", [](const Request&) { return Response::Text("in"); });
  strict.Start();
  CurlOptions good;
  good.ca_pem = strict.CertificatePem();
  good.client = client;
  EXPECT_EQ(Fetch(strict.BaseUrl() + "/t", good).body, "in");
  // Copying good keeps the trust in the server, so the client certificate is the only difference
  // and the only possible cause of the refusal.
  CurlOptions stranger = good;
  stranger.client = MakeSelfSignedCertificate("stranger");
  EXPECT_NE(Fetch(strict.BaseUrl() + "/t", stranger).code, CURLE_OK);
}

TEST(KitLifecycle, StopClosesConnectionsAndFreesThePort) {
  auto server = std::make_unique<Server>();
  // A handler that never answers keeps the request pending, so Stop has an open connection to
  // close.
  server->Route("GET", "/x", [](const Request&) { return Response::Never(); });
  server->Start();
  uint16_t port = server->Port();
  EXPECT_NE(port, 0);

  std::atomic<CURLcode> code{CURLE_OK};
  std::thread client([&] {
    CurlOptions o;
    o.timeout_ms = 20000;
    code = Fetch(server->BaseUrl() + "/x", o).code;
  });
  // Stop must not run before the request has arrived, or the client would fail to connect and
  // report a different code. The client's 20 s timeout is longer than this wait, so it can't end
  // the request first.
  ASSERT_TRUE(server->WaitForRequests(1, 10s));
  server->Stop();
  client.join();
  EXPECT_EQ(code.load(), CURLE_GOT_NOTHING);
  server->Stop();  // idempotent

  // The same port can be taken again, and a taken port makes Start throw.
  ServerOptions fixed;
  fixed.port = port;
  // This server stays alive to the end of the test, so it still holds the port when the second one
  // tries to start on it.
  Server again(fixed);
  again.Start();
  Server clash(fixed);
  EXPECT_THROW(clash.Start(), std::runtime_error);
}

// ---- websockets ---------------------------------------------------------------------------

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

// A blocking client: its calls run on the test's own thread and ioc is never run. ioc must be
// declared before ws, which is built on it and has to be destroyed first.
struct WsClient {
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};

  void Connect(uint16_t port, const std::string& target, const std::string& header = {}) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws.next_layer().connect(ep);
    // The decorator edits the upgrade request, so it has to be set before the handshake sends it.
    // The handshake throws beast::system_error if the server answers with anything but an upgrade.
    ws.set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
      if (!header.empty()) req.set("X-Test", header);
    }));
    ws.handshake("127.0.0.1", target);
  }
  // Blocks until one whole message is in, and throws if the connection closes instead.
  std::string Read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

TEST(KitWebSocket, MessagesBothWaysAndServerClose) {
  Server server;
  std::mutex mu;
  std::vector<std::string> seen;
  WebSocketHandlers h;
  // The greeting is sent on opening, before the client has written anything, so it is the first
  // message the client reads.
  h.on_open = [](WebSocketPeer& p) { p.Send("hello " + p.Handshake().QueryParam("who")); };
  h.on_message = [&](WebSocketPeer& p, const std::string& text) {
    std::lock_guard lock(mu);
    seen.push_back(text);
    p.Send("echo " + text);
  };
  server.WebSocket("/v1/workstations/{id}/watch", h);
  server.Start();

  WsClient c;
  c.Connect(server.Port(), "/v1/workstations/w1/watch?who=me", "v");
  EXPECT_EQ(c.Read(), "hello me");
  c.ws.write(asio::buffer(std::string("ping")));
  // Reading the echo first also guarantees that the server has handled "ping" by the time Received
  // is checked below.
  EXPECT_EQ(c.Read(), "echo ping");

  ASSERT_TRUE(server.WaitForWebSockets(1, 10s));
  auto peer = server.WebSockets()[0];
  EXPECT_EQ(peer->Handshake().Param("id"), "w1");
  EXPECT_EQ(peer->Handshake().HeaderValue("X-Test"), "v");
  EXPECT_EQ(peer->Received(), std::vector<std::string>{"ping"});

  // The second argument is matched as a path prefix: "/v1/workstations/w1" covers this socket's
  // "/v1/workstations/w1/watch". Had "to none" been delivered too, the read after the close below
  // would return it instead of an error.
  server.Broadcast("to all", "/v1/workstations/w1");
  server.Broadcast("to none", "/v1/other");
  EXPECT_EQ(c.Read(), "to all");

  peer->Close(4001, "bye now");
  beast::error_code ec;
  beast::flat_buffer b;
  // This read also answers the server's close frame, which completes the closing handshake that
  // WaitForEnd then waits for.
  c.ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.ws.reason().code, 4001);
  EXPECT_EQ(std::string(c.ws.reason().reason.c_str()), "bye now");
  EXPECT_TRUE(peer->WaitForEnd(10s));
  EXPECT_FALSE(peer->IsOpen());
  peer->Send("after close");  // ignored, no crash
}

TEST(KitWebSocket, ClientCloseIsObservedAndUpgradeCanBeRefused) {
  Server server;
  std::atomic<int> close_code{0};
  WebSocketHandlers h;
  // A returned Response refuses the upgrade and is sent to the client; nullopt lets it proceed.
  h.accept = [](const Request& r) -> std::optional<Response> {
    if (r.QueryParam("access_token") != "good") return Response::Json(R"({"error":"unauthorized"})", 401);
    return std::nullopt;
  };
  h.on_close = [&](WebSocketPeer&, uint16_t code, const std::string&) { close_code = code; };
  server.WebSocket("/watch", h);
  server.Start();

  WsClient refused;
  // The answer is a 401 instead of a switch of protocols, so the client's handshake throws.
  EXPECT_THROW(refused.Connect(server.Port(), "/watch?access_token=bad"), beast::system_error);

  WsClient c;
  c.Connect(server.Port(), "/watch?access_token=good");
  ASSERT_TRUE(server.WaitForWebSockets(1, 10s));
  websocket::close_reason reason;
  reason.code = 1001;
  reason.reason = "going away";
  c.ws.close(reason);
  auto peer = server.WebSockets()[0];
  // The close details and close_code are read only after the connection has ended, since the
  // server handles the client's close independently of this thread.
  ASSERT_TRUE(peer->WaitForEnd(10s));
  ASSERT_TRUE(peer->ClientClose().has_value());
  EXPECT_EQ(peer->ClientClose()->first, 1001);
  EXPECT_EQ(peer->ClientClose()->second, "going away");
  EXPECT_EQ(close_code.load(), 1001);
  // Both upgrade requests were recorded.
  EXPECT_EQ(server.RequestsTo("GET", "/watch").size(), 2u);
}

TEST(KitWebSocket, StopEndsOpenSockets) {
  Server server;
  server.WebSocket("/ws");
  server.Start();
  WsClient c;
  c.Connect(server.Port(), "/ws");
  ASSERT_TRUE(server.WaitForWebSockets(1, 10s));
  auto peer = server.WebSockets()[0];
  server.Stop();
  // No wait comes before this check: the socket must already be closed when Stop returns.
  EXPECT_FALSE(peer->IsOpen());
  beast::error_code ec;
  beast::flat_buffer b;
  c.ws.read(b, ec);
  // Any error will do, whether the client sees a close frame or a dropped connection.
  EXPECT_TRUE(ec);
  peer->Send("late");  // after Stop: ignored
}

}  // namespace
}  // namespace pelora::testing
