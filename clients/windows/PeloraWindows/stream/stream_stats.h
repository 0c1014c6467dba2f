// The statistics of one stream: written by the controller, the decode worker
// and the renderer from their threads, read by the overlay through snapshots
// that reset the per-interval counters. The overlay is the text panel over the
// stream that shows them twice a second while it is visible.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/client/records.h"
#include "platform/dispatcher.h"
#include "platform/ui/controls.h"

namespace pelora::stream {

struct StatsSnapshot {
  uint32_t width = 0, height = 0;
  std::wstring codec;
  std::wstring decoderName;
  double receivedFps = 0, decodeFps = 0, renderFps = 0;
  double decodeMs = 0, renderMs = 0, queueMs = 0;  // averages; 0 without samples
  uint32_t decodeDrops = 0, audioDrops = 0;
  int32_t connectionStatus = -1;
  std::wstring lastLog;
  bool networkValid = false;
  double hostLatencyMs = 0, rttMs = 0, rttVarianceMs = 0, lossPercent = 0, bitrateMbps = 0;
};

class StreamStats {
 public:
  StreamStats();

  void SetVideoInfo(uint32_t width, uint32_t height, const std::wstring& codec);
  void SetDecoderName(const std::wstring& name);
  void SetNetwork(double hostLatencyMs, double rttMs, double rttVarianceMs, double lossPercent, double bitrateMbps);
  void SetLastLog(const std::wstring& line);
  void AddQueueTime(double ms);
  void AddDecodeTime(double ms);
  void AddRenderTime(double ms);
  void AddUnitReceived() {
    unitsReceived_.fetch_add(1, std::memory_order_relaxed);
    totalReceived_.fetch_add(1, std::memory_order_relaxed);
  }
  void SetDecodeDrops(uint32_t n) { decodeDrops_.store(n, std::memory_order_relaxed); }
  void SetAudioDrops(uint32_t n) { audioDrops_.store(n, std::memory_order_relaxed); }
  void SetConnectionStatus(int32_t s) { connectionStatus_.store(s, std::memory_order_relaxed); }
  int32_t ConnectionStatus() const { return connectionStatus_.load(std::memory_order_relaxed); }

  // The picture over time, for the connection's quality (snapshots do not
  // reset it): frames are due at `frameRate` from now on (each start of a
  // stream), every presented frame is noted by AddRenderTime, and frames
  // the decode worker throws away whole are counted here.
  void StartPresentation(uint32_t frameRate);
  void CountDiscarded() { discarded_.fetch_add(1, std::memory_order_relaxed); }
  // Frames discarded, frame periods due since the start and how many of
  // them passed without a new picture (any thread, platform clock).
  pelora::client::PresentationCounts Presentation();

  // Rates and averages since the previous snapshot; resets the interval.
  StatsSnapshot Snapshot();

  // Totals since construction, for tests and benchmarks (snapshots do not reset them).
  uint64_t TotalDecoded() const { return totalDecoded_.load(); }
  uint64_t TotalPresented() const { return totalPresented_.load(); }
  uint64_t TotalReceived() const { return totalReceived_.load(); }

 private:
  std::mutex mu_;
  uint32_t width_ = 0, height_ = 0;
  std::wstring codec_;
  std::wstring decoderName_;
  std::atomic<uint32_t> unitsReceived_{0}, framesDecoded_{0}, framesPresented_{0};
  double decodeSum_ = 0;
  uint32_t decodeCount_ = 0;
  double renderSum_ = 0;
  uint32_t renderCount_ = 0;
  double queueSum_ = 0;
  uint32_t queueCount_ = 0;
  std::atomic<uint32_t> decodeDrops_{0}, audioDrops_{0};
  std::atomic<int32_t> connectionStatus_{-1};
  std::wstring lastLog_;
  bool networkValid_ = false;
  double hostLatencyMs_ = 0, rttMs_ = 0, rttVarianceMs_ = 0, lossPercent_ = 0, bitrateMbps_ = 0;
  int64_t lastSnapshotNs_ = 0;
  std::atomic<uint64_t> totalDecoded_{0}, totalPresented_{0}, totalReceived_{0};
  std::atomic<uint64_t> discarded_{0};
  // Under mu_: the presentation clock. A gap between pictures of n frame
  // periods (rounded) leaves n - 1 of them without a picture.
  int64_t presentationStartNs_ = -1;
  int64_t lastPresentNs_ = -1;  // the last picture, or the start before the first
  int64_t framePeriodNs_ = 0;
  uint64_t unshownFrames_ = 0;  // in the gaps closed so far
};

// The overlay's text: one "label: value" line per figure.
std::wstring FormatStats(const StatsSnapshot& s);

class StatsOverlay {
 public:
  StatsOverlay(StreamStats* source, pelora::platform::DispatcherQueue queue, std::function<void()> tick);
  ~StatsOverlay();
  StatsOverlay(const StatsOverlay&) = delete;
  StatsOverlay& operator=(const StatsOverlay&) = delete;

  pelora::platform::xaml::Ref<pelora::platform::xaml::UIElement> Element() const;
  void SetVisible(bool visible);
  void Toggle();
  bool Visible() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelora::stream
