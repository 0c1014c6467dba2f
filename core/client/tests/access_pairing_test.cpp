/*
 * Runs the client's pairing exchange, and the requests that depend on it, against a test host on
 * loopback. Each fixture test builds a transport, lets PairingManager or the fixture's pair()
 * drive the /pair requests, then compares what the client reports with what the host recorded.
 * setHost changes the host's state between steps, which is how faults, time-outs and app lists are
 * put in place. Pairing blocks the calling thread until it succeeds or fails, so a test that needs
 * something to happen meanwhile uses a second thread.
 */
#include <thread>

#include <sys/stat.h>

#include "access_fixture.h"
#include "core/client/host_api.h"

using namespace access_test;
using pelora::linux_client::HostClient;

using AccessPairing = AccessFixture;

// The two bytes are read high byte first, reduced modulo 10000 and padded with zeros to four
// digits. 0xFFFF is 65535, which leaves 5535, and 0x0007 gives 0007. Input of any length other
// than two gives an empty string, which cannot be confused with a PIN.
TEST(AccessPin, MadeOfTwoRandomBytes) {
  struct Case {
    pelora::client::crypto::Bytes bytes;
    std::string pin;
  } cases[] = {{{0x27, 0x0F}, "9999"}, {{0x00, 0x07}, "0007"}, {{0xFF, 0xFF}, "5535"},
               {{0x00, 0x00}, "0000"}, {{0x01}, ""},           {{}, ""},
               {{1, 2, 3}, ""}};
  for (const auto& c : cases) EXPECT_EQ(pelora::client::pinFromBytes(c.bytes), c.pin);
}

TEST_F(AccessPairing, PinPairingEndToEndThenPinnedRequestsAndLaunch) {
  auto t = transport();
  // Before pairing the host answers in the clear and reports us unpaired.
  HostClient client(t.get());
  auto before = client.serverInfo(false);
  ASSERT_TRUE(before.valid);
  EXPECT_FALSE(before.paired);

  PairOutcome out = pair(*t);
  // Stops the test here on failure, because pairedCert is dereferenced below.
  ASSERT_TRUE(out.pairedCert) << out.failure.value_or("");
  EXPECT_EQ(out.pinCalls, 1);
  EXPECT_EQ(out.pin.size(), 4u);
  EXPECT_EQ(out.failedCalls, 0);
  EXPECT_EQ(*out.pairedCert, host_.certPem());
  // Pairing leaves the host's certificate pinned on the transport, so TLS requests can follow
  // without another setServerCert call.
  EXPECT_EQ(t->serverCert(), host_.certPem());
  EXPECT_EQ(host_.state().unpairCount(), 0);
  EXPECT_TRUE(host_.state().isPaired(identity_->certPem));

  // Every pairing request carried the base pairs and its phrase, in order.
  auto pairs = host_.state().requestsTo("/pair");
  ASSERT_EQ(pairs.size(), 5u);
  const char* phrases[] = {"getservercert", "clientchallenge", "serverchallengeresp", "clientpairingsecret",
                           "pairchallenge"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pairs[i].param("phrase"), phrases[i]);
    EXPECT_EQ(pairs[i].param("devicename"), "Pelora");
    EXPECT_EQ(pairs[i].param("updateState"), "1");
    // The first four phrases travel in the clear. Only the fifth, pairchallenge at index 4, uses
    // TLS.
    EXPECT_EQ(pairs[i].tls, i == 4);
  }

  // The connect flow stores the host; the files land in the per-user folder.
  pelora::client::PairedHostStore store(dataDir());
  ASSERT_TRUE(store.upsert({"127.0.0.1", "Pelora host", *out.pairedCert}));
  EXPECT_EQ(dataDir(), root_ / "Pelora");
  EXPECT_TRUE(fs::exists(dataDir() / "client.crt"));
  EXPECT_TRUE(fs::exists(dataDir() / "hosts.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dataDir() / "client.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later connect: a new transport pinned from the store.
  auto later = transport();
  // A second store object on the same folder has to find the entry that the first one saved.
  pelora::client::PairedHostStore reopened(dataDir());
  ASSERT_TRUE(reopened.contains("127.0.0.1"));
  // The new transport starts without a pin, and a TLS request needs one, so this must come before
  // serverInfo(true).
  later->setServerCert(reopened.serverCert("127.0.0.1"));
  HostClient again(later.get());
  auto info = again.serverInfo(true);
  ASSERT_TRUE(info.valid);
  EXPECT_TRUE(info.paired);
  EXPECT_EQ(info.hostname, "pelora-test-host");
  EXPECT_EQ(info.httpsPort, host_.httpsPort());
  ASSERT_EQ(info.displayModes.size(), 1u);
  EXPECT_EQ(info.displayModes[0].refreshRate, 60);

  // The ampersand checks that a title comes back as plain text after its trip through the host's
  // reply.
  setHost([](sh::HostData& d) { d.apps = {{1, "Desktop", false}, {7, "Editor & Tools", true}}; });
  auto apps = again.appList();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[1].id, "7");
  EXPECT_EQ(apps[1].title, "Editor & Tools");
  EXPECT_TRUE(apps[1].hdrSupported);

  pelora::client::HostPorts ports;
  ports.httpPort = host_.httpPort();
  ports.httpsPort = host_.httpsPort();
  // An arbitrary value that must arrive unchanged in the launch configuration.
  ports.rtspPort = 45000;
  auto launch = pelora::linux_client::launchApp(later.get(), "127.0.0.1", ports, 7, {2560, 1440},
                                                pelora::linux_client::audio::SurroundMode::Stereo, false, 0);
  ASSERT_TRUE(launch.ok) << launch.error;
  const auto& cfg = launch.config;
  EXPECT_EQ(cfg.host, "127.0.0.1");
  EXPECT_EQ(cfg.ports.rtspPort, 45000);
  EXPECT_EQ(cfg.width, 2560u);
  EXPECT_EQ(cfg.height, 1440u);
  // The call above passes neither 60 nor 25000, so the client code supplies the frame rate and
  // bitrate itself.
  EXPECT_EQ(cfg.fps, 60u);
  EXPECT_EQ(cfg.bitrateKbps, 25000u);
  EXPECT_EQ(cfg.videoFormat, 1u);
  EXPECT_FALSE(cfg.encryptedRtsp);
  ASSERT_EQ(cfg.key.size(), 16u);
  // The host holds the same key and key id for the stream that follows.
  auto session = host_.state().session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->appId, 7);
  EXPECT_EQ(session->key, cfg.key);
  EXPECT_EQ(session->keyId, cfg.keyId);
  EXPECT_EQ(session->width, 2560);
  EXPECT_EQ(session->fps, 60);
  // Stereo is packed as 3 in the upper half and 2 in the lower 16 bits, so 0x30000 + 2 = 0x30002.
  EXPECT_EQ(session->surroundAudioInfo, (0x3u << 16) | 2u);

  // Cancel ends the host's session.
  EXPECT_TRUE(fetch(*later, "/cancel", true).first);
  EXPECT_FALSE(host_.state().session());
}

TEST_F(AccessPairing, PinThatReachesTheHostLateStillPairs) {
  auto t = transport();
  pelora::client::PairingCallbacks cb;
  std::thread service;
  std::optional<std::string> paired, failed;
  cb.onPin = [&](const std::string& pin) {
    // The service delivers the PIN only once the host is already waiting.
    service = std::thread([this, pin] {
      // This wait has to run outside onPin. The client reports the PIN before it sends the request
      // that the host holds open for it, so blocking in the callback would keep that request from
      // ever being sent. The PIN is captured by value because the thread can outlive the
      // callback's argument.
      if (host_.state().waitForPinRequest(std::chrono::seconds(30))) host_.state().submitPin(pin);
    });
  };
  cb.onPaired = [&](const std::string& c) { paired = c; };
  cb.onFailed = [&](const std::string& m) { failed = m; };
  pelora::client::PairingManager(t.get(), identity_.get(), cb).start();
  // Joined before the captured locals go out of scope. It relies on start() having called onPin,
  // since joining a thread that was never started throws.
  service.join();
  EXPECT_TRUE(paired) << failed.value_or("");
}

TEST_F(AccessPairing, UnpairedClientCertificateOpensNothing) {
  auto t = transport();
  // Pinned by hand so that TLS itself works. What is refused below is then due to the host not
  // knowing this client.
  t->setServerCert(host_.certPem());
  HostClient client(t.get());
  auto info = client.serverInfo(true);
  EXPECT_TRUE(info.valid);
  EXPECT_FALSE(info.paired);
  EXPECT_TRUE(client.appList().empty());
  auto launch = pelora::linux_client::launchApp(t.get(), "127.0.0.1", {}, 1, {},
                                                pelora::linux_client::audio::SurroundMode::Stereo, false, 0);
  EXPECT_FALSE(launch.ok);
  // rfind with position 0 is a prefix test, so the text after the colon may vary.
  EXPECT_EQ(launch.error.rfind("launch without sessionUrl0: ", 0), 0u);
  EXPECT_FALSE(host_.state().session());
}

TEST_F(AccessPairing, EveryHostFailureEndsWithItsMessageAndOneUnpair) {
  // The request count tells how far the exchange got. A wrong PIN, for example, goes unnoticed
  // through the first two requests and shows only after the third, serverchallengeresp.
  struct Case {
    sh::PairFault fault;
    const char* message;
    size_t pairRequests;  // "/pair" requests the client made
  } cases[] = {
      {sh::PairFault::GetServerCertDrop, "Host is unreachable.", 1},
      {sh::PairFault::GetServerCertReject, "Host rejected pairing.", 1},
      {sh::PairFault::GetServerCertNoCert, "Host is already pairing.", 1},
      {sh::PairFault::GetServerCertBadCert, "Invalid host certificate.", 1},
      {sh::PairFault::NoPin, "Host rejected pairing.", 1},
      {sh::PairFault::ClientChallengeDrop, "Host is unreachable.", 2},
      {sh::PairFault::ClientChallengeReject, "Host rejected clientchallenge.", 2},
      {sh::PairFault::ClientChallengeShort, "Short challenge-response.", 2},
      {sh::PairFault::WrongPin, "Incorrect PIN.", 3},
      {sh::PairFault::ServerChallengeRespDrop, "Host is unreachable.", 3},
      {sh::PairFault::ServerChallengeRespReject, "Host rejected serverchallengeresp.", 3},
      {sh::PairFault::ServerChallengeRespShort, "Short pairing-secret.", 3},
      {sh::PairFault::ServerChallengeRespForeignKey, "Host authenticity check failed (MITM).", 3},
      {sh::PairFault::ClientPairingSecretDrop, "Host is unreachable.", 4},
      {sh::PairFault::ClientPairingSecretReject, "Host rejected clientpairingsecret.", 4},
      {sh::PairFault::PairChallengeDrop, "Secure connection to host failed.", 5},
      {sh::PairFault::PairChallengeReject, "Final pairing check failed.", 5},
  };
  for (const auto& c : cases) {
    setHost([&](sh::HostData& d) {
      d.pairFault = c.fault;
      // Keeps the NoPin case short, as the host waits this long for a PIN before it gives up.
      d.pinTimeout = std::chrono::milliseconds(200);
      d.requests.clear();
      d.unpairCount = 0;
      // A PIN left over from the previous case must not be taken for this one's.
      d.pendingPin.reset();
    });
    auto t = transport();
    PairOutcome out = pair(*t);
    EXPECT_EQ(out.failure.value_or("(paired)"), c.message) << static_cast<int>(c.fault);
    EXPECT_EQ(out.failedCalls, 1);
    EXPECT_EQ(out.pairedCalls, 0);
    EXPECT_EQ(out.pinCalls, 1);
    EXPECT_EQ(host_.state().unpairCount(), 1) << c.message;
    EXPECT_EQ(host_.state().requestsTo("/pair").size(), c.pairRequests) << c.message;
    // The unpair is the last thing the client sent.
    auto reqs = host_.state().requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().path, "/unpair");
    // The unpair goes out in the clear even when the failure came in the TLS phase.
    EXPECT_FALSE(reqs.back().tls);
  }
}

TEST_F(AccessPairing, NoRandomBytesMeansNoPinAndNoPairing) {
  struct Case {
    const char* name;
    int failOnCall;  // the n-th draw (1-based) comes back empty
    const char* message;
  } cases[] = {
      {"salt", 1, "Failed to generate salt."},
      {"PIN", 2, "Failed to generate PIN."},
      {"client challenge", 3, "Challenge encryption failed."},
      {"client secret", 4, "Response encryption failed."},
  };
  for (const auto& c : cases) {
    setHost([](sh::HostData& d) {
      d.unpairCount = 0;
      d.requests.clear();
      // Drops a half-finished pairing, so each case begins with a host that is free to pair.
      d.pairing.reset();
    });
    int calls = 0;
    // Counts the draws of one pairing in the order salt, PIN, challenge, secret. Only the chosen
    // draw comes back empty and the others are real random bytes, so each case reaches exactly the
    // step it names.
    auto random = [&](int32_t n) {
      return ++calls == c.failOnCall ? pelora::client::crypto::Bytes{} : pelora::client::crypto::randomBytes(n);
    };
    auto t = transport();
    PairOutcome out = pair(*t, random);
    EXPECT_EQ(out.failure.value_or("(none)"), c.message) << c.name;
    EXPECT_FALSE(out.pairedCert) << c.name;
    // Draws 1 and 2 come before any request, so neither a PIN nor a /pair request may appear. By
    // draws 3 and 4 the PIN has already been reported.
    if (c.failOnCall <= 2) {
      EXPECT_EQ(out.pinCalls, 0) << "a PIN was reported without random bytes: " << out.pin;
      EXPECT_TRUE(host_.state().requestsTo("/pair").empty());
    }
    EXPECT_EQ(host_.state().unpairCount(), 1) << c.name;
  }
}

TEST_F(AccessPairing, SecondPairingWhileOneIsUnderWayIsRefused) {
  // The first client's pairing stalls in phase 1 waiting for its PIN.
  setHost([](sh::HostData& d) { d.pinTimeout = std::chrono::seconds(30); });
  auto first = transport();
  std::thread stalled([&] {
    pelora::client::PairingCallbacks cb;  // never delivers its PIN itself
    pelora::client::PairingManager(first.get(), identity_.get(), cb).start();
  });
  // Makes sure the first pairing holds the host before the second one starts. Without this wait
  // either could arrive first.
  ASSERT_TRUE(host_.state().waitForPinRequest(std::chrono::seconds(30)));
  auto second = transport();
  pelora::client::PairingCallbacks cb;
  std::optional<std::string> failed;
  cb.onFailed = [&](const std::string& m) { failed = m; };
  pelora::client::PairingManager(second.get(), identity_.get(), cb).start();
  EXPECT_EQ(failed.value_or(""), "Host is already pairing.");
  // Must come before the join, which would otherwise sit out the 30 second PIN time-out.
  host_.stop();  // releases the stalled request
  stalled.join();
}
