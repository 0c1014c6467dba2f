#include "PeloraWindows/stream/audio_output.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio_endpoint.h"
#include "platform/error.h"

namespace pelora::stream::audio {

namespace pa = pelora::platform::audio;

namespace {

// Shared mode, event driven, the engine converting the format and rate.
constexpr uint32_t kStreamFlags = pa::AUDCLNT_STREAMFLAGS_EVENTCALLBACK | pa::AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                  pa::AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
constexpr int64_t kBufferDuration = 300000;  // 30 ms in 100 ns units
constexpr uint32_t kWaitMs = 200;
constexpr float kCentreGain = 0.707f;

bool IsFloatFormat(const pa::WaveFormat& f) {
  return f.formatTag == pa::WAVE_FORMAT_IEEE_FLOAT ||
         (f.formatTag == pa::WAVE_FORMAT_EXTENSIBLE && f.subFormat == pa::SubFormat::IeeeFloat);
}

}  // namespace

struct AudioOutput::State {
  std::function<void(const std::string&)> log;
  bool started = false;
  std::atomic<bool> stop{false};
  uint32_t srcChannels = 0;
  uint32_t srcRate = 0;
  std::mutex queueMutex;
  std::deque<std::vector<int16_t>> queue;
  // Render thread only: the buffer being read and the read position in samples.
  std::vector<int16_t> current;
  size_t readPos = 0;
  // Resampling between the stream's rate and the mix rate: the two source
  // frames the output lies between and its position past the first.
  std::vector<float> prev, next;
  bool havePrev = false, haveNext = false;
  double phase = 0;
  std::mutex startMutex;  // the first frame's start against Stop
  std::thread thread;
  std::shared_ptr<pa::Event> event;
  std::atomic<uint32_t> dropped{0};

  void Log(const std::string& line) const {
    if (log) log(line);
  }
  // The next whole source frame as floats; false when the queue ran dry.
  bool NextSourceFrame(float* out) {
    for (;;) {
      if (readPos >= current.size()) {
        std::lock_guard lock(queueMutex);
        if (queue.empty()) return false;
        current = std::move(queue.front());
        queue.pop_front();
        readPos = 0;
        continue;  // an empty buffer is skipped
      }
      if (current.size() - readPos < srcChannels) {
        readPos = current.size();  // a partial frame is discarded
        continue;
      }
      for (uint32_t c = 0; c < srcChannels; ++c) out[c] = current[readPos + c] / 32768.0f;
      readPos += srcChannels;
      return true;
    }
  }
};

void MapChannels(const float* src, uint32_t srcChannels, float* out, uint32_t outChannels) {
  if (outChannels >= 2 && outChannels < srcChannels) {
    float l = 0, r = 0;
    if (srcChannels == 6) {
      const float c = kCentreGain * (src[2] + src[5]);
      l = src[0] + src[3] + c;
      r = src[1] + src[4] + c;
    } else if (srcChannels == 8) {
      const float c = kCentreGain * (src[2] + src[7]);
      l = src[0] + src[3] + src[5] + c;
      r = src[1] + src[4] + src[6] + c;
    } else {
      for (uint32_t i = 0; i < srcChannels; ++i) (i % 2 == 0 ? l : r) += src[i];
    }
    out[0] = l * 0.5f;
    out[1] = r * 0.5f;
    for (uint32_t o = 2; o < outChannels; ++o) out[o] = 0;
    return;
  }
  // The stream's order (FL, FR, C, BL, BR, SL, SR, LFE last) into the
  // device's (FL, FR, C, LFE, BL, BR, SL, SR). Channels the stream lacks
  // stay silent; a mono stream feeds both front channels.
  static constexpr uint32_t kMap6[6] = {0, 1, 2, 5, 3, 4};
  static constexpr uint32_t kMap8[8] = {0, 1, 2, 7, 3, 4, 5, 6};
  for (uint32_t o = 0; o < outChannels; ++o) {
    uint32_t m = o;
    if (srcChannels == 6 && o < 6)
      m = kMap6[o];
    else if (srcChannels == 8 && o < 8)
      m = kMap8[o];
    else if (srcChannels == 1 && o < 2)
      m = 0;
    out[o] = m < srcChannels ? src[m] : 0.0f;
  }
}

AudioOutput::AudioOutput(std::function<void(const std::string&)> log) : state_(std::make_unique<State>()) {
  state_->log = std::move(log);
}

AudioOutput::~AudioOutput() { Stop(); }

void AudioOutput::Push(const pelora::client::AudioFrame& frame) {
  State& s = *state_;
  if (!frame.samples || frame.channels == 0 || frame.samplesPerChannel == 0 || s.stop) return;
  if (!s.started) {
    // Stop may run on another thread at the same moment: the start and the
    // stop's join see each other whole.
    std::lock_guard start(s.startMutex);
    if (s.stop) return;
    s.srcChannels = frame.channels;
    s.srcRate = frame.sampleRate == 0 ? 48000 : frame.sampleRate;
    s.event = pa::CreateEvent();
    if (!s.event) {
      s.Log("audio: init failed \u2014 audio disabled");
      s.stop = true;
      return;
    }
    s.started = true;
    s.thread = std::thread([this] { RenderThread(); });
  }
  // The layout is fixed by the first frame; a frame of another layout would
  // be read with the wrong stride.
  if (frame.channels != s.srcChannels) return;
  std::vector<int16_t> buffer(frame.samples,
                              frame.samples + static_cast<size_t>(frame.channels) * frame.samplesPerChannel);
  std::lock_guard lock(s.queueMutex);
  if (s.queue.size() >= kQueueBuffers) {
    s.queue.pop_front();
    s.dropped.fetch_add(1);
  }
  s.queue.push_back(std::move(buffer));
}

uint32_t AudioOutput::DroppedCount() const { return state_->dropped.load(); }

void AudioOutput::Stop() {
  State& s = *state_;
  std::lock_guard start(s.startMutex);
  s.stop = true;
  if (s.event) s.event->Set();
  if (s.thread.joinable()) {
    if (s.thread.get_id() == std::this_thread::get_id())
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    s.thread.join();
  }
  s.event.reset();
  std::lock_guard lock(s.queueMutex);
  s.queue.clear();
}

uint32_t AudioOutput::Fill(uint8_t* dest, uint32_t frames, uint32_t mixChannels, uint32_t mixRate, bool isFloat) {
  State& s = *state_;
  if (s.srcChannels == 0 || mixChannels == 0) return 0;
  std::vector<float> src(s.srcChannels), out(mixChannels);
  s.prev.resize(s.srcChannels);
  s.next.resize(s.srcChannels);
  const bool sameRate = mixRate == 0 || mixRate == s.srcRate;
  const double step = sameRate ? 1.0 : static_cast<double>(s.srcRate) / mixRate;
  uint32_t written = 0;
  for (; written < frames; ++written) {
    if (sameRate) {
      if (!s.NextSourceFrame(src.data())) break;
    } else {
      // Linear interpolation between the two source frames around the
      // output's position; the position carries across calls and buffers.
      if (!s.havePrev) {
        if (!s.NextSourceFrame(s.prev.data())) break;
        s.havePrev = true;
        s.phase = 0;
      }
      bool dry = false;
      while (!dry && (s.phase >= 1.0 || !s.haveNext)) {
        if (s.haveNext && s.phase >= 1.0) {
          s.prev.swap(s.next);
          s.haveNext = false;
          s.phase -= 1.0;
        }
        if (!s.haveNext) {
          if (s.NextSourceFrame(s.next.data()))
            s.haveNext = true;
          else
            dry = true;
        }
      }
      if (dry) break;
      const float t = static_cast<float>(s.phase);
      for (uint32_t c = 0; c < s.srcChannels; ++c) src[c] = s.prev[c] + (s.next[c] - s.prev[c]) * t;
      s.phase += step;
    }
    MapChannels(src.data(), s.srcChannels, out.data(), mixChannels);
    if (isFloat) {
      std::memcpy(dest + static_cast<size_t>(written) * mixChannels * 4, out.data(), mixChannels * 4);
    } else {
      auto* d = reinterpret_cast<int16_t*>(dest) + static_cast<size_t>(written) * mixChannels;
      for (uint32_t o = 0; o < mixChannels; ++o)
        d[o] = static_cast<int16_t>(std::trunc(std::clamp(out[o], -1.0f, 1.0f) * 32767.0f));
    }
  }
  return written;
}

void AudioOutput::RenderThread() {
  State& s = *state_;
  std::shared_ptr<pa::DeviceEnumerator> enumerator;
  std::shared_ptr<pa::Device> device;
  std::shared_ptr<pa::AudioClient> client;
  std::shared_ptr<pa::AudioRenderClient> render;
  std::unique_ptr<pa::WaveFormat> mix;
  std::shared_ptr<pa::MmTask> task;
  bool clientStarted = false;
  const char* failedStep = nullptr;
  uint32_t bufferFrames = 0;

  if (pelora::platform::failed(pa::CreateDeviceEnumerator(&enumerator)))
    failedStep = "enumerator";
  else if (pelora::platform::failed(
               enumerator->GetDefaultAudioEndpoint(pa::DataFlow::Render, pa::Role::Console, &device)))
    failedStep = "default endpoint";
  else if (pelora::platform::failed(device->Activate(&client)))
    failedStep = "activate client";
  else if (pelora::platform::failed(client->GetMixFormat(&mix)) || !mix)
    failedStep = "mix format";
  else if (pelora::platform::failed(client->Initialize(pa::ShareMode::Shared, kStreamFlags, kBufferDuration, 0, *mix)))
    failedStep = "client init";
  else if (pelora::platform::failed(client->SetEventHandle(s.event)))
    failedStep = "set event";
  else if (pelora::platform::failed(client->GetBufferSize(&bufferFrames)))
    failedStep = "buffer size";
  else if (pelora::platform::failed(client->GetService(&render)))
    failedStep = "render service";
  if (!failedStep) {
    task = pa::AvSetMmThreadCharacteristics(L"Pro Audio");  // a refusal only costs priority
    if (pelora::platform::failed(client->Start()))
      failedStep = "client start";
    else
      clientStarted = true;
  }

  if (failedStep) {
    s.Log(std::string("audio: ") + failedStep);
  } else {
    const bool isFloat = IsFloatFormat(*mix);
    const uint32_t channels = mix->channels;
    const uint32_t rate = mix->samplesPerSec;
    const uint32_t bytesPerFrame = mix->BlockAlign();
    while (!s.stop) {
      if (!s.event->Wait(kWaitMs)) continue;
      if (s.stop) break;
      uint32_t padding = 0;
      if (pelora::platform::failed(client->GetCurrentPadding(&padding))) break;
      const uint32_t free = bufferFrames > padding ? bufferFrames - padding : 0;
      if (free == 0) continue;
      uint8_t* data = nullptr;
      if (pelora::platform::failed(render->GetBuffer(free, &data))) break;
      const uint32_t filled = Fill(data, free, channels, rate, isFloat);
      // Frames the queue could not fill are silence.
      if (filled < free)
        std::memset(data + static_cast<size_t>(filled) * bytesPerFrame, 0,
                    static_cast<size_t>(free - filled) * bytesPerFrame);
      render->ReleaseBuffer(free, filled == 0 ? pa::AUDCLNT_BUFFERFLAGS_SILENT : 0);
    }
  }

  if (clientStarted) client->Stop();
  if (task) pa::AvRevertMmThreadCharacteristics(task);
  mix.reset();
  render.reset();
  client.reset();
  device.reset();
  enumerator.reset();
}

}  // namespace pelora::stream::audio
