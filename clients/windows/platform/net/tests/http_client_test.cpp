// The HTTP client against the loopback kit, over real sockets.
#include "platform/net/http_client.h"

#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/tests/net_test_support.h"
#include "platform/test_pump.h"
#include "platform/threadpool.h"
#include "testing/kit/certificate.h"
#include "testing/kit/gzip_bomb.h"
#include "testing/kit/server.h"

namespace pelora::platform {
namespace {

using namespace std::chrono_literals;
using pelora::testing::Request;
using pelora::testing::Response;
using pelora::testing::Server;
using pelora::testing::ServerOptions;

ServerOptions Tls() {
  ServerOptions o;
  o.tls = true;
  return o;
}

// Names of the headers a request carried that the test itself set (not curl's Host etc.).
std::vector<std::string> OwnHeaders(const Request& r) {
  std::vector<std::string> out;
  // The test's headers stay in arrival order with duplicates kept, since order and repetition are
  // what the callers compare. The two names are matched with case. Content-Type and Content-Length
  // pass through although the client adds them itself.
  for (const auto& h : r.headers)
    if (h.name != "Host" && h.name != "Accept-Encoding") out.push_back(h.name + ": " + h.value);
  return out;
}

TEST(HttpClient, TlsRequestKeepsHeaderOrderAndReadsTheReply) {
  Server server(Tls());
  server.Route("POST", "/v1/items/{id}", [](const Request& r) {
    return Response::Json(R"({"id":")" + r.Param("id") + R"("})", 201)
        .WithHeader("X-Reply", "one")
        .WithHeader("X-Reply", "two");
  });
  server.Start();

  HttpClient client;
  client.AddTrustedCertificate(server.CertificatePem());
  // The path goes out already escaped. The route's id comes back as "a b", so the client must send
  // %20 as it stands; escaping it again would give %2520 and a different id in the reply.
  HttpRequestMessage req("POST", server.BaseUrl() + "/v1/items/a%20b");
  req.AppendHeader("Authorization", "Bearer tok");
  req.AppendHeader("X-Pelora-Client", "desktop");
  req.AppendHeader("X-Pelora-Platform", "windows");
  req.AppendHeader("Accept", "application/json");
  // Repeats the name of the second header with others in between, so merging equal names or
  // replacing the earlier value would show up in the list compared below.
  req.AppendHeader("X-Pelora-Client", "again");
  // The é takes two bytes in UTF-8, so these 15 characters make the Content-Length of 16 expected
  // below.
  req.SetStringContent(R"({"name":"café"})");
  HttpResponseMessage reply = client.Send(req);

  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.reason, "Created");
  EXPECT_EQ(reply.Text(), R"({"id":"a b"})");
  // Asks in lower case on purpose: the lookup must ignore the case of header names.
  EXPECT_EQ(reply.HeaderValue("content-type"), "application/json");
  // HeaderValue gives just the first match, so the repeated reply header is collected from the
  // list, which also checks the order received.
  std::vector<std::string> replies;
  for (const auto& h : reply.headers)
    if (h.name == "X-Reply") replies.push_back(h.value);
  EXPECT_EQ(replies, (std::vector<std::string>{"one", "two"}));

  ASSERT_EQ(server.RequestCount(), 1u);
  Request got = server.Requests()[0];
  EXPECT_EQ(got.body, R"({"name":"café"})");
  EXPECT_EQ(OwnHeaders(got), (std::vector<std::string>{
                                 "Authorization: Bearer tok",
                                 "X-Pelora-Client: desktop",
                                 "X-Pelora-Platform: windows",
                                 "Accept: application/json",
                                 "X-Pelora-Client: again",
                                 "Content-Type: application/json; charset=utf-8",
                                 "Content-Length: 16",
                             }));
}

// Each case gets a fresh client and an emptied request log. The route echoes method and body, so
// the reply shows what reached the server, while the log shows which headers went with it.
TEST(HttpClient, MethodsWithAndWithoutBodies) {
  Server server;
  server.Route("*", "/r", [](const Request& r) { return Response::Text(r.method + ":" + r.body); });
  server.Start();

  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_length;  // what the server saw; "" for none
  };
  // Without a body, POST, PUT and PATCH still announce a length of 0, while GET and DELETE send no
  // Content-Length. With one, the length is its byte count whatever the method: {"ids":[1]} is 11
  // bytes.
  const Case cases[] = {
      {"GET", std::nullopt, ""},       {"DELETE", std::nullopt, ""},    {"POST", std::nullopt, "0"},
      {"PUT", std::nullopt, "0"},      {"PATCH", std::nullopt, "0"},    {"DELETE", std::string(R"({"ids":[1]})"), "11"},
      {"POST", std::string("x"), "1"}, {"PUT", std::string("yy"), "2"}, {"PATCH", std::string("zzz"), "3"},
      {"GET", std::string("q"), "1"},
  };
  for (const Case& c : cases) {
    server.ClearRequests();
    HttpRequestMessage req(c.method, server.BaseUrl() + "/r");
    // Leaving content unset differs from setting an empty text: only unset content means that
    // there is no body and no Content-Type.
    if (c.body) req.SetStringContent(*c.body);
    HttpClient client;
    HttpResponseMessage reply = client.Send(req);
    EXPECT_EQ(reply.status, 200) << c.method;
    EXPECT_EQ(reply.Text(), c.method + ":" + c.body.value_or("")) << c.method;
    ASSERT_EQ(server.RequestCount(), 1u);
    Request got = server.Requests()[0];
    EXPECT_EQ(got.HeaderValue("Content-Length"), c.content_length) << c.method;
    // No body: no Content-Type, and never an Accept that the caller did not set.
    EXPECT_EQ(got.HasHeader("Content-Type"), c.body.has_value()) << c.method;
    EXPECT_FALSE(got.HasHeader("Accept")) << c.method;
    // With an Expect header the client would ask for the server's go-ahead before sending the
    // body.
    EXPECT_FALSE(got.HasHeader("Expect")) << c.method;
  }
}

TEST(HttpClient, BinaryContentAndTheCallersOwnContentType) {
  Server server;
  server.Route("PUT", "/avatar",
               [](const Request& r) { return Response::Text(r.body, 200, "application/octet-stream"); });
  server.Start();
  // The length is given because the text holds zero bytes: without it the string would end after 8
  // of the 11 bytes. CR, LF, zero and 0xff would each reveal a transfer that treats the body as
  // text.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\xff", 11);

  HttpRequestMessage typed("PUT", server.BaseUrl() + "/avatar");
  typed.SetContent(png, "image/png");
  HttpClient a;
  HttpResponseMessage reply = a.Send(typed);
  EXPECT_EQ(reply.Bytes(), std::vector<uint8_t>(png.begin(), png.end()));

  HttpRequestMessage own("PUT", server.BaseUrl() + "/avatar");
  own.AppendHeader("Content-Type", "image/jpeg");
  // No type is passed here, so the appended header has to be the only Content-Type. The check
  // below compares the whole list of values and would fail on a second one.
  own.SetContent(png);
  HttpClient b;
  b.Send(own);

  // Send blocks until the reply is in, so the log holds the typed request first and the caller's
  // own second.
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].HeaderValues("Content-Type"), std::vector<std::string>{"image/png"});
  EXPECT_EQ(got[0].body, png);
  EXPECT_EQ(got[1].HeaderValues("Content-Type"), std::vector<std::string>{"image/jpeg"});
}

TEST(HttpClient, ErrorStatusesAreReplies) {
  Server server;
  server.Route("GET", "/missing", [](const Request&) { return Response::Json(R"({"error":"no such thing"})", 404); });
  server.Route("GET", "/chunked", [](const Request&) { return Response::Chunked({"par", "ts"}); });
  server.Route("GET", "/empty", [](const Request&) { return Response::Status(204); });
  server.Start();
  HttpClient a;
  // One client may serve all three requests because each Send has ended before the next begins.
  HttpResponseMessage missing = a.Send({"GET", server.BaseUrl() + "/missing"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.IsSuccessStatusCode());
  EXPECT_EQ(missing.Text(), R"({"error":"no such thing"})");
  // The chunks "par" and "ts" must arrive joined, with none of the chunk framing left in the body.
  EXPECT_EQ(a.Send({"GET", server.BaseUrl() + "/chunked"}).Text(), "parts");
  HttpResponseMessage empty = a.Send({"GET", server.BaseUrl() + "/empty"});
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.IsSuccessStatusCode());
  EXPECT_TRUE(empty.body.empty());
}

// A caller that takes at most N body bytes gets the reply when it fits and
// E_BOUNDS when it does not, whether the server announced the length or
// streams without end; it never holds more than N.
TEST(HttpClient, ARepliesBodyIsReadNoFurtherThanTheCallerTakes) {
  Server server;
  // 1024 bytes meet the limit exactly and must pass; the next route is one byte over and must
  // fail, which pins the comparison to "more than" the limit.
  server.Route("GET", "/fits", [](const Request&) { return Response::Text(std::string(1024, 'a')); });
  server.Route("GET", "/long", [](const Request&) { return Response::Text(std::string(1025, 'a')); });
  server.Route("GET", "/endless", [](const Request&) {
    // 64 chunks of 65536 bytes, 4 MiB in all. A chunked reply announces no total length, so the
    // client can notice the excess only by counting while it reads.
    return Response::Chunked(std::vector<std::string>(64, std::string(64 << 10, 'b')));
  });
  server.Start();
  auto get = [&](const std::string& path) {
    HttpRequestMessage r("GET", server.BaseUrl() + path);
    r.max_response_bytes = 1024;
    return r;
  };
  HttpClient a;
  EXPECT_EQ(a.Send(get("/fits")).body.size(), 1024u);
  HttpClient b;
  EXPECT_EQ(CodeOf([&] { b.Send(get("/long")); }), E_BOUNDS);
  HttpClient c;
  EXPECT_EQ(CodeOf([&] { c.Send(get("/endless")); }), E_BOUNDS);
  HttpClient d;  // without a limit the whole body comes
  EXPECT_EQ(d.Send({"GET", server.BaseUrl() + "/long"}).body.size(), 1025u);
}

// The limit counts the body as the caller gets it, after the content
// decoding: 16 KiB of gzip that inflate to 16 MiB pass a limit of 1 MiB.
TEST(HttpClient, TheLimitCountsInflatedBytes) {
  Server server;
  server.Route("GET", "/bomb", [](const Request&) { return pelora::testing::GzipBombAnswer(size_t(16) << 20); });
  server.Start();
  HttpRequestMessage capped("GET", server.BaseUrl() + "/bomb");
  capped.max_response_bytes = size_t(1) << 20;
  HttpClient a;
  EXPECT_EQ(CodeOf([&] { a.Send(capped); }), E_BOUNDS);
  HttpClient b;
  HttpResponseMessage whole = b.Send({"GET", server.BaseUrl() + "/bomb"});
  // The same answer without a limit inflates to all 16777216 bytes, so the E_BOUNDS above comes
  // from the limit and not from a failed decoding.
  EXPECT_EQ(whole.body, std::string(size_t(16) << 20, '\0'));
}

// A 307 re-sends the body to wherever its Location points; a request may
// take the redirect as its reply instead.
TEST(HttpClient, RedirectsAreFollowedUnlessTheRequestSaysNot) {
  Server there;
  there.Route("POST", "/to", [](const Request& r) { return Response::Text("got " + r.body); });
  there.Start();
  Server here;
  here.Route("POST", "/from",
             [&](const Request&) { return Response::Status(307).WithHeader("Location", there.BaseUrl() + "/to"); });
  here.Start();
  auto post = [&](bool follow) {
    HttpRequestMessage r("POST", here.BaseUrl() + "/from");
    r.SetStringContent("secret", "text/plain");
    r.follow_redirects = follow;
    return r;
  };
  HttpClient a;
  HttpResponseMessage followed = a.Send(post(true));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "got secret");
  HttpClient b;
  HttpResponseMessage kept = b.Send(post(false));
  EXPECT_EQ(kept.status, 307);
  EXPECT_EQ(kept.HeaderValue("Location"), there.BaseUrl() + "/to");
  // Both posts went to the first server, but only the followed one may reach the second; a count
  // of 2 would mean that the body was sent on despite follow_redirects being off.
  EXPECT_EQ(there.RequestCount(), 1u);
}

TEST(HttpClient, CertificatesAreChecked) {
  Server server(Tls());
  server.Route("GET", "/", [](const Request&) { return Response::Text("secret"); });
  server.Start();
  std::string url = server.BaseUrl() + "/";

  HttpClient system_store;
  EXPECT_EQ(CodeOf([&] { system_store.Send({"GET", url}); }), WININET_E_INVALID_CA);
  HttpClient wrong;
  // An authority that did not issue the server's certificate: adding some certificate must not
  // switch the check off.
  wrong.AddTrustedCertificate(pelora::testing::MakeSelfSignedCertificate().certificate_pem);
  EXPECT_EQ(CodeOf([&] { wrong.Send({"GET", url}); }), WININET_E_INVALID_CA);
  // Both attempts failed during the TLS handshake, before any HTTP request was sent.
  EXPECT_EQ(server.RequestCount(), 0u);

  // The process-wide authority reaches clients the test does not construct itself.
  SetProcessTrustedCertificates(server.CertificatePem());
  // Constructed after the call above, since the process-wide authorities apply to clients made
  // from then on.
  HttpClient process;
  EXPECT_EQ(process.Send({"GET", url}).Text(), "secret");
  // The setting is shared by the whole process, so it is taken back here; otherwise it would carry
  // over into later tests.
  SetProcessTrustedCertificates({});
  HttpClient after;
  EXPECT_EQ(CodeOf([&] { after.Send({"GET", url}); }), WININET_E_INVALID_CA);
}

// Each way of failing must map to its own code: a dropped connection, a reply cut off after its
// headers, a port where nobody listens, and a scheme the client does not speak.
TEST(HttpClient, TransportFailuresRaise) {
  Server server;
  server.Route("GET", "/x", [](const Request&) { return Response::Text("hello"); });
  server.Start();
  std::string url = server.BaseUrl() + "/x";

  server.DropConnections();
  HttpClient a;
  EXPECT_EQ(CodeOf([&] { a.Send({"GET", url}); }), WININET_E_CONNECTION_RESET);
  server.ClearFailures();
  server.CloseAfterHeaders();
  HttpClient b;
  EXPECT_EQ(CodeOf([&] { b.Send({"GET", url}); }), WININET_E_CONNECTION_ABORTED);
  server.ClearFailures();

  // The port is read while the server still runs; once it has stopped, connecting there is
  // refused.
  uint16_t port = server.Port();
  server.Stop();
  HttpClient c;
  EXPECT_EQ(CodeOf([&] {
              c.Send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/x"});
            }),
            WININET_E_CANNOT_CONNECT);
  HttpClient d;
  EXPECT_EQ(CodeOf([&] { d.Send({"GET", "ftp://127.0.0.1/x"}); }), WININET_E_UNRECOGNIZED_SCHEME);
}

TEST(HttpClient, HeaderTextThatWouldSplitTheRequestIsRefused) {
  Server server;
  server.Start();
  // The cases are a line break in the value, a line break in the name, an empty name and a colon
  // inside the name. Written out unchecked, the first would add a header line of its own.
  for (auto [name, value] :
       {std::pair<std::string, std::string>{"X-A", "v\r\nX-Injected: 1"}, {"X-B\n", "v"}, {"", "v"}, {"X:C", "v"}}) {
    HttpRequestMessage req("GET", server.BaseUrl() + "/");
    req.AppendHeader(name, value);
    HttpClient client;
    // AppendHeader stores the text unchecked, so the refusal has to come from Send, and the count
    // below shows that it comes before anything reaches the server.
    EXPECT_EQ(CodeOf([&] { client.Send(req); }), E_INVALIDARG) << name;
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClient, TimeLimitRunsOnThePlatformClock) {
  TestPump pump;  // manual clock in force
  Server server;
  server.NeverAnswer();
  server.Start();

  struct Case {
    std::chrono::seconds limit;
  };
  for (Case c : {Case{std::chrono::duration_cast<std::chrono::seconds>(kDefaultHttpTimeout)}, Case{30s}}) {
    server.ClearRequests();
    HttpClient client;
    HttpRequestMessage req("GET", server.BaseUrl() + "/slow");
    req.timeout = c.limit;
    IAsyncOperation<HttpResponseMessage> op = client.SendRequestAsync(req);
    // The clock moves only after the request has arrived, so that both steps fall within a running
    // transfer that is waiting for its reply.
    ASSERT_TRUE(server.WaitForRequests(1, 10s));
    // For the 60-second limit the clock goes to 59 seconds, where the request must still run, and
    // then to exactly 60, where it must fail; for 30 seconds it is 29 and 30.
    pump.Advance(c.limit - 1s);
    EXPECT_EQ(op.Status(), AsyncStatus::Started);
    pump.Advance(1s);
    // The transfer waits off the pool, so the pump is not held up by it.
    EXPECT_EQ(CodeOf([&] { pump.Await(op, 10s); }), WININET_E_TIMEOUT) << c.limit.count();
  }
}

TEST(HttpClient, CancelEndsARunningRequest) {
  Server server;
  server.NeverAnswer();
  server.Start();
  std::string url = server.BaseUrl() + "/hang";

  // Canceling the operation.
  HttpClient client;
  IAsyncOperation<HttpResponseMessage> op = client.SendRequestAsync({"GET", url});
  // Without this wait the cancel could come before the transfer has started, and the test would
  // not cover a running one.
  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  op.Cancel();
  EXPECT_EQ(op.wait_for(10s), AsyncStatus::Canceled);
  EXPECT_EQ(CodeOf([&] { op.GetResults(); }), E_CANCELED);

  // Canceling the client while a blocking send runs on another thread; it stays canceled.
  HttpClient blocking;
  // launch::async forces a thread of its own. A deferred call would not start until get(), so the
  // wait for the second request would fail.
  auto result = std::async(std::launch::async, [&] { return CodeOf([&] { blocking.Send({"GET", url}); }); });
  // The count includes the canceled operation's request above, hence 2.
  ASSERT_TRUE(server.WaitForRequests(2, 10s));
  blocking.Cancel();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), E_CANCELED);
  EXPECT_EQ(CodeOf([&] { blocking.Send({"GET", url}); }), E_CANCELED);
  // Still 2: the send after Cancel was refused without contacting the server.
  EXPECT_EQ(server.RequestCount(), 2u);
}

TEST(HttpClient, TransfersThatWaitHoldUpNoOtherTransfer) {
  // Transfers block the threads they run on; one that waits for its server
  // must never leave a later transfer queued behind it, also once threads
  // that served earlier transfers are back for more.
  TestPump pump;
  Server silent;
  silent.NeverAnswer();
  silent.Start();
  Server answering;
  answering.Route("GET", "/v", [](const Request&) { return Response::Text("value"); });
  answering.Start();
  for (int round = 0; round < 2; ++round) {
    std::vector<IAsyncOperation<HttpResponseMessage>> waiting;
    // One client for each hanging request, because a client refuses a second request while one
    // runs. The vector is sized at construction since clients can be neither copied nor moved.
    std::vector<HttpClient> clients(3);
    for (auto& c : clients) waiting.push_back(c.SendRequestAsync({"GET", silent.BaseUrl() + "/hang"}));
    // The silent server's log is not cleared between rounds, so it must reach 3 in the first and 6
    // in the second. From here on all three transfers of the round are known to be waiting.
    ASSERT_TRUE(silent.WaitForRequests(3 * (round + 1), 10s)) << "round " << round;
    for (int i = 0; i < 2; ++i) {
      HttpClient client;
      EXPECT_EQ(pump.Await(client.SendRequestAsync({"GET", answering.BaseUrl() + "/v"}), 10s).Text(), "value")
          << "round " << round;
    }
    for (auto& op : waiting) op.Cancel();
    for (auto& op : waiting) {
      // Cancel only asks for the end. Waiting until each operation has left Started finishes the
      // round before its clients are destroyed and lets the next round meet threads that have
      // served before.
      EXPECT_TRUE(pump.RunUntil([&] { return op.Status() != AsyncStatus::Started; }, 10s)) << "round " << round;
      EXPECT_EQ(op.Status(), AsyncStatus::Canceled) << "round " << round;
    }
  }
}

TEST(HttpClient, AsyncSendResumesOnTheUiThread) {
  TestPump pump;
  Server server;
  server.Route("GET", "/v", [](const Request&) { return Response::Text("value"); });
  server.Start();
  // The test's own thread plays the UI thread, as it is the one that runs the pump.
  auto ui = std::this_thread::get_id();
  std::string url = server.BaseUrl() + "/v";
  // The coroutine reaches url and ui through the lambda's captures, so the named lambda and these
  // locals must outlive it; the Await at the end of the test sees to that.
  auto task = [&]() -> IAsyncOperation<std::string> {
    HttpClient client;
    // The transfer waits on another thread, yet the code after co_await must continue on the
    // thread that started it. The client is a local of the coroutine and so lives until the reply
    // is in.
    HttpResponseMessage reply = co_await client.SendRequestAsync({"GET", url});
    EXPECT_EQ(std::this_thread::get_id(), ui);
    co_return reply.Text();
  };
  IAsyncOperation<std::string> op = task();
  // Await keeps the pump running while it waits; the coroutine can resume on this thread only if
  // its queued work gets run.
  EXPECT_EQ(pump.Await(op), "value");
}

}  // namespace
}  // namespace pelora::platform
