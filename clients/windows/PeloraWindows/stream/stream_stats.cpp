/*
 * Collects counts and timings from the stream's threads and turns them into readings. Frame
 * counters are atomics, while sums, texts and presentation times sit behind one mutex. Snapshot
 * reports the interval since the previous Snapshot and clears it, so two regular readers would
 * split the figures between them; Presentation only reads and can be called at any time. The
 * overlay's timer takes a snapshot, formats it and shows the text.
 */
#include "PeloraWindows/stream/stream_stats.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/clock.h"

namespace pelora::stream {

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             pelora::platform::current_clock()->now().time_since_epoch())
      .count();
}

std::wstring Fmt(const char* format, double v) {
  char buf[32];
  // The format must take exactly one double. snprintf cuts a longer result to 31 characters and
  // still ends it with a zero.
  std::snprintf(buf, sizeof buf, format, v);
  return std::wstring(buf, buf + std::char_traits<char>::length(buf));
}

}  // namespace

StreamStats::StreamStats() : lastSnapshotNs_(NowNs()) {}

void StreamStats::SetVideoInfo(uint32_t width, uint32_t height, const std::wstring& codec) {
  std::lock_guard lk(mu_);
  width_ = width;
  height_ = height;
  codec_ = codec;
}

void StreamStats::SetDecoderName(const std::wstring& name) {
  std::lock_guard lk(mu_);
  decoderName_ = name;
}

void StreamStats::SetNetwork(double hostLatencyMs, double rttMs, double rttVarianceMs, double lossPercent,
                             double bitrateMbps) {
  std::lock_guard lk(mu_);
  hostLatencyMs_ = hostLatencyMs;
  rttMs_ = rttMs;
  rttVarianceMs_ = rttVarianceMs;
  lossPercent_ = lossPercent;
  bitrateMbps_ = bitrateMbps;
  // Nothing here clears this again, so the last network figures stay on show after readings stop.
  networkValid_ = true;
}

void StreamStats::SetLastLog(const std::wstring& line) {
  std::lock_guard lk(mu_);
  lastLog_ = line;
}

void StreamStats::AddQueueTime(double ms) {
  std::lock_guard lk(mu_);
  queueSum_ += ms;
  ++queueCount_;
}

void StreamStats::AddDecodeTime(double ms) {
  // The rate comes from the atomic and the average from the sum and count under the lock. A
  // picture landing while Snapshot runs may fall into different intervals for the two, but the
  // average stays right because it divides by its own count.
  framesDecoded_.fetch_add(1, std::memory_order_relaxed);
  totalDecoded_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  decodeSum_ += ms;
  ++decodeCount_;
}

namespace {
// Whole frame periods in a gap between pictures that passed without one.
uint64_t MissedIn(int64_t gapNs, int64_t periodNs) {
  // Rounds the gap to the nearest number of periods, so jitter below half a period is not a miss.
  // At 60 fps a period is 16,666,666 ns: a 50 ms gap rounds to 3 periods, so 2 were missed, while
  // 24 ms rounds to 1 and gives 0. Zero or negative input gives 0.
  if (periodNs <= 0 || gapNs <= 0) return 0;
  const int64_t periods = (gapNs + periodNs / 2) / periodNs;
  return periods > 1 ? static_cast<uint64_t>(periods - 1) : 0;
}
}  // namespace

void StreamStats::StartPresentation(uint32_t frameRate) {
  const int64_t now = NowNs();
  std::lock_guard lk(mu_);
  presentationStartNs_ = now;
  // Counting from the start makes the wait for the first picture a gap like any other.
  lastPresentNs_ = now;
  // A frame rate of 0 gives a period of 0, which turns the due and unshown counts off.
  framePeriodNs_ = frameRate > 0 ? 1'000'000'000 / frameRate : 0;
}

pelora::client::PresentationCounts StreamStats::Presentation() {
  const int64_t now = NowNs();
  pelora::client::PresentationCounts c;
  c.discarded = discarded_.load(std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  // Before StartPresentation, or without a frame rate, only the discarded count is filled in.
  if (presentationStartNs_ < 0 || framePeriodNs_ <= 0) return c;
  // At 60 fps, two seconds after the start, 120 frames are due. The clock was read before the
  // lock, so another thread may have stored a later time; the clamp here and the check in MissedIn
  // turn that into 0.
  c.dueFrames = static_cast<uint64_t>(std::max<int64_t>(0, now - presentationStartNs_) / framePeriodNs_);
  // The gap still open counts as far as it has gone.
  c.unshownFrames = unshownFrames_ + MissedIn(now - lastPresentNs_, framePeriodNs_);
  return c;
}

void StreamStats::AddRenderTime(double ms) {
  framesPresented_.fetch_add(1, std::memory_order_relaxed);
  totalPresented_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = NowNs();
  std::lock_guard lk(mu_);
  renderSum_ += ms;
  ++renderCount_;
  if (presentationStartNs_ >= 0) {
    // The gap is added for good only when a picture closes it; Presentation adds the open part to
    // its result without storing it, so nothing is counted twice.
    unshownFrames_ += MissedIn(now - lastPresentNs_, framePeriodNs_);
    lastPresentNs_ = now;
  }
}

StatsSnapshot StreamStats::Snapshot() {
  const int64_t now = NowNs();
  // Reading and clearing are one atomic step, so a frame counted meanwhile goes into the next
  // interval instead of being lost.
  const uint32_t received = unitsReceived_.exchange(0);
  const uint32_t decoded = framesDecoded_.exchange(0);
  const uint32_t presented = framesPresented_.exchange(0);
  StatsSnapshot s;
  std::lock_guard lk(mu_);
  const double dt = double(now - lastSnapshotNs_) / 1e9;
  lastSnapshotNs_ = now;
  // Two snapshots almost at once would divide by nearly nothing, so the rates then keep their
  // defaults. Normally 30 pictures in 0.5 s give 60 fps.
  if (dt > 0.001) {
    s.receivedFps = received / dt;
    s.decodeFps = decoded / dt;
    s.renderFps = presented / dt;
  }
  if (decodeCount_) s.decodeMs = decodeSum_ / decodeCount_;
  if (renderCount_) s.renderMs = renderSum_ / renderCount_;
  if (queueCount_) s.queueMs = queueSum_ / queueCount_;
  // Averages cover one interval only, unlike the drop counts below, which are read without being
  // cleared.
  decodeSum_ = renderSum_ = queueSum_ = 0;
  decodeCount_ = renderCount_ = queueCount_ = 0;
  s.width = width_;
  s.height = height_;
  s.codec = codec_;
  s.decoderName = decoderName_;
  s.decodeDrops = decodeDrops_.load();
  s.audioDrops = audioDrops_.load();
  s.connectionStatus = connectionStatus_.load();
  s.lastLog = lastLog_;
  s.networkValid = networkValid_;
  s.hostLatencyMs = hostLatencyMs_;
  s.rttMs = rttMs_;
  s.rttVarianceMs = rttVarianceMs_;
  s.lossPercent = lossPercent_;
  s.bitrateMbps = bitrateMbps_;
  return s;
}

std::wstring FormatStats(const StatsSnapshot& s) {
  const std::wstring dash = L"\u2014";
  std::wstring out = L"Stream: " + std::to_wstring(s.width) + L"x" + std::to_wstring(s.height) + L"  " + s.codec;
  if (!s.decoderName.empty()) out += L" (" + s.decoderName + L")";
  out += L"\nIn FPS (net): " + Fmt("%.1f", s.receivedFps);
  out += L"\nDecode FPS: " + Fmt("%.1f", s.decodeFps);
  out += L"\nRender FPS: " + Fmt("%.1f", s.renderFps);
  out += L"\nDecode ms: " + Fmt("%.2f", s.decodeMs);
  out += L"\nRender ms: " + Fmt("%.2f", s.renderMs);
  out += L"\nQueue ms: " + Fmt("%.2f", s.queueMs);
  out += L"\nDropped (dec/aud): " + std::to_wstring(s.decodeDrops) + L" / " + std::to_wstring(s.audioDrops);
  // A status below 0 shows a dash, 0 shows OKAY and anything above it POOR.
  out += L"\nConnection: " + (s.connectionStatus < 0 ? dash : s.connectionStatus == 0 ? L"OKAY" : L"POOR");
  if (!s.lastLog.empty()) out += L"\nDiag: " + s.lastLog;
  if (s.networkValid) {
    out += L"\nHost latency ms: " + Fmt("%.2f", s.hostLatencyMs);
    out += L"\nRTT ms: " + Fmt("%.2f", s.rttMs) + L" \u00b1 " + Fmt("%.2f", s.rttVarianceMs);
    out += L"\nNet loss %: " + Fmt("%.2f", s.lossPercent);
    out += L"\nBitrate Mbps: " + Fmt("%.1f", s.bitrateMbps);
  } else {
    out += L"\nHost latency ms: " + dash + L"\nRTT ms: " + dash + L"\nNet loss %: " + dash + L"\nBitrate Mbps: " + dash;
  }
  return out;
}

// ---- the overlay ----------------------------------------------------------------------

namespace xaml = pelora::platform::xaml;

struct StatsOverlay::Impl {
  StreamStats* source = nullptr;
  std::function<void()> tick;
  pelora::platform::DispatcherQueue queue{nullptr};
  xaml::Ref<xaml::Border> root;
  xaml::Ref<xaml::TextBlock> text;
  pelora::platform::DispatcherQueueTimer timer{nullptr};
  bool visible = false;

  void Build() {
    text = xaml::make<xaml::TextBlock>();
    text->FontFamily(L"Consolas");
    text->FontSize(13);
    text->Foreground(std::make_shared<xaml::SolidColorBrush>(xaml::Color{255, 255, 255, 255}));
    text->IsHitTestVisible(false);
    root = xaml::make<xaml::Border>();
    root->Background(std::make_shared<xaml::SolidColorBrush>(xaml::Color{180, 0, 0, 0}));
    root->CornerRadius(xaml::CornerRadiusUniform(6));
    root->Padding(xaml::Thickness{12, 8, 12, 8});
    root->Margin(xaml::ThicknessUniform(12));
    root->HorizontalAlignment(xaml::HorizontalAlignment::Left);
    root->VerticalAlignment(xaml::VerticalAlignment::Top);
    // Neither the border nor its text takes pointer input, so the overlay does not block what lies
    // beneath it.
    root->IsHitTestVisible(false);
    root->Visibility(xaml::Visibility::Collapsed);
    root->Child(text);
    if (queue) {
      timer = queue.CreateTimer();
      timer.Interval(std::chrono::milliseconds(500));
      // The handler holds a plain pointer to this Impl, so the timer must be stopped before the
      // Impl is destroyed, as the overlay's destructor does.
      timer.Tick([this] { Tick(); });
    }
  }

  void Tick() {
    if (!visible || !source || !text) return;
    // Runs before the snapshot so that figures the owner refreshes here appear in the same text.
    if (tick) tick();
    text->Text(FormatStats(source->Snapshot()));
  }
};

StatsOverlay::StatsOverlay(StreamStats* source, pelora::platform::DispatcherQueue queue, std::function<void()> tick)
    : impl_(std::make_unique<Impl>()) {
  impl_->source = source;
  impl_->tick = std::move(tick);
  impl_->queue = std::move(queue);
  impl_->Build();
}

StatsOverlay::~StatsOverlay() {
  if (impl_->timer) impl_->timer.Stop();
}

xaml::Ref<xaml::UIElement> StatsOverlay::Element() const { return impl_->root; }

void StatsOverlay::SetVisible(bool visible) {
  impl_->visible = visible;
  if (impl_->root) impl_->root->Visibility(visible ? xaml::Visibility::Visible : xaml::Visibility::Collapsed);
  // Without a queue there is no timer, and the text is not even filled once.
  if (!impl_->timer) return;
  if (visible) {
    // Fills the text at once instead of after the first 500 ms. No snapshots are taken while
    // hidden, so this one averages over all the time since the last.
    impl_->Tick();
    impl_->timer.Start();
  } else {
    impl_->timer.Stop();
  }
}

void StatsOverlay::Toggle() { SetVisible(!impl_->visible); }
bool StatsOverlay::Visible() const { return impl_->visible; }

}  // namespace pelora::stream
