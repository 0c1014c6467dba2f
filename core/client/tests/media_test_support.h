// A stream listener that records what the media receivers report, with
// bounded waits for the receive thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/gf256.h"
#include "core/client/records.h"

namespace pelora::client::testsupport {

// Holds its own copy of the bitstream, so a test can compare the bytes after the callback that
// delivered them has returned.
struct ReceivedUnit {
  std::vector<uint8_t> bytes;
  uint32_t frameType = 0;
  uint32_t frameNumber = 0;
  uint64_t presentationTimeUs = 0;
  uint32_t videoFormat = 0;
};

// The receive thread writes these fields through the callbacks while a test reads them, so mu
// guards them all. Read a field directly only inside a waitFor predicate or once the receiver has
// stopped.
class RecordingListener : public IStreamListener {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ReceivedUnit> units;
  std::vector<std::string> lines;
  std::vector<int16_t> pcm;  // every audio frame, appended
  uint32_t audioFrames = 0;
  uint32_t audioChannels = 0;
  uint32_t audioRate = 0;
  std::vector<uint32_t> samplesPerFrame;

  // The predicate runs with mu held, so it must read the fields directly: calling unitCount() or
  // hasLine() from it would lock mu a second time. Returns the predicate's last result, so false
  // means the deadline passed with it still unmet.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, deadline, pred);
  }
  size_t unitCount() {
    std::lock_guard lk(mu);
    return units.size();
  }
  // Matches any part of a line and looks only at what has been logged so far; it does not wait.
  bool hasLine(const std::string& part) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  void onStageStarting(const std::string&) override {}
  void onStageComplete(const std::string&) override {}
  void onStageFailed(const std::string&, uint32_t) override {}
  void onConnectionStarted() override {}
  void onConnectionTerminated(int) override {}
  void onConnectionStatusUpdate(int) override {}
  void onLogMessage(const std::string& text) override {
    std::lock_guard lk(mu);
    lines.push_back(text);
    cv.notify_all();
  }
  void onVideoUnit(const VideoDecodeUnit& u) override {
    std::lock_guard lk(mu);
    units.push_back({std::vector<uint8_t>(u.data, u.data + u.size), u.frameType, u.frameNumber, u.presentationTimeUs,
                     u.videoFormat});
    cv.notify_all();
  }
  int onAudioFrame(const AudioFrame& f) override {
    std::lock_guard lk(mu);
    // samplesPerChannel counts one channel, so 240 samples in 2 channels append 480 values.
    pcm.insert(pcm.end(), f.samples, f.samples + static_cast<size_t>(f.samplesPerChannel) * f.channels);
    ++audioFrames;
    // Channels and rate keep only the latest frame's values, while samplesPerFrame gains one entry
    // per frame.
    audioChannels = f.channels;
    audioRate = f.sampleRate;
    samplesPerFrame.push_back(f.samplesPerChannel);
    cv.notify_all();
    return 0;
  }
  void onRumble(int, int, int) override {}
  void onCursorShape(const CursorShape&) override {}
  void onClipboardText(const std::string&) override {}
};

// Names a row of a table run once per arithmetic kernel.
inline std::string KernelName(const ::testing::TestParamInfo<fec::Kernel>& info) {
  // GoogleTest appends the result to the test's name, so each must be unique and made of letters,
  // digits or underscores.
  switch (info.param) {
    case fec::Kernel::Scalar:
      return "scalar";
    case fec::Kernel::Ssse3:
      return "ssse3";
    case fec::Kernel::Avx2:
      return "avx2";
    case fec::Kernel::Gfni:
      return "gfni";
  }
  return "unknown";
}

}  // namespace pelora::client::testsupport
