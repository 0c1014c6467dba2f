// The stream's audio output (the default audio device).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/client/records.h"

namespace pelora::stream::audio {

class AudioOutput {
 public:
  explicit AudioOutput(std::function<void(const std::string&)> log);
  ~AudioOutput();
  void Push(const pelora::client::AudioFrame& frame);
  uint32_t DroppedCount() const;
  void Stop();
};

}  // namespace pelora::stream::audio
