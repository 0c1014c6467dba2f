// The whole test streaming host: the HTTP side (pairing, app list, launch),
// the RTSP server, the ENet control peer and the video and audio senders,
// wired so that one client stream runs every stage against it. After PLAY a
// media thread waits for the client's pings, then sends the H.264 clip at
// the configured frame rate and the audio tone in step with it.
//
//   HostSession host;
//   host.start();
//   ports = host.ports();  // for the client's launch
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "testing/streamhost/audio_sender.h"
#include "testing/streamhost/control_peer.h"
#include "testing/streamhost/host_http.h"
#include "testing/streamhost/media_fixtures.h"
#include "testing/streamhost/rtsp_server.h"
#include "testing/streamhost/video_sender.h"
#include "testing/udp_relay/udp_relay.h"

namespace pelora::testing::streamhost {

struct HostSessionOptions {
  int frames = 60;  // video frames sent per stream; 0 = until stopped
  int fps = 60;
  int width = 320;
  int height = 240;
  int audioBlocks = 60;   // 20 ms blocks of four packets; 0 = until stopped
  bool ipv6Rtsp = false;  // the RTSP server listens on ::1
  // Audio is sent encrypted only when the key is given here, since the
  // sender's key is fixed when it is made; tests then seed the launched
  // session with the same key.
  std::vector<uint8_t> audioKey;
  uint32_t audioKeyId = 0;
  // Listen as a real host does, from one base port P: HTTP P, RTSP P + 21,
  // video P + 9, control P + 10, audio P + 11 (HTTPS on a free port), so a
  // client that derives the ports from P reaches them. Another P is picked
  // when one of those ports is taken.
  bool fromBasePort = false;
  // The HTTP side's options: a host that comes back with the TLS leaf of an
  // earlier one keeps the client's pin.
  StreamHostOptions http;
  // Pictures between IDR frames in the clip.
  int gop = 60;
  // Encodes each picture as it is sent, and sends the next one as an IDR
  // frame after each IDR-frame request from the client (as a real host
  // does), so that with a long gop the stream recovers from a loss only
  // because the client asked.
  bool answerIdrRequests = false;
  // With answerIdrRequests: the first this many requests after the stream's
  // first frame go unanswered, as if the host had not heard them.
  // With answerIdrRequests: the request the client makes on connecting is
  // answered with the second frame, as a real host does (otherwise it is
  // taken as made before the stream and left unanswered).
  bool answerConnectingRequest = false;
  uint32_t ignoreIdrRequests = 0;
  // The host starts its frame numbering again, as one that re-creates its
  // encoder does: at its first `times` answers to IDR-frame requests (with
  // answerIdrRequests), or once at its first key frame from this picture on
  // (-1: never). That frame is numbered `restartBack` below the one it
  // would have had (at least 1).
  struct RestartNumbering {
    bool atFirstAnswer = false;
    int times = 1;
    int atPicture = -1;
    uint32_t restartBack = 0;
  } restartNumbering;
  // The audio's first sequence number, and the host starting its audio
  // numbering again before block `atBlock` (0-based; -1: never), `back`
  // packets below the number it would have had.
  uint16_t audioFirstSequence = 0;
  struct AudioRestart {
    int atBlock = -1;
    uint16_t back = 0;
  } audioRestart;
  // Each video frame also waits for its release (releaseVideoFrame), on top
  // of the frame rate's pacing: a test that settles the client between
  // frames gets the same stream whatever the load on the machine.
  bool gatedVideo = false;
  // A lossy network in front of the video or control stream: the client is
  // told the relay's port instead of the sender's or the control peer's.
  std::optional<relay::UdpRelayOptions> videoRelay;
  std::optional<relay::UdpRelayOptions> controlRelay;
  std::optional<relay::UdpRelayOptions> audioRelay;
};

// One video frame as the media thread sent it.
struct SentFrame {
  uint32_t frameNumber = 0;  // 0: it did not fit and was not sent
  int picture = 0;           // the clip's picture number (its 90 kHz time is picture x 1500)
  bool idr = false;
  bool answer = false;  // made an IDR frame because the client asked
  std::chrono::steady_clock::time_point at;
};

// The ports the client launch uses for this host, in the order of the client's HostPorts.
struct HostSessionPorts {
  uint16_t httpPort = 0;
  uint16_t httpsPort = 0;
  uint16_t rtspPort = 0;
  uint16_t videoPort = 0;
  uint16_t controlPort = 0;
  uint16_t audioPort = 0;
};

class HostSession {
 public:
  explicit HostSession(HostSessionOptions options = {});
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  void start();  // throws std::runtime_error on failure
  void stop();

  HostSessionPorts ports() const;
  uint16_t basePort() const { return basePort_; }  // 0 unless fromBasePort
  StreamHost& http() { return http_; }
  HostState& state() { return http_.state(); }
  RtspServer& rtsp() { return rtsp_; }
  ControlPeer& control() { return control_; }

  uint32_t framesSent() const { return framesSent_.load(); }
  // With gatedVideo: lets one more video frame go once its time has come.
  void releaseVideoFrame();
  // Video frames the media thread has dealt with (sent, or found too big to send).
  uint32_t videoFramesHandled() const { return framesHandled_.load(); }
  // Datagrams the video sender has sent so far.
  uint64_t videoDatagramsSent() const { return video_ ? video_->datagramsSent() : 0; }
  // Bytes of the video datagrams sent, once the media thread has ended.
  uint64_t videoBytesSent() const { return video_ ? video_->bytesSent() : 0; }
  std::vector<SentFrame> sentFrames() const;
  // IDR-frame requests the host has answered with an IDR frame.
  uint32_t idrAnswers() const { return idrAnswers_.load(); }
  // CPU time the media thread (encoding, packetizing, sending) used, once it has ended.
  double mediaCpuMs() const { return mediaCpuMs_.load(); }
  relay::UdpRelay* videoRelay() { return videoRelay_.get(); }
  relay::UdpRelay* controlRelay() { return controlRelay_.get(); }
  relay::UdpRelay* audioRelay() { return audioRelay_.get(); }
  uint64_t audioBlocksSent() const { return audioBlocks_.load(); }
  const std::vector<H264AccessUnit>& clip() const { return clip_; }
  // Waits (bounded) until the media thread has sent everything it was to send.
  bool waitForMediaDone(std::chrono::milliseconds timeout);
  bool mediaStarted() const { return mediaStarted_.load(); }
  // When the first video frame's datagrams went out (steady-clock nanoseconds; 0 before).
  int64_t firstVideoSentNs() const { return firstVideoSentNs_.load(); }

 private:
  void onPlay();
  void sendMedia();

  HostSessionOptions options_;
  StreamHost http_;
  RtspServer rtsp_;
  ControlPeer control_;
  std::unique_ptr<VideoSender> video_;
  std::unique_ptr<AudioSender> audio_;
  std::vector<H264AccessUnit> clip_;
  std::unique_ptr<H264LiveEncoder> live_;
  std::unique_ptr<relay::UdpRelay> videoRelay_, controlRelay_, audioRelay_;
  mutable std::mutex sentMutex_;
  std::vector<SentFrame> sent_;
  std::atomic<uint32_t> idrAnswers_{0};
  std::atomic<double> mediaCpuMs_{0};
  std::thread media_;
  uint16_t basePort_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> mediaStarted_{false};
  std::atomic<bool> mediaDone_{false};
  std::atomic<uint32_t> framesSent_{0};
  std::atomic<uint32_t> framesHandled_{0};
  std::atomic<uint64_t> framesReleased_{0};
  std::atomic<int64_t> firstVideoSentNs_{0};
  std::atomic<uint64_t> audioBlocks_{0};
  std::mutex mediaMutex_;
  std::condition_variable mediaCv_;
};

}  // namespace pelora::testing::streamhost
