// The spine of one stream on the desktop side: owns the stream session, the
// renderer, the decode worker, the audio output, the input router and the
// gamepad poller; turns the session's callbacks into decoded video, audio and
// events for the user interface (posted to the UI thread's queue); and carries
// the reconnect policy (5 attempts in a controller's life, 1, 2, 4, 8 and 8 s).
//
// Nothing of a stream is destroyed on one of the session's threads, since the
// ends of its parts join those threads: what a reconnect takes out waits in a
// bin that the UI thread empties (or Stop, when the queue refuses the task),
// so without a UI queue nothing is retried. Start destroys the previous run's
// parts only after letting go of the lock, as their ends wait for threads
// that call back into the controller. An event the queue refuses (it is
// shutting down) is dropped; a termination after a stage failure of the same
// run leaves that failure on screen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PeloraWindows/stream/audio_output.h"
#include "PeloraWindows/stream/cursor_overlay.h"
#include "PeloraWindows/stream/decode_worker.h"
#include "PeloraWindows/stream/gamepad_input.h"
#include "PeloraWindows/stream/input_router.h"
#include "PeloraWindows/stream/stream_stats.h"
#include "PeloraWindows/stream/video_renderer.h"
#include "core/client/records.h"
#include "core/client/session.h"
#include "platform/dispatcher.h"

namespace pelora::stream {

// What the UI is told. Kinds: 0 a stage starts (text: the stage), 1 the
// connection started, 2 the stream ended for good (code: the termination
// code; text: a message when the pipeline itself ended it), 3 a stage failed
// (text: the stage, code: the failure), 4 a reconnect is scheduled (text:
// "n/5", code: the termination code).
struct SessionEvent {
  int32_t kind = 0;
  std::wstring text;
  uint32_t code = 0;
};

class StreamController : public pelora::client::IStreamListener {
 public:
  StreamController(pelora::platform::DispatcherQueue queue, std::function<void(const SessionEvent&)> onEvent);
  ~StreamController() override;
  StreamController(const StreamController&) = delete;
  StreamController& operator=(const StreamController&) = delete;

  void Start(const pelora::client::SessionConfig& config);
  void Stop();
  void AttachInput(const pelora::platform::xaml::Ref<pelora::platform::xaml::UIElement>& surface,
                   input::InputActions actions);
  void AttachSwapChainPanel(const pelora::platform::xaml::Ref<pelora::platform::xaml::SwapChainPanel>& panel);
  void SetRenderTransform(float panelWidth, float panelHeight, float scaleX, float scaleY);
  void SetCursorShapeCallback(std::function<void(const CursorImage&)> callback);
  void SetClipboardTextCallback(std::function<void(const std::string&)> callback);
  void SetRelaunchCallback(std::function<void(int attempt, int delayMs)> callback);
  void ResetReconnectAttempts();
  // True when the control stream took the text (false without a session).
  bool SendClipboardText(const std::string& text);
  void SendText(const std::string& text);
  void PollSessionStats();
  StreamStats& Stats() { return stats_; }

  // IStreamListener, called on the session's threads.
  void onStageStarting(const std::string& stage) override;
  void onStageComplete(const std::string& stage) override;
  void onStageFailed(const std::string& stage, uint32_t code) override;
  void onConnectionStarted() override;
  void onConnectionTerminated(int code) override;
  void onConnectionStatusUpdate(int status) override;
  void onLogMessage(const std::string& text) override;
  void onVideoUnit(const pelora::client::VideoDecodeUnit& unit) override;
  int onAudioFrame(const pelora::client::AudioFrame& frame) override;
  void onRumble(int controller, int lowFrequency, int highFrequency) override;
  void onCursorShape(const pelora::client::CursorShape& shape) override;
  void onClipboardText(const std::string& text) override;

  // Test seams: what starts a session's run (default: the session's own
  // start), how decoders are made, and who sees components released after a
  // reconnect (with the releasing thread).
  using SessionStarter =
      std::function<void(pelora::client::StreamSession&, const pelora::client::SessionConfig&, IStreamListener*)>;
  void SetSessionStarterForTesting(SessionStarter starter);
  void SetDecoderMakerForTesting(decltype(video::DecodeWorker::Hooks::makeDecoder) maker);
  void SetReleaseObserverForTesting(std::function<void(std::thread::id)> observer);
  video::VideoRenderer& RendererForTesting() { return *renderer_; }
  video::DecodeWorker* DecodeWorkerForTesting();

  // Components taken out by a reconnect, released on the UI thread (or by Stop).
  struct Retired {
    std::shared_ptr<input::GamepadInput> gamepad;
    std::unique_ptr<input::InputRouter> router;
    std::unique_ptr<pelora::client::StreamSession> session;
    std::unique_ptr<video::DecodeWorker> worker;
    std::unique_ptr<audio::AudioOutput> audio;
  };
  struct RetiredBin;

 private:
  void Emit(SessionEvent event);
  void EndStreamFromPipeline(const std::wstring& message);
  template <class F>
  void Post(F task);

  pelora::platform::DispatcherQueue queue_;
  const std::function<void(const SessionEvent&)> onEvent_;
  std::function<void(const CursorImage&)> cursorCallback_;
  std::function<void(const std::string&)> clipboardCallback_;
  std::optional<CursorImage> lastCursor_;
  std::unique_ptr<pelora::client::StreamSession> session_;
  std::mutex mu_;
  bool stopping_ = false;
  std::function<void(int, int)> relaunch_;
  int32_t attempts_ = 0;
  std::unique_ptr<video::VideoRenderer> renderer_;
  std::unique_ptr<video::DecodeWorker> worker_;
  pelora::client::SessionConfig lastConfig_;
  std::unique_ptr<audio::AudioOutput> audio_;
  std::unique_ptr<input::InputRouter> router_;
  std::shared_ptr<input::GamepadInput> gamepad_;
  StreamStats stats_;

  // A stage failed in the current run: its termination keeps the failure on screen.
  bool stageFailed_ = false;
  // The pipeline ended the stream (kind 2 sent); later terminations are not retried.
  bool pipelineEnded_ = false;
  std::shared_ptr<RetiredBin> retired_;
  SessionStarter starter_;
  decltype(video::DecodeWorker::Hooks::makeDecoder) makeDecoder_;
};

}  // namespace pelora::stream
