/*
 * Runs a stream by moving ownership of its parts under one mutex and working on them outside it.
 * Session callbacks copy a pointer or function out under mu_, let go of it, then feed the decode
 * worker, the audio output or the statistics, or post a task for the UI. Start swaps in a fresh
 * set of parts, Stop takes them out, and a termination worth retrying moves them into the bin and
 * asks the owner to relaunch. The session has to end before the worker and the audio, because its
 * callbacks reach both through bare pointers.
 */
#include "PeloraWindows/stream/stream_controller.h"

#include <algorithm>

namespace pelora::stream {

using pelora::client::StreamSession;

// Has its own mutex and is shared with the posted release task, so that task needs nothing from
// the controller.
struct StreamController::RetiredBin {
  std::mutex mu;
  std::vector<Retired> items;
  std::function<void(std::thread::id)> observer;

  // Runs on the UI thread (a posted task, or Stop): input first, since the
  // router and the poller hold plain references to the session, then the
  // session (its destructor ends its threads), the decode worker and the audio.
  void ReleaseAll() {
    std::vector<Retired> taken;
    std::function<void(std::thread::id)> seen;
    {
      std::lock_guard lk(mu);
      // Swapping the list out lets the releases run without the mutex and gives each item to one
      // caller: if the posted task and Stop both come, the later one finds nothing left.
      taken.swap(items);
      seen = observer;
    }
    for (auto& r : taken) {
      if (r.gamepad) r.gamepad->Stop();
      if (r.router) r.router->Detach();
      r.gamepad.reset();
      r.router.reset();
      r.session.reset();
      r.worker.reset();
      r.audio.reset();
      if (seen) seen(std::this_thread::get_id());
    }
  }
};

StreamController::StreamController(pelora::platform::DispatcherQueue queue,
                                   std::function<void(const SessionEvent&)> onEvent)
    : queue_(std::move(queue)), onEvent_(std::move(onEvent)), retired_(std::make_shared<RetiredBin>()) {
  renderer_ = std::make_unique<video::VideoRenderer>([this](const std::wstring& line) { stats_.SetLastLog(line); });
  renderer_->SetStats(&stats_);
}

StreamController::~StreamController() {
  Stop();
  // Reset by hand while stats_ still exists: the renderer's log callback writes to stats_, which
  // is declared after renderer_ and would otherwise be destroyed first. Stop has to come before
  // this, since it still uses the renderer.
  renderer_.reset();
  queue_ = nullptr;
}

template <class F>
void StreamController::Post(F task) {
  // With a null queue, or one that refuses, the task is dropped and the caller is not told, so
  // work that must happen cannot rest on Post alone.
  auto queue = queue_;
  if (!queue) return;
  queue.TryEnqueue(std::move(task));
}

void StreamController::Emit(SessionEvent event) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ && event.kind != 2) return;
  }
  // The task carries its own copy of the callback, so an event still queued does not need the
  // controller when it runs.
  auto callback = onEvent_;
  if (!callback) return;
  Post([callback, event = std::move(event)] { callback(event); });
}

// Replaces session, worker and audio in one locked step, so a callback finds either the old object
// or the new one. The retry count is left alone, which is what makes the limit hold across
// relaunches.
void StreamController::Start(const pelora::client::SessionConfig& config) {
  std::unique_ptr<StreamSession> oldSession;
  std::unique_ptr<video::DecodeWorker> oldWorker;
  std::unique_ptr<audio::AudioOutput> oldAudio;
  StreamSession* session = nullptr;
  SessionStarter starter;
  {
    std::lock_guard lk(mu_);
    stopping_ = false;
    // Cleared for each run: a failure left from the last one would make this run's termination
    // look already reported and prevent its retry.
    stageFailed_ = false;
    lastConfig_ = config;
    oldSession = std::move(session_);
    session_ = std::make_unique<StreamSession>();
    session = session_.get();
    stats_.SetVideoInfo(config.width, config.height, config.videoFormat == 1 ? L"HEVC" : L"H.264");
    stats_.StartPresentation(config.fps);
    // The connection's quality counts what never became a picture too; the
    // statistics take no lock of this controller or of the session.
    session->setPresentationSource([this] { return stats_.Presentation(); });
    auto device = renderer_->GetDevice();
    // The hooks are fixed when the worker is made: a decoder maker set later takes effect at the
    // next Start, and IDR requests go to the session just created.
    video::DecodeWorker::Hooks hooks;
    hooks.recreateDevice = [this] { return renderer_->RecreateDevice(); };
    hooks.endStream = [this](const std::wstring& message) { EndStreamFromPipeline(message); };
    hooks.makeDecoder = makeDecoder_;
    hooks.requestIdr = session->idrRequester();
    oldWorker = std::move(worker_);
    worker_ = std::make_unique<video::DecodeWorker>(
        renderer_.get(), std::move(device), config.width, config.height, config.fps,
        [this](const std::wstring& line) { stats_.SetLastLog(line); }, &stats_, std::move(hooks));
    oldAudio = std::move(audio_);
    audio_ = std::make_unique<audio::AudioOutput>([](const std::string&) {});
    starter = starter_;
  }
  // Leftovers (normally none: Stop or a reconnect took them) end outside the
  // mutex, since their threads call back into this controller and take it.
  oldSession.reset();
  oldWorker.reset();
  oldAudio.reset();
  // Started without mu_ held, because the listener methods take it and one thread cannot lock a
  // std::mutex twice.
  if (starter)
    starter(*session, config, this);
  else
    session->start(config, this);
}

// May run again, as it does from the destructor: the members are then empty, and only the
// renderer's shutdown and the bin are gone through once more.
void StreamController::Stop() {
  std::unique_ptr<StreamSession> session;
  std::unique_ptr<video::DecodeWorker> worker;
  std::unique_ptr<audio::AudioOutput> audio;
  std::shared_ptr<input::GamepadInput> gamepad;
  std::unique_ptr<input::InputRouter> router;
  {
    std::lock_guard lk(mu_);
    // Set in the same locked step that empties the members, so a termination that arrives
    // afterwards sees it and does not begin a retry.
    stopping_ = true;
    session = std::move(session_);
    worker = std::move(worker_);
    audio = std::move(audio_);
    gamepad = std::move(gamepad_);
    router = std::move(router_);
  }
  if (gamepad) gamepad->Stop();
  if (router) {
    router->Detach();
    router.reset();
  }
  // The source stops before its consumers: first the session, then the worker and the audio, and
  // the renderer only after the worker that was given a pointer to it.
  if (session) session->stop();
  if (worker) worker->Stop();
  if (audio) audio->Stop();
  renderer_->Shutdown();
  // A queued rumble task may hold another share, so this need not destroy the poller; that is why
  // it was stopped explicitly above.
  gamepad.reset();
  audio.reset();
  worker.reset();
  session.reset();
  // What a reconnect took out and the UI thread has not released yet.
  retired_->ReleaseAll();
}

// Does nothing before Start has made a session. The router and the poller are bound to the session
// they are built with, so input has to be attached again after a relaunch.
void StreamController::AttachInput(const pelora::platform::xaml::Ref<pelora::platform::xaml::UIElement>& surface,
                                   input::InputActions actions) {
  StreamSession* session = nullptr;
  {
    std::lock_guard lk(mu_);
    session = session_.get();
  }
  if (!session) return;
  auto router = std::make_unique<input::InputRouter>(session, std::move(actions));
  router->Attach(surface);
  auto gamepad = std::make_shared<input::GamepadInput>(session, &queue_);
  std::unique_ptr<input::InputRouter> oldRouter;
  std::shared_ptr<input::GamepadInput> oldGamepad;
  {
    std::lock_guard lk(mu_);
    // Both are exchanged in one locked step, and the old pair is stopped outside it, before the
    // new poller starts.
    oldRouter = std::exchange(router_, std::move(router));
    oldGamepad = std::exchange(gamepad_, gamepad);
  }
  if (oldGamepad) oldGamepad->Stop();
  if (oldRouter) oldRouter->Detach();
  gamepad->Start();
}

void StreamController::AttachSwapChainPanel(
    const pelora::platform::xaml::Ref<pelora::platform::xaml::SwapChainPanel>& panel) {
  renderer_->AttachPanel(panel);
}

void StreamController::SetRenderTransform(float panelWidth, float panelHeight, float scaleX, float scaleY) {
  renderer_->SetRenderTransform(panelWidth, panelHeight, scaleX, scaleY);
}

void StreamController::SetCursorShapeCallback(std::function<void(const CursorImage&)> callback) {
  std::optional<CursorImage> image;
  {
    std::lock_guard lk(mu_);
    cursorCallback_ = callback;
    // A callback set late is sent the last known shape, so it need not wait for the host's cursor
    // to change. An empty callback just ends delivery.
    if (callback && lastCursor_) image = lastCursor_;
  }
  if (image) Post([callback, image = std::move(*image)] { callback(image); });
}

void StreamController::SetClipboardTextCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard lk(mu_);
  clipboardCallback_ = std::move(callback);
}

void StreamController::SetRelaunchCallback(std::function<void(int, int)> callback) {
  std::lock_guard lk(mu_);
  relaunch_ = std::move(callback);
}

void StreamController::ResetReconnectAttempts() {
  std::lock_guard lk(mu_);
  // Nothing else lowers the count: a connection that succeeds does not renew the five attempts by
  // itself. After this call the next delay is 1 s again.
  attempts_ = 0;
}

bool StreamController::SendClipboardText(const std::string& text) {
  StreamSession* session = nullptr;
  {
    std::lock_guard lk(mu_);
    session = session_.get();
  }
  // Empty text never reaches the session and also gives false.
  return session && !text.empty() && session->sendClipboardText(text);
}

void StreamController::SendText(const std::string& text) {
  StreamSession* session = nullptr;
  {
    std::lock_guard lk(mu_);
    session = session_.get();
  }
  if (session && !text.empty()) session->sendText(text);
}

void StreamController::PollSessionStats() {
  pelora::client::SessionStats reading;
  bool taken = false;
  {
    std::lock_guard lk(mu_);
    if (session_) {
      // Read with mu_ held, so neither Stop nor a reconnect can take the session away during the
      // call. A reading that is not valid leaves the previous figures in place.
      reading = session_->stats();
      taken = true;
    }
  }
  if (taken && reading.valid)
    stats_.SetNetwork(reading.hostLatencyMs, reading.rttMs, reading.rttVarianceMs, reading.frameLossPercent,
                      reading.megabitsPerSecond);
}

// ---- the session's callbacks ---------------------------------------------------------

namespace {
// Each char becomes one wchar_t, which is right for ASCII only.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }
}  // namespace

void StreamController::onStageStarting(const std::string& stage) { Emit({0, Widen(stage), 0}); }
void StreamController::onStageComplete(const std::string&) {}

void StreamController::onStageFailed(const std::string& stage, uint32_t code) {
  {
    std::lock_guard lk(mu_);
    stageFailed_ = true;
  }
  Emit({3, Widen(stage), code});
}

void StreamController::onConnectionStarted() { Emit({1, L"", 0}); }

// Picks one of three outcomes under a single lock: silence because a failure was already reported,
// a final end, or a retry. An attempt of 0 means no retry. With attempts_ at 4 this call becomes
// attempt 5; the next finds 5, keeps 0 and sends kind 2.
void StreamController::onConnectionTerminated(int code) {
  int attempt = 0;
  bool stopping = false, keepFailure = false;
  {
    std::lock_guard lk(mu_);
    stopping = stopping_;
    // A stage failure of this run is what the screen shows; its termination
    // neither retries nor replaces it. The same when the pipeline ended the stream.
    keepFailure = !stopping_ && (stageFailed_ || pipelineEnded_);
    // Without a UI queue the taken components could only be released on this
    // session thread, which must never happen: no retry then.
    if (!stopping_ && !keepFailure && relaunch_ && attempts_ < 5 && queue_) attempt = ++attempts_;
  }
  if (keepFailure) return;
  if (stopping || attempt == 0) {
    Emit({2, L"", static_cast<uint32_t>(code)});
    return;
  }
  // What this run leaves goes into the bin in the same step that takes it,
  // so an owner's Stop meanwhile finds it there: releasing the session joins
  // this thread first, so the controller, the worker and the audio outlive
  // what this call still does with them.
  video::DecodeWorker* worker = nullptr;
  audio::AudioOutput* audio = nullptr;
  {
    std::lock_guard lk(mu_);
    Retired taken;
    taken.session = std::move(session_);
    taken.worker = std::move(worker_);
    taken.audio = std::move(audio_);
    taken.router = std::move(router_);
    taken.gamepad = std::move(gamepad_);
    worker = taken.worker.get();
    audio = taken.audio.get();
    // The bin's mutex is taken inside mu_ here. ReleaseAll lets go of it before destroying
    // anything, so callbacks that need mu_ meanwhile cannot deadlock against it.
    std::lock_guard bin(retired_->mu);
    retired_->items.push_back(std::move(taken));
  }
  if (worker) worker->Stop();
  if (audio) audio->Stop();
  // Doubles from one second up to a ceiling: attempts 1 to 4 give 1000, 2000, 4000 and 8000 ms,
  // and attempt 5 would give 16000 but is held at 8000.
  const int delay = std::min(1000 << (attempt - 1), 8000);
  std::function<void(int, int)> relaunch;
  {
    std::lock_guard lk(mu_);
    relaunch = relaunch_;
  }
  Emit({4, std::to_wstring(attempt) + L"/5", static_cast<uint32_t>(code)});
  // Called directly on this session thread with no lock held. Nothing here waits for the delay or
  // calls Start; both are left to the callback.
  if (relaunch) relaunch(attempt, delay);
  // Released on the UI thread; if the queue refuses, Stop releases them.
  auto bin = retired_;
  Post([bin] { bin->ReleaseAll(); });
}

void StreamController::onConnectionStatusUpdate(int status) { stats_.SetConnectionStatus(status); }
void StreamController::onLogMessage(const std::string&) {}

void StreamController::onVideoUnit(const pelora::client::VideoDecodeUnit& unit) {
  video::DecodeWorker* worker = nullptr;
  {
    std::lock_guard lk(mu_);
    // The bare pointer is used after the lock is gone, which relies on each release path ending
    // the session, the caller of this method, before it destroys the worker.
    worker = worker_.get();
  }
  stats_.AddUnitReceived();
  if (!worker) return;
  // Read before Enqueue, so a drop caused by this unit shows up with the next one.
  stats_.SetDecodeDrops(worker->DroppedCount());
  stats_.SetDecoderName(worker->DecoderName());
  worker->Enqueue(unit);
}

int StreamController::onAudioFrame(const pelora::client::AudioFrame& frame) {
  audio::AudioOutput* audio = nullptr;
  {
    std::lock_guard lk(mu_);
    audio = audio_.get();
  }
  if (!audio) return 0;
  audio->Push(frame);
  // The output's drop count also goes back to the session as the result; without an output the
  // result is 0.
  const uint32_t dropped = audio->DroppedCount();
  stats_.SetAudioDrops(dropped);
  return static_cast<int>(dropped);
}

void StreamController::onRumble(int, int lowFrequency, int highFrequency) {
  std::shared_ptr<input::GamepadInput> gamepad;
  {
    std::lock_guard lk(mu_);
    gamepad = gamepad_;
  }
  if (!gamepad) return;
  // The task's share keeps the poller alive until it runs, even if Stop comes first. The casts
  // keep the low 16 bits: 65535 passes whole, 65536 would become 0.
  Post([gamepad, lowFrequency, highFrequency] {
    gamepad->SetRumble(static_cast<uint16_t>(lowFrequency), static_cast<uint16_t>(highFrequency));
  });
}

void StreamController::onCursorShape(const pelora::client::CursorShape& shape) {
  CursorImage image;
  image.width = static_cast<int32_t>(shape.width);
  image.height = static_cast<int32_t>(shape.height);
  image.hotX = static_cast<int32_t>(shape.hotX);
  image.hotY = static_cast<int32_t>(shape.hotY);
  image.hasImage = shape.hasImage;
  // The pixels are copied because the image outlives this call. At four elements a pixel, a 32 by
  // 32 shape copies 4096; a null pointer or an empty size leaves the vector empty while hasImage
  // keeps its value.
  if (shape.hasImage && shape.pixels && image.width > 0 && image.height > 0)
    image.pixels.assign(shape.pixels, shape.pixels + size_t(shape.width) * shape.height * 4);
  std::function<void(const CursorImage&)> callback;
  {
    std::lock_guard lk(mu_);
    // Storing the shape and reading the callback in one locked step pairs with
    // SetCursorShapeCallback: a new callback gets each shape by replay or from here, with no gap
    // between.
    lastCursor_ = image;
    callback = cursorCallback_;
  }
  if (callback) Post([callback, image = std::move(image)] { callback(image); });
}

void StreamController::onClipboardText(const std::string& text) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lk(mu_);
    callback = clipboardCallback_;
  }
  if (callback) Post([callback, text] { callback(text); });
}

// The decode thread found that the stream cannot be shown: it ends, with the
// message on screen, and is not retried. The owner's Stop releases it.
void StreamController::EndStreamFromPipeline(const std::wstring& message) {
  {
    std::lock_guard lk(mu_);
    // Only the first report gets through, and none once Stop has begun. The flag is set before the
    // event goes out, so the termination that follows stays silent.
    if (pipelineEnded_ || stopping_) return;
    pipelineEnded_ = true;
  }
  Emit({2, message, 0});
}

// ---- test seams -------------------------------------------------------------------------

void StreamController::SetSessionStarterForTesting(SessionStarter starter) {
  std::lock_guard lk(mu_);
  starter_ = std::move(starter);
}

void StreamController::SetDecoderMakerForTesting(decltype(video::DecodeWorker::Hooks::makeDecoder) maker) {
  std::lock_guard lk(mu_);
  makeDecoder_ = std::move(maker);
}

void StreamController::SetReleaseObserverForTesting(std::function<void(std::thread::id)> observer) {
  // Guarded by the bin's mutex rather than mu_, because ReleaseAll reads it there.
  std::lock_guard lk(retired_->mu);
  retired_->observer = std::move(observer);
}

video::DecodeWorker* StreamController::DecodeWorkerForTesting() {
  std::lock_guard lk(mu_);
  // Null before Start, after Stop and while a reconnect is pending; the pointer does not keep the
  // worker alive.
  return worker_.get();
}

}  // namespace pelora::stream
