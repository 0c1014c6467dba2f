// The audio endpoint's contract: the enumerator's road to a client, the
// engine's period on the manual clock (event once per 10 ms, padding drained
// at the mix rate), failing steps, and the WAV file of what was rendered.
#include "platform/audio_endpoint.h"

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/test_pump.h"

using namespace std::chrono_literals;
using namespace pelora::platform;
namespace pa = pelora::platform::audio;

namespace {

// Keeps the parts of an opened stream together, so client, render service and event stay alive for
// as long as the test uses them.
struct Opened {
  std::shared_ptr<pa::AudioClient> client;
  std::shared_ptr<pa::AudioRenderClient> render;
  std::shared_ptr<pa::Event> event;
  uint32_t bufferFrames = 0;
};

// Walks from enumerator to device to client. Initialize has to come before the buffer size and the
// render service are asked for, since both depend on an initialized stream. Checks are EXPECT
// rather than ASSERT because ASSERT can return only from a void function.
Opened Open(const pa::WaveFormat& mix) {
  Opened o;
  std::shared_ptr<pa::DeviceEnumerator> en;
  std::shared_ptr<pa::Device> dev;
  EXPECT_EQ(pa::CreateDeviceEnumerator(&en), S_OK);
  EXPECT_EQ(en->GetDefaultAudioEndpoint(pa::DataFlow::Render, pa::Role::Console, &dev), S_OK);
  EXPECT_EQ(dev->Activate(&o.client), S_OK);
  std::unique_ptr<pa::WaveFormat> fmt;
  EXPECT_EQ(o.client->GetMixFormat(&fmt), S_OK);
  EXPECT_EQ(fmt->samplesPerSec, mix.samplesPerSec);
  // The duration is in units of 100 ns, so 300000 is 30 ms.
  EXPECT_EQ(o.client->Initialize(pa::ShareMode::Shared, pa::AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 300000, 0, *fmt), S_OK);
  o.event = pa::CreateEvent();
  EXPECT_EQ(o.client->SetEventHandle(o.event), S_OK);
  EXPECT_EQ(o.client->GetBufferSize(&o.bufferFrames), S_OK);
  EXPECT_EQ(o.client->GetService(&o.render), S_OK);
  return o;
}

// Puts a test endpoint in force for a scope and takes it out again at the end, so the next test
// does not meet this one's failures or recordings.
struct Installed {
  explicit Installed(pa::WaveFormat mix) : endpoint(pa::InstallTestEndpoint(std::make_shared<pa::TestEndpoint>(mix))) {}
  ~Installed() { pa::InstallTestEndpoint(nullptr); }
  std::shared_ptr<pa::TestEndpoint> endpoint;
};

TEST(AudioEndpoint, PaddingDrainsAtTheMixRateAndTheEventComesEachPeriod) {
  // Made before the endpoint, so the manual clock is in force when the stream starts, and
  // destroyed after it.
  TestPump pump;
  Installed in(pa::WaveFormat{pa::WAVE_FORMAT_PCM, 2, 44100, 16});
  auto o = Open(in.endpoint->Mix());
  EXPECT_EQ(o.bufferFrames, 1323u);  // 30 ms at 44.1 kHz
  uint8_t* data = nullptr;
  ASSERT_EQ(o.render->GetBuffer(1323, &data), S_OK);
  // A frame is 4 bytes: 2 channels of 16 bits.
  std::memset(data, 0, 1323 * 4);
  ASSERT_EQ(o.render->ReleaseBuffer(1323, 0), S_OK);
  EXPECT_NE(o.render->GetBuffer(1, &data), S_OK) << "a full buffer has no room";
  ASSERT_EQ(o.client->Start(), S_OK);
  EXPECT_FALSE(o.event->Wait(0)) << "no signal before a period";
  pump.Advance(9ms);
  EXPECT_FALSE(o.event->Wait(0));
  pump.Advance(1ms);
  EXPECT_TRUE(o.event->Wait(0));
  // The first wait consumed the signal, and a timeout of 0 tests without blocking.
  EXPECT_FALSE(o.event->Wait(0)) << "auto-reset: one signal a period";
  uint32_t padding = 0;
  ASSERT_EQ(o.client->GetCurrentPadding(&padding), S_OK);
  // One 10 ms period at 44.1 kHz plays 441 frames, which leaves 882.
  EXPECT_EQ(padding, 1323u - 441u);
  pump.Advance(20ms);
  ASSERT_EQ(o.client->GetCurrentPadding(&padding), S_OK);
  // After 30 ms, three periods have played 3 * 441 = 1323 frames, so nothing is left.
  EXPECT_EQ(padding, 1323u - 3 * 441u);
  // A period with nothing to play must not take the unsigned padding below zero.
  pump.Advance(10ms);
  ASSERT_EQ(o.client->GetCurrentPadding(&padding), S_OK);
  EXPECT_EQ(padding, 0u) << "an empty buffer stays empty";
  o.client->Stop();
  pump.Advance(10ms);
  // The periods that ended at 20, 30 and 40 ms went by without a wait. An auto-reset event does
  // not count signals, so one wait succeeds and the next finds nothing.
  EXPECT_TRUE(o.event->Wait(0)) << "the periods before the stop signalled";
  EXPECT_FALSE(o.event->Wait(0));
}

TEST(AudioEndpoint, AWaitTimesOutOnTheManualClock) {
  TestPump pump;
  pa::Event e;
  // Starts as true, so the false checked at the end has to come from Wait. It is read after join,
  // which makes the plain bool sound to share.
  bool result = true;
  std::thread waiter([&] { result = e.Wait(200); });
  // The waiter must be inside Wait before time moves; otherwise its 200 ms would be counted from a
  // later time and the last step would not end it.
  ASSERT_TRUE(e.WaitForIdleWaiter());
  pump.Advance(199ms);
  EXPECT_TRUE(e.WaitForIdleWaiter()) << "still waiting";
  pump.Advance(1ms);
  waiter.join();
  EXPECT_FALSE(result);
}

// Each FailStep replaces the one before it, so the chain gets one step further every time and
// reuses the objects made so far. Failures are negative HRESULTs, hence the comparisons with 0.
TEST(AudioEndpoint, EachStepFailsByName) {
  Installed in(pa::WaveFormat{});
  std::shared_ptr<pa::DeviceEnumerator> en;
  std::shared_ptr<pa::Device> dev;
  std::shared_ptr<pa::AudioClient> client;
  in.endpoint->FailStep("enumerator");
  EXPECT_LT(pa::CreateDeviceEnumerator(&en), 0);
  in.endpoint->FailStep("default endpoint");
  ASSERT_EQ(pa::CreateDeviceEnumerator(&en), S_OK);
  EXPECT_LT(en->GetDefaultAudioEndpoint(pa::DataFlow::Render, pa::Role::Console, &dev), 0);
  in.endpoint->FailStep("activate client");
  ASSERT_EQ(en->GetDefaultAudioEndpoint(pa::DataFlow::Render, pa::Role::Console, &dev), S_OK);
  EXPECT_LT(dev->Activate(&client), 0);
  in.endpoint->FailStep("no mix format");
  ASSERT_EQ(dev->Activate(&client), S_OK);
  std::unique_ptr<pa::WaveFormat> fmt;
  // This step reports success but leaves the pointer null, so a caller has to check the pointer as
  // well as the result.
  EXPECT_EQ(client->GetMixFormat(&fmt), S_OK);
  EXPECT_EQ(fmt, nullptr);
  in.endpoint->FailStep("client init");
  pa::WaveFormat mix;
  EXPECT_LT(client->Initialize(pa::ShareMode::Shared, 0, 300000, 0, mix), 0);
  // A failed Initialize leaves no record on the endpoint.
  EXPECT_FALSE(in.endpoint->Initialized().called);
  in.endpoint->FailStep("event");
  EXPECT_EQ(pa::CreateEvent(), nullptr);
  in.endpoint->FailStep("");
  // The earlier failure did not use up the client: it can still be initialized, once. Flags and
  // duration are recorded just as they were passed.
  EXPECT_EQ(client->Initialize(pa::ShareMode::Shared, 0x88040000, 300000, 0, mix), S_OK);
  const auto init = in.endpoint->Initialized();
  EXPECT_EQ(init.streamFlags, 0x88040000u);
  EXPECT_EQ(init.bufferDuration, 300000);
  pa::WaveFormat other = mix;
  other.samplesPerSec = 44100;
  EXPECT_LT(client->Initialize(pa::ShareMode::Shared, 0, 300000, 0, other), 0) << "initialized once";
  EXPECT_EQ(pa::AvSetMmThreadCharacteristics(L"Pro Audio")->name, L"Pro Audio");
  EXPECT_EQ(in.endpoint->Tasks(), std::vector<std::wstring>{L"Pro Audio"});
}

// The name becomes part of both the test's name and the WAV file's name, so it must be unique and
// made of letters, digits or underscores.
struct WavCase {
  const char* name;
  pa::WaveFormat mix;
};
class AudioEndpointWav : public ::testing::TestWithParam<WavCase> {};
// Start is never called, so the recording is made when frames are released, not when they are
// played.
TEST_P(AudioEndpointWav, HoldsTheFormatAndTheReleasedFramesWithSilenceAsZeros) {
  Installed in(GetParam().mix);
  auto o = Open(in.endpoint->Mix());
  // Bytes per frame, channels times sample size: 8 for Float, 2 for Pcm, 24 for ExtensibleFloat
  // and 16 for ExtensiblePcm.
  const uint32_t align = in.endpoint->Mix().BlockAlign();
  uint8_t* data = nullptr;
  ASSERT_EQ(o.render->GetBuffer(3, &data), S_OK);
  // Counting from 1 keeps every written byte apart from silence. The largest case has 3 * 24 = 72
  // bytes, so the values do not wrap to 0.
  for (uint32_t i = 0; i < 3 * align; ++i) data[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(o.render->ReleaseBuffer(3, 0), S_OK);
  ASSERT_EQ(o.render->GetBuffer(2, &data), S_OK);
  // The two frames are left unwritten; the silent flag alone has to turn them into zeros in the
  // file.
  ASSERT_EQ(o.render->ReleaseBuffer(2, pa::AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
  const auto path = std::filesystem::temp_directory_path() / (std::string("pelora-wav-") + GetParam().name + ".wav");
  ASSERT_TRUE(in.endpoint->WriteWav(path));
  const auto w = pa::ReadWav(path);
  // The contents are already in memory, so the file goes before the checks and a failed one leaves
  // nothing behind.
  std::filesystem::remove(path);
  EXPECT_EQ(w.formatTag, GetParam().mix.formatTag);
  EXPECT_EQ(w.channels, GetParam().mix.channels);
  EXPECT_EQ(w.sampleRate, GetParam().mix.samplesPerSec);
  EXPECT_EQ(w.bitsPerSample, GetParam().mix.bitsPerSample);
  EXPECT_EQ(w.subFormat, GetParam().mix.subFormat);
  // 3 written and 2 silent frames make 5, with no padding counted: 10 bytes for Pcm, 120 for
  // ExtensibleFloat.
  ASSERT_EQ(w.data.size(), 5u * align);
  for (uint32_t i = 0; i < 3 * align; ++i) EXPECT_EQ(w.data[i], static_cast<uint8_t>(i + 1));
  for (uint32_t i = 3 * align; i < 5 * align; ++i) EXPECT_EQ(w.data[i], 0);
  const auto r = in.endpoint->Releases();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].flags, pa::AUDCLNT_BUFFERFLAGS_SILENT);
}
INSTANTIATE_TEST_SUITE_P(
    Formats, AudioEndpointWav,
    ::testing::Values(WavCase{"Float", {pa::WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32}},
                      WavCase{"Pcm", {pa::WAVE_FORMAT_PCM, 1, 44100, 16}},
                      WavCase{"ExtensibleFloat",
                              {pa::WAVE_FORMAT_EXTENSIBLE, 6, 48000, 32, pa::SubFormat::IeeeFloat, 0x3F}},
                      WavCase{"ExtensiblePcm", {pa::WAVE_FORMAT_EXTENSIBLE, 8, 44100, 16, pa::SubFormat::Pcm, 0x63F}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
