// One stream with a streaming host. start() returns at once; a lifecycle
// thread brings the stream up through eleven named stages (name resolution,
// audio receiver, RTSP handshake, control stream, video receiver, input),
// reporting each stage and the outcome to the listener, and then ends while
// the stream runs on the components' own threads. The owner forwards input
// and clipboard text through the session and calls stop() when done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/client/records.h"

namespace pelora::client {

// The deadlines of the stages that wait on the network. The defaults are
// the product's; tests shorten them.
struct SessionTimeouts {
  int rtspConnectMs = 10000;    // the host's RTSP port may open late after a launch
  int rtspExchangeMs = 10000;   // one request and its whole reply
  int controlConnectMs = 5000;  // the ENet connect of the control stream
  int controlPeerMs = 10000;    // silence from the host after which the control connection is lost
  int qualityCheckMs = 3000;    // the connection-quality window; 0: only qualityCheckForTesting runs it
};

class StreamSession {
 public:
  StreamSession();
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  void setTimeouts(const SessionTimeouts& timeouts);
  // Runs on the stopping thread whenever a stop finds listener calls of the
  // run in progress on other threads and is about to wait for them; set
  // before start (tests).
  void setStopWaitHookForTesting(std::function<void()> hook);
  // Where the connection-quality check learns what became of the frames
  // after the receiver (any thread may call it; it must not call into the
  // session). Set before start; may stay empty.
  void setPresentationSource(std::function<PresentationCounts()> source);
  // Runs the connection-quality check once now, on the calling thread; for
  // tests that set qualityCheckMs to 0 and move the time themselves. Only
  // while the session runs, from one thread at a time.
  void qualityCheckForTesting();

  // Each run needs a key of its own (a new launch): a configuration whose
  // key an earlier run in this process used fails PLATFORM_INIT, since a
  // second run would seal under that key with the same sequence numbers.
  void start(const SessionConfig& config, IStreamListener* listener);
  // Ends the stream; never calls the listener. Once it returns no listener
  // call of the run is in progress or begins on any of the session's
  // threads, but for the callback it was called from (and any other that
  // is stopping the session too). Safe when not started, twice, or from a
  // listener callback on any of the session's threads: on the lifecycle
  // thread the join and the teardown happen when that thread ends. From a
  // callback it waits for the callbacks in progress on the other threads,
  // so a listener must not hold, while it stops or destroys the session, a
  // lock that those callbacks take.
  void stop();
  SessionStats stats();
  // Asks the host for an IDR frame (sent on the control stream within about
  // 2 ms); nothing happens without a running control stream.
  void requestIdrFrame();
  // The same request as a function that stays safe to call after the
  // session is stopped or destroyed (it then does nothing): for the decode
  // worker, whose thread may outlive the session.
  std::function<void()> idrRequester() const;

  void sendKey(uint16_t keyCode, bool down, uint8_t modifiers);
  void sendMouseButton(uint8_t button, bool down);
  void sendMouseMove(int dx, int dy);
  void sendMousePosition(int x, int y, int referenceWidth, int referenceHeight);
  void sendScroll(int amount);
  void sendHScroll(int amount);
  void sendText(const std::string& text);
  void sendControllerState(uint8_t controller, uint16_t activeMask, uint32_t buttons, uint8_t leftTrigger,
                           uint8_t rightTrigger, int leftX, int leftY, int rightX, int rightY);
  void sendControllerArrival(uint8_t controller, uint8_t type, uint16_t capabilities, uint32_t supportedButtons);
  // True when the control stream took the text for sending; false without a
  // control stream or when it refused the text (see ControlStream::sendClipboard).
  bool sendClipboardText(const std::string& text);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The stage names, in the order they run.
inline constexpr const char* kSessionStages[] = {"PLATFORM_INIT",      "NAME_RESOLUTION",      "AUDIO_STREAM_INIT",
                                                 "RTSP_HANDSHAKE",     "CONTROL_STREAM_INIT",  "VIDEO_STREAM_INIT",
                                                 "INPUT_STREAM_INIT",  "CONTROL_STREAM_START", "VIDEO_STREAM_START",
                                                 "AUDIO_STREAM_START", "INPUT_STREAM_START"};

inline constexpr int kSessionTerminated = static_cast<int>(0x80030023u);

}  // namespace pelora::client
