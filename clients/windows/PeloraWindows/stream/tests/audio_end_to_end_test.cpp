// A stream from the test host on loopback: the session decodes the host's
// Opus tone and the output renders it through the platform endpoint, whose
// periods the test moves on the manual clock as the frames come in.
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/audio_output.h"
#include "PeloraWindows/stream/tests/audio_analysis.h"
#include "core/client/session.h"
#include "core/client/tests/session_fixture.h"
#include "platform/audio_endpoint.h"
#include "platform/test_pump.h"

using namespace std::chrono_literals;
namespace pa = pelora::platform::audio;
namespace sh = pelora::testing::streamhost;
using namespace pelora::stream::testsupport;

namespace {

// Hands every decoded frame to the output, as the stream controller does.
class PlayingListener : public session_test::EventListener {
 public:
  explicit PlayingListener(pelora::stream::audio::AudioOutput& out) : out_(out) {}
  ~PlayingListener() override { waitIdle(); }
  int onAudioFrame(const pelora::client::AudioFrame& f) override {
    InCall call(*this);
    out_.Push(f);
    std::lock_guard lk(mu);
    pushedFrames += f.samplesPerChannel;
    cv.notify_all();
    return 0;
  }
  uint64_t pushedFrames = 0;

 private:
  pelora::stream::audio::AudioOutput& out_;
};

class AudioEndToEnd : public ::testing::TestWithParam<uint32_t> {};

TEST_P(AudioEndToEnd, TheHostsToneRendersAtTheDeviceRate) {
  const uint32_t rate = GetParam();
  pelora::platform::TestPump pump;
  auto endpoint = pa::InstallTestEndpoint(
      std::make_shared<pa::TestEndpoint>(pa::WaveFormat{pa::WAVE_FORMAT_IEEE_FLOAT, 2, rate, 32}));
  sh::HostSessionOptions options;
  options.frames = 10;
  options.audioBlocks = 100;  // 2 s, of which the receiver skips the first 0.5 s
  sh::HostSession host(options);
  host.start();

  std::vector<std::string> lines;
  pelora::stream::audio::AudioOutput output([&](const std::string& l) { lines.push_back(l); });
  PlayingListener listener(output);
  pelora::client::StreamSession session;
  session.start(session_test::configFor(host), &listener);
  ASSERT_TRUE(listener.waitFor([&] { return listener.pushedFrames > 0 || listener.terminations > 0; }));
  const uint64_t pushed = [&] {
    std::lock_guard lk(listener.mu);  // the receive thread counts under it
    return listener.pushedFrames;
  }();
  ASSERT_GT(pushed, 0u) << ::testing::PrintToString(listener.eventList());
  ASSERT_TRUE(endpoint->WaitForStarted());
  ASSERT_TRUE(endpoint->ClientEvent()->WaitForIdleWaiter());

  // A period runs once the frames it will take have arrived: the first takes
  // the whole 30 ms buffer, every later one 10 ms.
  uint64_t consumed = 0;
  for (int period = 0;; ++period) {
    const uint64_t need = consumed + (period == 0 ? 1440 : 480);
    bool arrived = false;
    // Half a second without the frames ends the run once the host has sent everything.
    auto wait = [&] {
      std::unique_lock lk(listener.mu);
      return listener.cv.wait_for(lk, 500ms, [&] { return listener.pushedFrames >= need; });
    };
    while (!(arrived = wait()))
      if (host.waitForMediaDone(0ms)) break;
    if (!arrived) break;
    pump.Advance(10ms);
    ASSERT_TRUE(endpoint->ClientEvent()->WaitForIdleWaiter());
    consumed = need;
  }
  ASSERT_TRUE(host.waitForMediaDone(30s));
  session.stop();
  output.Stop();

  const auto path = std::filesystem::temp_directory_path() / ("pelora-e2e-" + std::to_string(rate) + ".wav");
  ASSERT_TRUE(endpoint->WriteWav(path));
  const auto wav = pa::ReadWav(path);
  std::filesystem::remove(path);
  pa::InstallTestEndpoint(nullptr);
  ASSERT_EQ(wav.sampleRate, rate);
  const auto samples = Samples(wav);
  for (uint32_t ch = 0; ch < 2; ++ch) {
    const auto tone = ToneSpan(Channel(samples, 2, ch), rate / 20);
    ASSERT_GT(tone.size(), rate) << "more than a second of the tone past the skip";
    EXPECT_NEAR(Frequency(tone, rate), 440.0, 4.4);
    EXPECT_NEAR(Rms(tone), 0.5 / std::sqrt(2.0), 0.05);
  }
  EXPECT_TRUE(lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Rates, AudioEndToEnd, ::testing::Values(48000u, 44100u),
                         [](const auto& i) { return "Hz" + std::to_string(i.param); });

}  // namespace
