// pelora_bench_stream_connect [--runs N] [--size WxH]
//
// How long a user waits for the first picture, on loopback, in two ways run
// alternately (A B A B …) so both see the same machine:
//   A  the road: a launched, signed-in App against the fake service: the
//      workspace card's Connect, the service's lookup, the pinned server
//      information, the application list, the service session, the launch,
//      the stream's stages and the first Present in the stream window's swap
//      chain. The client is already paired, as on every connect but the first.
//   B  the baseline: the same host's launch of the same stream (the size and
//      bitrate the road's launch asked for) over the same pinned transport and
//      StreamController::Start straight to the first Present, without the
//      desktop program's road or screens.
// Each run streams from a new test host session (one stream per host
// session), which keeps the first one's TLS leaf and knows the client, so
// nothing pairs again. Prints, for each way, the median time from its start
// to the end of each stage and the median length of the stage; then the
// first picture against a steady IDR picture, from the first unit and from
// the decoder's making (a stage of its own); then the ratio A / B of each
// pair with its median and range.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeloraWindows/screens/stream/connect_road.h"
#include "PeloraWindows/screens/stream/tests/road_fixture.h"
#include "PeloraWindows/stream/stream_controller.h"
#include "PeloraWindows/stream/video_decoder.h"
#include "core/client/host_api.h"
#include "core/client/host_transport.h"
#include "core/client/identity.h"
#include "platform/memory.h"

namespace {

namespace sh = pelora::testing::streamhost;
namespace lc = pelora::linux_client;
namespace drv = pelora::platform::xaml::testing;
namespace video = pelora::stream::video;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The stages in the order a connect passes them; each ends at the moment named.
enum Stage {
  kWorkspaceLookup,  // the service has said where the workspace runs
  kPairingLookup,    // the host's pinned server information says this client is paired
  kAppList,          // the host's application list is read; the stream screen shows
  kSessionPost,      // the service session is registered; the controller exists
  kLaunch,           // the host has launched the desktop; StreamController::Start
  kRtsp,             // the RTSP handshake is complete
  kStreamStages,     // control, video and input are up (the connection started)
  kFirstDatagram,    // the host sent the first video frame's datagrams
  kFirstUnit,        // the first assembled frame reached the decode thread, which makes its decoder
  kDecoderMade,      // the decoder is made
  kFirstDecode,      // the first picture left the decoder
  kFirstPresent,     // the first picture was presented
  kStages
};
constexpr std::array<const char*, kStages> kStageNames = {
    "workspace look-up", "pairing look-up", "app list",   "session POST", "launch",       "RTSP",
    "stream stages",     "first datagram",  "first unit", "decoder made", "first decode", "first Present"};

struct Marks {
  std::array<std::atomic<int64_t>, kStages> ns{};  // steady-clock nanoseconds, 0 while not reached
  // The marking thread's page faults at the mark: for the stages the decode
  // thread marks (first unit to first Present), where a fault costs time.
  std::array<std::atomic<int64_t>, kStages> faults{};
  void Mark(Stage s) {
    int64_t expected = 0;
    if (ns[s].compare_exchange_strong(expected, Now())) faults[s].store(pelora::platform::ThreadPageFaults());
  }
  void Mark(Stage s, int64_t at) {
    int64_t expected = 0;
    if (at) ns[s].compare_exchange_strong(expected, at);
  }
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
};

// Sits between the session and the controller and notes the stages' ends.
class StageTap final : public pelora::client::IStreamListener {
 public:
  StageTap(pelora::client::IStreamListener* inner, Marks* marks) : inner_(inner), marks_(marks) {}
  void onStageStarting(const std::string& s) override { inner_->onStageStarting(s); }
  void onStageComplete(const std::string& s) override {
    if (s == "RTSP_HANDSHAKE") marks_->Mark(kRtsp);
    inner_->onStageComplete(s);
  }
  void onStageFailed(const std::string& s, uint32_t code) override { inner_->onStageFailed(s, code); }
  void onConnectionStarted() override {
    marks_->Mark(kStreamStages);
    inner_->onConnectionStarted();
  }
  void onConnectionTerminated(int code) override { inner_->onConnectionTerminated(code); }
  void onConnectionStatusUpdate(int status) override { inner_->onConnectionStatusUpdate(status); }
  void onLogMessage(const std::string& text) override { inner_->onLogMessage(text); }
  void onVideoUnit(const pelora::client::VideoDecodeUnit& unit) override { inner_->onVideoUnit(unit); }
  int onAudioFrame(const pelora::client::AudioFrame& frame) override { return inner_->onAudioFrame(frame); }
  void onRumble(int c, int lo, int hi) override { inner_->onRumble(c, lo, hi); }
  void onCursorShape(const pelora::client::CursorShape& shape) override { inner_->onCursorShape(shape); }
  void onClipboardText(const std::string& text) override { inner_->onClipboardText(text); }

 private:
  pelora::client::IStreamListener* inner_;
  Marks* marks_;
};

// Between the decoder and the renderer: the first decoded picture.
class DecodeTap final : public video::IDecodedFrameSink {
 public:
  DecodeTap(video::IDecodedFrameSink* inner, Marks* marks) : inner_(inner), marks_(marks) {}
  void onFrame(const video::DecodedFrame& frame) override {
    marks_->Mark(kFirstDecode);
    inner_->onFrame(frame);
  }

 private:
  video::IDecodedFrameSink* inner_;
  Marks* marks_;
};

// Around the decoder: how long each picture's Decode takes (the renderer's
// blit and Present run inside it), by frame type, after the first one.
struct DecodeTimes {
  std::mutex mu;
  std::vector<double> idr, other;  // ms, the stream's first picture left out
  std::vector<double> idrFaults;   // the decode thread's page faults in each of those IDR pictures
  int decoded = 0;
  void Add(bool isIdr, double ms, int64_t faults) {
    std::lock_guard lk(mu);
    if (decoded++ == 0) return;
    (isIdr ? idr : other).push_back(ms);
    if (isIdr) idrFaults.push_back(double(faults));
  }
  int Decoded() {
    std::lock_guard lk(mu);
    return decoded;
  }
};

class TimedDecoder final : public video::IVideoDecoder {
 public:
  TimedDecoder(std::unique_ptr<video::IVideoDecoder> inner, DecodeTimes* times)
      : inner_(std::move(inner)), times_(times) {}
  bool Init(uint32_t codec, uint32_t w, uint32_t h, uint32_t fps) override { return inner_->Init(codec, w, h, fps); }
  int Decode(const pelora::client::VideoDecodeUnit& unit) override {
    const int64_t faults = pelora::platform::ThreadPageFaults();
    const auto start = Clock::now();
    const int result = inner_->Decode(unit);
    if (result == 0)
      times_->Add(unit.frameType == 1, std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                  pelora::platform::ThreadPageFaults() - faults);
    return result;
  }
  void Shutdown() override { inner_->Shutdown(); }
  std::wstring Name() const override { return inner_->Name(); }
  bool DeviceLost() const override { return inner_->DeviceLost(); }

 private:
  std::unique_ptr<video::IVideoDecoder> inner_;
  DecodeTimes* times_;
};

// Puts the taps on a controller before it starts its session; they stay
// alive for the whole run, past the controller's stop.
struct Taps {
  std::list<StageTap> stages;
  std::list<DecodeTap> decodes;
  pelora::client::SessionConfig launched;  // the last launch's stream
  std::list<DecodeTimes> times;            // one per controller
  void On(pelora::stream::StreamController& controller, Marks* marks) {
    DecodeTimes* timed = &times.emplace_back();
    controller.SetSessionStarterForTesting([this, marks](pelora::client::StreamSession& session,
                                                         const pelora::client::SessionConfig& config,
                                                         pelora::client::IStreamListener* listener) {
      marks->Mark(kLaunch);
      launched = config;
      session.start(config, &stages.emplace_back(listener, marks));
    });
    controller.SetDecoderMakerForTesting([this, marks, timed](bool hevc, uint32_t w, uint32_t h, uint32_t fps,
                                                              video::d3d11::com_ptr<video::d3d11::ID3D11Device> device,
                                                              video::IDecodedFrameSink* sink, video::LogFn log) {
      marks->Mark(kFirstUnit);
      auto decoder = video::createVideoDecoder(hevc, w, h, fps, std::move(device), &decodes.emplace_back(sink, marks),
                                               std::move(log));
      marks->Mark(kDecoderMade);
      return decoder ? std::unique_ptr<video::IVideoDecoder>(new TimedDecoder(std::move(decoder), timed)) : nullptr;
    });
    controller.RendererForTesting().SetPresentHook([marks](const auto&) { marks->Mark(kFirstPresent); });
  }
};

// The road fixture outside a test: one App, one service, one identity
// provider for the whole run, on this (the benchmark's) thread.
struct World : pelora::ui::testing::RoadFixture {
  void TestBody() override {}
  // The stream's size (--size, 1080p unless asked): the service's profile
  // asks for it and the host sends it, so the decoder is made for the size
  // its pictures have.
  int width = 1920, height = 1080;
  sh::HostSessionOptions HostOptions() const override {
    auto options = RoadFixture::HostOptions();
    options.width = width;
    options.height = height;
    return options;
  }
  // Each stream runs past the first Present until the clip's second IDR
  // frame (gop 60) is decoded, so steady pictures of both types are timed.
  static constexpr int kSteadyPictures = 64;
  bool Steady() { return !taps.times.empty() && taps.times.back().Decoded() >= kSteadyPictures; }

  // Pairs once through the card's Connect, so every measured connect finds
  // the host paired; keeps the host's identity for the hosts that follow.
  bool Start() {
    SetUp();
    LaunchAndPointAtHost();
    service->WithState([&](Json& s) {
      auto& profile = s["details"]["ws-design"]["stream_profile"];
      profile["width"] = width;
      profile["height"] = height;
    });
    leaf = host->http().identity();
    Marks marks;
    if (!Road(marks)) return false;
    clientCert = host->state().with([](sh::HostData& d) { return d.pairedClients.front(); });
    return true;
  }
  // A new host session on new ports that presents the first host's leaf
  // and knows the client; the service points the workspace at it.
  void NextHost() {
    host->stop();
    auto options = HostOptions();
    options.http.tlsLeaf = leaf;
    host = std::make_unique<sh::HostSession>(options);
    host->start();
    host->state().with([&](sh::HostData& d) {
      d.pairedClients.push_back(clientCert);
      return 0;
    });
    service->WithState([&](Json& s) {
      s["details"]["ws-design"]["runtime"]["ports"] = {{"http", host->basePort()}, {"https", host->ports().httpsPort}};
    });
  }
  // A card's Connect to the first Present, noting each stage's end as the
  // UI thread (or the tapped thread) sees it; then back to the workspace page.
  bool Road(Marks& marks) {
    const size_t connectionsBefore = ServiceConnections();
    const int screens = app->Trace.CallsTo(L"ShowStreamStatus Connecting\u2026");
    bool tapped = false;
    if (!drv::ClickButton(app->RootElement(), L"Connect")) return false;
    const bool ok = pump.RunUntil(
        [&] {
          if (!app->StreamHostAddress.empty()) marks.Mark(kWorkspaceLookup);
          if (app->HostTransport) marks.Mark(kPairingLookup);
          if (app->Trace.CallsTo(L"ShowStreamStatus Connecting\u2026") > screens) marks.Mark(kAppList);
          if (app->Stream && !tapped) {
            marks.Mark(kSessionPost);
            taps.On(*app->Stream, &marks);
            tapped = true;
          }
          marks.Mark(kFirstDatagram, host->firstVideoSentNs());
          return marks.ns[kFirstPresent].load() != 0 && Steady();
        },
        std::chrono::seconds(60));
    marks.Mark(kFirstDatagram, host->firstVideoSentNs());
    serviceConnections.push_back(ServiceConnections() - connectionsBefore);
    app->EndStream();
    app->ShowSection(pelora::ui::Page::Workspace);
    pump.RunUntil([&] { return drv::FindButton(app->RootElement(), L"Connect") != nullptr; });
    pump.RunUntilIdle();
    return ok;
  }
  // The host's launch and StreamController::Start alone, timed from the
  // launch's request (the controller made and the pin read before). It asks
  // for the stream the road's launch asked for (its size and bitrate), so the
  // decoder and the picture cost the same in both ways.
  bool Bare(Marks& marks, int64_t& start) {
    const auto dir = pelora::util::AppDataDir();
    if (!identity) identity.reset(pelora::client::ClientIdentity::loadOrCreate(dir).release());
    const std::string pinned = pelora::client::PairedHostStore(dir).serverCert("127.0.0.1");
    const auto ports = host->ports();
    pelora::stream::StreamController controller(pump.Queue(), [](const pelora::stream::SessionEvent&) {});
    taps.On(controller, &marks);
    start = Marks::Now();
    lc::AsioHostTransport transport("127.0.0.1", ports.httpPort, ports.httpsPort, identity.get());
    transport.setServerCert(pinned);
    const lc::LaunchResolution size{static_cast<int32_t>(taps.launched.width),
                                    static_cast<int32_t>(taps.launched.height)};
    auto launch =
        lc::launchApp(&transport, "127.0.0.1", pelora::stream::HostPortsFrom(ports.httpPort, ports.httpsPort), 1, size,
                      lc::audio::SurroundMode::Stereo, true, static_cast<int32_t>(taps.launched.bitrateKbps));
    if (!launch.ok) return false;
    launch.config.videoFormat = 0;
    launch.config.clientFeatureBit0 = launch.config.clientFeatureBit1 = true;
    controller.Start(launch.config);
    const bool ok = pump.RunUntil(
        [&] {
          marks.Mark(kFirstDatagram, host->firstVideoSentNs());
          return marks.ns[kFirstPresent].load() != 0 && Steady();
        },
        std::chrono::seconds(60));
    marks.Mark(kFirstDatagram, host->firstVideoSentNs());
    controller.Stop();
    transport.get("/cancel", {}, true, [](bool, const std::string&) {});
    pump.RunUntilIdle();
    return ok;
  }

  // Connections the service accepted so far: the road's requests ride on
  // the ones the launched program already holds open.
  size_t ServiceConnections() const {
    return service->DefaultHost().ConnectionCount() + service->EuHost().ConnectionCount();
  }

  std::vector<size_t> serviceConnections;  // per road run, from Connect to the first Present
  sh::hostcrypto::CertAndKey leaf;
  std::string clientCert;
  std::shared_ptr<pelora::client::ClientIdentity> identity;
  Taps taps;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One run's stage ends in milliseconds from its start (negative: not reached).
using Run = std::array<double, kStages>;
Run Ends(const Marks& m, int64_t start) {
  Run r;
  for (int s = 0; s < kStages; ++s) {
    const int64_t at = m.ns[s].load();
    r[s] = at ? (at - start) / 1e6 : -1;
  }
  return r;
}

// Each decode-thread stage's page faults (negative: not reached).
Run StageFaults(const Marks& m) {
  Run r;
  r.fill(-1);
  for (int s = kDecoderMade; s <= kFirstPresent; ++s)
    if (m.ns[s - 1].load() && m.ns[s].load()) r[s] = double(m.faults[s].load() - m.faults[s - 1].load());
  return r;
}

void PrintTable(const char* title, const std::vector<Run>& runs, int first) {
  std::printf("%s (%zu runs): median ms\n  %-18s %9s %9s\n", title, runs.size(), "stage", "end", "length");
  double previous = 0;
  for (int s = first; s < kStages; ++s) {
    std::vector<double> ends, lengths;
    for (const auto& r : runs) {
      if (r[s] < 0) continue;
      ends.push_back(r[s]);
      double before = 0;
      for (int p = s - 1; p >= first; --p)
        if (r[p] >= 0) {
          before = r[p];
          break;
        }
      lengths.push_back(r[s] - before);
    }
    if (ends.empty()) continue;
    std::printf("  %-18s %9.1f %9.1f\n", kStageNames[s], Median(ends), Median(lengths));
    previous = Median(ends);
  }
  (void)previous;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  auto* world = new World;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc &&
        std::sscanf(argv[++i], "%dx%d", &world->width, &world->height) != 2) {
      std::fprintf(stderr, "stream_connect: --size takes WxH, as 1920x1080\n");
      return 2;
    }
  }
  if (!world->Start()) {
    std::fprintf(stderr, "stream_connect: the first connect did not reach a picture\n");
    return 1;
  }
  std::printf("machine load before: %s (%u cores)\n", Load().c_str(), std::thread::hardware_concurrency());
  std::printf("stream: %ux%u asked by the launch, %dx%d sent by the host\n", world->taps.launched.width,
              world->taps.launched.height, world->width, world->height);
  std::vector<Run> road, bare;
  std::vector<Run> faults;  // page faults of the decode thread's stages, both ways
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    Marks a, b;
    world->NextHost();
    const int64_t aStart = Marks::Now();
    if (!world->Road(a)) {
      std::fprintf(stderr, "stream_connect: run %d of the road reached no picture\n", i + 1);
      return 1;
    }
    world->NextHost();
    int64_t bStart = 0;
    if (!world->Bare(b, bStart)) {
      std::fprintf(stderr, "stream_connect: run %d of the baseline reached no picture\n", i + 1);
      return 1;
    }
    road.push_back(Ends(a, aStart));
    bare.push_back(Ends(b, bStart));
    faults.push_back(StageFaults(a));
    faults.push_back(StageFaults(b));
    ratios.push_back(road.back()[kFirstPresent] / bare.back()[kFirstPresent]);
  }
  PrintTable("A: Connect to first Present", road, kWorkspaceLookup);
  PrintTable("B: launch + StreamController::Start to first Present", bare, kLaunch);
  std::vector<double> a, b;
  for (const auto& r : road) a.push_back(r[kFirstPresent]);
  for (const auto& r : bare) b.push_back(r[kFirstPresent]);
  std::printf("first Present: A median %.1f ms, B median %.1f ms\n", Median(a), Median(b));
  {
    // The first picture against a steady one of its type (an IDR frame):
    // from the first unit reaching the decode thread (which then makes its
    // decoder) to the first Present, over a later IDR frame's Decode with
    // its Present. Every stream of both ways counts.
    std::vector<double> idr, other, first;
    for (auto& t : world->taps.times) {
      std::lock_guard lk(t.mu);
      idr.insert(idr.end(), t.idr.begin(), t.idr.end());
      other.insert(other.end(), t.other.begin(), t.other.end());
    }
    for (const auto* runs : {&road, &bare})
      for (const auto& r : *runs)
        if (r[kFirstUnit] >= 0 && r[kFirstPresent] >= 0) first.push_back(r[kFirstPresent] - r[kFirstUnit]);
    std::printf("steady pictures (Decode with its Present): IDR median %.1f ms (%zu), other median %.1f ms (%zu)\n",
                Median(idr), idr.size(), Median(other), other.size());
    std::printf("first unit to first Present: median %.1f ms = %.2f x a steady IDR picture\n", Median(first),
                Median(idr) > 0 ? Median(first) / Median(idr) : 0.0);
    // The same without the decoder's making, a stage of its own above: the
    // first picture's Decode with its Present against a steady one's.
    std::vector<double> picture;
    for (const auto* runs : {&road, &bare})
      for (const auto& r : *runs)
        if (r[kDecoderMade] >= 0 && r[kFirstPresent] >= 0) picture.push_back(r[kFirstPresent] - r[kDecoderMade]);
    std::printf("decoder made to first Present: median %.1f ms = %.2f x a steady IDR picture\n", Median(picture),
                Median(idr) > 0 ? Median(picture) / Median(idr) : 0.0);
    // What the decode thread faulted in on the way, stage by stage, against
    // a steady IDR picture: memory first touched is what a fault costs.
    std::vector<double> idrFaults;
    for (auto& t : world->taps.times) {
      std::lock_guard lk(t.mu);
      idrFaults.insert(idrFaults.end(), t.idrFaults.begin(), t.idrFaults.end());
    }
    std::printf("decode thread page faults, median:");
    for (int s = kDecoderMade; s <= kFirstPresent; ++s) {
      std::vector<double> stage;
      for (const auto& f : faults)
        if (f[s] >= 0) stage.push_back(f[s]);
      std::printf(" %s %.0f,", kStageNames[s], Median(stage));
    }
    std::printf(" a steady IDR picture %.0f\n", Median(idrFaults));
  }
  std::printf("ratio A / B per pair: median %.2f, range %.2f to %.2f (%zu pairs)\n", Median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
              ratios.size());
  {
    std::vector<size_t> opened(world->serviceConnections.begin() + 1, world->serviceConnections.end());
    std::sort(opened.begin(), opened.end());
    if (!opened.empty())
      std::printf("service connections opened from Connect to first Present: median %zu, most %zu\n",
                  opened[opened.size() / 2], opened.back());
  }
  // What one request to the test host costs by itself, pinned HTTPS and in
  // the clear alternately: the floor under each host stage of the road.
  {
    const auto dir = pelora::util::AppDataDir();
    auto identity = pelora::client::ClientIdentity::loadOrCreate(dir);
    const auto ports = world->host->ports();
    lc::AsioHostTransport transport("127.0.0.1", ports.httpPort, ports.httpsPort, identity.get());
    transport.setServerCert(pelora::client::PairedHostStore(dir).serverCert("127.0.0.1"));
    std::vector<double> tls, clear;
    for (int i = 0; i < runs; ++i)
      for (bool secure : {true, false}) {
        const int64_t start = Marks::Now();
        lc::HostClient(&transport).serverInfo(secure);
        (secure ? tls : clear).push_back((Marks::Now() - start) / 1e6);
      }
    std::printf("one server-information request to the test host: pinned HTTPS median %.1f ms, HTTP median %.1f ms\n",
                Median(tls), Median(clear));
  }
  std::printf("machine load after: %s\n", Load().c_str());
  world->TearDown();
  delete world;
  return 0;
}
