// Moves video decoding off the network thread: the receive thread copies each
// unit into a queue of 8 (dropping the oldest unit that is not an IDR frame
// when full) and the worker's own thread decodes them in order, handing each
// picture to the renderer. After any gap in the pictures (a frame the
// receiver lost, a unit the queue shed, a failed decode) it decodes nothing
// until the next IDR frame, so the last good picture stays on screen instead
// of pictures built on a missing reference, and it asks the host for that
// IDR frame at once and again every 500 ms of the platform clock while it
// waits, whatever arrives meanwhile (an IDR frame that does not decode is
// one more gap).
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeloraWindows/stream/video_decoder.h"
#include "core/client/records.h"

namespace pelora::stream {
class StreamStats;
}

namespace pelora::stream::video {

class DecodeWorker {
 public:
  // What the worker needs from its owner beyond the Parts of a decoder:
  // a new device when the one it decodes on is lost (asked once), and the
  // end of the stream when decoding cannot go on.
  struct Hooks {
    std::function<d3d11::com_ptr<d3d11::ID3D11Device>()> recreateDevice;
    std::function<void(const std::wstring&)> endStream;
    // Makes the decoder; tests put their own in. Default: createVideoDecoder.
    std::function<std::unique_ptr<IVideoDecoder>(bool hevc, uint32_t w, uint32_t h, uint32_t fps,
                                                 d3d11::com_ptr<d3d11::ID3D11Device>, IDecodedFrameSink*, LogFn)>
        makeDecoder;
    // Asks the host for an IDR frame; called from the receive thread and the
    // decode thread.
    std::function<void()> requestIdr;
  };

  // While the worker waits for an IDR frame, it asks again this often.
  static constexpr int64_t kIdrRetryNs = 500'000'000;

  DecodeWorker(IDecodedFrameSink* sink, d3d11::com_ptr<d3d11::ID3D11Device> device, uint32_t width, uint32_t height,
               uint32_t frameRate, LogFn log, StreamStats* stats, Hooks hooks = {});
  ~DecodeWorker();
  DecodeWorker(const DecodeWorker&) = delete;
  DecodeWorker& operator=(const DecodeWorker&) = delete;

  void Enqueue(const pelora::client::VideoDecodeUnit& unit);
  // Decodes what is queued, then ends the thread and the decoder. Not on the decode thread.
  // A stopped worker stays stopped: a new start makes a new one.
  void Stop();
  std::wstring DecoderName() const;
  uint32_t DroppedCount() const { return dropped_.load(); }
  // IDR frames the worker asked the host for.
  uint32_t IdrRequestCount() const;

  // Test hooks: hold the decode thread before it takes a unit, and the
  // frame numbers of the queued units.
  void PauseForTesting(bool paused);
  // Waits (bounded) until the decode thread has handled every queued unit.
  bool WaitIdleForTesting();
  std::vector<uint32_t> QueuedFrameNumbersForTesting() const;

 private:
  struct QueuedUnit {
    std::vector<uint8_t> payload;
    uint32_t frameType = 0, frameNumber = 0;
    uint64_t presentationTimeUs = 0;
    uint32_t videoFormat = 0;
    uint8_t flagByte = 0;
    uint32_t count = 1;
    int64_t queuedNs = 0;
    // The unit's place among all units queued: unlike the host's frame
    // numbers, never reused (a host that restarts its numbering reuses
    // those).
    uint64_t ordinal = 0;
  };
  void Run();
  void Decode(QueuedUnit& unit);
  void EndStream(const std::wstring& message);
  void AskForIdr();
  // A unit thrown away before it was shown: the worker's count, and the
  // statistics' count that the connection's quality reads.
  void CountDropped();
  // The gap lies between the units of these ordinals.
  void StartWaitingForIdr(uint64_t gapAfter, uint64_t gapBefore);
  // The request that repeats while the worker waits: a timer on the
  // platform clock, which holds the asker only weakly.
  struct IdrAsker;
  void StartRepeating();
  void StopRepeating();
  static void Repeat(const std::weak_ptr<IdrAsker>& weak, uint64_t generation);
  void Log(const std::wstring& line) const {
    if (log_) log_(line);
  }

  IDecodedFrameSink* sink_;
  StreamStats* stats_;
  d3d11::com_ptr<d3d11::ID3D11Device> device_;
  uint32_t width_, height_, frameRate_;
  LogFn log_;
  Hooks hooks_;
  std::unique_ptr<IVideoDecoder> decoder_;
  bool waitingForIdr_ = true;
  std::atomic<uint32_t> lastTaken_{0};  // frame number of the last unit the decode thread took
  std::atomic<uint64_t> lastTakenOrdinal_{0};
  std::shared_ptr<IdrAsker> asker_;
  uint64_t nextOrdinal_ = 1;                   // under queueMutex_
  std::atomic<uint64_t> askedShedOrdinal_{0};  // the shed unit the receive thread last asked an IDR frame for
  bool deviceRecreated_ = false;
  bool ended_ = false;  // the decoder is gone for good; units are ignored
  std::thread thread_;
  mutable std::mutex queueMutex_;
  std::condition_variable cv_;
  std::deque<QueuedUnit> queue_;
  bool paused_ = false;
  bool busy_ = false;  // the decode thread holds a unit it took
  std::condition_variable idleCv_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stop_{false};
  // Held by Stop and by the start of the thread in Enqueue: a receive thread
  // that starts the worker while another thread stops it would otherwise
  // leave a running thread that no one joins.
  std::mutex lifeMutex_;
  std::atomic<uint32_t> dropped_{0};
  mutable std::mutex nameMutex_;
  std::wstring decoderName_;
};

}  // namespace pelora::stream::video
