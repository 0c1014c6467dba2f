// The audio output against the platform's endpoint on the manual clock: a
// tone pushed as the receiver would push it, rendered period by period into
// each mix format and read back from the endpoint's WAV file.
#include "PeloraWindows/stream/audio_output.h"

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/tests/audio_analysis.h"
#include "platform/audio_endpoint.h"
#include "platform/test_pump.h"
#include "testing/streamhost/media_fixtures.h"

using namespace std::chrono_literals;
namespace pa = pelora::platform::audio;
using pelora::stream::audio::AudioOutput;
using pelora::stream::audio::MapChannels;
using pelora::testing::streamhost::sineTone;
using namespace pelora::stream::testsupport;

namespace {

// Lines the output logs, with a bounded wait for one.
struct LogLines {
  // Guards lines, which the output's callback appends to while the test may be searching them in
  // WaitFor.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The returned callback keeps a pointer to this object, so a LogLines must stay in place and
  // outlive the output that logs through it. Rig and QueueOnly declare log before output for that
  // reason.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
      cv.notify_all();
    };
  }
  // Matches the whole line, not a part of it. The predicate is checked before the first wait, so a
  // line logged earlier counts at once; after 10 seconds without it the result is false.
  bool WaitFor(const std::string& line) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
};

// The frame only points into pcm, so the vector must live through the Push that receives it; a
// temporary in the same expression does. The size counts samples over all channels: 480 samples on
// 2 channels make 240 frames.
pelora::client::AudioFrame FrameOf(const std::vector<int16_t>& pcm, uint32_t channels, uint32_t rate = 48000) {
  return {pcm.data(), static_cast<uint32_t>(pcm.size() / channels), channels, rate};
}

// An output on an installed endpoint with the manual clock in force.
struct Rig {
  explicit Rig(pa::WaveFormat mix) : endpoint(pa::InstallTestEndpoint(std::make_shared<pa::TestEndpoint>(mix))) {}
  // The output goes first, while its endpoint is still installed; only then is the test endpoint
  // taken out, so that the next test starts without it.
  ~Rig() {
    output.reset();
    pa::InstallTestEndpoint(nullptr);
  }
  // Waits until the render thread is started and waiting for the engine.
  void WaitStarted() {
    ASSERT_TRUE(endpoint->WaitForStarted());
    // Started alone is not enough: the clock may move only once the render thread is back at its
    // event, or the first period could run before the thread is ready to answer it. The tests push
    // a frame before they call this.
    ASSERT_TRUE(endpoint->ClientEvent()->WaitForIdleWaiter());
  }
  // One engine period, and the render thread's answer to it.
  void Period() {
    pump.Advance(10ms);
    // Returning only when the thread waits again makes each period complete before the test pushes
    // more or reads results. A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(endpoint->ClientEvent()->WaitForIdleWaiter());
  }
  // The declaration order matters: the manual clock exists before the endpoint and the output, and
  // is destroyed after them.
  pelora::platform::TestPump pump;
  std::shared_ptr<pa::TestEndpoint> endpoint;
  LogLines log;
  std::unique_ptr<AudioOutput> output = std::make_unique<AudioOutput>(log.Sink());
};

// One device format to render into. The name ends up in the test name and in the WAV file name, so
// it must be unique and made of letters, digits and underscores. sub tells float from integer only
// under the extensible tag.
struct MixCase {
  const char* name;
  uint16_t tag;
  pa::SubFormat sub;
  uint16_t bits;
  uint16_t channels;
  uint32_t rate;
};

class AudioMixFormats : public ::testing::TestWithParam<MixCase> {};

// A 1 kHz stereo tone at half scale, 5 ms frames at 48 kHz, two a period.
TEST_P(AudioMixFormats, ToneRendersAtItsFrequencyAndLevelPerChannel) {
  const MixCase c = GetParam();
  pa::WaveFormat mix{c.tag, c.channels, c.rate, c.bits, c.sub, 0};
  Rig rig(mix);
  // Counts the frames generated so far, so that each 240-frame piece carries on the tone where the
  // last one ended.
  uint64_t at = 0;
  auto pushFrame = [&] {
    auto pcm = sineTone(1000, 0.5, 48000, 2, 240, at);
    at += 240;
    rig.output->Push(FrameOf(pcm, 2));
  };
  pushFrame();
  rig.WaitStarted();
  pushFrame();
  // Two frames of 240 replace the 480 stream frames that a 10 ms period uses up, so the queue
  // neither runs dry nor grows to the ten buffers at which it starts dropping. Sixty periods give
  // about 0.6 s of sound, well over the quarter second required below.
  for (int period = 0; period < 60; ++period) {
    rig.Period();
    pushFrame();
    pushFrame();
  }
  rig.output->Stop();
  EXPECT_EQ(rig.output->DroppedCount(), 0u);

  const auto init = rig.endpoint->Initialized();
  EXPECT_EQ(init.streamFlags, 0x88040000u);
  // In units of 100 ns this is 30 ms, or 1440 frames at 48 kHz, the size of the first release in
  // the AudioRender test below.
  EXPECT_EQ(init.bufferDuration, 300000);
  EXPECT_EQ(init.periodicity, 0);
  EXPECT_EQ(rig.endpoint->Tasks(), std::vector<std::wstring>{L"Pro Audio"});

  const auto path = std::filesystem::temp_directory_path() / (std::string("pelora-audio-") + c.name + ".wav");
  ASSERT_TRUE(rig.endpoint->WriteWav(path));
  const auto wav = pa::ReadWav(path);
  // Removed as soon as it is read, ahead of the checks, so a failing ASSERT on the contents leaves
  // no file behind.
  std::filesystem::remove(path);
  ASSERT_EQ(wav.channels, c.channels);
  ASSERT_EQ(wav.sampleRate, c.rate);
  const auto samples = Samples(wav);
  for (uint32_t ch = 0; ch < c.channels; ++ch) {
    const auto channel = Channel(samples, c.channels, ch);
    SCOPED_TRACE("channel " + std::to_string(ch));
    if (ch < 2) {
      const auto tone = ToneSpan(channel, c.rate / 50);  // past the first 20 ms
      ASSERT_GT(tone.size(), c.rate / 4);
      EXPECT_NEAR(Frequency(tone, c.rate), 1000.0, 10.0);
      // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354.
      EXPECT_NEAR(Rms(tone), 0.5 / std::sqrt(2.0), 0.01);
    } else {
      EXPECT_EQ(PeakOf(channel), 0.0f) << "a channel the stream lacks carries sound";
    }
  }
}

// Covers float and 16-bit samples under both plain and extensible tags, and one, two, six and
// eight channels. The 44100 Hz cases also need the 48 kHz stream converted: a tone played at the
// wrong rate would miss 1000 Hz by about 8 percent, far outside the tolerance of 10 Hz.
INSTANTIATE_TEST_SUITE_P(
    Formats, AudioMixFormats,
    ::testing::Values(
        MixCase{"FloatStereo48k", pa::WAVE_FORMAT_IEEE_FLOAT, pa::SubFormat::None, 32, 2, 48000},
        MixCase{"ExtensibleFloatStereo48k", pa::WAVE_FORMAT_EXTENSIBLE, pa::SubFormat::IeeeFloat, 32, 2, 48000},
        MixCase{"Int16Stereo48k", pa::WAVE_FORMAT_PCM, pa::SubFormat::None, 16, 2, 48000},
        MixCase{"ExtensibleInt16Stereo44k", pa::WAVE_FORMAT_EXTENSIBLE, pa::SubFormat::Pcm, 16, 2, 44100},
        MixCase{"FloatMono48k", pa::WAVE_FORMAT_IEEE_FLOAT, pa::SubFormat::None, 32, 1, 48000},
        MixCase{"FloatStereo44k", pa::WAVE_FORMAT_IEEE_FLOAT, pa::SubFormat::None, 32, 2, 44100},
        MixCase{"ExtensibleFloat6ch48k", pa::WAVE_FORMAT_EXTENSIBLE, pa::SubFormat::IeeeFloat, 32, 6, 48000},
        MixCase{"ExtensibleFloat8ch44k", pa::WAVE_FORMAT_EXTENSIBLE, pa::SubFormat::IeeeFloat, 32, 8, 44100},
        MixCase{"Int16_6ch44k", pa::WAVE_FORMAT_PCM, pa::SubFormat::None, 16, 6, 44100}),
    [](const ::testing::TestParamInfo<MixCase>& i) { return std::string(i.param.name); });

// An output whose render thread ended at once (the device refused), so the
// test alone takes buffers from the queue through Fill.
struct QueueOnly {
  // Runs after the member initializers, so the output already exists, but before the first Push,
  // whose failure line is then waited for.
  QueueOnly() { endpoint->FailStep("enumerator"); }
  ~QueueOnly() {
    output.reset();
    pa::InstallTestEndpoint(nullptr);
  }
  void Push(const std::vector<int16_t>& pcm, uint32_t channels) {
    output->Push(FrameOf(pcm, channels));
    // Only the first push has to wait for the thread to give up. The frame it queued stays there,
    // which is why a single Push can be read back through Fill.
    if (!threadEnded) {
      ASSERT_TRUE(log.WaitFor("audio: enumerator"));
      threadEnded = true;
    }
  }
  std::shared_ptr<pa::TestEndpoint> endpoint =
      pa::InstallTestEndpoint(std::make_shared<pa::TestEndpoint>(pa::WaveFormat{}));
  LogLines log;
  std::unique_ptr<AudioOutput> output = std::make_unique<AudioOutput>(log.Sink());
  bool threadEnded = false;
};

// The expected values are the sample / 32768 * 32767 with the fraction cut off: 32767 gives
// 32766.00003 and so 32766, 16384 gives 16383.5 and so 16383, and -32768 gives exactly -32767.
TEST(AudioFill, Int16DeviceGetsTheTruncatedEnds) {
  QueueOnly q;
  q.Push({-32768, 32767, 0, 16384}, 2);
  int16_t out[4] = {};
  ASSERT_EQ(q.output->Fill(reinterpret_cast<uint8_t*>(out), 2, 2, 48000, false), 2u);
  EXPECT_EQ(out[0], -32767);
  EXPECT_EQ(out[1], 32766);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 16383);
}

// Exact comparison works here because a 16-bit integer divided by 32768, a power of two, fits a
// float without rounding.
TEST(AudioFill, FloatStereoIsCopiedSampleBySample) {
  QueueOnly q;
  q.Push({-32768, 32767, 1, -1}, 2);
  float out[4] = {};
  ASSERT_EQ(q.output->Fill(reinterpret_cast<uint8_t*>(out), 2, 2, 48000, true), 2u);
  EXPECT_EQ(out[0], -1.0f);
  EXPECT_EQ(out[1], 32767 / 32768.0f);
  EXPECT_EQ(out[2], 1 / 32768.0f);
  EXPECT_EQ(out[3], -1 / 32768.0f);
}

TEST(AudioFill, EleventhBufferDropsTheOldest) {
  QueueOnly q;
  for (int16_t i = 1; i <= 11; ++i) q.Push({i, i}, 2);
  EXPECT_EQ(q.output->DroppedCount(), 1u);
  float out[2 * 12] = {};
  // Twelve frames are asked for and ten come back, one from each buffer left. Sample 18 is the
  // left channel of the tenth frame, so the newest buffer survived.
  ASSERT_EQ(q.output->Fill(reinterpret_cast<uint8_t*>(out), 12, 2, 48000, true), 10u);
  EXPECT_EQ(out[0], 2 / 32768.0f);  // buffer 1 went
  EXPECT_EQ(out[18], 11 / 32768.0f);
}

TEST(AudioFill, PartialFramesAndEmptyBuffersAreSkipped) {
  QueueOnly q;
  q.Push({100, 200, 300}, 3);  // fixes the layout at three channels
  q.output->Push({nullptr, 0, 3, 48000});
  std::vector<int16_t> partial = {1, 2, 3, 4};  // one frame and one sample
  // The count says one frame, so only the first three samples belong to it. With the frame pushed
  // first, Fill finds two, and out[3] is where the second begins.
  q.output->Push({partial.data(), 1, 3, 48000});
  float out[3 * 4] = {};
  EXPECT_EQ(q.output->Fill(reinterpret_cast<uint8_t*>(out), 4, 3, 48000, true), 2u);
  EXPECT_EQ(out[3], 1 / 32768.0f);
}

// The frame queued before Stop is not delivered either: Fill returns 0 although {1, 1} was pushed
// in time.
TEST(AudioFill, FramesAfterStopAreIgnored) {
  QueueOnly q;
  q.Push({1, 1}, 2);
  q.output->Stop();
  q.output->Push(FrameOf({5, 5}, 2));
  float out[2] = {};
  EXPECT_EQ(q.output->Fill(reinterpret_cast<uint8_t*>(out), 1, 2, 48000, true), 0u);
}

// Source channels 0 and 3 go left, 1 and 4 go right, 2 and 5 go to both at 0.707, and the sum is
// halved. Left is 0.5 * (0.15 + 0.707 * 0.41), about 0.22.
TEST(AudioChannels, SixChannelsDownmixToStereo) {
  const float s[6] = {0.1f, 0.2f, 0.3f, 0.05f, 0.07f, 0.11f};
  float out[2];
  MapChannels(s, 6, out, 2);
  EXPECT_FLOAT_EQ(out[0], 0.5f * (0.1f + 0.05f + 0.707f * (0.3f + 0.11f)));
  EXPECT_FLOAT_EQ(out[1], 0.5f * (0.2f + 0.07f + 0.707f * (0.3f + 0.11f)));
}

TEST(AudioChannels, EightChannelsDownmixToStereoAndSilenceFurtherOutputs) {
  const float s[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The 9s make sure that the zeros expected in outputs 2 and 3 were written by MapChannels and
  // not left over.
  float out[4] = {9, 9, 9, 9};
  MapChannels(s, 8, out, 4);
  EXPECT_FLOAT_EQ(out[0], 0.5f * (1 + 4 + 6 + 0.707f * (3 + 8)));
  EXPECT_FLOAT_EQ(out[1], 0.5f * (2 + 5 + 7 + 0.707f * (3 + 8)));
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_EQ(out[3], 0.0f);
}

struct MapCase {
  const char* name;
  uint32_t src;
  uint32_t out;
  std::vector<float> expected;  // source channel i holds i + 1
};
class AudioChannelMap : public ::testing::TestWithParam<MapCase> {};
TEST_P(AudioChannelMap, MovesStreamOrderIntoDeviceOrder) {
  const auto& c = GetParam();
  // Outputs start at -1, a value no case expects, so a channel that MapChannels leaves untouched
  // fails the comparison.
  std::vector<float> s(c.src), out(c.out, -1);
  for (uint32_t i = 0; i < c.src; ++i) s[i] = static_cast<float>(i + 1);
  MapChannels(s.data(), c.src, out.data(), c.out);
  EXPECT_EQ(out, c.expected);
}
// With six or eight channels on both sides, the last source channel moves to output 3 and those
// from 3 on shift up by one. Stereo on mono keeps the first channel rather than the average, which
// would be 1.5.
INSTANTIATE_TEST_SUITE_P(Maps, AudioChannelMap,
                         ::testing::Values(MapCase{"StereoOnMono", 2, 1, {1}}, MapCase{"StereoOnStereo", 2, 2, {1, 2}},
                                           MapCase{"StereoOnSix", 2, 6, {1, 2, 0, 0, 0, 0}},
                                           MapCase{"StereoOnEight", 2, 8, {1, 2, 0, 0, 0, 0, 0, 0}},
                                           MapCase{"MonoOnStereo", 1, 2, {1, 1}},
                                           MapCase{"SixOnSix", 6, 6, {1, 2, 3, 6, 4, 5}},
                                           MapCase{"SixOnEight", 6, 8, {1, 2, 3, 6, 4, 5, 0, 0}},
                                           MapCase{"EightOnEight", 8, 8, {1, 2, 3, 8, 4, 5, 6, 7}}),
                         [](const ::testing::TestParamInfo<MapCase>& i) { return std::string(i.param.name); });

TEST(AudioRender, AnEmptyPeriodIsFlaggedSilentAndADryOneEndsInSilence) {
  Rig rig(pa::WaveFormat{});
  rig.output->Push(FrameOf(std::vector<int16_t>(480, 1000), 2));  // 240 frames
  rig.WaitStarted();
  rig.Period();  // 1440 free: 240 frames, then silence
  rig.Period();  // nothing queued
  // The first release carries no silent flag although only 240 of its 1440 frames hold sound; the
  // rest must be zeroed in the buffer. Those 240 stereo frames are samples 0 to 479, hence the
  // checks on either side of that edge.
  const auto releases = rig.endpoint->Releases();
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_EQ(releases[0].frames, 1440u);
  EXPECT_EQ(releases[0].flags, 0u);
  EXPECT_EQ(releases[1].frames, 480u);
  EXPECT_EQ(releases[1].flags, pa::AUDCLNT_BUFFERFLAGS_SILENT);
  const auto s = rig.endpoint->RenderedSamples();
  EXPECT_EQ(s[479], 1000 / 32768.0f);
  EXPECT_EQ(s[480], 0.0f);
  EXPECT_EQ(PeakOf({s.begin() + 480, s.end()}), 0.0f);
}

class AudioFailingStep : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};
TEST_P(AudioFailingStep, LogsTheStepAndLeavesNoRenderThread) {
  const auto [step, line] = GetParam();
  Rig rig(pa::WaveFormat{});
  rig.endpoint->FailStep(step);
  rig.output->Push(FrameOf({1, 1}, 2));
  ASSERT_TRUE(rig.log.WaitFor(line));
  // A push after the failure must neither log a second line nor bring a client to life, as the
  // counts below check.
  rig.output->Push(FrameOf({1, 1}, 2));
  rig.output->Stop();
  EXPECT_FALSE(rig.endpoint->Started());
  EXPECT_EQ(rig.endpoint->LiveClients(), 0);
  EXPECT_EQ(rig.log.lines.size(), 1u);
}
INSTANTIATE_TEST_SUITE_P(Steps, AudioFailingStep,
                         ::testing::Values(std::pair{"event", "audio: init failed \u2014 audio disabled"},
                                           std::pair{"enumerator", "audio: enumerator"},
                                           std::pair{"default endpoint", "audio: default endpoint"},
                                           std::pair{"activate client", "audio: activate client"},
                                           std::pair{"mix format", "audio: mix format"},
                                           std::pair{"no mix format", "audio: mix format"},
                                           std::pair{"client init", "audio: client init"},
                                           std::pair{"set event", "audio: set event"},
                                           std::pair{"buffer size", "audio: buffer size"},
                                           std::pair{"render service", "audio: render service"},
                                           std::pair{"client start", "audio: client start"}),
                         [](const auto& i) {
                           std::string n = i.param.first;
                           // Test names may not contain spaces, so "no mix format" becomes
                           // "nomixformat", still distinct from "mixformat".
                           std::erase(n, ' ');
                           return n;
                         });

// Unlike a failing setup step, a failure once playback runs logs nothing.
TEST(AudioRender, ALoopFailureEndsPlaybackQuietly) {
  Rig rig(pa::WaveFormat{});
  rig.output->Push(FrameOf({1, 1}, 2));
  rig.WaitStarted();
  // Set only after the start, so that setup succeeds and the next pass of the render loop is what
  // fails.
  rig.endpoint->FailStep("padding");
  // The clock is moved directly because Period would then wait for the render thread to return to
  // its event, and the thread ends instead. The stop is awaited before output->Stop(), which shows
  // that the thread did it itself.
  rig.pump.Advance(10ms);
  ASSERT_TRUE(rig.endpoint->WaitForStarted(false)) << "the render thread stopped the client";
  rig.output->Stop();
  EXPECT_FALSE(rig.endpoint->Started());
  EXPECT_TRUE(rig.log.lines.empty());
}

}  // namespace
