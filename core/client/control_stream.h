// The stream's control channel: AES-128-GCM sealed messages over the ENet
// control transport. It sends the periodic messages, IDR requests, input
// packets and clipboard text, and hands the host's termination, rumble,
// cursor and clipboard messages to the listener. After the connection all
// of its work runs on the transport's service thread; other threads only
// fill its queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/client/records.h"

namespace pelora::client::net {
class IControlTransport;
}

namespace pelora::client::control {

struct ControlStreamConfig {
  std::string host;
  uint16_t port = 0;
  uint32_t connectData = 0;
  std::vector<uint8_t> key;  // the session key; must be 16 bytes
  int connectTimeoutMs = 5000;
  uint32_t peerTimeoutMs = 10000;  // the host is taken as gone after this long without a word from it
  int qualityCheckMs = 3000;       // 0: the quality check is not scheduled
  uint32_t frameRate = 60;         // the stream's: the host answers an IDR-frame request on its next frame
};

// Message types.
inline constexpr uint16_t kPeriodicA = 0x0200;
inline constexpr uint16_t kPeriodicB = 0x0201;
inline constexpr uint16_t kIdrRequest = 0x0302;
inline constexpr uint16_t kStartB = 0x0307;
inline constexpr uint16_t kInput = 0x0206;
inline constexpr uint16_t kTermination = 0x0109;
inline constexpr uint16_t kRumble = 0x010b;
inline constexpr uint16_t kCursor = 0x010c;
inline constexpr uint16_t kClipboard = 0x010d;
inline constexpr uint16_t kHdrMode = 0x010e;

inline constexpr size_t kClipboardMaxText = 262144;
inline constexpr size_t kClipboardChunk = 60000;
inline constexpr size_t kClipboardMaxQueued = 32;
// Once this many input packets wait, pointer packets are merged (below).
inline constexpr size_t kInputQueueLimit = 256;
// Past either of these the host has stopped taking input for good: the
// queue gives up and the stream ends.
inline constexpr size_t kInputQueueMaxEntries = 65536;
inline constexpr size_t kInputQueueMaxBytes = 16 * 1024 * 1024;
// The largest payload one message holds: the frame counts tag, type, length
// and payload in 16 bits.
inline constexpr size_t kMaxPayload = 65535 - 16 - 4;

// Frames completed and lost by the video receiver since the stream began,
// and what became of them after it (PresentationCounts).
struct FrameCounts {
  uint64_t completed = 0;
  uint64_t lost = 0;
  uint64_t discarded = 0;
  uint64_t dueFrames = 0;
  uint64_t unshownFrames = 0;
};

// The loss ratio of one quality window, from the counts at its start and
// end: the share of frames lost or thrown away before they were shown, or
// the share of the window's frame periods without a new picture, whichever
// is worse. A window without any frame is as bad as its time without a
// picture says.
double windowLoss(const FrameCounts& before, const FrameCounts& now);

// The clipboard chunks a text is sent as; empty when it is empty or too long.
std::vector<std::vector<uint8_t>> clipboardChunks(const std::string& text);

// The connection-quality rule: fed one loss ratio per window, it yields the
// status to report (0 good, 1 poor) or -1 when nothing is to be reported.
class QualityCheck {
 public:
  int evaluate(double lossRatio);
  int status() const { return status_; }

 private:
  bool first_ = true;
  int status_ = -1;
  bool high_ = false;
};

// Incoming clipboard transfers. add() gives 1 when a text is complete
// (text() holds it), 0 while in progress and -1 when the chunk is rejected.
class ClipboardReassembly {
 public:
  int add(const uint8_t* data, size_t size);
  const std::string& text() const { return delivered_; }

 private:
  void reset();
  std::string text_;
  std::string delivered_;
  uint64_t expected_ = 0;
  bool active_ = false;
};

// The input queue. It never drops a key, button, text or gamepad packet.
// Once kInputQueueLimit packets wait, a pointer move, position or scroll is
// merged into the newest one of its kind since the last such packet (moves
// and scrolls summed, positions replaced by the newest; a move and a
// position keep their order), so a burst of pointer input takes a few
// entries. A push costs the same however long the queue is. Past
// kInputQueueMaxEntries entries or kInputQueueMaxBytes bytes the queue
// gives up: it frees what it holds, refuses everything after, and
// overflowed() is true.
class InputQueue {
 public:
  struct Entry {
    uint8_t channel = 0;
    std::vector<uint8_t> packet;
  };
  // False when the packet was not queued because the queue has given up.
  bool push(std::vector<uint8_t> packet, uint8_t channel);
  std::vector<Entry> take();
  size_t size() const;
  bool overflowed() const;

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  void clearSlots();
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  size_t bytes_ = 0;
  // Per pointer kind (move, position, scroll, horizontal scroll): the index
  // of its newest entry that a later one of that kind may merge into.
  size_t slots_[4] = {kNone, kNone, kNone, kNone};
  bool overflowed_ = false;
};

class ControlStream {
 public:
  using TransportFactory =
      std::function<std::unique_ptr<net::IControlTransport>(std::function<void(const std::string&)> onLine)>;

  ControlStream(ControlStreamConfig&& config, IStreamListener* listener);
  ~ControlStream();
  ControlStream(const ControlStream&) = delete;
  ControlStream& operator=(const ControlStream&) = delete;

  // Replaces the ENet transport (tests); set before init.
  void setTransportFactory(TransportFactory factory) { factory_ = std::move(factory); }
  // Where the quality check reads the video frame counts; may be empty.
  void setFrameCountSource(std::function<FrameCounts()> source);

  bool init();
  void setStopFlag(const std::atomic<bool>* flag) { stopFlag_ = flag; }
  bool start();
  void stop();

  // False when the text was refused: empty, too long, or more than the
  // pending-chunk limit would wait.
  bool sendClipboard(const std::string& text);
  void queueInput(const std::vector<uint8_t>& packet, uint8_t channel);
  // Asks the host for an IDR frame on the next flush. However often it is
  // called, the requests that go out stay bounded: a few at once, then one
  // per kIdrRequestSpacingMs; one asked for meanwhile waits for its turn.
  // While the answer to a request sent may still come (as long as answers
  // took so far, or a round trip and a frame period before the first one,
  // and one frame period more), a new one waits for it: the answer covers
  // every loss before it. So the budget goes to requests whose answer was
  // lost, which are sent as soon as that answer is overdue.
  void requestIdr();
  // The video receiver assembled an IDR frame (any thread): the requests
  // sent or waiting so far are answered.
  void keyFrameArrived();
  // How long after a request its answer is overdue (under the state mutex,
  // or where nothing else runs).
  int64_t idrAnswerWaitMs() const;
  static constexpr int kIdrRequestBurst = 8;
  static constexpr int64_t kIdrRequestSpacingMs = 150;
  // The millisecond clock of that bound (steady time unless a test sets one).
  void setClockForTesting(std::function<int64_t()> nowMs) { nowMs_ = std::move(nowMs); }

  uint32_t roundTripTimeMs() const;
  uint32_t roundTripTimeVarianceMs() const;

  // Service-thread entry points, public so tests can drive them directly.
  void dispatch(uint8_t channel, const uint8_t* data, uint64_t size);
  void flush();
  void qualityTick();
  bool sendMessage(uint16_t type, const std::vector<uint8_t>& payload, uint8_t channel);

 private:
  void onConnected();
  int64_t nowMsLocked() const;
  void onDisconnected();
  void log(const std::string& line);
  void terminateOnce(int code);

  ControlStreamConfig config_;
  IStreamListener* listener_;
  TransportFactory factory_;
  std::unique_ptr<net::IControlTransport> transport_;
  const std::atomic<bool>* stopFlag_ = nullptr;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> terminationReported_{false};
  bool inputOverflowReported_ = false;  // service thread only
  std::mutex stateMutex_;
  bool idrRequested_ = false;
  // The bound on IDR requests: requests that may go out now, and when the
  // next one was added (service thread only).
  double idrAllowance_ = kIdrRequestBurst;
  int64_t idrAllowanceAtMs_ = -1;
  int64_t idrSentAtMs_ = -1;  // the request whose answer is awaited; -1: none
  double idrAnswerMs_ = -1;   // how long answers took, smoothed; -1: none seen yet
  std::function<int64_t()> nowMs_;
  InputQueue input_;
  std::mutex clipboardMutex_;
  std::vector<std::vector<uint8_t>> clipboardQueue_;
  ClipboardReassembly reassembly_;
  uint32_t sendSequence_ = 0;
  uint32_t lastReceived_ = 0;
  bool received_ = false;
  QualityCheck quality_;
  std::mutex sourceMutex_;
  std::function<FrameCounts()> frameCounts_;
  FrameCounts lastCounts_;
  bool haveLastCounts_ = false;
};

}  // namespace pelora::client::control
