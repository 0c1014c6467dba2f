/*
 * Simulates a render endpoint in memory behind an enumerator, device and client chain in the style
 * of WASAPI. Those objects share one TestEndpoint, whose mutex guards the buffer level, the
 * records and the name of the step that should fail. Initialize() must come before Start(),
 * SetEventHandle() and the size queries; after Start(), a timer on the current clock calls
 * Period() every 10 ms, which drains queued frames and signals the client's event. The client
 * refills through GetBuffer() and ReleaseBuffer(), and kept output can be read back, or saved and
 * loaded as WAV.
 */
#include "platform/audio_endpoint.h"

#include <cstring>
#include <fstream>

#include "platform/clock.h"
#include "platform/error.h"

namespace pelora::platform::audio {

namespace {

constexpr int32_t AUDCLNT_E_NOT_INITIALIZED = static_cast<int32_t>(0x88890001u);
constexpr int32_t AUDCLNT_E_ALREADY_INITIALIZED = static_cast<int32_t>(0x88890002u);
constexpr int32_t AUDCLNT_E_BUFFER_TOO_LARGE = static_cast<int32_t>(0x88890006u);
constexpr int32_t AUDCLNT_E_OUT_OF_ORDER = static_cast<int32_t>(0x88890007u);
constexpr int32_t AUDCLNT_E_DEVICE_INVALIDATED = static_cast<int32_t>(0x88890004u);

// The engine's period: it takes this much from the buffer at a time.
constexpr auto kPeriod = std::chrono::milliseconds(10);

std::mutex g_installMutex;
std::shared_ptr<TestEndpoint> g_installed;

std::shared_ptr<TestEndpoint> currentEndpoint() {
  std::lock_guard lock(g_installMutex);
  if (g_installed) return g_installed;
  return nullptr;
}

uint32_t bytesPerSample(const WaveFormat& f) { return f.bitsPerSample / 8u; }

// WAV fields are little-endian whatever the host: put32 writes 48000 (0x0000BB80) as 80 BB 00 00.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The two sub-format GUIDs (PCM and IEEE float), as stored in a file.
const uint8_t kGuidTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

// ---- event -------------------------------------------------------------------

void Event::Set() {
  {
    std::lock_guard lock(state_->mutex);
    // An auto-reset flag, not a count: two Set() calls before a Wait() release one wait, because
    // the first to see the flag clears it.
    state_->signalled = true;
  }
  state_->cv.notify_all();
}

bool Event::Wait(uint32_t timeoutMs) {
  auto st = state_;
  std::unique_lock lock(st->mutex);
  if (st->signalled) {
    st->signalled = false;
    return true;
  }
  if (timeoutMs == 0) return false;
  // The timer reports through the counter: if timeouts is 3 here, the callback makes it 4 and the
  // predicate below sees it differ from mark. A signal still wins if both happened.
  const uint64_t mark = st->timeouts;
  // The time-out is a call on the current clock, so a manual clock decides it.
  auto clock = current_clock();
  const auto id = clock->schedule_after(std::chrono::milliseconds(timeoutMs), [st, mark] {
    {
      std::lock_guard l(st->mutex);
      if (st->timeouts == mark) ++st->timeouts;
    }
    st->cv.notify_all();
  });
  // Counted only after the timer is registered, so a caller released by WaitForIdleWaiter() can
  // advance a manual clock and be sure this time-out is already on it.
  ++st->waiting;
  st->cv.notify_all();
  st->cv.wait(lock, [&] { return st->signalled || st->timeouts != mark; });
  --st->waiting;
  const bool signalled = st->signalled;
  st->signalled = false;
  lock.unlock();
  clock->cancel(id);
  return signalled;
}

bool Event::WaitForIdleWaiter(uint32_t limitMs) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, std::chrono::milliseconds(limitMs),
                             [&] { return state_->waiting > 0 && !state_->signalled; });
}

std::shared_ptr<Event> CreateEvent() {
  if (auto ep = currentEndpoint(); ep && ep->Fails("event")) return nullptr;
  return std::make_shared<Event>();
}

// ---- enumerator, device, client -------------------------------------------------

int32_t CreateDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* enumerator) {
  auto ep = currentEndpoint();
  if (!ep) {
    // The built-in endpoint: stereo float at 48 kHz, keeping nothing.
    static std::mutex m;
    std::lock_guard lock(m);
    // Made on first use and shared by later calls that find no installed endpoint. With keep_ off,
    // ReleaseBuffer() stores no samples, so a long run does not grow memory.
    static std::shared_ptr<TestEndpoint> builtIn = [] {
      auto e = std::make_shared<TestEndpoint>(WaveFormat{});
      e->keep_ = false;
      return e;
    }();
    ep = builtIn;
  }
  if (ep->Fails("enumerator")) return E_FAIL;
  *enumerator = std::make_shared<DeviceEnumerator>(ep);
  return S_OK;
}

int32_t DeviceEnumerator::GetDefaultAudioEndpoint(DataFlow flow, Role, std::shared_ptr<Device>* device) {
  if (flow != DataFlow::Render || endpoint_->Fails("default endpoint")) return E_NOT_FOUND;
  *device = std::make_shared<Device>(endpoint_);
  return S_OK;
}

int32_t Device::Activate(std::shared_ptr<AudioClient>* client) {
  if (endpoint_->Fails("activate client")) return E_FAIL;
  *client = std::make_shared<AudioClient>(endpoint_);
  return S_OK;
}

AudioClient::AudioClient(std::shared_ptr<TestEndpoint> endpoint) : endpoint_(std::move(endpoint)) {
  std::lock_guard lock(endpoint_->mutex_);
  ++endpoint_->liveClients_;
}

AudioClient::~AudioClient() {
  // Comes before the lock because Stop() takes the mutex itself.
  Stop();
  std::lock_guard lock(endpoint_->mutex_);
  --endpoint_->liveClients_;
}

int32_t AudioClient::GetMixFormat(std::unique_ptr<WaveFormat>* format) {
  if (endpoint_->Fails("mix format")) return E_FAIL;
  // A case of its own: the call succeeds but the format is null, so a caller has to check both.
  if (endpoint_->Fails("no mix format")) {
    format->reset();
    return S_OK;
  }
  *format = std::make_unique<WaveFormat>(endpoint_->mix_);
  return S_OK;
}

// Durations count 10,000,000 units a second and frames round up: 10,000 units (1 ms) at 44100 Hz
// is 44.1 frames, so the buffer gets 45. Only channels, rate and sample size are compared with the
// mix format; a different format tag passes.
int32_t AudioClient::Initialize(ShareMode mode, uint32_t streamFlags, int64_t bufferDuration, int64_t periodicity,
                                const WaveFormat& format) {
  if (endpoint_->Fails("client init")) return E_FAIL;
  auto& e = *endpoint_;
  std::lock_guard lock(e.mutex_);
  if (e.init_.called) return AUDCLNT_E_ALREADY_INITIALIZED;
  if (format.channels != e.mix_.channels || format.samplesPerSec != e.mix_.samplesPerSec ||
      format.bitsPerSample != e.mix_.bitsPerSample)
    return E_INVALIDARG;
  e.init_ = {true, mode, streamFlags, bufferDuration, periodicity};
  // The engine's buffer holds at least the asked duration, in whole frames.
  e.bufferFrames_ = static_cast<uint32_t>((bufferDuration * e.mix_.samplesPerSec + 9999999) / 10000000);
  e.padding_ = 0;
  return S_OK;
}

int32_t AudioClient::SetEventHandle(std::shared_ptr<Event> event) {
  if (endpoint_->Fails("set event")) return E_FAIL;
  std::lock_guard lock(endpoint_->mutex_);
  if (!endpoint_->init_.called) return AUDCLNT_E_NOT_INITIALIZED;
  endpoint_->event_ = std::move(event);
  return S_OK;
}

int32_t AudioClient::GetBufferSize(uint32_t* frames) {
  if (endpoint_->Fails("buffer size")) return E_FAIL;
  std::lock_guard lock(endpoint_->mutex_);
  if (!endpoint_->init_.called) return AUDCLNT_E_NOT_INITIALIZED;
  *frames = endpoint_->bufferFrames_;
  return S_OK;
}

int32_t AudioClient::GetService(std::shared_ptr<AudioRenderClient>* render) {
  if (endpoint_->Fails("render service")) return E_FAIL;
  *render = std::make_shared<AudioRenderClient>(endpoint_);
  return S_OK;
}

int32_t AudioClient::Start() {
  if (endpoint_->Fails("client start")) return E_FAIL;
  auto& e = *endpoint_;
  std::lock_guard lock(e.mutex_);
  if (!e.init_.called) return AUDCLNT_E_NOT_INITIALIZED;
  // A second Start() must not begin another chain of timers, which would drain the buffer twice as
  // fast.
  if (e.started_) return S_OK;
  e.started_ = true;
  e.changed_.notify_all();
  // Weak, so the pending timer does not keep the endpoint alive; once the endpoint is gone the
  // callback finds nothing and the chain stops.
  std::weak_ptr<TestEndpoint> weak = endpoint_;
  // One call per period on the current clock, each scheduling the next.
  struct Tick {
    static void Schedule(const std::weak_ptr<TestEndpoint>& weak, TestEndpoint& e) {
      e.timer_ = current_clock()->schedule_after(kPeriod, [weak] {
        if (auto ep = weak.lock()) ep->Period();
      });
    }
  };
  Tick::Schedule(weak, e);
  return S_OK;
}

int32_t AudioClient::Stop() {
  auto& e = *endpoint_;
  uint64_t timer = 0;
  {
    std::lock_guard lock(e.mutex_);
    if (!e.started_) return S_FALSE;
    e.started_ = false;
    e.changed_.notify_all();
    timer = e.timer_;
    e.timer_ = 0;
  }
  // Cancelled outside the lock, since Period() takes the same mutex. If a call is already waiting
  // there, it finds started_ false and returns without scheduling again.
  if (timer) current_clock()->cancel(timer);
  return S_OK;
}

int32_t AudioClient::GetCurrentPadding(uint32_t* frames) {
  if (endpoint_->Fails("padding")) return AUDCLNT_E_DEVICE_INVALIDATED;
  std::lock_guard lock(endpoint_->mutex_);
  if (!endpoint_->init_.called) return AUDCLNT_E_NOT_INITIALIZED;
  *frames = endpoint_->padding_;
  return S_OK;
}

int32_t AudioRenderClient::GetBuffer(uint32_t frames, uint8_t** data) {
  if (endpoint_->Fails("get buffer")) return AUDCLNT_E_DEVICE_INVALIDATED;
  auto& e = *endpoint_;
  std::lock_guard lock(e.mutex_);
  if (e.bufferOut_) return AUDCLNT_E_OUT_OF_ORDER;
  // padding_ never exceeds bufferFrames_, since grants are capped at the free space and Period()
  // only lowers it, so the unsigned subtraction cannot wrap. With 960 frames and 480 queued, 480
  // are granted and 481 refused.
  if (frames > e.bufferFrames_ - e.padding_) return AUDCLNT_E_BUFFER_TOO_LARGE;
  // Filled with a pattern, so frames the client leaves unwritten show up.
  e.pending_.assign(static_cast<size_t>(frames) * e.mix_.BlockAlign(), 0xCD);
  e.pendingFrames_ = frames;
  e.bufferOut_ = true;
  *data = e.pending_.data();
  return S_OK;
}

int32_t AudioRenderClient::ReleaseBuffer(uint32_t frames, uint32_t flags) {
  auto& e = *endpoint_;
  std::lock_guard lock(e.mutex_);
  // Fewer frames than granted is fine, and the rest is discarded; zero gives the buffer back and
  // queues nothing. A refused call leaves the buffer out, so it can be released again with a valid
  // count.
  if (!e.bufferOut_ || frames > e.pendingFrames_) return E_INVALIDARG;
  e.bufferOut_ = false;
  e.padding_ += frames;
  e.releases_.push_back({frames, flags});
  if (e.keep_) {
    const size_t bytes = static_cast<size_t>(frames) * e.mix_.BlockAlign();
    if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
      e.rendered_.insert(e.rendered_.end(), bytes, 0);
    else
      e.rendered_.insert(e.rendered_.end(), e.pending_.begin(), e.pending_.begin() + static_cast<ptrdiff_t>(bytes));
  } else if (e.releases_.size() > 64) {
    e.releases_.clear();
  }
  e.renderedFrames_ += frames;
  return S_OK;
}

std::shared_ptr<MmTask> AvSetMmThreadCharacteristics(const std::wstring& task) {
  auto ep = currentEndpoint();
  if (ep) {
    std::lock_guard lock(ep->mutex_);
    // Noted before the failure check, so Tasks() also lists refused requests.
    ep->tasks_.push_back(task);
  }
  if (ep && ep->Fails("task")) return nullptr;
  return std::make_shared<MmTask>(MmTask{task});
}

void AvRevertMmThreadCharacteristics(const std::shared_ptr<MmTask>&) {}

// ---- the endpoint ---------------------------------------------------------------

TestEndpoint::TestEndpoint(WaveFormat mix) : mix_(mix) {}
TestEndpoint::~TestEndpoint() {
  if (timer_) current_clock()->cancel(timer_);
}

void TestEndpoint::FailStep(std::string step) {
  std::lock_guard lock(mutex_);
  failStep_ = std::move(step);
}

// Takes mutex_ itself, so the methods here call it while they do not hold the lock. The step stays
// in force until FailStep() names another.
bool TestEndpoint::Fails(const char* step) const {
  std::lock_guard lock(mutex_);
  return failStep_ == step;
}

void TestEndpoint::Period() {
  std::shared_ptr<Event> event;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    // Frames the engine plays in this period: whole frames of the running
    // total, so 44100 Hz drains 441 a period without drift.
    ++periodIndex_;
    // At 11025 Hz the totals due are 110, 220, 330 and 441, so the fourth period wants 111 frames.
    const uint64_t due = periodIndex_ * mix_.samplesPerSec / 100;
    const uint64_t want = due - drainedFrames_;
    // On an underrun only what is queued is taken, but drainedFrames_ still moves to due: with 441
    // wanted and 100 queued, the missing 341 are not taken from later writes.
    const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(want, padding_));
    padding_ -= take;
    drainedFrames_ = due;
    // Copied under the lock and signalled after it, so a client woken by the event does not at
    // once block on mutex_.
    event = event_;
    std::weak_ptr<TestEndpoint> weak = weak_from_this();
    timer_ = current_clock()->schedule_after(kPeriod, [weak] {
      if (auto ep = weak.lock()) ep->Period();
    });
  }
  if (event) event->Set();
}

InitializeRecord TestEndpoint::Initialized() const {
  std::lock_guard lock(mutex_);
  return init_;
}
std::vector<ReleaseRecord> TestEndpoint::Releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}
std::vector<uint8_t> TestEndpoint::Rendered() const {
  std::lock_guard lock(mutex_);
  return rendered_;
}
uint64_t TestEndpoint::RenderedFrames() const {
  std::lock_guard lock(mutex_);
  return renderedFrames_;
}
std::vector<std::wstring> TestEndpoint::Tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}
bool TestEndpoint::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}
// A started stream counts only once an event is set too; waiting for a stop ignores the event. The
// limit is real time, not the current clock's.
bool TestEndpoint::WaitForStarted(bool started, uint32_t limitMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(limitMs),
                           [&] { return started_ == started && (!started || event_); });
}
int TestEndpoint::LiveClients() const {
  std::lock_guard lock(mutex_);
  return liveClients_;
}
std::shared_ptr<Event> TestEndpoint::ClientEvent() const {
  std::lock_guard lock(mutex_);
  return event_;
}

// Channels stay interleaved. Samples must be 32-bit float or 16-bit integer; integers are divided
// by 32768, so -32768 gives -1.0 and 16384 gives 0.5.
std::vector<float> TestEndpoint::RenderedSamples() const {
  const auto bytes = Rendered();
  std::vector<float> out;
  const bool isFloat = mix_.formatTag == WAVE_FORMAT_IEEE_FLOAT ||
                       (mix_.formatTag == WAVE_FORMAT_EXTENSIBLE && mix_.subFormat == SubFormat::IeeeFloat);
  const uint32_t step = bytesPerSample(mix_);
  out.reserve(bytes.size() / step);
  for (size_t i = 0; i + step <= bytes.size(); i += step) {
    if (isFloat) {
      float f;
      std::memcpy(&f, &bytes[i], 4);
      out.push_back(f);
    } else {
      out.push_back(static_cast<int16_t>(get16(&bytes[i])) / 32768.0f);
    }
  }
  return out;
}

bool TestEndpoint::WriteWav(const std::filesystem::path& path) const {
  const auto data = Rendered();
  std::vector<uint8_t> f;
  const bool ext = mix_.formatTag == WAVE_FORMAT_EXTENSIBLE;
  const uint32_t fmtSize = ext ? 40 : 16;
  f.insert(f.end(), {'R', 'I', 'F', 'F'});
  // Counts all that follows this field: an extensible header with 3840 data bytes gives 4 + 8 + 40
  // + 8 + 3840 = 3900, for a file of 3908 bytes.
  put32(f, static_cast<uint32_t>(4 + 8 + fmtSize + 8 + data.size()));
  f.insert(f.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(f, fmtSize);
  put16(f, mix_.formatTag);
  put16(f, mix_.channels);
  put32(f, mix_.samplesPerSec);
  put32(f, mix_.samplesPerSec * mix_.BlockAlign());
  put16(f, mix_.BlockAlign());
  put16(f, mix_.bitsPerSample);
  if (ext) {
    // Size of the extension that follows this field: 2 bytes for valid bits, 4 for the channel
    // mask, 16 for the GUID.
    put16(f, 22);
    put16(f, mix_.bitsPerSample);  // valid bits
    put32(f, mix_.channelMask);
    // A sub-format GUID starts with the format tag, widened to four bytes, ahead of the fixed
    // tail.
    put16(f, mix_.subFormat == SubFormat::IeeeFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
    put16(f, 0);
    f.insert(f.end(), std::begin(kGuidTail), std::end(kGuidTail));
  }
  f.insert(f.end(), {'d', 'a', 't', 'a'});
  put32(f, static_cast<uint32_t>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return static_cast<bool>(out);
}

// A failure returns the untouched w; fields gather in found, which is returned only when a data
// chunk follows a fmt chunk. A file that cannot be opened reads as empty and fails the length
// test.
WavFile ReadWav(const std::filesystem::path& path) {
  WavFile w;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return w;
  size_t pos = 12;
  WavFile found;
  bool fmt = false;
  while (pos + 8 <= b.size()) {
    const uint32_t size = get32(&b[pos + 4]);
    const size_t body = pos + 8;
    if (body + size > b.size()) return w;
    if (std::memcmp(&b[pos], "fmt ", 4) == 0 && size >= 16) {
      found.formatTag = get16(&b[body]);
      found.channels = get16(&b[body + 2]);
      found.sampleRate = get32(&b[body + 4]);
      found.bitsPerSample = get16(&b[body + 14]);
      if (found.formatTag == WAVE_FORMAT_EXTENSIBLE && size >= 40) {
        found.validBits = get16(&b[body + 18]);
        const uint16_t sub = get16(&b[body + 24]);
        found.subFormat = sub == WAVE_FORMAT_IEEE_FLOAT ? SubFormat::IeeeFloat : SubFormat::Pcm;
      }
      fmt = true;
    } else if (std::memcmp(&b[pos], "data", 4) == 0 && fmt) {
      found.data.assign(b.begin() + static_cast<ptrdiff_t>(body), b.begin() + static_cast<ptrdiff_t>(body + size));
      return found;
    }
    // Chunks start on even offsets: one with 5 bytes is followed by a padding byte, so pos moves
    // by 14.
    pos = body + size + (size & 1);
  }
  return w;
}

// Null removes the endpoint, and new enumerators get the built-in one again. Enumerators already
// made keep the endpoint they were given.
std::shared_ptr<TestEndpoint> InstallTestEndpoint(std::shared_ptr<TestEndpoint> endpoint) {
  std::lock_guard lock(g_installMutex);
  g_installed = std::move(endpoint);
  return g_installed;
}

}  // namespace pelora::platform::audio
