// One stream through a lossy network, end to end: the test host encodes its
// clip live behind the seeded UDP relay and answers IDR-frame requests; the
// session, the controller, the decode worker, the software decoder and the
// renderer make of it what the stream window would show, and every
// presented picture is held to the clip's source. Shared by the loss
// pipeline test and bench/stream_loss, so both measure the same way.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "PeloraWindows/stream/stream_controller.h"
#include "PeloraWindows/stream/tests/clip_pictures.h"
#include "core/client/crypto.h"
#include "platform/test_pump.h"
#include "testing/streamhost/host_session.h"

namespace pelora::stream::testing {

struct LossRunOptions {
  pelora::testing::relay::UdpRelayOptions network;  // host -> client faults on the video stream
  int frames = 180;
  int fps = 30;
  int width = 320;
  int height = 240;
  // Pictures between the host's own IDR frames: long, so that the stream
  // recovers from a loss only because the client asked.
  int gop = 100000;
  // The host leaves this many IDR-frame requests unanswered first.
  uint32_t ignoreIdrRequests = 0;
  // With `gated`: called once each frame has settled (0-based), e.g. to cut
  // the link for a while.
  std::function<void(int frame, pelora::testing::streamhost::HostSession&)> afterFrame;
  // With `gated` and not 0: the connection-quality check runs once every
  // this many frames (as the session would every 3 s of stream time) and
  // never on its own, and the status after each check is recorded.
  int qualityCheckEveryFrames = 0;
  // The host answers the request made on connecting, with the second frame.
  bool answerConnectingRequest = false;
  // When the host starts its frame numbering again.
  pelora::testing::streamhost::HostSessionOptions::RestartNumbering restart;
  // The audio: 20 ms blocks sent (0: the host's default), through a relay
  // of its own when set, its first sequence number, and when the host starts
  // its audio numbering again.
  int audioBlocks = 0;
  std::optional<pelora::testing::relay::UdpRelayOptions> audioNetwork;
  uint16_t audioFirstSequence = 0;
  pelora::testing::streamhost::HostSessionOptions::AudioRestart audioRestart;
  // The client's platform clock (a manual one, as in every test) follows real
  // time while the host streams, since the host sends in real time and the
  // decode worker's timers run on that clock. A run that drives the clock
  // itself sets `drive`: it is called every few milliseconds of real time
  // instead, with the host, the relay and the pump.
  std::function<void(pelora::testing::streamhost::HostSession&, pelora::platform::TestPump&)> drive;
  // Lets the host send each frame only once the client has settled the one
  // before: every datagram of it has passed the relay and been handled by
  // the client's receive thread, the decode worker is idle, the platform
  // clock has moved one frame on, and any IDR-frame request the client made
  // meanwhile has reached the host. So which frames the host answers with an
  // IDR frame, and thus which datagrams the relay loses, does not depend on
  // how fast the machine is: the same seed shows the same pictures. Frames
  // still leave no faster than the frame rate. Not with `drive`.
  bool gated = false;
};

struct LossRunResult {
  int sent = 0;       // frames the host sent
  int presented = 0;  // pictures presented that match their source
  int wrong = 0;      // pictures presented below the PSNR floor
  int held = 0;       // frames during which the last good picture stayed
  double worstPsnr = 99;
  uint32_t idrRequests = 0;  // requests the host received (the one on connecting included)
  uint32_t idrAnswers = 0;
  int longestFreezeFrames = 0;  // most frames in a row not presented
  double longestFreezeMs = 0;   // longest time a picture stayed on screen while later frames were due
  double cpuMsPerFrame = 0;     // this process's CPU less the host's media thread and the relay, per frame sent
  bool connected = false;
  bool terminated = false;
  std::vector<int> statuses;  // the connection status after each quality check (-1: none yet)
  uint64_t videoBytes = 0;    // what the host sent of the video stream
  // The clip's picture numbers presented, in order, and whether each matched.
  std::vector<int> pictures;
  std::vector<bool> good;
  // Audio packets the host sent, and those the client decoded and handed on
  // (the first 100 are skipped by design, so these are at most sent - 100).
  uint64_t audioSent = 0;
  uint64_t audioPlayed = 0;
  // The longest freeze, event by event in ms from the picture that stayed
  // up: frames the host sent (IDR, answer), requests it received, pictures
  // presented.
  std::string longestFreezeTimeline;
};

// Passes every callback on to the stream controller, counting the audio frames.
class CountingListener : public pelora::client::IStreamListener {
 public:
  CountingListener(pelora::client::IStreamListener& to, std::atomic<uint64_t>& audioFrames)
      : to_(to), audioFrames_(audioFrames) {}
  void onStageStarting(const std::string& s) override { to_.onStageStarting(s); }
  void onStageComplete(const std::string& s) override { to_.onStageComplete(s); }
  void onStageFailed(const std::string& s, uint32_t code) override { to_.onStageFailed(s, code); }
  void onConnectionStarted() override { to_.onConnectionStarted(); }
  void onConnectionTerminated(int code) override { to_.onConnectionTerminated(code); }
  void onConnectionStatusUpdate(int status) override { to_.onConnectionStatusUpdate(status); }
  void onLogMessage(const std::string& text) override { to_.onLogMessage(text); }
  void onVideoUnit(const pelora::client::VideoDecodeUnit& unit) override { to_.onVideoUnit(unit); }
  int onAudioFrame(const pelora::client::AudioFrame& frame) override {
    audioFrames_.fetch_add(1);
    return to_.onAudioFrame(frame);
  }
  void onRumble(int c, int low, int high) override { to_.onRumble(c, low, high); }
  void onCursorShape(const pelora::client::CursorShape& shape) override { to_.onCursorShape(shape); }
  void onClipboardText(const std::string& text) override { to_.onClipboardText(text); }

 private:
  pelora::client::IStreamListener& to_;
  std::atomic<uint64_t>& audioFrames_;
};

inline double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Polls `done` (bounded), letting the pump run what is due meanwhile.
template <class Pred>
bool WaitFor(pelora::platform::TestPump& pump, Pred done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    pump.RunUntilIdle();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline LossRunResult RunThroughLoss(const LossRunOptions& o) {
  namespace sh = pelora::testing::streamhost;
  using Clock = std::chrono::steady_clock;
  sh::HostSessionOptions options;
  options.frames = o.frames;
  options.fps = o.fps;
  options.width = o.width;
  options.height = o.height;
  options.gop = o.gop;
  options.answerIdrRequests = true;
  options.ignoreIdrRequests = o.ignoreIdrRequests;
  options.restartNumbering = o.restart;
  options.answerConnectingRequest = o.answerConnectingRequest;
  options.videoRelay = o.network;
  if (o.audioBlocks > 0) options.audioBlocks = o.audioBlocks;
  options.audioRelay = o.audioNetwork;
  options.audioFirstSequence = o.audioFirstSequence;
  options.audioRestart = o.audioRestart;
  const bool gated = o.gated && !o.drive;
  options.gatedVideo = gated;
  // A datagram held back leaves once enough later ones have passed, never
  // on a timer of real time; the last ones are let go after the last frame.
  if (gated) options.videoRelay->toClient.holdBackMaxMs = 1 << 30;
  sh::HostSession host(options);
  host.start();

  pelora::client::SessionConfig c;
  const auto p = host.ports();
  c.host = "127.0.0.1";
  c.ports.httpPort = p.httpPort;
  c.ports.httpsPort = p.httpsPort;
  c.ports.rtspPort = p.rtspPort;
  c.ports.audioPort = p.audioPort;
  c.key = pelora::client::crypto::randomBytes(16);
  c.keyId = 7;
  c.width = o.width;
  c.height = o.height;
  c.fps = o.fps;
  c.bitrateKbps = 5000;
  sh::LaunchedSession s;
  s.appId = 1;
  s.key = c.key;
  s.keyId = c.keyId;
  host.state().with([&](sh::HostData& d) {
    d.session = s;
    return 0;
  });

  // Before the controller: they outlive every session it starts.
  std::atomic<uint64_t> audioFrames{0};
  std::vector<std::unique_ptr<CountingListener>> counting;
  pelora::platform::TestPump pump;
  std::vector<SessionEvent> events;
  StreamController controller(pump.Queue(), [&](const SessionEvent& e) { events.push_back(e); });
  std::mutex mu;
  LossRunResult r;
  std::vector<Clock::time_point> presentedAt;
  ClipPicture source(o.width, o.height);
  auto& renderer = controller.RendererForTesting();
  renderer.SetPresentHook([&](const video::DecodedFrame& f) {
    const int index = static_cast<int>((f.presentationTimeUs * 90 / 1000 + 750) / 1500);
    source.Paint(index);
    const double psnr = source.LumaPsnr(f.texture->Luma(f.slice), f.texture->GetDesc().Width);
    std::lock_guard lk(mu);
    r.pictures.push_back(index);
    r.good.push_back(psnr >= kLumaPsnrFloor);
    r.worstPsnr = std::min(r.worstPsnr, psnr);
    presentedAt.push_back(Clock::now());
  });

  pelora::client::StreamSession* session = nullptr;
  const bool checksQuality = gated && o.qualityCheckEveryFrames > 0;
  controller.SetSessionStarterForTesting([&](pelora::client::StreamSession& s,
                                             const pelora::client::SessionConfig& config,
                                             pelora::client::IStreamListener* listener) {
    if (checksQuality) {
      pelora::client::SessionTimeouts t;
      t.qualityCheckMs = 0;
      s.setTimeouts(t);
      session = &s;
    }
    counting.push_back(std::make_unique<CountingListener>(*listener, audioFrames));
    s.start(config, counting.back().get());
  });
  const double cpuBefore = ProcessCpuMs();
  controller.Start(c);
  if (gated) {
    namespace relay = pelora::testing::relay;
    auto* videoRelay = host.videoRelay();
    const auto period = std::chrono::microseconds(1'000'000 / std::max(1, o.fps));
    const auto bound = std::chrono::seconds(20);
    uint32_t markers = 0;
    // The client's receive thread has handled every datagram that reached
    // its socket: a marker it takes from an empty queue shows that it read
    // the batch before; a second one that it has handled that batch too.
    auto receiveThreadDone = [&] {
      const uint16_t port = videoRelay->clientPort();
      if (port == 0) return;
      for (int i = 0; i < 2; ++i) {
        videoRelay->sendToClient({0});  // one byte: no packet, dropped at once
        WaitFor(
            pump, [&] { return pelora::testing::streamhost::UdpReceiveQueue(port) <= 0; }, bound);
      }
    };
    // A clipboard text queued now goes out on a flush of the control stream
    // after any IDR-frame request asked for before it: once the host has the
    // text, it has those requests too.
    auto requestsDelivered = [&] {
      if (!controller.SendClipboardText("settled " + std::to_string(markers))) return;
      ++markers;
      host.control().waitFor([&](const sh::ControlLog& l) { return l.clipboard.size() >= markers; }, bound);
    };
    // The request the client makes on connecting reaches the host before the
    // first frame leaves, so it is never taken for one to answer.
    WaitFor(
        pump, [&] { return host.control().idrRequests() >= 1; }, bound);
    for (int k = 0; k < o.frames; ++k) {
      host.releaseVideoFrame();
      if (!WaitFor(
              pump, [&] { return host.videoFramesHandled() > static_cast<uint32_t>(k); }, bound))
        break;
      if (!videoRelay->waitReceived(relay::Direction::ToClient, host.videoDatagramsSent(), bound)) break;
      if (k + 1 == o.frames) videoRelay->releaseHeld(relay::Direction::ToClient);
      receiveThreadDone();
      if (auto* worker = controller.DecodeWorkerForTesting()) worker->WaitIdleForTesting();
      pump.Advance(period);
      requestsDelivered();
      if (o.afterFrame) o.afterFrame(k, host);
      if (session && o.qualityCheckEveryFrames > 0 && (k + 1) % o.qualityCheckEveryFrames == 0) {
        session->qualityCheckForTesting();
        r.statuses.push_back(controller.Stats().ConnectionStatus());
      }
    }
    host.waitForMediaDone(bound);
  }
  if (!gated) {
    const auto until = Clock::now() + std::chrono::seconds(o.frames / std::max(1, o.fps) + 60);
    auto followed = Clock::now();
    while (!host.waitForMediaDone(std::chrono::milliseconds(5)) && Clock::now() < until) {
      if (o.drive) {
        o.drive(host, pump);
        continue;
      }
      const auto now = Clock::now();
      pump.Advance(now - followed);
      followed = now;
    }
  }
  const auto sentFrames = host.sentFrames();
  int lastPicture = -1;
  for (const auto& f : sentFrames)
    if (f.frameNumber != 0) lastPicture = f.picture;
  // What is still on its way: the relay's held datagrams, the decoder's queue.
  auto settled = [&] {
    auto* relay = host.videoRelay();
    if (relay && relay->heldNow(pelora::testing::relay::Direction::ToClient) != 0) return false;
    std::lock_guard lk(mu);
    if (!r.pictures.empty() && r.pictures.back() == lastPicture) return true;
    return !presentedAt.empty() && Clock::now() - presentedAt.back() > std::chrono::milliseconds(500);
  };
  pump.RunUntil(settled, std::chrono::seconds(10));
  if (auto* worker = controller.DecodeWorkerForTesting()) worker->WaitIdleForTesting();
  const double cpuAfter = ProcessCpuMs();
  r.idrRequests = host.control().idrRequests();
  const auto requestTimes = host.control().log().idrRequestTimes;
  r.idrAnswers = host.idrAnswers();
  r.videoBytes = host.videoBytesSent();
  controller.Stop();
  pump.RunUntilIdle();
  host.stop();
  r.audioSent = host.audioBlocksSent() * 4;
  r.audioPlayed = audioFrames.load();

  std::lock_guard lk(mu);
  for (const auto& f : sentFrames) r.sent += f.frameNumber != 0 ? 1 : 0;
  std::map<int, bool> seen;  // by picture: presented right at least once
  for (size_t i = 0; i < r.pictures.size(); ++i) {
    if (r.good[i])
      seen[r.pictures[i]] = true;
    else
      ++r.wrong;
  }
  r.presented = static_cast<int>(seen.size());
  r.held = std::max(0, r.sent - r.presented - r.wrong);
  // Freezes: runs of sent pictures that were not presented right, and the
  // time the picture before such a run stayed up.
  int run = 0;
  for (const auto& f : sentFrames) {
    if (f.frameNumber == 0) continue;
    run = seen.count(f.picture) ? 0 : run + 1;
    r.longestFreezeFrames = std::max(r.longestFreezeFrames, run);
  }
  size_t longest = 0;
  for (size_t i = 1; i < presentedAt.size(); ++i)
    if (r.pictures[i] > r.pictures[i - 1] + 1) {
      const double ms = std::chrono::duration<double, std::milli>(presentedAt[i] - presentedAt[i - 1]).count();
      if (ms > r.longestFreezeMs) {
        r.longestFreezeMs = ms;
        longest = i;
      }
    }
  if (longest > 0) {
    const auto from = presentedAt[longest - 1], to = presentedAt[longest];
    const auto msFrom = [&](Clock::time_point t) {
      return std::chrono::duration<double, std::milli>(t - from).count();
    };
    std::vector<std::pair<double, std::string>> lines;
    char text[96];
    for (const auto& f : sentFrames) {
      if (f.at < from - std::chrono::milliseconds(40) || f.at > to) continue;
      std::snprintf(text, sizeof text, "host sends frame %u (picture %d)%s", f.frameNumber, f.picture,
                    f.answer ? " IDR answer"
                    : f.idr  ? " IDR"
                             : "");
      lines.emplace_back(msFrom(f.at), text);
    }
    for (const auto& t : requestTimes)
      if (t >= from - std::chrono::milliseconds(40) && t <= to) lines.emplace_back(msFrom(t), "host gets IDR request");
    for (size_t i = 0; i < presentedAt.size(); ++i)
      if (presentedAt[i] >= from && presentedAt[i] <= to) {
        std::snprintf(text, sizeof text, "client presents picture %d%s", r.pictures[i], r.good[i] ? "" : " (wrong)");
        lines.emplace_back(msFrom(presentedAt[i]), text);
      }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [ms, line] : lines) {
      std::snprintf(text, sizeof text, "%8.1f ms  ", ms);
      r.longestFreezeTimeline += text + line + "\n";
    }
  }
  const double hostCpuMs = host.mediaCpuMs() + (host.videoRelay() ? host.videoRelay()->cpuMs() : 0);
  r.cpuMsPerFrame = r.sent ? std::max(0.0, cpuAfter - cpuBefore - hostCpuMs) / r.sent : 0;
  for (const auto& e : events) {
    if (e.kind == 1) r.connected = true;
    if (e.kind == 2) r.terminated = true;
  }
  return r;
}

}  // namespace pelora::stream::testing
