// Records that cross between a stream session and its owner, and the listener
// interface through which the session and its components report.
//
// Everything here is plain data with default member values; the session copies
// a SessionConfig whole when it starts. Pointers inside VideoDecodeUnit,
// AudioFrame and CursorShape are valid only for the duration of the listener
// call that receives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelora::client {

// The streaming host's ports. The caller takes the actual values from the
// service's description of the machine; these are the host's defaults.
struct HostPorts {
  uint16_t httpPort = 47989;     // plain host API requests
  uint16_t httpsPort = 47984;    // TLS host API requests
  uint16_t rtspPort = 48010;     // RTSP handshake (name resolution and TCP)
  uint16_t videoPort = 47998;    // written into the session description offer
  uint16_t controlPort = 47999;  // not read by the session: the handshake names it
  uint16_t audioPort = 48000;    // audio receiver
  uint16_t micPort = 48002;      // microphone; not read by the client
};

// What one stream needs; filled by the launch of an application on the host.
struct SessionConfig {
  std::string host;  // host name or address of the streaming host
  HostPorts ports;
  std::vector<uint8_t> key;  // 16-byte session key handed to the host at launch
  uint32_t keyId = 0;        // key id handed to the host at launch
  uint32_t videoFormat = 1;  // 1 = HEVC, 0 = H.264
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 60;
  uint32_t bitrateKbps = 0;
  bool encryptedRtsp = false;      // RTSP exchange is framed and encrypted
  bool clientFeatureBit0 = false;  // bit 0 of the client feature flags in the offer
  bool clientFeatureBit1 = false;  // bit 1 of the client feature flags in the offer
};

// One statistics snapshot. When `valid` is false every other field is 0.
struct SessionStats {
  bool valid = false;
  double rttMs = 0;
  double rttVarianceMs = 0;
  double frameLossPercent = 0;   // lost x 100 / (completed + lost), whole stream
  double hostLatencyMs = 0;      // smoothed host processing latency
  double framesPerSecond = 0;    // since the previous snapshot
  double megabitsPerSecond = 0;  // video + audio datagram bytes since the previous snapshot
};

// What the side that shows the pictures knows of them, since the stream
// began: frames it threw away whole (waiting for an IDR frame, or shed by a
// slow decoder), the frame periods that passed at the stream's frame rate,
// and how many of those passed without a new picture.
struct PresentationCounts {
  uint64_t discarded = 0;
  uint64_t dueFrames = 0;
  uint64_t unshownFrames = 0;
};

// One assembled video frame (Annex B bitstream).
struct VideoDecodeUnit {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint32_t frameType = 0;  // 1 = IDR frame, 0 = other
  uint32_t frameNumber = 0;
  uint64_t presentationTimeUs = 0;  // RTP timestamp x 1000 / 90
  uint32_t videoFormat = 0;         // the config's video format (1 = HEVC)
  uint8_t flagByte = 0;             // always 0; copied through unchanged
  uint32_t count = 1;               // always 1; the presentation side reads it as the colour space (BT.709)
};

// One block of decoded PCM, interleaved signed 16-bit samples.
struct AudioFrame {
  const int16_t* samples = nullptr;
  uint32_t samplesPerChannel = 0;
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
};

// A cursor image from the host. With an image, `pixels` points to
// width x height x 4 bytes exactly as the host sent them; without one it is null.
struct CursorShape {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hotX = 0;
  uint32_t hotY = 0;
  bool hasImage = false;
};

// Implemented by the owner of a stream session. Every call is synchronous on
// the reporting thread (lifecycle, control service, video or audio receive
// thread), so an implementation hands longer work to its own threads.
class IStreamListener {
 public:
  virtual ~IStreamListener() = default;
  virtual void onStageStarting(const std::string& stage) = 0;
  virtual void onStageComplete(const std::string& stage) = 0;
  virtual void onStageFailed(const std::string& stage, uint32_t code) = 0;
  virtual void onConnectionStarted() = 0;
  virtual void onConnectionTerminated(int code) = 0;
  virtual void onConnectionStatusUpdate(int status) = 0;  // 0 good, 1 poor
  virtual void onLogMessage(const std::string& text) = 0;
  virtual void onVideoUnit(const VideoDecodeUnit& unit) = 0;
  // The receiver ignores the result (the stream controller returns its audio output's dropped-buffer count).
  virtual int onAudioFrame(const AudioFrame& frame) = 0;
  virtual void onRumble(int controller, int lowFrequency, int highFrequency) = 0;
  virtual void onCursorShape(const CursorShape& shape) = 0;
  virtual void onClipboardText(const std::string& text) = 0;  // UTF-8
};

}  // namespace pelora::client

namespace pelora::linux_client {

// Outcome of launching an application on the host: on success `config` holds
// everything a stream session needs; on failure `error` says why.
struct LaunchResult {
  bool ok = false;
  std::string error;
  pelora::client::SessionConfig config;
};

}  // namespace pelora::linux_client
