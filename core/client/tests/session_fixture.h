// A listener that records everything a stream session reports, in order,
// with bounded waits; and helpers that point a session at the test host.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/client/crypto.h"
#include "core/client/records.h"
#include "core/client/session.h"
#include "testing/streamhost/host_session.h"

namespace session_test {

namespace sh = pelora::testing::streamhost;
using namespace pelora::client;

class EventListener : public IStreamListener {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "start:X", "done:X", "fail:X:code", "started", "term:code"
  std::vector<std::string> lines;
  std::vector<std::vector<uint8_t>> units;
  uint32_t audioFrames = 0;
  std::vector<std::string> clipboard;
  std::vector<std::vector<int>> rumbles;
  std::vector<CursorShape> cursors;
  std::vector<std::vector<uint8_t>> cursorPixels;
  std::vector<int> statuses;
  int terminations = 0;
  int lastTermination = 0;
  bool started = false;
  std::function<void(const std::string&)> onEvent;  // runs on the reporting thread, outside the lock
  int inFlight = 0;                                 // callbacks that have not returned yet

  // Held for the whole of a callback: the listener is not freed while a
  // session thread is still inside it (after its last notify, say).
  struct InCall {
    explicit InCall(EventListener& l) : listener(l) {
      std::lock_guard lk(listener.mu);
      ++listener.inFlight;
    }
    ~InCall() {
      std::lock_guard lk(listener.mu);
      --listener.inFlight;
      listener.cv.notify_all();
    }
    EventListener& listener;
  };

  // Waits until no callback is running. A derived listener calls it in its
  // own destructor, before its members go.
  void waitIdle() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inFlight == 0; });
  }
  ~EventListener() override { waitIdle(); }

  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, deadline, pred);
  }
  bool waitEnded() {
    return waitFor([&] { return started || terminations > 0; });
  }
  bool hasLine(const std::string& part) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> eventList() {
    std::lock_guard lk(mu);
    return events;
  }

  void record(const std::string& e, const std::function<void()>& alsoUnderLock = {}) {
    {
      std::lock_guard lk(mu);
      if (alsoUnderLock) alsoUnderLock();
      events.push_back(e);
    }
    cv.notify_all();
    if (onEvent) onEvent(e);
  }
  void onStageStarting(const std::string& s) override {
    InCall call(*this);
    record("start:" + s);
  }
  void onStageComplete(const std::string& s) override {
    InCall call(*this);
    record("done:" + s);
  }
  void onStageFailed(const std::string& s, uint32_t code) override {
    InCall call(*this);
    record("fail:" + s + ":" + std::to_string(code));
  }
  // The flag and its event change under one lock: a waiter woken by another
  // notification between the two would see the one without the other.
  void onConnectionStarted() override {
    InCall call(*this);
    record("started", [&] { started = true; });
  }
  void onConnectionTerminated(int code) override {
    InCall call(*this);
    record("term:" + std::to_string(code), [&] {
      ++terminations;
      lastTermination = code;
    });
  }
  void onConnectionStatusUpdate(int status) override {
    InCall call(*this);
    std::lock_guard lk(mu);
    statuses.push_back(status);
    cv.notify_all();
  }
  void onLogMessage(const std::string& text) override {
    InCall call(*this);
    std::lock_guard lk(mu);
    lines.push_back(text);
    cv.notify_all();
  }
  void onVideoUnit(const VideoDecodeUnit& u) override {
    InCall call(*this);
    std::lock_guard lk(mu);
    units.emplace_back(u.data, u.data + u.size);
    cv.notify_all();
  }
  int onAudioFrame(const AudioFrame&) override {
    InCall call(*this);
    std::lock_guard lk(mu);
    ++audioFrames;
    cv.notify_all();
    return 0;
  }
  void onRumble(int c, int l, int h) override {
    InCall call(*this);
    std::lock_guard lk(mu);
    rumbles.push_back({c, l, h});
    cv.notify_all();
  }
  void onCursorShape(const CursorShape& s) override {
    InCall call(*this);
    std::lock_guard lk(mu);
    cursors.push_back(s);
    cursorPixels.emplace_back(s.pixels ? std::vector<uint8_t>(s.pixels, s.pixels + s.width * s.height * 4)
                                       : std::vector<uint8_t>{});
    cursors.back().pixels = nullptr;
    cv.notify_all();
  }
  void onClipboardText(const std::string& t) override {
    InCall call(*this);
    std::lock_guard lk(mu);
    clipboard.push_back(t);
    cv.notify_all();
  }
};

// A configuration for the host session with a fresh key, and the host told
// of that key as a launch would have told it.
inline SessionConfig configFor(sh::HostSession& host, const std::string& address = "127.0.0.1") {
  SessionConfig c;
  const auto p = host.ports();
  c.host = address;
  c.ports.httpPort = p.httpPort;
  c.ports.httpsPort = p.httpsPort;
  c.ports.rtspPort = p.rtspPort;
  c.ports.audioPort = p.audioPort;
  c.key = crypto::randomBytes(16);
  c.keyId = 7;
  c.videoFormat = 0;
  c.width = 320;
  c.height = 240;
  c.bitrateKbps = 5000;
  sh::LaunchedSession s;
  s.appId = 1;
  s.key = c.key;
  s.keyId = c.keyId;
  host.state().with([&](sh::HostData& d) {
    d.session = s;
    return 0;
  });
  return c;
}

inline std::vector<std::string> expectedStages() {
  std::vector<std::string> out;
  for (const char* s : kSessionStages) {
    out.push_back(std::string("start:") + s);
    out.push_back(std::string("done:") + s);
  }
  out.push_back("started");
  return out;
}

}  // namespace session_test
