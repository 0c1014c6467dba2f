// Plays the stream's decoded audio on the default output device: a short
// queue of PCM buffers filled on the audio receive thread, and a render
// thread of its own that feeds the device's shared, event-driven stream
// (30 ms buffer) under the "Pro Audio" scheduler task. The render thread maps
// the stream's channels onto the device's (downmixing surround to stereo),
// resamples to the device's mix rate and writes float or 16-bit samples.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/client/records.h"

namespace pelora::stream::audio {

// The queue's bound: past it the oldest buffer is dropped.
inline constexpr size_t kQueueBuffers = 10;

class AudioOutput {
 public:
  // `log` receives the output's diagnostic lines ("audio: ..."); may be empty.
  explicit AudioOutput(std::function<void(const std::string&)> log);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Copies the frame's PCM into the queue; the first usable frame starts the
  // render thread. Called on the audio receive thread.
  void Push(const pelora::client::AudioFrame& frame);
  // Buffers dropped because the queue was full.
  uint32_t DroppedCount() const;
  // Ends playback: the render thread is joined, the queue emptied, and every
  // later frame ignored. Not on the render thread.
  void Stop();

  // Writes `frames` output frames of `mixChannels` channels from the queue
  // into `dest` (floats, or 16-bit samples), resampling from the stream's
  // rate to `mixRate`; gives how many it wrote before the queue ran dry. The
  // render thread's step, public for its tests.
  uint32_t Fill(uint8_t* dest, uint32_t frames, uint32_t mixChannels, uint32_t mixRate, bool isFloat);

  struct State;

 private:
  void RenderThread();
  std::unique_ptr<State> state_;
};

// One stream frame mapped onto an output frame: `src` holds `srcChannels`
// samples in the stream's order, `out` receives `outChannels` in the
// device's order (downmixed when the device has fewer channels).
void MapChannels(const float* src, uint32_t srcChannels, float* out, uint32_t outChannels);

}  // namespace pelora::stream::audio
