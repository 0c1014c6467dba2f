// A launched App on the road to a stream, on loopback: the fake service
// in-process and the test streaming host listening from a base port, as a
// workspace's host does, with the service's pair route handing PINs to the
// host. The workspace ws-design and its machine train run on that host.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "testing/streamhost/host_session.h"

namespace pelora::ui::testing {

namespace sh = pelora::testing::streamhost;

struct RoadFixture : ScreenFixture {
  using Json = nlohmann::json;

  // The host a test streams from: the clip for as long as the stream runs.
  virtual sh::HostSessionOptions HostOptions() const {
    sh::HostSessionOptions options;
    options.fromBasePort = true;
    options.frames = 0;  // until stopped
    options.audioBlocks = 0;
    return options;
  }
  void SetUp() override {
    ScreenFixture::SetUp();
    host = std::make_unique<sh::HostSession>(HostOptions());
    host->start();
    service->SetPairHook([this](const std::string&, const std::string&, const std::string& pin) {
      if (armed) host->state().submitPin(pin);
    });
  }
  void TearDown() override {
    if (app) app->EndStream();
    pump.RunUntilIdle();
    service->SetPairHook(nullptr);
    host->stop();
    ScreenFixture::TearDown();
  }
  // Signs in, lets the start page settle (its files attach meets no host),
  // then points the workspace and its machine at the test host.
  void LaunchAndPointAtHost() {
    Launch("user-ada");
    SettleStartPage();
    ASSERT_TRUE(pump.RunUntil([&] { return app->FilesAttaching.empty(); }));
    // The files attach pairs with the same host when a list update reports
    // the workspace running; it is kept out so these tests see the road's
    // own pairing alone.
    app->FilesAttaching.insert(L"ws-design");
    Arm();
    const uint16_t p = host->basePort();
    const uint16_t https = host->ports().httpsPort;
    service->WithState([&](Json& s) {
      Json ports = {{"http", p}, {"https", https}};
      s["details"]["ws-design"]["runtime"]["ports"] = ports;
      for (auto& m : s["machines"]["ws-design"])
        if (m["machine"]["name"] == "train")
          m["runtime"] = {{"phase", "running"}, {"node_ip", "127.0.0.1"}, {"ports", ports}};
    });
  }
  // Connects as a card's Connect does and waits for the stream view.
  bool ConnectAndStream(const std::wstring& machine) {
    const int shown = app->Trace.CallsTo(L"ShowStreamConnected");
    app->ShowPairing(L"ws-design", machine);
    return pump.RunUntil(
               [&] {
                 return app->Trace.CallsTo(L"ShowStreamConnected") > shown ||
                        app->Trace.CallsTo(L"ShowConnectionDetails") > 0;
               },
               std::chrono::seconds(60)) &&
           app->Trace.CallsTo(L"ShowStreamConnected") > shown;
  }
  size_t Requests(const std::string& method, const std::string& path) const {
    return service->RequestsTo(method, path).size();
  }
  int Tracked(const std::wstring& name, const std::wstring& reason = L"") const {
    int n = 0;
    for (const auto& t : app->Trace.tracked) {
      if (t.name != name) continue;
      bool match = reason.empty();
      for (const auto& [k, v] : t.params)
        if (k == L"reason" && v == reason) match = true;
      n += match;
    }
    return n;
  }
  // The pairings the service got; the start page's own files attach may
  // have sent one before the test connects (to a host that was not there).
  Json Pairings() const {
    Json p;
    service->WithState([&](Json& s) { p = s.value("pairings", Json::array()); });
    return p;
  }
  // From here on PINs reach the host; the earlier ones are left behind.
  void Arm() {
    ASSERT_TRUE(
        pump.RunUntil([&] { return static_cast<int>(Pairings().size()) == app->Trace.CallsTo(L"SendPairingPin"); }));
    baseline = Pairings().size();
    armed = true;
  }
  Json OwnPairings() const {
    Json all = Pairings(), own = Json::array();
    for (size_t i = baseline; i < all.size(); ++i) own.push_back(all[i]);
    return own;
  }

  std::atomic<bool> armed{false};
  size_t baseline = 0;
  std::unique_ptr<sh::HostSession> host;
};

}  // namespace pelora::ui::testing
