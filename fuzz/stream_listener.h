// What the stream fuzzers share: a listener that reads every byte it is handed (so the sanitizer sees
// a unit or image that points past its buffer) and the split of one input into several datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/client/records.h"

namespace pelora::fuzz {

class TouchingListener : public pelora::client::IStreamListener {
 public:
  uint64_t sum = 0;
  void onStageStarting(const std::string&) override {}
  void onStageComplete(const std::string&) override {}
  void onStageFailed(const std::string&, uint32_t) override {}
  void onConnectionStarted() override {}
  void onConnectionTerminated(int) override {}
  void onConnectionStatusUpdate(int) override {}
  // Log lines may come from a receiver's I/O thread as well: nothing is kept of them.
  void onLogMessage(const std::string&) override {}
  void onVideoUnit(const pelora::client::VideoDecodeUnit& u) override { touch(u.data, u.size); }
  int onAudioFrame(const pelora::client::AudioFrame& f) override {
    touch(reinterpret_cast<const uint8_t*>(f.samples), uint64_t{f.samplesPerChannel} * f.channels * 2);
    return 0;
  }
  void onRumble(int, int, int) override {}
  void onCursorShape(const pelora::client::CursorShape& s) override {
    if (s.hasImage) touch(s.pixels, uint64_t{s.width} * s.height * 4);
  }
  void onClipboardText(const std::string& text) override { sum += text.size(); }

 private:
  void touch(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) sum += p[i];
  }
};

// The input as a sequence of records, each a little-endian 16-bit length and that many bytes (the
// last one cut short where the input ends).
inline std::vector<std::vector<uint8_t>> splitRecords(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    if (n > size - at) n = size - at;
    out.emplace_back(data + at, data + at + n);
    at += n;
  }
  return out;
}

}  // namespace pelora::fuzz
