// Developer command: the streaming client's main job against the test host.
// Pairs with the test streaming host on loopback, launches its desktop,
// streams for N seconds while sending keyboard, mouse, scroll, gamepad and
// clipboard input, and prints the stages, video frames, audio frames and the
// input the host received. Exits 0 when every stage ran and media and input
// flowed both ways.
//
//   stream_demo [--seconds N] [--encrypted-rtsp] [--loss RATE [--seed N]]
//
// With --loss the video goes through the seeded lossy relay (RATE from 0 to
// 1 of the datagrams lost) and the host answers IDR-frame requests.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/client/host_api.h"
#include "core/client/host_transport.h"
#include "core/client/identity.h"
#include "core/client/pairing.h"
#include "core/client/session.h"
#include "testing/streamhost/host_session.h"

namespace {

namespace sh = pelora::testing::streamhost;
using namespace pelora::client;

// Counts what the session delivers and prints the rarer events. The counters and flags are atomic,
// so main can poll them without a lock whichever thread the callbacks run on.
class PrintingListener : public IStreamListener {
 public:
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  std::atomic<int> terminationCode{0};
  std::atomic<uint32_t> frames{0};
  std::atomic<uint64_t> videoBytes{0};
  std::atomic<uint32_t> audioFrames{0};
  std::atomic<int> stagesDone{0};
  std::atomic<int> hostMessages{0};

  // The lock keeps lines from concurrent callbacks whole; main's own printf calls do not take it.
  void print(const std::string& s) {
    std::lock_guard lock(mu_);
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
  }
  void onStageStarting(const std::string&) override {}
  void onStageComplete(const std::string& s) override {
    ++stagesDone;
    print("stage " + s + " ok");
  }
  void onStageFailed(const std::string& s, uint32_t code) override {
    print("stage " + s + " FAILED code=" + std::to_string(code));
  }
  void onConnectionStarted() override {
    started = true;
    print("connection started");
  }
  void onConnectionTerminated(int code) override {
    // Stored before ended is raised, so whoever sees ended also sees the matching code.
    terminationCode = code;
    ended = true;
    char b[32];
    // The cast shows negative codes as their bit pattern: -1 prints as 0xffffffff.
    std::snprintf(b, sizeof b, "0x%08x", static_cast<unsigned>(code));
    print(std::string("connection terminated ") + b);
  }
  void onConnectionStatusUpdate(int status) override {
    print(std::string("connection quality: ") + (status == 0 ? "good" : "poor"));
  }
  void onLogMessage(const std::string& text) override {
    if (verbose) print("  log: " + text);
  }
  // Only tallies: no decoding happens here, so the frame count means units delivered, not pictures
  // shown.
  void onVideoUnit(const VideoDecodeUnit& u) override {
    ++frames;
    videoBytes += u.size;
  }
  int onAudioFrame(const AudioFrame&) override {
    ++audioFrames;
    return 0;
  }
  void onRumble(int c, int l, int h) override {
    // Rumble, cursor and clipboard share one counter, and the final verdict needs at least one of
    // them.
    ++hostMessages;
    print("rumble controller=" + std::to_string(c) + " low=" + std::to_string(l) + " high=" + std::to_string(h));
  }
  void onCursorShape(const CursorShape& s) override {
    ++hostMessages;
    print("cursor " + std::to_string(s.width) + "x" + std::to_string(s.height));
  }
  void onClipboardText(const std::string& t) override {
    ++hostMessages;
    print("clipboard from host: \"" + t + "\"");
  }
  // Not atomic, so set it before the session starts.
  bool verbose = false;

 private:
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  bool encryptedRtsp = false;
  bool verbose = false;
  // Negative means no relay at all. --loss 0 still routes the video through the relay, just
  // without loss.
  double loss = -1;
  uint32_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--encrypted-rtsp"))
      encryptedRtsp = true;
    else if (!std::strcmp(argv[i], "--verbose"))
      verbose = true;
    else if (!std::strcmp(argv[i], "--loss") && i + 1 < argc)
      loss = std::clamp(std::atof(argv[++i]), 0.0, 1.0);
    else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
      seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else {
      // Reached by unknown words and also by an option whose value is missing, such as a trailing
      // --seconds. Exit code 2 keeps usage errors apart from a failed run, which gives 1.
      std::fprintf(stderr,
                   "usage: stream_demo [--seconds N] [--encrypted-rtsp] [--verbose] [--loss RATE [--seed N]]\n");
      return 2;
    }
  }

  sh::HostSessionOptions options;
  options.frames = 0;       // until stopped
  options.audioBlocks = 0;  // until stopped
  if (loss >= 0) {
    pelora::testing::relay::UdpRelayOptions network;
    network.toClient.lossRate = loss;
    network.seed = seed;
    options.videoRelay = network;
    options.answerIdrRequests = true;
  }
  sh::HostSession host(options);
  host.start();
  // Set before the launch below, because the RTSP server reads this flag anew for each connection
  // and client and host must agree on the framing.
  host.state().with([&](sh::HostData& d) {
    d.encryptedRtsp = encryptedRtsp;
    return 0;
  });
  const auto p = host.ports();
  std::printf("test host: http %u, https %u, rtsp %u, control %u, video %u, audio %u\n", p.httpPort, p.httpsPort,
              p.rtspPort, p.controlPort, p.videoPort, p.audioPort);

  namespace fs = std::filesystem;
  // A writable array, since mkdtemp replaces the X characters in place. The fresh directory means
  // a new client identity, so every run has to pair.
  char tmpl[] = "/tmp/pelora-stream-demo-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  // Stays a failure until the verdict is reached. The block that follows ends the lifetimes of the
  // session, transport and identity before the host stops and the directory is removed.
  int rc = 1;
  {
    auto identity = ClientIdentity::loadOrCreate(dir);
    if (!identity) {
      std::fprintf(stderr, "no client identity\n");
      return 1;
    }
    // Holds a plain pointer to the identity, which is declared first and so outlives it.
    pelora::linux_client::AsioHostTransport transport("127.0.0.1", p.httpPort, p.httpsPort, identity.get());
    PairingCallbacks cb;
    bool paired = false;
    // Takes the place of a person typing the PIN on the host.
    cb.onPin = [&](const std::string& pin) {
      std::printf("pairing: PIN %s handed to the host\n", pin.c_str());
      host.state().submitPin(pin);
    };
    cb.onPaired = [&](const std::string&) { paired = true; };
    cb.onFailed = [&](const std::string& m) { std::printf("pairing failed: %s\n", m.c_str()); };
    // The manager is a temporary that dies with this statement, and paired is read straight after
    // it. Both rely on start running the callbacks before it returns.
    PairingManager(&transport, identity.get(), std::move(cb)).start();
    if (!paired) return 1;
    std::printf("paired\n");

    HostPorts ports;
    ports.httpPort = p.httpPort;
    ports.httpsPort = p.httpsPort;
    ports.rtspPort = p.rtspPort;
    ports.audioPort = p.audioPort;
    // 320x240 is also the default picture size of makeH264Clip.
    auto launch = pelora::linux_client::launchApp(&transport, "127.0.0.1", ports, 1, {320, 240},
                                                  pelora::linux_client::audio::SurroundMode::Stereo, false, 5000);
    if (!launch.ok) {
      std::printf("launch failed: %s\n", launch.error.c_str());
      return 1;
    }
    std::printf("launched (rtsp %s)\n", launch.config.encryptedRtsp ? "encrypted" : "plain");

    // Declared before the session so that it is destroyed after it; the session keeps calling it
    // while it runs.
    PrintingListener listener;
    listener.verbose = verbose;
    StreamSession session;
    const auto begin = std::chrono::steady_clock::now();
    session.start(launch.config, &listener);
    // Ends on success, on termination or after 30 seconds. If the stream never started, the input
    // loop is skipped and the summary still prints, ending in FAILED.
    while (!listener.started && !listener.ended && std::chrono::steady_clock::now() - begin < std::chrono::seconds(30))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Must equal the number of entries in the host's input log at the end, so any new send call
    // below needs its own increment. Ten ticks give 1 arrival + 10 x 5 + 2 for the button = 53.
    int inputsSent = 0;
    if (listener.started) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      session.sendControllerArrival(0, 1, 3, 0xFFFF);
      ++inputsSent;
      int tick = 0;
      auto nextReport = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while (std::chrono::steady_clock::now() < until && !listener.ended) {
        session.sendMouseMove(3, -2);
        // Steps through the codes 0x41 to 0x5A, A to Z, and wraps at tick 26. Each press is
        // released at once, so no key is left held.
        session.sendKey(0x41 + tick % 26, true, 0);
        session.sendKey(0x41 + tick % 26, false, 0);
        // Alternating signs cancel over each pair of ticks. The controller's button bit below
        // alternates too, so successive states differ.
        session.sendScroll(tick % 2 ? 120 : -120);
        session.sendControllerState(0, 1, 0x1000u * (tick % 2), 0, 255, 1000, -1000, 0, 0);
        inputsSent += 5;
        // Tick 0 qualifies, so even the shortest run sends a clipboard text and a rumble, both of
        // which the verdict depends on.
        if (tick % 10 == 0) {
          session.sendMouseButton(1, true);
          session.sendMouseButton(1, false);
          // Not added to inputsSent: the host logs clipboard texts in a list of their own.
          session.sendClipboardText("clipboard from client #" + std::to_string(tick / 10));
          // The strengths grow with the tick, so tick 10 sends 1000 and 2000 and the printed lines
          // can be told apart.
          host.control().sendRumble(0, 100 * tick, 200 * tick);
          inputsSent += 2;
        }
        ++tick;
        if (std::chrono::steady_clock::now() >= nextReport) {
          // Advances from the previous deadline and not from now, so the reports do not drift by
          // the loop's delays.
          nextReport += std::chrono::seconds(1);
          const auto s = session.stats();
          std::printf("  %3u frames, %5u audio frames, %.1f fps, %.2f Mbit/s, rtt %.0f ms\n", listener.frames.load(),
                      listener.audioFrames.load(), s.framesPerSecond, s.megabitsPerSecond, s.rttMs);
          std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      host.control().sendClipboard("clipboard from host");
      // Input may still be in flight when the loop ends. The wait returns as soon as the host has
      // logged it all, or after 5 seconds.
      host.control().waitFor([&](const sh::ControlLog& l) { return static_cast<int>(l.inputs.size()) >= inputsSent; },
                             std::chrono::seconds(5));
      // Gives the host's clipboard text time to reach the client before the session closes.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    session.stop();
    // Taken after the stop, when the client sends no more input.
    const auto log = host.control().log();
    std::printf("stages completed: %d of 11\n", listener.stagesDone.load());
    std::printf("video: %u frames (%llu bytes) received, %u sent by the host\n", listener.frames.load(),
                static_cast<unsigned long long>(listener.videoBytes.load()), host.framesSent());
    // options.videoRelay is set only for --loss; a null pointer skips these figures.
    if (auto* relay = host.videoRelay()) {
      const auto c = relay->counts(pelora::testing::relay::Direction::ToClient);
      std::printf("lossy video: %llu of %llu datagrams lost; %u IDR-frame requests answered\n",
                  static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.received),
                  host.idrAnswers());
    }
    std::printf("audio: %u PCM frames received, %llu blocks sent by the host\n", listener.audioFrames.load(),
                static_cast<unsigned long long>(host.audioBlocksSent()));
    std::printf("input: %d packets sent, %zu received by the host; %zu clipboard texts received by the host\n",
                inputsSent, log.inputs.size(), log.clipboard.size());
    std::printf("from host: %d rumble/cursor/clipboard messages\n", listener.hostMessages.load());
    // Input is compared for equality, so a lost packet and a duplicated one both fail the run.
    // Video and audio need only one frame each. With --loss 1 no video gets through, so FAILED is
    // the expected outcome.
    const bool ok = listener.started && listener.frames > 0 && listener.audioFrames > 0 &&
                    static_cast<int>(log.inputs.size()) == inputsSent && !log.clipboard.empty() &&
                    listener.hostMessages > 0;
    std::printf("%s\n", ok ? "stream demo: OK" : "stream demo: FAILED");
    rc = ok ? 0 : 1;
  }
  host.stop();
  // The error_code overload keeps a failed clean-up from throwing and hiding the result in rc.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
