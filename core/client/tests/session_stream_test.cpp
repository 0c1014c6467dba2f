// Stream sessions against the test streaming host over loopback: the whole
// connect road (pairing, launch, every stage, media, input both ways), each
// stage failure, encrypted RTSP, and stop from any state.
#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/client/host_api.h"
#include "core/client/host_transport.h"
#include "core/client/identity.h"
#include "core/client/input_stream.h"
#include "core/client/pairing.h"
#include "core/client/session.h"
#include "core/client/tests/session_fixture.h"
#include "core/client/tests/silent_udp.h"

namespace session_test {
namespace {

namespace fs = std::filesystem;
// Recorded events carry codes in decimal, so the expected "term:" strings are built from the same
// constant the session reports.
const std::string kTerm = std::to_string(kSessionTerminated);

// Pairs with the host and launches its desktop, as the stream window's connect task does.
pelora::linux_client::LaunchResult pairAndLaunch(sh::HostSession& host, const fs::path& dir) {
  // The transport and the pairing manager both take this identity as a raw pointer, so it has to
  // stay alive until the launch below has returned. The checks in this helper are EXPECTs because
  // an ASSERT needs a function that returns void; the caller asserts on the launch result instead.
  auto identity = ClientIdentity::loadOrCreate(dir);
  EXPECT_TRUE(identity);
  const auto p = host.ports();
  pelora::linux_client::AsioHostTransport t("127.0.0.1", p.httpPort, p.httpsPort, identity.get());
  PairingCallbacks cb;
  bool paired = false;
  // Stands in for a user typing the PIN at the host: the PIN shown by the client goes straight
  // into the host's state. The check of `paired` right after start() relies on the whole exchange,
  // callbacks included, having run by the time start() returns.
  cb.onPin = [&](const std::string& pin) { host.state().submitPin(pin); };
  cb.onPaired = [&](const std::string&) { paired = true; };
  PairingManager(&t, identity.get(), std::move(cb)).start();
  EXPECT_TRUE(paired);
  HostPorts ports;
  ports.httpPort = p.httpPort;
  ports.httpsPort = p.httpsPort;
  ports.rtspPort = p.rtspPort;
  ports.audioPort = p.audioPort;
  // App 1 at 320x240 is also what configFor writes by hand. Here the configuration comes out of a
  // launch request over the paired transport, so the test that uses it covers that road as well.
  return pelora::linux_client::launchApp(&t, "127.0.0.1", ports, 1, {320, 240},
                                         pelora::linux_client::audio::SurroundMode::Stereo, false, 5000);
}

// Two random draws name the directory, so each run gets its own and the identity is created anew
// instead of being loaded from an earlier run. The caller removes the directory.
fs::path tempDir() {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("pelora-session-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

TEST(SessionEndToEnd, RunsEveryStageStreamsMediaAndCarriesInputBothWays) {
  sh::HostSession host;
  host.start();
  const auto dir = tempDir();
  auto launch = pairAndLaunch(host, dir);
  ASSERT_TRUE(launch.ok) << launch.error;
  EXPECT_FALSE(launch.config.encryptedRtsp);

  // Declared before the session and therefore destroyed after it, so a callback made while the
  // session is being torn down still finds a live listener.
  EventListener listener;
  StreamSession session;
  EXPECT_FALSE(session.stats().valid);
  session.start(launch.config, &listener);
  ASSERT_TRUE(listener.waitEnded());
  ASSERT_TRUE(listener.started) << ::testing::PrintToString(listener.eventList());
  // The list is compared whole: a start and a done for each stage in the order of kSessionStages,
  // then "started". It can be read at once because the started flag and its event are set under
  // one lock.
  EXPECT_EQ(listener.eventList(), expectedStages());
  const auto s0 = session.stats();
  EXPECT_TRUE(s0.valid);
  EXPECT_EQ(s0.framesPerSecond, 0);

  // The host saw the whole handshake and the connect data it handed out.
  std::vector<std::string> methods;
  for (const auto& r : host.rtsp().records()) methods.push_back(r.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "SETUP", "ANNOUNCE", "PLAY"}));
  // The host hands this value out in the RTSP exchange, and the client has to present it again
  // when it opens the control connection. The log is read only after the host has noted the
  // connection, since before that it has no value to compare.
  const uint32_t connectData = host.rtsp().with([](sh::RtspBehaviour& b) { return b.connectData; });
  ASSERT_TRUE(host.control().waitFor([](const sh::ControlLog& l) { return l.connected; }));
  EXPECT_EQ(host.control().log().connectData, connectData);

  // Video: every unit the host sent, byte for byte; audio past the skipped start.
  ASSERT_TRUE(host.waitForMediaDone(std::chrono::seconds(30)));
  // Read after the host has finished sending, because the count still grows until then. The client
  // may lag behind the host, hence the second wait, on the listener, before any unit is compared.
  const uint32_t sent = host.framesSent();
  EXPECT_EQ(sent, 60u);
  ASSERT_TRUE(listener.waitFor([&] { return listener.units.size() >= sent && listener.audioFrames > 0; }));
  {
    std::lock_guard lk(listener.mu);
    ASSERT_EQ(listener.units.size(), sent);
    // The host loops over its clip, so frame i carries clip entry i modulo the clip length: with a
    // clip of 25 entries, frame 30 would be entry 5. A lost, repeated or reordered unit shows up
    // as a mismatch from that index on.
    for (size_t i = 0; i < sent; ++i) EXPECT_EQ(listener.units[i], host.clip()[i % host.clip().size()].bytes) << i;
    EXPECT_GT(listener.audioFrames, 0u);
  }

  // Input from the client reaches the host decoded.
  session.sendKey(0x41, true, 0);
  session.sendKey(0x41, false, 0);
  session.sendMouseMove(-5, 7);
  session.sendMousePosition(100, 200, 1920, 1080);
  session.sendMouseButton(1, true);
  session.sendMouseButton(1, false);
  session.sendScroll(-120);
  session.sendHScroll(120);
  session.sendControllerArrival(0, 1, 3, 0xFFFF);
  session.sendControllerState(0, 1, 0x1000, 10, 20, -300, 300, 1, -1);
  session.sendText("héllo");
  EXPECT_TRUE(session.sendClipboardText("copied on the client"));
  EXPECT_FALSE(session.sendClipboardText("")) << "refused, not dropped silently";
  // Clipboard text is logged apart from the inputs, so the wait needs both conditions: eleven
  // inputs alone would not show that the clipboard message had arrived.
  ASSERT_TRUE(
      host.control().waitFor([](const sh::ControlLog& l) { return l.inputs.size() >= 11 && !l.clipboard.empty(); }));
  const auto log = host.control().log();
  std::vector<uint32_t> types;
  for (const auto& in : log.inputs) types.push_back(in.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{3, 4, 7, 5, 8, 9, 10, 0x55000001, 0x55000004, 12, 23}));
  EXPECT_EQ(log.inputs[0].payload, (std::vector<uint8_t>{0, 0x41, 0, 0, 0}));
  EXPECT_EQ(log.inputs[0].channel, 2);
  // Mouse deltas travel as signed 16-bit values with the high byte first: -5 is 0xFFFB, giving FF
  // FB, and 7 gives 00 07.
  EXPECT_EQ(log.inputs[2].payload, (std::vector<uint8_t>{0xFF, 0xFB, 0x00, 0x07}));
  EXPECT_EQ(log.inputs[2].channel, 3);
  EXPECT_EQ(log.inputs[9].channel, 0x10);
  // The text arrives as one input holding its UTF-8 bytes. The é takes two of them, so a
  // conversion that cut or split characters would fail here where plain ASCII would pass.
  EXPECT_EQ(std::string(log.inputs[10].payload.begin(), log.inputs[10].payload.end()), "héllo");
  EXPECT_EQ(log.inputs[10].channel, 6);
  // One entry, not two: the empty text refused above must not have reached the host.
  EXPECT_EQ(log.clipboard, std::vector<std::string>{"copied on the client"});
  EXPECT_EQ(log.badFrames, 0);
  EXPECT_EQ(log.lengthMismatches, 0);
  // messages holds a count for each message type. at() throws when a type has not been logged,
  // which the test framework reports as a failure, so a missing type cannot pass as a zero. The
  // first check is a lower bound because further requests are allowed; the next wants exactly one.
  EXPECT_GE(log.messages.at(0x0302), 1);  // the first IDR request on connecting
  EXPECT_EQ(log.messages.at(0x0307), 1);
  ASSERT_TRUE(host.control().waitFor(
      [](const sh::ControlLog& l) { return l.messages.count(0x0200) && l.messages.count(0x0201); }));

  // Messages from the host reach the listener.
  host.control().sendRumble(0, 1000, 2000);
  // A shape of 2 by 1 pixels at 4 bytes each needs exactly these 8 bytes. The listener copies
  // width * height * 4 bytes during the callback and then clears the pointer, which is why the
  // pixels are checked in cursorPixels and not in the shape itself.
  host.control().sendCursor(true, 2, 1, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8});
  host.control().sendClipboard("copied on the host");
  ASSERT_TRUE(listener.waitFor(
      [&] { return !listener.rumbles.empty() && !listener.cursors.empty() && !listener.clipboard.empty(); }));
  {
    std::lock_guard lk(listener.mu);
    EXPECT_EQ(listener.rumbles[0], (std::vector<int>{0, 1000, 2000}));
    EXPECT_EQ(listener.cursors[0].width, 2u);
    EXPECT_EQ(listener.cursorPixels[0], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(listener.clipboard[0], "copied on the host");
  }
  const auto s1 = session.stats();
  EXPECT_TRUE(s1.valid);
  EXPECT_EQ(s1.frameLossPercent, 0);

  // The host ends the stream with its own code, reported once.
  host.control().sendTermination({0x80, 0x03, 0x00, 0x23});
  ASSERT_TRUE(listener.waitFor([&] { return listener.terminations > 0; }));
  // The run has already ended by the host's message, so this stop has to clean up without
  // reporting a second termination; the count below is read after it returns for that reason.
  session.stop();  // returns
  EXPECT_EQ(listener.terminations, 1);
  EXPECT_EQ(listener.lastTermination, kSessionTerminated);
  EXPECT_FALSE(session.stats().valid);
  host.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(SessionEndToEnd, EncryptedRtspAndEncryptedAudio) {
  auto key = crypto::randomBytes(16);
  sh::HostSessionOptions options;
  // The host takes its audio key when it is constructed, so the key is made first. The id 7 has to
  // match the keyId that configFor writes into both the client configuration and the host's
  // launched session.
  options.audioKey = key;
  options.audioKeyId = 7;
  options.frames = 10;
  sh::HostSession host(options);
  host.start();
  host.state().with([](sh::HostData& d) {
    d.encryptedRtsp = true;
    return 0;
  });
  auto config = configFor(host);
  // configFor has drawn a random key of its own and told the host about it. Both copies are
  // replaced, here and in the host's session just below, so that RTSP, audio and control on the
  // two sides share the one key.
  config.key = key;
  host.state().with([&](sh::HostData& d) {
    d.session->key = key;
    return 0;
  });
  config.encryptedRtsp = true;

  EventListener listener;
  StreamSession session;
  session.start(config, &listener);
  ASSERT_TRUE(listener.waitEnded());
  ASSERT_TRUE(listener.started) << ::testing::PrintToString(listener.eventList());
  const auto records = host.rtsp().records();
  ASSERT_EQ(records.size(), 7u);
  // The encrypted messages are numbered from 0 and the RTSP requests inside them from 1. The sixth
  // request, for example, has sequence 5 and CSeq 6; a skipped or repeated number on either side
  // fails here.
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_TRUE(records[i].encrypted);
    EXPECT_EQ(records[i].sequence, i);
    EXPECT_EQ(records[i].cseq, static_cast<int>(i + 1));
  }
  // Index 5 is the ANNOUNCE, the sixth of the seven requests, whose body carries the settings the
  // client chose.
  EXPECT_NE(records[5].body.find("a=x-ss-general.encryptionEnabled:5"), std::string::npos);
  EXPECT_NE(records[5].body.find("a=x-nv-general.featureFlags:39"), std::string::npos);
  ASSERT_TRUE(listener.waitFor([&] { return listener.audioFrames > 0 && listener.units.size() >= 10; }));
  session.stop();
}

// --- stage failures ------------------------------------------------------------

struct FailureCase {
  const char* name;
  // Runs once the host is up and the configuration is made, but before the session starts, so it
  // can break either side or shorten a time-out.
  std::function<void(sh::HostSession&, SessionConfig&, SessionTimeouts&)> arrange;
  std::string failedStage;
  uint32_t code;  // 0: any value
  // Any part of a log line will do; it is looked up with hasLine over everything the session
  // logged.
  const char* logPart;
};

class SessionFailure : public ::testing::TestWithParam<FailureCase> {};

// Each case must end in the same three events, such as "start:CONTROL_STREAM_INIT",
// "fail:CONTROL_STREAM_INIT:4294967295" and the termination. They are indexed from the back
// because the number of stages completed before the failure differs from case to case.
TEST_P(SessionFailure, ReportsTheStageCodeAndTerminatesOnce) {
  const auto& c = GetParam();
  sh::HostSession host;
  host.start();
  auto config = configFor(host);
  SessionTimeouts timeouts;
  c.arrange(host, config, timeouts);

  EventListener listener;
  StreamSession session;
  session.setTimeouts(timeouts);
  session.start(config, &listener);
  // Waits for the termination rather than with waitEnded, which would also return on a connection
  // that started. The log lines and events are read after stop(), when the run is over.
  ASSERT_TRUE(listener.waitFor([&] { return listener.terminations > 0; }));
  session.stop();
  const auto events = listener.eventList();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back(), "term:" + kTerm);
  const std::string& failed = events[events.size() - 2];
  const std::string prefix = "fail:" + c.failedStage + ":";
  // rfind with position 0 is a starts-with test: it pins the stage while leaving the code open for
  // cases whose code is 0.
  ASSERT_EQ(failed.rfind(prefix, 0), 0u) << ::testing::PrintToString(events);
  if (c.code != 0) {
    EXPECT_EQ(failed, prefix + std::to_string(c.code));
  }
  EXPECT_EQ(events[events.size() - 3], "start:" + c.failedStage);
  EXPECT_TRUE(listener.hasLine(c.logPart)) << c.logPart;
  EXPECT_FALSE(listener.started);
  EXPECT_EQ(listener.terminations, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, SessionFailure,
    ::testing::Values(
        FailureCase{"Unresolvable",
                    [](sh::HostSession&, SessionConfig& c, SessionTimeouts&) { c.host = "no-such-host.invalid"; },
                    "NAME_RESOLUTION", 0, "NAME_RESOLUTION: failed to resolve no-such-host.invalid: "},
        FailureCase{"Describe404",
                    [](sh::HostSession& h, SessionConfig&, SessionTimeouts&) {
                      // The status of the refused request becomes the stage's failure code as it
                      // stands. The escaped bytes in the expected log line are the UTF-8 form of
                      // an arrow.
                      h.rtsp().with([](sh::RtspBehaviour& b) { b.statusFor["DESCRIBE"] = 404; });
                    },
                    "RTSP_HANDSHAKE", 404, "RTSP_HANDSHAKE: DESCRIBE \xE2\x86\x92 404"},
        FailureCase{"NoVideoCodec",
                    [](sh::HostSession& h, SessionConfig&, SessionTimeouts&) {
                      // DESCRIBE itself still succeeds here; the failure comes from the session
                      // description offering neither codec.
                      h.rtsp().with([](sh::RtspBehaviour& b) { b.offerH264 = b.offerHevc = false; });
                    },
                    "RTSP_HANDSHAKE", 4, "DESCRIBE SDP without a video codec"},
        FailureCase{"SilentRtspHost",
                    [](sh::HostSession& h, SessionConfig&, SessionTimeouts& t) {
                      h.rtsp().with([](sh::RtspBehaviour& b) { b.silentMethod = "OPTIONS"; });
                      // The expected log line quotes this figure, so the two have to change
                      // together. It also keeps the case short against a default of ten seconds.
                      t.rtspExchangeMs = 300;
                    },
                    "RTSP_HANDSHAKE", 2, "RTSP_HANDSHAKE: read: no complete reply within 300 ms"},
        FailureCase{"BadControlKey", [](sh::HostSession&, SessionConfig& c, SessionTimeouts&) { c.key.resize(15); },
                    "CONTROL_STREAM_INIT", 0xFFFFFFFFu, "control: rikey != 16 bytes"},
        FailureCase{"EnetPeerNeverAnswers",
                    [](sh::HostSession& h, SessionConfig&, SessionTimeouts& t) {
                      // Static because the session connects after this function has returned: a
                      // local socket would be closed by then, and its port would no longer be held
                      // by a peer that stays silent.
                      static SilentUdp silent;
                      h.rtsp().with([](sh::RtspBehaviour& b) { b.controlPort = silent.port; });
                      t.controlConnectMs = 300;
                    },
                    "CONTROL_STREAM_START", 0xFFFFFFFFu, "control: ENet CONNECT timeout"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionIpv6, HostIsRefusedAtTheControlStageWithAClearMessage) {
  sh::HostSessionOptions options;
  options.ipv6Rtsp = true;
  sh::HostSession host(options);
  host.start();
  auto config = configFor(host, "::1");
  EventListener listener;
  StreamSession session;
  session.start(config, &listener);
  ASSERT_TRUE(listener.waitFor([&] { return listener.terminations > 0; }));
  session.stop();
  const auto events = listener.eventList();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], "fail:CONTROL_STREAM_INIT:4294967295");
  EXPECT_TRUE(listener.hasLine("IPv6")) << "no clear line";
  // The handshake itself ran over IPv6, with the bracketed URL and the IP6 origin.
  const auto records = host.rtsp().records();
  // All seven requests were made, so the refusal comes after a complete handshake and not from a
  // failure to reach the host.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].target.rfind("rtsp://[::1]:", 0), 0u);
  EXPECT_NE(records[5].body.find("IN IP6 ::1"), std::string::npos);
}

// --- stop and restart ------------------------------------------------------------

TEST(SessionStop, ReturnsWhileTheRtspHostStaysSilent) {
  sh::HostSession host;
  host.start();
  host.rtsp().with([](sh::RtspBehaviour& b) { b.silentMethod = "OPTIONS"; });
  auto config = configFor(host);
  EventListener listener;
  StreamSession session;
  session.start(config, &listener);
  // The stop has to land while the client is waiting for the reply. Once the host has seen OPTIONS
  // the request is out, and the log line expected below can come from the cancelled read.
  ASSERT_TRUE(host.rtsp().waitForMethod("OPTIONS", std::chrono::seconds(20)));
  session.stop();  // the default ten-second exchange deadline is not waited out
  // A stop from outside during the connect still reports one termination, and it has been
  // delivered by the time stop() returns, so no wait is needed.
  EXPECT_EQ(listener.terminations, 1);
  EXPECT_TRUE(listener.hasLine("RTSP_HANDSHAKE: read: cancelled"));
}

// No listener was ever given to this session, so a stop that tried to report something would have
// nobody to call. Sending and reading the stats must cope with the same state.
TEST(SessionStop, BeforeStartAndTwiceCallsNoListener) {
  StreamSession session;
  EXPECT_FALSE(session.sendClipboardText("no control stream yet"));
  session.stop();
  session.stop();
  EXPECT_FALSE(session.stats().valid);
}

TEST(SessionStop, FromTheLifecycleThreadDefersTheJoin) {
  sh::HostSession host;
  host.start();
  auto config = configFor(host);
  EventListener listener;
  auto session = std::make_unique<StreamSession>();
  StreamSession* raw = session.get();
  std::atomic<bool> called{false};
  std::atomic<bool> returned{false};
  listener.onEvent = [&](const std::string& e) {
    // The callback runs on the very thread that stop() would otherwise join, and a thread cannot
    // join itself. The fixture calls onEvent without holding its lock, so the session may call the
    // listener from inside stop() without a deadlock.
    if (e == "started" && !called.exchange(true)) {
      raw->stop();
      // Nothing is notified at this store. The waiting test wakes when onConnectionStarted returns
      // and its InCall guard notifies, which comes after the flag is set.
      returned = true;
    }
  };
  session->start(config, &listener);
  ASSERT_TRUE(listener.waitFor([&] { return returned.load(); }));
  // The owner's later stop and destruction join the thread, which has
  // reported nothing since the stop.
  session->stop();
  session.reset();
  EXPECT_EQ(listener.eventList().back(), "started");
  EXPECT_FALSE(listener.hasLine("onConnectionStarted:"));
  // Unlike a stop from another thread during the connect, a stop made inside a callback is
  // followed by no termination report.
  EXPECT_EQ(listener.terminations, 0);
}

TEST(SessionStop, DestroyedFromItsOwnLifecycleThread) {
  sh::HostSession host;
  host.start();
  auto config = configFor(host);
  EventListener listener;
  auto* session = new StreamSession();
  std::atomic<bool> destroyed{false};
  listener.onEvent = [&](const std::string& e) {
    // This stage is chosen because the control connection exists by then, which gives the host
    // something to see closing. After the delete there is no session left to stop or join, so that
    // disconnect is the sign that the run has ended.
    if (e == "done:CONTROL_STREAM_START") {
      delete session;
      destroyed = true;
    }
  };
  session->start(config, &listener);
  // The thread ends the run as it finishes, after the stages it would have
  // reported: the host sees the control connection close.
  ASSERT_TRUE(host.control().waitFor([](const sh::ControlLog& l) { return l.disconnected; }));
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(listener.eventList().back(), "done:CONTROL_STREAM_START");
  EXPECT_FALSE(listener.hasLine("VIDEO_STREAM_START:"));
  EXPECT_EQ(listener.terminations, 0);
}

// --- stop and destroy from every callback, on every thread it comes from -------

// Stops or destroys its session from one chosen callback, the first time it
// comes, and counts the calls that begin, or are still running, once that
// stop or destruction has returned, on any thread. With `hold`, the first
// call of that kind (on another thread) is held in progress: the acting
// callback waits until it is, and the test lets it end only once the stop
// from the acting callback waits for it, or has returned without waiting.
class ActingListener : public EventListener {
 public:
  // Compared whole with the name each callback passes to act(), except for "log:", which matches
  // the start of a line. Set this, hold, destroy and session before start(): the callbacks read
  // them without the lock.
  std::string trigger;  // "rumble", "started", "log:<start of the line>", ...
  std::string hold;     // "", "video", "audio", "rumble", "log:<start of the line>", ...
  bool destroy = false;
  StreamSession* session = nullptr;
  std::atomic<bool> acted{false};
  std::atomic<bool> heldWhenActing{false};
  std::atomic<int> lateCalls{0};

  ~ActingListener() override {
    // Comes before waitIdle because a held call waits with no deadline: if it were not released,
    // the count of running calls would not reach zero and the destructor would hang.
    release();
    waitIdle();
  }

  // The flag is set before the stop begins, so the acting callback may still be inside it when
  // this returns. Call waitIdle before reading lateCalls.
  bool waitActed() {
    return waitFor([&] { return acted.load(); });
  }
  // The session's stop-wait hook; only the acting callback's stop counts.
  void stopWaits() {
    {
      std::lock_guard lk(mu);
      // The hook can also fire for the owner's stop on another thread. Until act() stores an id,
      // actingThread holds the default one, which matches no running thread, so early calls are
      // ignored too.
      if (std::this_thread::get_id() != actingThread) return;
      stopWaited = true;
    }
    cv.notify_all();
  }
  bool releaseOnceTheStopWaitsOrReturned() {
    // Releasing any earlier would let the held call finish before the stop had to deal with it.
    // Accepting either outcome keeps a stop that does not wait from hanging the test; in that case
    // the end of the held call is counted as late.
    const bool ok = waitFor([&] { return stopWaited || stoppedFromCallback; });
    release();
    return ok;
  }

  void onStageStarting(const std::string& s) override {
    // The overrides share this order: the guard counts the call, and may hold it, before the base
    // class records it, and the action comes last. By then the base has let go of the lock, which
    // a stop that calls back into the listener would need.
    Call c(*this, "starting");
    EventListener::onStageStarting(s);
    c.act("starting:" + s);
  }
  void onStageComplete(const std::string& s) override {
    Call c(*this, "complete");
    EventListener::onStageComplete(s);
    c.act("complete:" + s);
  }
  void onStageFailed(const std::string& s, uint32_t code) override {
    Call c(*this, "failed");
    EventListener::onStageFailed(s, code);
    c.act("failed:" + s);
  }
  void onConnectionStarted() override {
    Call c(*this, "started");
    EventListener::onConnectionStarted();
    c.act("started");
  }
  void onConnectionTerminated(int code) override {
    Call c(*this, "terminated");
    EventListener::onConnectionTerminated(code);
    c.act("terminated");
  }
  void onConnectionStatusUpdate(int status) override {
    Call c(*this, "status");
    EventListener::onConnectionStatusUpdate(status);
    c.act("status");
  }
  void onLogMessage(const std::string& text) override {
    Call c(*this, "log", text);
    EventListener::onLogMessage(text);
    // Passes the trigger itself, not the line, because act() compares for equality. With
    // "log:RTSP_HANDSHAKE ok", a line starting with "RTSP_HANDSHAKE ok" acts, whatever follows.
    if (trigger.rfind("log:", 0) == 0 && text.rfind(trigger.substr(4), 0) == 0) c.act(trigger);
  }
  void onVideoUnit(const VideoDecodeUnit& u) override {
    Call c(*this, "video");
    EventListener::onVideoUnit(u);
    c.act("video");
  }
  int onAudioFrame(const AudioFrame& f) override {
    Call c(*this, "audio");
    EventListener::onAudioFrame(f);
    c.act("audio");
    return 0;
  }
  void onRumble(int controller, int low, int high) override {
    Call c(*this, "rumble");
    EventListener::onRumble(controller, low, high);
    c.act("rumble");
  }
  void onCursorShape(const CursorShape& shape) override {
    Call c(*this, "cursor");
    EventListener::onCursorShape(shape);
    c.act("cursor");
  }
  void onClipboardText(const std::string& text) override {
    Call c(*this, "clipboard");
    EventListener::onClipboardText(text);
    c.act("clipboard");
  }

 private:
  // Brackets one call: it is late when it begins, or ends, after the stop
  // from the acting callback has returned (the acting call's own end
  // excepted), and it is held when it is the first of the held kind.
  class Call {
   public:
    // inCall_ is built before the body runs and destroyed after the destructor's body, so the call
    // counts as running while it is held and while its end is judged. Once waitIdle returns, the
    // late count includes it.
    Call(ActingListener& l, const std::string& kind, const std::string& line = {}) : l_(l), inCall_(l) {
      l_.seen();
      const std::string& hold = l_.hold;
      if (kind == hold || (kind == "log" && hold.rfind("log:", 0) == 0 && line.rfind(hold.substr(4), 0) == 0))
        l_.holdFirst();
    }
    ~Call() {
      // The acting call necessarily ends after its own stop has returned, so counting it would
      // make a correct run fail.
      if (!acting_) l_.seen();
    }
    void act(const std::string& what) { acting_ = l_.act(what); }

   private:
    ActingListener& l_;
    InCall inCall_;
    bool acting_ = false;
  };

  void seen() {
    std::lock_guard lk(mu);
    // Runs at both ends of a call, so one call that begins and ends late counts twice. The tests
    // want zero, where that makes no difference.
    if (stoppedFromCallback) ++lateCalls;
  }
  void holdFirst() {
    std::unique_lock lk(mu);
    // Later calls of the held kind pass straight through. The wait gives up the lock, so callbacks
    // on other threads carry on meanwhile.
    if (holding) return;
    holding = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  bool act(const std::string& what) {
    // The order matters: exchange runs only for a matching name, so other callbacks do not use up
    // the single action.
    if (what != trigger || acted.exchange(true)) return false;
    if (!hold.empty()) heldWhenActing = waitFor([&] { return holding; });
    {
      std::lock_guard lk(mu);
      // Stored before the stop, since the wait hook compares against it while the stop is still
      // running.
      actingThread = std::this_thread::get_id();
    }
    if (destroy)
      delete session;
    else
      session->stop();
    {
      std::lock_guard lk(mu);
      // From here on seen() counts each call that begins or ends as late. After a destroy the
      // session is gone, so nothing past that point touches it, just the listener's own members.
      stoppedFromCallback = true;
    }
    cv.notify_all();
    return true;
  }

  // This and the four members below are read and written under the base class's mu, and changes
  // that a waiter looks for are followed by a notify on cv.
  bool stoppedFromCallback = false;
  bool holding = false;
  bool released = false;
  bool stopWaited = false;
  std::thread::id actingThread;
};

// What brings the chosen callback about.
enum class Cause { Connect, FailControlInit, HostRumble, HostCursor, HostClipboard, HostEnds, HostDrops };

struct ActCase {
  const char* name;
  const char* trigger;
  Cause cause;
  const char* hold = "";
};

class SessionStopFromCallback : public ::testing::TestWithParam<std::tuple<ActCase, bool>> {};

TEST_P(SessionStopFromCallback, ReturnsAndNothingRunsOnAFreedObject) {
  const auto& [c, destroy] = GetParam();
  sh::HostSession host;
  host.start();
  auto config = configFor(host);
  // Only the client's copy is cut to 15 bytes, after the host was told the full key, so the
  // handshake passes and the control stage refuses it.
  if (c.cause == Cause::FailControlInit) config.key.resize(15);
  ActingListener listener;
  listener.trigger = c.trigger;
  listener.hold = c.hold;
  listener.destroy = destroy;
  auto* session = new StreamSession();
  session->setStopWaitHookForTesting([&] { listener.stopWaits(); });
  // Set before start(), because the trigger may be among the first callbacks.
  listener.session = session;
  session->start(config, &listener);

  if (c.cause != Cause::Connect && c.cause != Cause::FailControlInit) {
    // The base class sets `started` before the callback acts. In the case that holds a rumble, the
    // "started" callback is therefore blocked waiting for that rumble while this wait already
    // succeeds and the host can send it.
    ASSERT_TRUE(listener.waitFor([&] { return listener.started; })) << ::testing::PrintToString(listener.eventList());
    ASSERT_TRUE(host.control().waitFor([](const sh::ControlLog& l) { return l.connected; }));
    switch (c.cause) {
      case Cause::HostRumble:
        host.control().sendRumble(0, 1, 2);
        break;
      case Cause::HostCursor:
        host.control().sendCursor(false, 0, 0, 1, 1, {});
        break;
      case Cause::HostClipboard:
        host.control().sendClipboard("from the host");
        break;
      case Cause::HostEnds:
        host.control().sendTermination({0x80, 0x03, 0x00, 0x23});
        break;
      case Cause::HostDrops:
        host.control().disconnectClient();
        break;
      default:
        break;
    }
  }
  if (*c.hold) {
    EXPECT_TRUE(listener.releaseOnceTheStopWaitsOrReturned());
  }
  ASSERT_TRUE(listener.waitActed()) << ::testing::PrintToString(listener.eventList());
  if (*c.hold) {
    // Without this check the case could pass with the acting wait having timed out, and no overlap
    // would have been tested.
    EXPECT_TRUE(listener.heldWhenActing.load());
  }
  if (!destroy) {
    // The owner's own stop and destruction join whatever the callback could not.
    session->stop();
    delete session;
  }
  // With destroy set, the callback has already deleted the session, so the listener's count of
  // running calls is what tells that the last callback has returned.
  listener.waitIdle();
  EXPECT_EQ(listener.lateCalls.load(), 0);
  host.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, SessionStopFromCallback,
    ::testing::Combine(
        ::testing::Values(
            // the lifecycle thread
            ActCase{"StageStarting", "starting:RTSP_HANDSHAKE", Cause::Connect},
            ActCase{"StageCompleteWithTheControlThreadRunning", "complete:CONTROL_STREAM_START", Cause::Connect},
            ActCase{"StageFailed", "failed:CONTROL_STREAM_INIT", Cause::FailControlInit},
            ActCase{"TerminatedOnTheLifecycleThread", "terminated", Cause::FailControlInit},
            ActCase{"Started", "started", Cause::Connect},
            ActCase{"LogOnTheLifecycleThread", "log:RTSP_HANDSHAKE ok", Cause::Connect},
            // the lifecycle thread, while a call on another thread is in progress
            ActCase{"StartedWhileAVideoUnitIsInProgress", "started", Cause::Connect, "video"},
            ActCase{"StartedWhileAnAudioFrameIsInProgress", "started", Cause::Connect, "audio"},
            ActCase{"StartedWhileARumbleIsInProgress", "started", Cause::HostRumble, "rumble"},
            ActCase{"StageCompleteWhileAVideoUnitIsInProgress", "complete:VIDEO_STREAM_START", Cause::Connect, "video"},
            // the control stream's service thread
            ActCase{"Rumble", "rumble", Cause::HostRumble}, ActCase{"Cursor", "cursor", Cause::HostCursor},
            ActCase{"Clipboard", "clipboard", Cause::HostClipboard},
            ActCase{"TerminatedByTheHost", "terminated", Cause::HostEnds},
            ActCase{"LogOfTheHostsTermination", "log:control: TERMINATION", Cause::HostEnds},
            ActCase{"TerminatedByALostConnection", "terminated", Cause::HostDrops},
            ActCase{"LogOfTheLostConnection", "log:control: ENet peer disconnected", Cause::HostDrops},
            ActCase{"ConnectionStatus", "status", Cause::Connect},
            // the video receiver's I/O thread
            ActCase{"VideoUnit", "video", Cause::Connect},
            ActCase{"LogOnTheVideoThread", "log:video-rx: first frame assembled", Cause::Connect},
            // the audio receiver's I/O thread
            ActCase{"AudioFrame", "audio", Cause::Connect},
            ActCase{"LogOnTheAudioThread", "log:audio-rx: first datagram", Cause::Connect}),
        ::testing::Bool()),
    [](const auto& info) {
      // Each case runs twice, and the suffix tells the runs apart, as in RumbleStops and
      // RumbleDestroys.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Destroys" : "Stops");
    });

// The owner's stop is ending the run, and joining a lifecycle thread still
// reporting the connect it cancelled, when a video callback stops the
// session too: that stop leaves the run to the owner's and returns at once,
// and no call runs after it all the same.
TEST(SessionStop, FromACallbackWhileTheOwnersStopEndsTheRun) {
  sh::HostSession host;
  host.start();
  SilentUdp silent;
  host.rtsp().with([&](sh::RtspBehaviour& b) { b.controlPort = silent.port; });
  auto config = configFor(host);
  SessionTimeouts timeouts;
  timeouts.controlConnectMs = 120000;  // the control connect ends only through the stop
  ActingListener listener;
  listener.trigger = "video";
  // This line is logged only when the pending control connect is cancelled, which the owner's stop
  // does. The video callback thus sits in act() until that stop is under way, and only then makes
  // its own.
  listener.hold = "log:control: ENet CONNECT cancelled";
  auto session = std::make_unique<StreamSession>();
  session->setTimeouts(timeouts);
  session->setStopWaitHookForTesting([&] { listener.stopWaits(); });
  listener.session = session.get();
  session->start(config, &listener);
  ASSERT_TRUE(listener.waitActed());
  // Video flows before the control connect begins: a stop made before it
  // began would end the run at the stage before, with no connect to cancel.
  ASSERT_TRUE(listener.waitFor([&] {
    // Reads the events directly because waitFor already holds the lock; eventList() would take it
    // a second time and deadlock.
    return std::find(listener.events.begin(), listener.events.end(), "start:CONTROL_STREAM_START") !=
           listener.events.end();
  })) << ::testing::PrintToString(listener.eventList());
  // Needs a thread of its own: this stop joins the lifecycle thread, which is held in the log call
  // until the test releases it on the next line.
  std::thread owner([&] { session->stop(); });
  EXPECT_TRUE(listener.releaseOnceTheStopWaitsOrReturned());
  owner.join();
  EXPECT_TRUE(listener.heldWhenActing.load());
  session.reset();
  listener.waitIdle();
  // The held log call would count as late if it ended after the callback's stop had returned. Zero
  // therefore means that stop waited for the call in progress, though the run was the owner's to
  // end.
  EXPECT_EQ(listener.lateCalls.load(), 0);
}

TEST(SessionRestart, SameKeyIsRefusedANewLaunchRuns) {
  sh::HostSession host;
  host.start();
  auto config = configFor(host);
  EventListener first;
  StreamSession session;
  session.start(config, &first);
  ASSERT_TRUE(first.waitEnded());
  ASSERT_TRUE(first.started);

  EventListener again;
  // The refusal comes at the first stage, before any contact with the host, and is reported to the
  // new listener as an ordinary failed start: start, fail, one termination.
  session.start(config, &again);  // same launch, same key
  ASSERT_TRUE(again.waitFor([&] { return again.terminations > 0; }));
  EXPECT_EQ(again.eventList(),
            (std::vector<std::string>{"start:PLATFORM_INIT", "fail:PLATFORM_INIT:4294967295", "term:" + kTerm}));
  EXPECT_TRUE(again.hasLine("launch the application again"));
  // `again` was declared after the session and is destroyed before it, so the run is ended here
  // while its listener still exists.
  session.stop();
}

}  // namespace
}  // namespace session_test
