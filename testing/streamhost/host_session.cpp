/*
 * Assembles a whole streaming host from the HTTP, RTSP and control servers, a video and an audio
 * sender and optional UDP relays, then plays a test stream through it. Starting prepares the
 * pictures, opens the ports and tells the RTSP side which ones to announce; a PLAY request then
 * launches the single media thread. That thread paces frames and audio blocks and keeps a record
 * of the frames. Tests steer and watch it through atomic counters, a condition variable and the
 * locked frame list.
 */
#include "testing/streamhost/host_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/streamhost/host_crypto.h"

namespace pelora::testing::streamhost {

// rtsp_ and control_ work on the state owned by http_, so http_ has to be constructed before them.
HostSession::HostSession(HostSessionOptions options)
    : options_(std::move(options)),
      http_(options_.http),
      rtsp_(http_.state(), options_.ipv6Rtsp),
      control_(http_.state()) {}

HostSession::~HostSession() { stop(); }

namespace {
// True when the loopback port can be bound now (TCP or UDP).
bool PortFree(uint16_t port, bool tcp) {
  // Tries a real bind and gives the port up again, so the answer holds only for that moment.
  // Failing to get a socket counts as not free.
  const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Base ports come from 20000-59000 unless PELORA_TEST_PORTS ("LOW-HIGH") narrows them, for a machine
// whose other services or test runs hold ports in that range. The ports used reach base + 21.
std::pair<int, int> BasePortRange() {
  const char* text = std::getenv("PELORA_TEST_PORTS");
  if (text == nullptr || *text == '\0') return {20000, 59000};
  int low = 0;
  int high = 0;
  char dash = 0;
  char rest = 0;
  // The last %c catches trailing text: "20000-30000" converts three fields, "20000-30000x" four.
  // The upper limit 65514 keeps base + 21 within 65535.
  if (std::sscanf(text, "%d%c%d%c", &low, &dash, &high, &rest) != 3 || dash != '-' || low < 1024 || high < low ||
      high > 65535 - 21)
    throw std::runtime_error("host session: PELORA_TEST_PORTS must read LOW-HIGH, from 1024 to 65514");
  return {low, high};
}

uint16_t PickBasePort() {
  const auto [low, high] = BasePortRange();
  std::random_device seed;
  std::mt19937 rng(seed());
  // A random start, then every port in turn, so a narrow range is searched whole.
  const int span = high - low + 1;
  const int start = std::uniform_int_distribution<int>(0, span - 1)(rng);
  // Wraps round inside the range: with 20000-20009 and start 7 it tries 20007, 20008, 20009, then
  // 20000. At most 4000 bases are tried.
  for (int attempt = 0; attempt < std::min(span, 4000); ++attempt) {
    const auto p = static_cast<uint16_t>(low + (start + attempt) % span);
    // Must match the offsets start() uses: 0 for HTTP and 21 for RTSP over TCP; 9 for video, 10
    // for control and 11 for audio over UDP. The TLS port is not part of the block.
    if (PortFree(p, true) && PortFree(p + 21, true) && PortFree(p + 9, false) && PortFree(p + 10, false) &&
        PortFree(p + 11, false))
      return p;
  }
  throw std::runtime_error("host session: no free base port");
}
}  // namespace

void HostSession::start() {
  // Key frames on request need an encoder at work during the stream; otherwise a clip encoded in
  // advance is enough.
  if (options_.answerIdrRequests) {
    live_ = std::make_unique<H264LiveEncoder>(options_.width, options_.height, options_.gop);
    if (!live_->ready()) throw std::runtime_error("host session: no H.264 encoder for the clip");
  } else {
    // The clip holds at most 120 pictures, which sendMedia repeats: frames = 30 makes 30, while
    // 500, 0 or a negative count makes 120.
    clip_ = makeH264Clip(std::max(1, options_.frames > 0 ? std::min(options_.frames, 120) : 120), options_.width,
                         options_.height, options_.gop);
    if (clip_.empty()) throw std::runtime_error("host session: no H.264 encoder for the clip");
  }
  basePort_ = options_.fromBasePort ? PickBasePort() : 0;
  // Without a base port each offset gives 0, so no fixed port is requested.
  const auto at = [this](int offset) { return basePort_ ? static_cast<uint16_t>(basePort_ + offset) : uint16_t{0}; };
  VideoSenderOptions vo;
  vo.port = at(9);
  video_ = std::make_unique<VideoSender>(vo);
  AudioSenderOptions ao;
  ao.port = at(11);
  ao.firstSequence = options_.audioFirstSequence;
  if (!options_.audioKey.empty()) {
    ao.encrypted = true;
    ao.key = options_.audioKey;
    ao.keyId = options_.audioKeyId;
  }
  audio_ = std::make_unique<AudioSender>(ao);
  if (!audio_->ready()) throw std::runtime_error("host session: no Opus encoder");

  http_.start(at(0));
  rtsp_.start(at(21));
  control_.start(at(10));
  // Relays come after the senders and servers because they need the real port to forward to. RTSP
  // then announces the relay's port in place of the one behind it.
  if (options_.videoRelay)
    videoRelay_ = std::make_unique<relay::UdpRelay>("127.0.0.1", video_->port(), *options_.videoRelay);
  if (options_.controlRelay)
    controlRelay_ = std::make_unique<relay::UdpRelay>("127.0.0.1", control_.port(), *options_.controlRelay);
  if (options_.audioRelay)
    audioRelay_ = std::make_unique<relay::UdpRelay>("127.0.0.1", audio_->port(), *options_.audioRelay);
  const auto ping = hostcrypto::random(16);
  const auto cd = hostcrypto::random(4);
  rtsp_.with([&](RtspBehaviour& b) {
    b.audioPort = audioRelay_ ? audioRelay_->port() : audio_->port();
    b.videoPort = videoRelay_ ? videoRelay_->port() : video_->port();
    b.controlPort = controlRelay_ ? controlRelay_->port() : control_.port();
    b.pingPayload = ping;
    // Joins four random bytes, highest first, and clears the top bit: FF 01 02 03 becomes
    // 0x7F010203.
    b.connectData = (static_cast<uint32_t>(cd[0]) << 24 | static_cast<uint32_t>(cd[1]) << 16 |
                     static_cast<uint32_t>(cd[2]) << 8 | cd[3]) &
                    0x7FFFFFFF;
    b.encryptionRequested = options_.audioKey.empty() ? 1 : 5;
  });
  // "/launch" builds its session URL from this port, which is known only once rtsp_ has started.
  http_.state().with([&](HostData& d) { d.rtspPort = rtsp_.port(); });
  // Installed last, since a PLAY starts the media thread and that uses video_ and audio_.
  rtsp_.setOnRequest([this](const RtspRecord& r) {
    if (r.method == "PLAY") onPlay();
  });
}

void HostSession::stop() {
  // Set before anything is stopped, so that a PLAY still being handled finds it in onPlay() and
  // starts no stream.
  stopping_ = true;
  mediaCv_.notify_all();
  rtsp_.stop();  // first: a PLAY being answered may still start the media thread
  if (media_.joinable()) media_.join();
  // Stopped after the media thread has been joined, because sendMedia() reads its request counter.
  control_.stop();
  http_.stop();
  if (videoRelay_) videoRelay_->stop();
  if (controlRelay_) controlRelay_->stop();
  if (audioRelay_) audioRelay_->stop();
}

std::vector<SentFrame> HostSession::sentFrames() const {
  std::lock_guard lock(sentMutex_);
  return sent_;
}

// Meant for after start(): the HTTP port getters throw while their listeners are closed.
HostSessionPorts HostSession::ports() const {
  auto& self = const_cast<HostSession&>(*this);
  HostSessionPorts p;
  p.httpPort = self.http_.httpPort();
  p.httpsPort = self.http_.httpsPort();
  p.rtspPort = rtsp_.port();
  p.videoPort = video_ ? video_->port() : 0;
  p.controlPort = control_.port();
  p.audioPort = audioRelay_ ? audioRelay_->port() : audio_ ? audio_->port() : 0;
  return p;
}

void HostSession::onPlay() {
  // One stream per host session: a second PLAY (a new run) finds the media already under way.
  if (stopping_ || mediaStarted_.exchange(true)) return;
  media_ = std::thread([this] { sendMedia(); });
}

// Releases add up: with gatedVideo, frame n (from 0) may go once more than n have been released.
// The sender sees a release at its next 2 ms pass.
void HostSession::releaseVideoFrame() {
  {
    std::lock_guard lock(mediaMutex_);
    framesReleased_.fetch_add(1);
  }
  mediaCv_.notify_all();
}

// False on a time-out and when the session is stopped before the media ended. If no PLAY came, the
// full timeout passes.
bool HostSession::waitForMediaDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mediaMutex_);
  return mediaCv_.wait_for(lock, timeout, [&] { return mediaDone_.load() || stopping_.load(); }) && mediaDone_.load();
}

void HostSession::sendMedia() {
  using Clock = std::chrono::steady_clock;
  // The client's receivers ping first; only then does each sender know where to send.
  const auto until = Clock::now() + std::chrono::seconds(10);
  // A side whose client has not pinged within the 10 seconds stays out of the stream; if neither
  // has, the loop below ends at once and the media counts as done.
  bool videoReady = false, audioReady = false;
  while (!stopping_ && Clock::now() < until && !(videoReady && audioReady)) {
    if (!videoReady) videoReady = video_->waitForClient(std::chrono::milliseconds(50));
    if (!audioReady) audioReady = audio_->waitForClient(std::chrono::milliseconds(50));
  }
  // 60 frames a second gives 16666 microseconds; the max keeps a rate of 0 from dividing by zero.
  const auto framePeriod = std::chrono::microseconds(1'000'000 / std::max(1, options_.fps));
  const auto blockPeriod = std::chrono::milliseconds(20);
  const auto begin = Clock::now();
  uint64_t frames = 0, blocks = 0;
  uint32_t requestsSeen = 0, requestsAtStart = 0;
  bool connectingBeforeStart = false;
  int restarts = 0;
  const bool videoForever = options_.frames <= 0, audioForever = options_.audioBlocks <= 0;
  while (!stopping_) {
    const bool videoLeft = videoReady && (videoForever || frames < static_cast<uint64_t>(options_.frames));
    const bool audioLeft = audioReady && (audioForever || blocks < static_cast<uint64_t>(options_.audioBlocks));
    if (!videoLeft && !audioLeft) break;
    const auto now = Clock::now();
    const bool released = !options_.gatedVideo || framesReleased_.load() > frames;
    // Due times count from begin, not from the previous frame, so delays do not add up; a late
    // sender catches up one frame per pass.
    if (videoLeft && released && now >= begin + framePeriod * frames) {
      SentFrame record;
      record.picture = static_cast<int>(frames);
      if (live_) {
        // Requests that came since the last frame are answered together.
        const uint32_t requests = control_.idrRequests();
        if (frames == 0) {
          // The client's first request is the one it makes on connecting,
          // whether it came before this first frame or just after it: this
          // frame, a key frame, answers it. Taken for a loss, it made the
          // second frame a key frame too, which the encoder's rate control
          // pays for with pictures below the quality floor for a few frames.
          requestsAtStart = options_.answerConnectingRequest ? requests : std::max<uint32_t>(requests, 1);
          connectingBeforeStart = requests > 0;
        }
        // Beyond the connecting request, a key frame is asked for when new requests exceed those
        // at the start by more than ignoreIdrRequests. With 1 at the start and 2 ignored, a count
        // of 2 or 3 is passed over and 4 is answered.
        const bool asked = (frames == 1 && options_.answerConnectingRequest && connectingBeforeStart) ||
                           (frames > 0 && requests > requestsSeen && requests > requestsAtStart &&
                            requests - requestsAtStart > options_.ignoreIdrRequests);
        requestsSeen = requests;
        const auto unit = live_->encode(record.picture, asked);
        record.idr = unit.idr;
        record.answer = asked && unit.idr;
        const auto& restart = options_.restartNumbering;
        // The answer rule may fire up to restart.times; the picture rule fires once, at the first
        // key frame from atPicture on.
        const bool atAnswer = record.answer && restart.atFirstAnswer && restarts < restart.times;
        const bool atPicture =
            restart.atPicture >= 0 && restarts == 0 && record.picture >= restart.atPicture && unit.idr;
        if (atAnswer || atPicture) {
          ++restarts;
          // With next = 50, going back 20 restarts at 30 and going back 50 restarts at 1, so the
          // number never reaches 0 or wraps. This happens before sendFrame, so the key frame
          // itself carries the new number.
          const uint32_t next = video_->nextFrameNumber();
          video_->restartNumbering(next > restart.restartBack ? next - restart.restartBack : 1);
        }
        if (record.answer) idrAnswers_.fetch_add(1);
        if (!unit.bytes.empty()) record.frameNumber = video_->sendFrame(unit.bytes, unit.idr);
      } else {
        // Starts the clip over at its end: with 120 pictures, frame 125 is picture 5.
        const auto& unit = clip_[frames % clip_.size()];
        record.idr = unit.idr;
        record.frameNumber = video_->sendFrame(unit.bytes, unit.idr);
      }
      record.at = Clock::now();
      // Frame number 0 stands for nothing sent, so such a frame is recorded but not counted.
      if (record.frameNumber != 0 && framesSent_.fetch_add(1) == 0)
        firstVideoSentNs_ =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      {
        std::lock_guard lock(sentMutex_);
        sent_.push_back(record);
      }
      ++frames;
      // Raised after the record is in sent_, so a reader who sees the new count also finds the
      // frame in the list.
      framesHandled_.store(static_cast<uint32_t>(frames));
    }
    if (audioLeft && now >= begin + blockPeriod * blocks) {
      // The cast wraps within 16 bits: next 10 with back 20 continues at 65526.
      if (static_cast<int64_t>(blocks) == options_.audioRestart.atBlock)
        audio_->restartNumbering(static_cast<uint16_t>(audio_->nextSequence() - options_.audioRestart.back));
      audio_->sendBlock();
      audioBlocks_.fetch_add(1);
      ++blocks;
    }
    // Paces the loop at about 2 ms a pass, yet lets stop() end the wait early.
    std::unique_lock lock(mediaMutex_);
    mediaCv_.wait_for(lock, std::chrono::milliseconds(2), [&] { return stopping_.load(); });
  }
  timespec cpu{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  // CPU time of this thread alone, in milliseconds, stored before mediaDone_ so that whoever waits
  // for the end can read it.
  mediaCpuMs_ = cpu.tv_sec * 1e3 + cpu.tv_nsec / 1e6;
  mediaDone_ = true;
  mediaCv_.notify_all();
}

}  // namespace pelora::testing::streamhost
