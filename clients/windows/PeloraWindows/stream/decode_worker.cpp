#include "PeloraWindows/stream/decode_worker.h"

#include <chrono>
#include <utility>

#include "PeloraWindows/stream/stream_stats.h"
#include "platform/clock.h"

namespace pelora::stream::video {

namespace {

constexpr size_t kQueueLimit = 8;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             pelora::platform::current_clock()->now().time_since_epoch())
      .count();
}

}  // namespace

struct DecodeWorker::IdrAsker {
  std::function<void()> request;
  std::atomic<uint32_t> count{0};
  std::mutex mu;
  bool repeating = false;
  uint64_t generation = 0;  // a timer of an earlier wait finds another number and does nothing
  std::shared_ptr<pelora::platform::Clock> clock;
  pelora::platform::Clock::TimerId timer = 0;
  void Ask() {
    if (!request) return;
    count.fetch_add(1);
    request();
  }
};

DecodeWorker::DecodeWorker(IDecodedFrameSink* sink, d3d11::com_ptr<d3d11::ID3D11Device> device, uint32_t width,
                           uint32_t height, uint32_t frameRate, LogFn log, StreamStats* stats, Hooks hooks)
    : sink_(sink),
      stats_(stats),
      device_(std::move(device)),
      width_(width),
      height_(height),
      frameRate_(frameRate),
      log_(std::move(log)),
      hooks_(std::move(hooks)) {
  if (!hooks_.makeDecoder) hooks_.makeDecoder = createVideoDecoder;
  asker_ = std::make_shared<IdrAsker>();
  asker_->request = hooks_.requestIdr;
}

DecodeWorker::~DecodeWorker() {
  Stop();
  StopRepeating();
}

uint32_t DecodeWorker::IdrRequestCount() const { return asker_->count.load(); }

void DecodeWorker::Enqueue(const pelora::client::VideoDecodeUnit& unit) {
  // A stopped worker stays stopped: its owner makes a new one for a new start.
  {
    std::lock_guard life(lifeMutex_);
    if (stop_.load()) return;
    if (!started_.exchange(true)) thread_ = std::thread([this] { Run(); });
  }
  QueuedUnit q;
  if (unit.data && unit.size) q.payload.assign(unit.data, unit.data + unit.size);
  q.frameType = unit.frameType;
  q.frameNumber = unit.frameNumber;
  q.presentationTimeUs = unit.presentationTimeUs;
  q.videoFormat = unit.videoFormat;
  q.flagByte = unit.flagByte;
  q.count = unit.count;
  q.queuedNs = NowNs();
  uint64_t shed = 0;  // ordinal of the first unit shed now
  {
    std::lock_guard lk(queueMutex_);
    q.ordinal = nextOrdinal_++;
    while (queue_.size() >= kQueueLimit) {
      auto victim = queue_.begin();
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (it->frameType != 1) {
          victim = it;
          break;
        }
      if (shed == 0) shed = victim->ordinal;
      queue_.erase(victim);
      CountDropped();
    }
    queue_.push_back(std::move(q));
  }
  cv_.notify_one();
  // The units after a shed one cannot be decoded right: the IDR frame they
  // now wait for is asked for here, not when the slow decoder reaches the gap.
  // One request covers every gap the decode thread has not reached yet.
  if (shed != 0 && askedShedOrdinal_.load() <= lastTakenOrdinal_.load()) {
    askedShedOrdinal_.store(shed);
    AskForIdr();
  }
}

void DecodeWorker::AskForIdr() { asker_->Ask(); }

void DecodeWorker::CountDropped() {
  dropped_.fetch_add(1);
  if (stats_) stats_->CountDiscarded();
}

void DecodeWorker::StartRepeating() {
  uint64_t generation = 0;
  {
    std::lock_guard lk(asker_->mu);
    if (asker_->repeating) return;
    asker_->repeating = true;
    generation = ++asker_->generation;
  }
  auto clock = pelora::platform::current_clock();
  std::weak_ptr<IdrAsker> weak = asker_;
  const auto id =
      clock->schedule_after(std::chrono::nanoseconds(kIdrRetryNs), [weak, generation] { Repeat(weak, generation); });
  std::lock_guard lk(asker_->mu);
  if (asker_->generation == generation) {
    asker_->clock = std::move(clock);
    asker_->timer = id;
  }
}

void DecodeWorker::StopRepeating() {
  std::shared_ptr<pelora::platform::Clock> clock;
  pelora::platform::Clock::TimerId timer = 0;
  {
    std::lock_guard lk(asker_->mu);
    if (!asker_->repeating) return;
    asker_->repeating = false;
    ++asker_->generation;
    clock = std::move(asker_->clock);
    timer = std::exchange(asker_->timer, 0);
  }
  // Outside the lock: a timer that is running now takes it, finds another
  // generation and ends.
  if (clock && timer) clock->cancel(timer);
}

// On the clock's thread: ask again and come back in 500 ms, for as long as
// the same wait lasts.
void DecodeWorker::Repeat(const std::weak_ptr<IdrAsker>& weak, uint64_t generation) {
  auto asker = weak.lock();
  if (!asker) return;
  {
    std::lock_guard lk(asker->mu);
    if (!asker->repeating || asker->generation != generation) return;
  }
  asker->Ask();
  auto clock = pelora::platform::current_clock();
  const auto id =
      clock->schedule_after(std::chrono::nanoseconds(kIdrRetryNs), [weak, generation] { Repeat(weak, generation); });
  {
    std::lock_guard lk(asker->mu);
    if (asker->repeating && asker->generation == generation) {
      asker->clock = clock;
      asker->timer = id;
      return;
    }
  }
  clock->cancel(id);
}

void DecodeWorker::StartWaitingForIdr(uint64_t gapAfter, uint64_t gapBefore) {
  if (waitingForIdr_) return;
  waitingForIdr_ = true;
  StartRepeating();
  // A gap the queue made was asked for when the unit was shed.
  const uint64_t asked = askedShedOrdinal_.load();
  if (asked > gapAfter && asked < gapBefore) return;
  AskForIdr();
}

void DecodeWorker::Run() {
  for (;;) {
    QueuedUnit unit;
    {
      std::unique_lock lk(queueMutex_);
      cv_.wait(lk, [&] { return (stop_.load() || !queue_.empty()) && !paused_; });
      if (queue_.empty()) return;  // stopping, and everything queued before the stop is decoded
      unit = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    Decode(unit);
    {
      std::lock_guard lk(queueMutex_);
      busy_ = false;
    }
    idleCv_.notify_all();
  }
}

void DecodeWorker::Decode(QueuedUnit& unit) {
  if (ended_) return;
  if (stats_) stats_->AddQueueTime(double(NowNs() - unit.queuedNs) / 1e6);
  if (!decoder_) {
    decoder_ = hooks_.makeDecoder(unit.videoFormat == 1, width_, height_, frameRate_, device_, sink_, log_);
    {
      std::lock_guard lk(nameMutex_);
      decoderName_ = decoder_ ? decoder_->Name() : L"none";
    }
    waitingForIdr_ = true;
    if (!decoder_) {
      EndStream(unit.videoFormat == 1 ? L"video: no decoder for this HEVC stream"
                                      : L"video: no decoder for this H.264 stream");
      return;
    }
  }
  // libavcodec reports nothing when a whole frame is missing, so a gap is
  // found from the frame numbers: the receiver hands frames on in order.
  const uint32_t previous = lastTaken_.load();
  const bool gap = previous != 0 && unit.frameNumber != previous + 1;
  lastTaken_.store(unit.frameNumber);
  const uint64_t previousOrdinal = lastTakenOrdinal_.exchange(unit.ordinal);
  if (gap && unit.frameType != 1) StartWaitingForIdr(previousOrdinal, unit.ordinal);
  if (waitingForIdr_ && unit.frameType != 1) {
    CountDropped();
    // The first wait of a stream asks too: its first frame was lost. While
    // the wait goes on the clock repeats the request, in case the request or
    // its answer was lost, or the answer did not decode.
    bool first = false;
    {
      std::lock_guard lk(asker_->mu);
      first = !asker_->repeating;
    }
    if (first) {
      AskForIdr();
      StartRepeating();
    }
    return;
  }
  pelora::client::VideoDecodeUnit u;
  u.data = unit.payload.data();
  u.size = unit.payload.size();
  u.frameType = unit.frameType;
  u.frameNumber = unit.frameNumber;
  u.presentationTimeUs = unit.presentationTimeUs;
  u.videoFormat = unit.videoFormat;
  u.flagByte = unit.flagByte;
  u.count = unit.count;
  const int64_t start = NowNs();
  const int result = decoder_->Decode(u);
  if (result == 0) {
    waitingForIdr_ = false;
    StopRepeating();
    if (stats_) stats_->AddDecodeTime(double(NowNs() - start) / 1e6);
    return;
  }
  // A unit the decoder refuses, an IDR frame included, is a gap like a lost frame.
  waitingForIdr_ = true;
  AskForIdr();
  StartRepeating();
  if (result != 2) return;
  // Unusable. A lost device is replaced once, through the renderer that owns it;
  // otherwise the stream cannot be shown and ends with a message.
  const bool lost = decoder_->DeviceLost();
  decoder_->Shutdown();
  decoder_.reset();
  if (lost && !deviceRecreated_ && hooks_.recreateDevice) {
    deviceRecreated_ = true;
    Log(L"video: graphics device lost, re-creating it");
    device_ = hooks_.recreateDevice();
    if (device_) return;  // the next IDR frame makes a decoder on the new device
  }
  EndStream(lost ? L"video: the graphics device was lost and could not be re-created"
                 : L"video: the decoder stopped working");
}

void DecodeWorker::EndStream(const std::wstring& message) {
  ended_ = true;
  StopRepeating();
  Log(message);
  if (hooks_.endStream) hooks_.endStream(message);
}

void DecodeWorker::Stop() {
  std::lock_guard life(lifeMutex_);
  stop_.store(true);
  if (!started_.load()) return;
  {
    std::lock_guard lk(queueMutex_);
    paused_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  started_.store(false);
  StopRepeating();
  if (decoder_) {
    decoder_->Shutdown();
    decoder_.reset();
  }
  std::lock_guard lk(queueMutex_);
  queue_.clear();
}

std::wstring DecodeWorker::DecoderName() const {
  std::lock_guard lk(nameMutex_);
  return decoderName_;
}

void DecodeWorker::PauseForTesting(bool paused) {
  {
    std::lock_guard lk(queueMutex_);
    paused_ = paused;
  }
  cv_.notify_all();
}

bool DecodeWorker::WaitIdleForTesting() {
  std::unique_lock lk(queueMutex_);
  return idleCv_.wait_for(lk, std::chrono::seconds(20), [&] { return queue_.empty() && !busy_; });
}

std::vector<uint32_t> DecodeWorker::QueuedFrameNumbersForTesting() const {
  std::lock_guard lk(queueMutex_);
  std::vector<uint32_t> out;
  for (const auto& q : queue_) out.push_back(q.frameNumber);
  return out;
}

}  // namespace pelora::stream::video
