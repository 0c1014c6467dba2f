// Real media for the senders, made at test time: an H.264 clip encoded with
// libavcodec (libx264) from a moving synthetic picture, and a sine tone.
#pragma once

#include <cstdint>
#include <vector>

namespace pelora::testing::streamhost {

struct H264AccessUnit {
  std::vector<uint8_t> bytes;  // Annex B, start codes included
  bool idr = false;
};

// `frames` access units of a width x height clip with an IDR every `gop`
// frames and no B-frames (decode order = presentation order). Empty when no
// H.264 encoder is available.
std::vector<H264AccessUnit> makeH264Clip(int frames, int width = 320, int height = 240, int gop = 60);

// Encodes the clip's pictures one at a time, as a live host does, so that a
// picture can be sent as an IDR frame when the client asks for one. Same
// settings as makeH264Clip; one access unit per picture.
class H264LiveEncoder {
 public:
  H264LiveEncoder(int width, int height, int gop);
  ~H264LiveEncoder();
  H264LiveEncoder(const H264LiveEncoder&) = delete;
  H264LiveEncoder& operator=(const H264LiveEncoder&) = delete;

  bool ready() const { return ready_; }
  // Picture number `index`; forceIdr makes it an IDR frame. Empty bytes on failure.
  H264AccessUnit encode(int index, bool forceIdr);

 private:
  struct State;
  State* s_ = nullptr;
  bool ready_ = false;
};

// The clip's picture number `index` in planar 4:2:0 (chroma planes of
// width/2 x height/2): what the encoder was given, for tests that compare
// decoded pictures against their source.
void paintClipFrame(uint8_t* y, int yStride, uint8_t* u, uint8_t* v, int chromaStride, int width, int height,
                    int index);

// True when the Annex B bytes hold an IDR slice (NAL type 5).
bool containsIdr(const std::vector<uint8_t>& annexB);

// Interleaved 16-bit PCM of a sine tone, the same on every channel.
std::vector<int16_t> sineTone(double frequencyHz, double amplitude, uint32_t sampleRate, uint32_t channels,
                              uint64_t samplesPerChannel, uint64_t startSample = 0);

}  // namespace pelora::testing::streamhost
