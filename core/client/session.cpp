#include "core/client/session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// Who is calling into the session.
enum class Part { Owner, Lifecycle, Audio, Video, Control };

class RunGates;

// One listener call in progress through a run's gates, on this thread's
// stack; the innermost is t_call. It tells stop() which part of which
// session the thread is calling for (so it knows which thread it must not
// join), and whether a stop has to wait for the call to end.
struct GateCall {
  RunGates* run = nullptr;
  const void* session = nullptr;
  Part part = Part::Owner;
  bool counted = false;  // a stop of the run from another thread waits for it
  GateCall* outer = nullptr;
};
thread_local GateCall* t_call = nullptr;
// The session whose lifecycle thread this is.
thread_local const void* t_lifecycleOf = nullptr;

// What this thread keeps until it ends: a session destroyed from one of its
// components' callbacks is freed only after that callback, and the
// component code around it, have returned.
struct KeptUntilThreadEnd {
  std::vector<std::shared_ptr<void>> items;
  ~KeptUntilThreadEnd() {
    while (!items.empty()) items.pop_back();
  }
};
thread_local KeptUntilThreadEnd t_keptUntilThreadEnd;

// The listener a part of the session is given in place of the owner's: it
// passes each call through its run's gates (below).
class ListenerGate final : public IStreamListener {
 public:
  ListenerGate(RunGates& run, Part part) : run_(run), part_(part) {}

  void onStageStarting(const std::string& s) override {
    call([&](IStreamListener& l) { l.onStageStarting(s); });
  }
  void onStageComplete(const std::string& s) override {
    call([&](IStreamListener& l) { l.onStageComplete(s); });
  }
  void onStageFailed(const std::string& s, uint32_t code) override {
    call([&](IStreamListener& l) { l.onStageFailed(s, code); });
  }
  void onConnectionStarted() override {
    call([&](IStreamListener& l) { l.onConnectionStarted(); });
  }
  void onConnectionTerminated(int code) override {
    call([&](IStreamListener& l) { l.onConnectionTerminated(code); });
  }
  void onConnectionStatusUpdate(int status) override {
    call([&](IStreamListener& l) { l.onConnectionStatusUpdate(status); });
  }
  void onLogMessage(const std::string& text) override {
    call([&](IStreamListener& l) { l.onLogMessage(text); });
  }
  void onVideoUnit(const VideoDecodeUnit& unit) override {
    call([&](IStreamListener& l) { l.onVideoUnit(unit); });
  }
  int onAudioFrame(const AudioFrame& frame) override {
    int result = 0;
    call([&](IStreamListener& l) { result = l.onAudioFrame(frame); });
    return result;
  }
  void onRumble(int controller, int lowFrequency, int highFrequency) override {
    call([&](IStreamListener& l) { l.onRumble(controller, lowFrequency, highFrequency); });
  }
  void onCursorShape(const CursorShape& shape) override {
    call([&](IStreamListener& l) { l.onCursorShape(shape); });
  }
  void onClipboardText(const std::string& text) override {
    call([&](IStreamListener& l) { l.onClipboardText(text); });
  }

 private:
  template <class F>
  void call(F&& f);

  RunGates& run_;
  Part part_;
};

// The gates of one run: every listener call of the run, the lifecycle
// thread's own among them, passes through them. A stop closes them and
// waits for the calls in progress on other threads, so once it returns no
// call of the run reaches the owner, from any thread: a call that had
// already passed the gate would otherwise run on while the owner moves on,
// or frees the session and the listener. It does not wait for the calls it
// is made from (its own thread's, or those of another thread that is
// stopping the run too). After the owner's stop the lifecycle thread's
// calls still pass, since it reports a cancelled stage while that stop
// joins it (the transports' cancel lines among them); a stop made on one
// of the session's threads shuts them out too, since it may return before
// the lifecycle thread has ended (it is that thread, or another stop is
// already ending the run). A component retired by a stop from its own
// thread keeps its run's gates, so a later run's never see its calls.
class RunGates {
 public:
  RunGates(const void* session, IStreamListener* listener, std::function<void()> waitHook)
      : lifecycle(*this, Part::Lifecycle),
        audio(*this, Part::Audio),
        video(*this, Part::Video),
        control(*this, Part::Control),
        session_(session),
        target_(listener),
        waitHook_(std::move(waitHook)) {}

  // Refuses every later call (the lifecycle thread's too when `lifecycleToo`)
  // and waits for the calls in progress on other threads.
  void close(bool lifecycleToo) {
    std::unique_lock lock(mutex_);
    open_ = false;
    if (lifecycleToo) lifecycleOpen_ = false;
    for (GateCall* c = t_call; c; c = c->outer) {
      if (c->run == this && c->counted) {
        c->counted = false;
        --running_;
      }
    }
    if (running_ == 0) {
      idle_.notify_all();
      return;
    }
    if (waitHook_) {
      lock.unlock();
      waitHook_();
      lock.lock();
    }
    idle_.wait(lock, [&] { return running_ == 0; });
  }

  ListenerGate lifecycle, audio, video, control;

 private:
  friend class ListenerGate;

  bool enter(GateCall& frame) {
    if (!target_) return false;
    const bool onLifecycle = t_lifecycleOf == session_;
    std::lock_guard lock(mutex_);
    if (!open_ && !(onLifecycle && lifecycleOpen_)) return false;
    frame.counted = true;
    ++running_;
    return true;
  }
  void leave(GateCall& frame) {
    std::lock_guard lock(mutex_);
    if (frame.counted && --running_ == 0) idle_.notify_all();
  }

  const void* session_;
  IStreamListener* target_;
  std::function<void()> waitHook_;
  std::mutex mutex_;
  std::condition_variable idle_;
  bool open_ = true;
  bool lifecycleOpen_ = true;
  int running_ = 0;  // calls in progress, but for those of threads inside a stop
};

template <class F>
void ListenerGate::call(F&& f) {
  GateCall frame{&run_, run_.session_, part_, false, t_call};
  if (!run_.enter(frame)) return;
  struct Leave {
    GateCall& frame;
    ~Leave() {
      t_call = frame.outer;
      frame.run->leave(frame);
    }
  } leave{frame};
  t_call = &frame;
  f(*run_.target_);
}

// Who ends the components of a run: nobody yet, the lifecycle thread as it
// finishes (stop was called on it), a thread doing it now, or done.
enum class Teardown { None, Deferred, Running, Done };

}  // namespace

struct StreamSession::Impl {
  SessionConfig config;
  IStreamListener* listener = nullptr;
  SessionTimeouts timeouts;
  std::function<void()> stopWaitHook;
  std::function<PresentationCounts()> presentationSource;  // set before start
  std::thread lifecycle;
  std::atomic<bool> stopRequested{false};
  boost::asio::io_context io;
  std::shared_ptr<RunGates> gates;
  // The component pointers, as the control thread's quality check and
  // stats() read them while a stop from a session thread may take them.
  std::mutex partsMutex;
  std::unique_ptr<audio::AudioReceiver> audio;
  std::unique_ptr<video::VideoReceiver> video;
  std::unique_ptr<control::ControlStream> control;
  std::unique_ptr<input::InputStream> inputStream;
  std::mutex sessionMutex;
  control::ControlStream* activeControl = nullptr;
  control::ControlStream* idrTarget = nullptr;  // the video receiver's IDR requests go here
  std::atomic<bool> terminationReported{false};
  std::atomic<bool> connected{false};
  std::mutex statsMutex;
  uint64_t prevBytes = 0;
  uint32_t prevFrames = 0;
  int64_t prevTimeNs = 0;
  bool prevPresent = false;
  std::mutex stopMutex;
  std::condition_variable stopCv;
  Teardown teardownState = Teardown::None;
  // A component stopped from its own thread: it is still finishing the
  // callback that stopped it, so it is destroyed later, from another thread
  // (the owner's next stop, start or the destruction) or as that thread ends.
  struct Retired {
    std::shared_ptr<RunGates> gates;
    std::shared_ptr<void> part;  // declared last: destroyed before its gates
  };
  std::mutex retiredMutex;
  std::vector<Retired> retired;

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
      if (t_lifecycleOf == this)
        lifecycle.detach();
      else
        lifecycle.join();
    }
    teardownComponents(Part::Owner);
    releaseRetired();
  }

  Part callerPart() const {
    if (t_lifecycleOf == this) return Part::Lifecycle;
    if (t_call && t_call->session == this) return t_call->part;
    return Part::Owner;
  }

  void starting(const char* s) { gates->lifecycle.onStageStarting(s); }
  void complete(const char* s) { gates->lifecycle.onStageComplete(s); }
  void log(const std::string& t) { gates->lifecycle.onLogMessage(t); }
  void terminateOnce(int code) {
    if (!terminationReported.exchange(true)) gates->lifecycle.onConnectionTerminated(code);
  }
  void stopped() {
    if (stopRequested) {
      terminateOnce(kSessionTerminated);
      throw StageAbort{};
    }
  }
  [[noreturn]] void fail(const char* stage, uint32_t code) {
    gates->lifecycle.onStageFailed(stage, code);
    terminateOnce(kSessionTerminated);
    throw StageAbort{};
  }

  void requestIdr() {
    std::lock_guard lock(sessionMutex);
    if (idrTarget) idrTarget->requestIdr();
  }
  void keyFrameArrived() {
    std::lock_guard lock(sessionMutex);
    if (idrTarget) idrTarget->keyFrameArrived();
  }

  // Everything stop() does before any join: no more input, no more IDR
  // requests, no more calls reaching the owner from the components (nor
  // from the lifecycle thread, when this is one of the session's threads).
  void requestStop(Part me) {
    connected = false;
    stopRequested = true;
    io.stop();
    if (gates) gates->close(me != Part::Owner);
    std::lock_guard lock(sessionMutex);
    activeControl = nullptr;
    idrTarget = nullptr;
  }

  void joinLifecycle() {
    if (lifecycle.joinable() && t_lifecycleOf != this) lifecycle.join();
  }

  template <class T>
  void retire(std::unique_ptr<T> part) {
    std::lock_guard lock(retiredMutex);
    retired.push_back({gates, std::shared_ptr<void>(std::move(part))});
  }

  void releaseRetired() {
    std::vector<Retired> done;
    {
      std::lock_guard lock(retiredMutex);
      done.swap(retired);
    }
    while (!done.empty()) done.pop_back();
  }

  // Stops and destroys the components; the one whose thread this is (`me`)
  // is stopped but kept, since its code is still on this thread's stack.
  // The video receiver goes before the control stream.
  void teardownComponents(Part me) {
    std::unique_ptr<audio::AudioReceiver> a;
    std::unique_ptr<video::VideoReceiver> v;
    std::unique_ptr<control::ControlStream> c;
    {
      std::lock_guard lock(partsMutex);
      a = std::move(audio);
      v = std::move(video);
      c = std::move(control);
    }
    if (a) {
      a->stop();
      if (me == Part::Audio) retire(std::move(a));
      a.reset();
    }
    if (v) {
      v->stop();
      if (me == Part::Video) retire(std::move(v));
      v.reset();
    }
    if (c) {
      c->stop();
      if (me == Part::Control) retire(std::move(c));
      c.reset();
    }
  }

  void runLifecycle();
  void stages();
};

void StreamSession::Impl::runLifecycle() {
  t_lifecycleOf = this;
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
  bool mine = false;
  {
    std::lock_guard lock(stopMutex);
    mine = teardownState == Teardown::Deferred;
    if (mine) teardownState = Teardown::Running;
  }
  if (mine) {
    teardownComponents(Part::Lifecycle);
    std::lock_guard lock(stopMutex);
    teardownState = Teardown::Done;
    stopCv.notify_all();
  }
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
    {
      std::lock_guard lock(partsMutex);
      audio = std::make_unique<audio::AudioReceiver>(std::move(ac), &gates->audio);
    }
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
    cc.peerTimeoutMs = static_cast<uint32_t>(std::max(1, timeouts.controlPeerMs));
    cc.frameRate = config.fps > 0 ? config.fps : 60;
    cc.qualityCheckMs = timeouts.qualityCheckMs;
    {
      std::lock_guard lock(partsMutex);
      control = std::make_unique<control::ControlStream>(std::move(cc), &gates->control);
    }
    control->setFrameCountSource([this] {
      control::FrameCounts c;
      {
        std::lock_guard lock(partsMutex);
        if (video) {
          c.completed = video->framesAssembled();
          c.lost = video->framesDropped();
        }
      }
      // Outside the parts mutex: the source belongs to the owner, which may
      // hold its own lock while it asks the session for its statistics.
      if (presentationSource) {
        const PresentationCounts p = presentationSource();
        c.discarded = p.discarded;
        c.dueFrames = p.dueFrames;
        c.unshownFrames = p.unshownFrames;
      }
      return c;
    });
    if (!control->init()) fail("CONTROL_STREAM_INIT", kStageFailed);
    control->setStopFlag(&stopRequested);
    std::lock_guard lock(sessionMutex);
    if (!stopRequested) idrTarget = control.get();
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
    // The request goes through the session, so a video receiver still
    // finishing a handler after a stop never reaches a freed control stream.
    auto v = std::make_unique<video::VideoReceiver>(std::move(vc), &gates->video, [this] { requestIdr(); });
    v->setKeyFrameObserver([this] { keyFrameArrived(); });
    video::VideoReceiver* raw = v.get();
    {
      std::lock_guard lock(partsMutex);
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
  gates->lifecycle.onConnectionStarted();
  log("onConnectionStarted: control + video receive + audio receive + input are up (native video decode M4b, "
      "audio render M5b)");
}

StreamSession::StreamSession() : impl_(std::make_shared<Impl>()) {}

StreamSession::~StreamSession() {
  stop();
  const Part me = impl_->callerPart();
  if (me == Part::Audio || me == Part::Video || me == Part::Control) {
    // Destroyed from a component's callback: that component's code runs on
    // when the callback returns, so what it works on is freed only as its
    // thread ends.
    t_keptUntilThreadEnd.items.push_back(std::move(impl_));
    return;
  }
  // On the lifecycle thread, that thread still holds the implementation and
  // releases it as it ends.
  impl_.reset();
}

void StreamSession::setTimeouts(const SessionTimeouts& timeouts) { impl_->timeouts = timeouts; }

void StreamSession::setStopWaitHookForTesting(std::function<void()> hook) { impl_->stopWaitHook = std::move(hook); }

void StreamSession::requestIdrFrame() { impl_->requestIdr(); }

void StreamSession::setPresentationSource(std::function<PresentationCounts()> source) {
  impl_->presentationSource = std::move(source);
}

void StreamSession::qualityCheckForTesting() {
  Impl& d = *impl_;
  control::ControlStream* control = nullptr;
  {
    // The check reads the frame counts under this mutex itself.
    std::lock_guard lock(d.partsMutex);
    control = d.control.get();
  }
  if (control) control->qualityTick();
}

std::function<void()> StreamSession::idrRequester() const {
  std::weak_ptr<Impl> weak = impl_;
  return [weak] {
    if (auto impl = weak.lock()) impl->requestIdr();
  };
}

void StreamSession::start(const SessionConfig& config, IStreamListener* listener) {
  Impl& d = *impl_;
  if (d.callerPart() != Part::Owner)
    throw std::logic_error("StreamSession::start called from one of the session's own threads");
  stop();
  d.stopRequested = false;
  d.terminationReported = false;
  {
    std::lock_guard lock(d.statsMutex);
    d.prevPresent = false;
    d.prevBytes = 0;
    d.prevFrames = 0;
    d.prevTimeNs = 0;
  }
  {
    std::lock_guard lock(d.stopMutex);
    d.teardownState = Teardown::None;
  }
  d.io.restart();
  d.config = config;
  d.listener = listener;
  d.gates = std::make_shared<RunGates>(&d, listener, d.stopWaitHook);
  std::shared_ptr<Impl> keep = impl_;
  d.lifecycle = std::thread([keep] { keep->runLifecycle(); });
}

void StreamSession::stop() {
  Impl& d = *impl_;
  const Part me = d.callerPart();
  d.requestStop(me);
  std::unique_lock lock(d.stopMutex);
  switch (d.teardownState) {
    case Teardown::None:
      if (me == Part::Lifecycle) {
        // Joining here would join this very thread: the teardown happens
        // as the thread ends, the join at the next start or the destruction.
        d.teardownState = Teardown::Deferred;
        return;
      }
      // This thread ends the run. When it is a component's, that component
      // is stopped now and destroyed once it has left its callback.
      d.teardownState = Teardown::Running;
      lock.unlock();
      d.joinLifecycle();
      d.teardownComponents(me);
      lock.lock();
      d.teardownState = Teardown::Done;
      d.stopCv.notify_all();
      break;
    case Teardown::Deferred:
    case Teardown::Running:
      // Another thread ends the run and joins the session's threads: one of
      // those must not wait for it. The owner does.
      if (me != Part::Owner) return;
      if (d.teardownState == Teardown::Deferred) {
        lock.unlock();
        d.joinLifecycle();  // the lifecycle thread ends the run as it finishes
        lock.lock();
      }
      d.stopCv.wait(lock, [&] { return d.teardownState == Teardown::Done || d.teardownState == Teardown::None; });
      break;
    case Teardown::Done:
      break;
  }
  lock.unlock();
  if (me == Part::Owner) {
    d.joinLifecycle();
    d.releaseRetired();
  }
}

SessionStats StreamSession::stats() {
  Impl& d = *impl_;
  SessionStats s;
  std::lock_guard parts(d.partsMutex);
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
bool StreamSession::sendClipboardText(const std::string& text) {
  std::lock_guard lock(impl_->sessionMutex);
  return impl_->activeControl && impl_->activeControl->sendClipboard(text);
}

}  // namespace pelora::client
