// The audio engine's shared-mode output, headless: a device enumerator gives
// the default render endpoint, which activates an audio client and its render
// service. The endpoint plays at its mix format's rate on the current clock:
// every 10 ms period the engine takes that much from the client's buffer
// (padding drains) and signals the client's event, so tests move audio time
// with the manual clock. Without an installed test endpoint the default one
// is stereo float at 48000 Hz and plays into nothing.
//
// Tests install a TestEndpoint: they choose its mix format, make any step
// fail by name, and read what was rendered (frames, the silent flag of every
// release, the initialize call) or write it as a WAV file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelora::platform::audio {

inline constexpr uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

inline constexpr uint32_t AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr uint32_t AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM = 0x80000000;
inline constexpr uint32_t AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY = 0x08000000;
inline constexpr uint32_t AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

enum class ShareMode { Shared, Exclusive };
enum class DataFlow { Render, Capture };
enum class Role { Console, Multimedia, Communications };

// The parts of a wave format the output reads. With the extensible tag the
// sub-format says whether samples are float or PCM.
enum class SubFormat { None, Pcm, IeeeFloat };
struct WaveFormat {
  uint16_t formatTag = WAVE_FORMAT_IEEE_FLOAT;
  uint16_t channels = 2;
  uint32_t samplesPerSec = 48000;
  uint16_t bitsPerSample = 32;
  SubFormat subFormat = SubFormat::None;
  uint32_t channelMask = 0;
  uint16_t BlockAlign() const { return static_cast<uint16_t>(channels * bitsPerSample / 8); }
};

// An auto-reset event. Wait times out on the current clock.
class Event {
 public:
  void Set();
  // True when signalled (and the signal is taken), false after `timeoutMs`.
  bool Wait(uint32_t timeoutMs);
  // Tests: blocks (in real time, at most `limitMs`) until a thread waits on
  // the event and no signal is pending, i.e. the waiter has handled every
  // signal so far. False when that did not happen in time.
  bool WaitForIdleWaiter(uint32_t limitMs = 10000);

 private:
  // Shared with the clock call that times a wait out, which may run after
  // the event is gone.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool signalled = false;
    int waiting = 0;
    uint64_t timeouts = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};
// Creates an event; null when the test endpoint makes the step "event" fail.
std::shared_ptr<Event> CreateEvent();

class AudioRenderClient;
class TestEndpoint;

class AudioClient {
 public:
  explicit AudioClient(std::shared_ptr<TestEndpoint> endpoint);
  ~AudioClient();
  // Gives the mix format; fails (or gives nothing, ok true) as the test says.
  int32_t GetMixFormat(std::unique_ptr<WaveFormat>* format);
  int32_t Initialize(ShareMode mode, uint32_t streamFlags, int64_t bufferDuration, int64_t periodicity,
                     const WaveFormat& format);
  int32_t SetEventHandle(std::shared_ptr<Event> event);
  int32_t GetBufferSize(uint32_t* frames);
  int32_t GetService(std::shared_ptr<AudioRenderClient>* render);
  int32_t Start();
  int32_t Stop();
  int32_t GetCurrentPadding(uint32_t* frames);

 private:
  std::shared_ptr<TestEndpoint> endpoint_;
};

class AudioRenderClient {
 public:
  explicit AudioRenderClient(std::shared_ptr<TestEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  int32_t GetBuffer(uint32_t frames, uint8_t** data);
  int32_t ReleaseBuffer(uint32_t frames, uint32_t flags);

 private:
  std::shared_ptr<TestEndpoint> endpoint_;
};

class Device {
 public:
  explicit Device(std::shared_ptr<TestEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  int32_t Activate(std::shared_ptr<AudioClient>* client);

 private:
  std::shared_ptr<TestEndpoint> endpoint_;
};

class DeviceEnumerator {
 public:
  explicit DeviceEnumerator(std::shared_ptr<TestEndpoint> endpoint) : endpoint_(std::move(endpoint)) {}
  int32_t GetDefaultAudioEndpoint(DataFlow flow, Role role, std::shared_ptr<Device>* device);

 private:
  std::shared_ptr<TestEndpoint> endpoint_;
};

int32_t CreateDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* enumerator);

// The multimedia class scheduler: the task the calling thread joins. Null
// when it refused (only when a test says so).
struct MmTask {
  std::wstring name;
};
std::shared_ptr<MmTask> AvSetMmThreadCharacteristics(const std::wstring& task);
void AvRevertMmThreadCharacteristics(const std::shared_ptr<MmTask>& task);

// ---- the endpoint and what tests read of it --------------------------------

struct ReleaseRecord {
  uint32_t frames = 0;
  uint32_t flags = 0;
};
struct InitializeRecord {
  bool called = false;
  ShareMode mode = ShareMode::Shared;
  uint32_t streamFlags = 0;
  int64_t bufferDuration = 0;
  int64_t periodicity = 0;
};

class TestEndpoint : public std::enable_shared_from_this<TestEndpoint> {
 public:
  explicit TestEndpoint(WaveFormat mix);
  ~TestEndpoint();

  // The step that fails: "enumerator", "default endpoint", "activate client",
  // "mix format" (fails), "no mix format" (succeeds with none), "client init",
  // "set event", "buffer size", "render service", "client start", "padding",
  // "get buffer", "event", "task". Empty: none.
  void FailStep(std::string step);

  const WaveFormat& Mix() const { return mix_; }
  InitializeRecord Initialized() const;
  std::vector<ReleaseRecord> Releases() const;
  // Every frame released into the buffer, in the mix format's bytes.
  std::vector<uint8_t> Rendered() const;
  uint64_t RenderedFrames() const;
  // The rendered frames as float samples (int16 ones divided by 32768).
  std::vector<float> RenderedSamples() const;
  // The joined scheduler tasks' names, in order.
  std::vector<std::wstring> Tasks() const;
  bool Started() const;
  // Tests: blocks (real time, at most `limitMs`) until the client is started
  // (or stopped) and has its event; false when that did not happen in time.
  bool WaitForStarted(bool started = true, uint32_t limitMs = 10000) const;
  // How many clients are alive (activated and not yet released).
  int LiveClients() const;
  // Writes the rendered frames as a RIFF WAVE file in the mix format.
  bool WriteWav(const std::filesystem::path& path) const;
  // The event the client was given (null before SetEventHandle).
  std::shared_ptr<Event> ClientEvent() const;

 private:
  friend class AudioClient;
  friend class AudioRenderClient;
  friend class Device;
  friend class DeviceEnumerator;
  friend int32_t CreateDeviceEnumerator(std::shared_ptr<DeviceEnumerator>*);
  friend std::shared_ptr<Event> CreateEvent();
  friend std::shared_ptr<MmTask> AvSetMmThreadCharacteristics(const std::wstring&);
  bool Fails(const char* step) const;
  void Period();

  WaveFormat mix_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string failStep_;
  InitializeRecord init_;
  std::shared_ptr<Event> event_;
  uint32_t bufferFrames_ = 0;
  uint32_t padding_ = 0;
  std::vector<uint8_t> pending_;  // the buffer handed out by GetBuffer
  uint32_t pendingFrames_ = 0;
  bool bufferOut_ = false;
  std::vector<uint8_t> rendered_;
  std::vector<ReleaseRecord> releases_;
  std::vector<std::wstring> tasks_;
  bool started_ = false;
  uint64_t timer_ = 0;
  uint64_t periodIndex_ = 0;
  uint64_t drainedFrames_ = 0;
  uint64_t renderedFrames_ = 0;
  int liveClients_ = 0;
  bool keep_ = true;  // the built-in endpoint keeps nothing it renders
};

// Installs the endpoint that the enumerator gives from now on; null puts the
// built-in default back. Returns the endpoint installed.
std::shared_ptr<TestEndpoint> InstallTestEndpoint(std::shared_ptr<TestEndpoint> endpoint);

// A RIFF WAVE file's header and data, as tests read them back.
struct WavFile {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
  uint16_t validBits = 0;
  SubFormat subFormat = SubFormat::None;
  std::vector<uint8_t> data;
};
// Reads a file WriteWav wrote; nothing (an empty format tag) when it is not one.
WavFile ReadWav(const std::filesystem::path& path);

}  // namespace pelora::platform::audio
