#include "core/client/session.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/client/audio_rx.h"
#include "core/client/control_stream.h"
#include "core/client/crypto.h"
#include "core/client/input_stream.h"
#include "core/client/rtsp.h"
#include "core/client/util.h"
#include "core/client/video_rx.h"

namespace pelora::client {
namespace {

constexpr uint32_t kStageFailed = 0xFFFFFFFFu;

// Digests of the session keys runs in this process have used. A key is only
// ever used by one run, so no sequence number is sealed twice under it.
std::mutex g_keysMutex;
std::set<crypto::Bytes> g_usedKeys;

bool claimKey(const std::vector<uint8_t>& key) {
  if (key.empty()) return true;
  auto digest = crypto::sha256(key);
  std::lock_guard lock(g_keysMutex);
  return g_usedKeys.insert(std::move(digest)).second;
}

struct StageAbort {};

}  // namespace

struct StreamSession::Impl {
  SessionConfig config;
  IStreamListener* listener = nullptr;
  SessionTimeouts timeouts;
  std::thread lifecycle;
  std::atomic<bool> stopRequested{false};
  boost::asio::io_context io;
  std::unique_ptr<audio::AudioReceiver> audio;
  std::mutex videoMutex;  // the video pointer, as the control thread's quality check reads it
  std::unique_ptr<video::VideoReceiver> video;
  std::unique_ptr<control::ControlStream> control;
  std::unique_ptr<input::InputStream> inputStream;
  std::mutex sessionMutex;
  control::ControlStream* activeControl = nullptr;
  std::atomic<bool> terminationReported{false};
  std::atomic<bool> connected{false};
  std::mutex statsMutex;
  uint64_t prevBytes = 0;
  uint32_t prevFrames = 0;
  int64_t prevTimeNs = 0;
  bool prevPresent = false;
  std::mutex teardownMutex;
  std::atomic<bool> teardownDeferred{false};

  Impl() {
    inputStream = std::make_unique<input::InputStream>([this](const std::vector<uint8_t>& p, uint8_t ch) {
      std::lock_guard lock(sessionMutex);
      if (activeControl) activeControl->queueInput(p, ch);
    });
  }
  ~Impl() {
    // The last owner may be the lifecycle thread itself (the session was
    // destroyed from one of its callbacks); it cannot join itself.
    if (lifecycle.joinable()) {
      if (lifecycle.get_id() == std::this_thread::get_id())
        lifecycle.detach();
      else
        lifecycle.join();
    }
    teardown();
  }

  bool onLifecycleThread() const { return lifecycle.joinable() && lifecycle.get_id() == std::this_thread::get_id(); }

  void starting(const char* s) {
    if (listener) listener->onStageStarting(s);
  }
  void complete(const char* s) {
    if (listener) listener->onStageComplete(s);
  }
  void log(const std::string& t) {
    if (listener) listener->onLogMessage(t);
  }
  void terminateOnce(int code) {
    if (!terminationReported.exchange(true) && listener) listener->onConnectionTerminated(code);
  }
  void stopped() {
    if (stopRequested) {
      terminateOnce(kSessionTerminated);
      throw StageAbort{};
    }
  }
  [[noreturn]] void fail(const char* stage, uint32_t code) {
    if (listener) listener->onStageFailed(stage, code);
    terminateOnce(kSessionTerminated);
    throw StageAbort{};
  }

  void teardown() {
    std::lock_guard lock(teardownMutex);
    if (audio) {
      audio->stop();
      audio.reset();
    }
    std::unique_ptr<video::VideoReceiver> v;
    {
      std::lock_guard vl(videoMutex);
      v = std::move(video);
    }
    if (v) {
      v->stop();
      v.reset();
    }
    if (control) {
      control->stop();
      control.reset();
    }
  }

  void runLifecycle();
  void stages();
};

void StreamSession::Impl::runLifecycle() {
  try {
    stages();
  } catch (const StageAbort&) {
  } catch (const std::exception& e) {
    log(std::string("session: uncaught exception: ") + e.what());
    terminateOnce(kSessionTerminated);
  } catch (...) {
    log("session: uncaught exception (unknown)");
    terminateOnce(kSessionTerminated);
  }
  // stop() was called from one of this thread's callbacks: finish its work here.
  if (teardownDeferred.exchange(false)) teardown();
}

void StreamSession::Impl::stages() {
  starting("PLATFORM_INIT");
  stopped();
  if (!claimKey(config.key)) {
    log("PLATFORM_INIT: this session key was used by an earlier run; launch the application again for a new key");
    fail("PLATFORM_INIT", kStageFailed);
  }
  complete("PLATFORM_INIT");

  starting("NAME_RESOLUTION");
  {
    boost::asio::ip::tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(config.host, std::to_string(config.ports.rtspPort), ec);
    if (!ec && results.empty()) ec = boost::asio::error::host_not_found;
    if (ec) {
      log("NAME_RESOLUTION: failed to resolve " + config.host + ": " + ec.message());
      fail("NAME_RESOLUTION", static_cast<uint32_t>(ec.value()));
    }
  }
  stopped();
  complete("NAME_RESOLUTION");

  starting("AUDIO_STREAM_INIT");
  {
    audio::AudioReceiverConfig ac;
    ac.host = config.host;
    ac.port = config.ports.audioPort;
    ac.key = config.key;
    ac.keyId = config.keyId;
    ac.sampleRate = 48000;
    ac.channels = 2;
    ac.streams = 1;
    ac.coupledStreams = 1;
    ac.frameSamples = 240;
    ac.packetsToSkip = 100;
    audio = std::make_unique<audio::AudioReceiver>(std::move(ac), listener);
    if (!audio->start()) {
      log("AUDIO_STREAM_INIT: failed to raise audio receive");
      fail("AUDIO_STREAM_INIT", kStageFailed);
    }
  }
  complete("AUDIO_STREAM_INIT");
  stopped();

  starting("RTSP_HANDSHAKE");
  RtspSessionInfo info;
  {
    RtspClient rtsp(config, "7.1.431.-1", {timeouts.rtspConnectMs, timeouts.rtspExchangeMs});
    RtspError error;
    rtsp.handshake(error, info, &stopRequested);
    if (error.code != 0) {
      log("RTSP_HANDSHAKE: " + error.message);
      fail("RTSP_HANDSHAKE",
           error.status != 0 ? static_cast<uint32_t>(error.status) : static_cast<uint32_t>(error.code));
    }
  }
  log("RTSP_HANDSHAKE ok: codec=" + std::string(info.videoFormat == 1 ? "HEVC" : "H264") +
      " video_port=" + std::to_string(info.videoPort) + " audio_port=" + std::to_string(info.audioPort) +
      " control_port=" + std::to_string(info.controlPort) + " session=" + info.sessionId +
      " connectData=" + std::to_string(info.connectData) + " ping=" + util::HexEncode(info.pingPayload));
  complete("RTSP_HANDSHAKE");
  stopped();

  if (info.audioPort != config.ports.audioPort)
    log("AUDIO: SETUP server_port=" + std::to_string(info.audioPort) + " != default " +
        std::to_string(config.ports.audioPort) + " (ping to default port)");
  if (!info.pingPayload.empty()) audio->setPingPayload(info.pingPayload);
  audio->setEncryption(info.audioEncrypted, config.key, config.keyId);

  starting("CONTROL_STREAM_INIT");
  {
    control::ControlStreamConfig cc;
    cc.host = config.host;
    cc.port = info.controlPort;
    cc.connectData = info.connectData;
    cc.key = config.key;
    cc.connectTimeoutMs = timeouts.controlConnectMs;
    control = std::make_unique<control::ControlStream>(std::move(cc), listener);
    control->setFrameCountSource([this] {
      std::lock_guard lock(videoMutex);
      control::FrameCounts c;
      if (video) {
        c.completed = video->framesAssembled();
        c.lost = video->framesDropped();
      }
      return c;
    });
    if (!control->init()) fail("CONTROL_STREAM_INIT", kStageFailed);
    control->setStopFlag(&stopRequested);
  }
  complete("CONTROL_STREAM_INIT");
  stopped();

  starting("VIDEO_STREAM_INIT");
  {
    video::VideoReceiverConfig vc;
    vc.host = config.host;
    vc.port = info.videoPort;
    vc.pingPayload = info.pingPayload;
    vc.videoFormat = info.videoFormat;
    vc.packetSize = 0;
    vc.minimumParityShards = 2;
    vc.encrypted = (info.encryptionEnabled & 2) != 0;
    vc.key = config.key;
    control::ControlStream* cs = control.get();
    auto v = std::make_unique<video::VideoReceiver>(std::move(vc), listener, [cs] { cs->requestIdr(); });
    video::VideoReceiver* raw = v.get();
    {
      std::lock_guard lock(videoMutex);
      video = std::move(v);
    }
    if (!raw->start()) {
      log("VIDEO_STREAM_INIT: failed to raise video receive");
      fail("VIDEO_STREAM_INIT", kStageFailed);
    }
  }
  complete("VIDEO_STREAM_INIT");

  starting("INPUT_STREAM_INIT");
  log("INPUT_STREAM_INIT: input channel = control thread (\xC2\xA7"
      "11 input \xE2\x80\x94 InputSender)");
  complete("INPUT_STREAM_INIT");
  stopped();

  starting("CONTROL_STREAM_START");
  if (!control->start()) fail("CONTROL_STREAM_START", kStageFailed);
  {
    std::lock_guard lock(sessionMutex);
    if (!stopRequested) activeControl = control.get();
  }
  complete("CONTROL_STREAM_START");
  stopped();

  starting("VIDEO_STREAM_START");
  log("VIDEO_STREAM_START: ping + RTP/FEC receive active; decode-unit\xE2\x86\x92listener (decode M4b)");
  complete("VIDEO_STREAM_START");

  starting("AUDIO_STREAM_START");
  log("AUDIO_STREAM_START: ping + RTP/FEC/Opus receive active; PCM\xE2\x86\x92onAudioFrame (render M5b)");
  complete("AUDIO_STREAM_START");

  starting("INPUT_STREAM_START");
  log("INPUT_STREAM_START: \xC2\xA7"
      "11 input active (sendMouse/Key/\xE2\x80\xA6 \xE2\x86\x92 control)");
  complete("INPUT_STREAM_START");
  stopped();

  connected = true;
  if (listener) listener->onConnectionStarted();
  log("onConnectionStarted: control + video receive + audio receive + input are up (native video decode M4b, "
      "audio render M5b)");
}

StreamSession::StreamSession() : impl_(std::make_shared<Impl>()) {}

StreamSession::~StreamSession() {
  stop();
  // When this runs on the lifecycle thread, that thread still holds the
  // implementation and releases it as it ends.
  impl_.reset();
}

void StreamSession::setTimeouts(const SessionTimeouts& timeouts) { impl_->timeouts = timeouts; }

void StreamSession::start(const SessionConfig& config, IStreamListener* listener) {
  Impl& d = *impl_;
  if (d.onLifecycleThread())
    throw std::logic_error("StreamSession::start called from the session's own lifecycle thread");
  stop();
  if (d.lifecycle.joinable()) d.lifecycle.join();
  d.stopRequested = false;
  d.terminationReported = false;
  {
    std::lock_guard lock(d.statsMutex);
    d.prevPresent = false;
    d.prevBytes = 0;
    d.prevFrames = 0;
    d.prevTimeNs = 0;
  }
  d.io.restart();
  d.config = config;
  d.listener = listener;
  std::shared_ptr<Impl> keep = impl_;
  d.lifecycle = std::thread([keep] { keep->runLifecycle(); });
}

void StreamSession::stop() {
  Impl& d = *impl_;
  d.connected = false;
  d.stopRequested = true;
  d.io.stop();
  {
    std::lock_guard lock(d.sessionMutex);
    d.activeControl = nullptr;
  }
  if (d.onLifecycleThread()) {
    // Joining here would join this very thread: leave the join to the
    // next start or the destruction, and the teardown to the thread's end.
    d.teardownDeferred = true;
    return;
  }
  if (d.lifecycle.joinable()) d.lifecycle.join();
  d.teardown();
}

SessionStats StreamSession::stats() {
  Impl& d = *impl_;
  SessionStats s;
  if (!d.connected || !d.control || !d.video) return s;
  s.valid = true;
  s.rttMs = d.control->roundTripTimeMs();
  s.rttVarianceMs = d.control->roundTripTimeVarianceMs();
  const uint32_t completed = d.video->framesAssembled();
  const uint32_t lost = d.video->framesDropped();
  if (completed + lost != 0) s.frameLossPercent = lost * 100.0 / (static_cast<double>(completed) + lost);
  s.hostLatencyMs = d.video->hostLatencyMs();
  const uint64_t bytes = d.video->bytesReceived() + (d.audio ? d.audio->bytesReceived() : 0);
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::lock_guard lock(d.statsMutex);
  if (d.prevPresent) {
    const double dt = static_cast<double>(now - d.prevTimeNs) / 1e9;
    if (dt > 0.05) {
      s.framesPerSecond = (static_cast<double>(completed) - d.prevFrames) / dt;
      s.megabitsPerSecond = (static_cast<double>(bytes) - static_cast<double>(d.prevBytes)) * 8 / dt / 1e6;
    }
  }
  d.prevBytes = bytes;
  d.prevFrames = completed;
  d.prevTimeNs = now;
  d.prevPresent = true;
  return s;
}

void StreamSession::sendKey(uint16_t keyCode, bool down, uint8_t modifiers) {
  if (down)
    impl_->inputStream->sendKeyDown(keyCode, modifiers);
  else
    impl_->inputStream->sendKeyUp(keyCode, modifiers);
}
void StreamSession::sendMouseButton(uint8_t button, bool down) { impl_->inputStream->sendMouseButton(button, down); }
void StreamSession::sendMouseMove(int dx, int dy) {
  impl_->inputStream->sendMouseMove(static_cast<int16_t>(dx), static_cast<int16_t>(dy));
}
void StreamSession::sendMousePosition(int x, int y, int referenceWidth, int referenceHeight) {
  impl_->inputStream->sendMousePosition(static_cast<uint16_t>(x), static_cast<uint16_t>(y),
                                        static_cast<uint16_t>(referenceWidth), static_cast<uint16_t>(referenceHeight));
}
void StreamSession::sendScroll(int amount) { impl_->inputStream->sendScroll(static_cast<int16_t>(amount)); }
void StreamSession::sendHScroll(int amount) { impl_->inputStream->sendHScroll(static_cast<int16_t>(amount)); }
void StreamSession::sendText(const std::string& text) { impl_->inputStream->sendText(text); }
void StreamSession::sendControllerState(uint8_t controller, uint16_t activeMask, uint32_t buttons, uint8_t leftTrigger,
                                        uint8_t rightTrigger, int leftX, int leftY, int rightX, int rightY) {
  impl_->inputStream->sendControllerState(controller, activeMask, buttons, leftTrigger, rightTrigger,
                                          static_cast<int16_t>(leftX), static_cast<int16_t>(leftY),
                                          static_cast<int16_t>(rightX), static_cast<int16_t>(rightY));
}
void StreamSession::sendControllerArrival(uint8_t controller, uint8_t type, uint16_t capabilities,
                                          uint32_t supportedButtons) {
  impl_->inputStream->sendControllerArrival(controller, type, capabilities, supportedButtons);
}
void StreamSession::sendClipboardText(const std::string& text) {
  std::lock_guard lock(impl_->sessionMutex);
  if (impl_->activeControl) impl_->activeControl->sendClipboard(text);
}

}  // namespace pelora::client
