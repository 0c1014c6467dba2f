// The App's stream controller: a lost connection is relaunched through the
// App's one relaunch timer, after the controller's delay.
#include <thread>

#include <gtest/gtest.h>

#include "PeloraWindows/app/tests/ui_fixture.h"
#include "PeloraWindows/stream/stream_controller.h"
#include "core/client/host_transport.h"

namespace pelora::ui::testing {
namespace {

TEST_F(AppFixture, LostConnectionIsRelaunchedThroughTheAppsTimer) {
  Launch();
  std::vector<pelora::stream::SessionEvent> events;
  std::unique_ptr<pelora::stream::StreamController> controller(
      app->CreateStreamController([&](const pelora::stream::SessionEvent& e) { events.push_back(e); }));
  ASSERT_EQ(app->Stream, controller.get());
  app->HostTransport =  // Without a pinned certificate its launch fails at once, sending nothing.
      std::make_shared<pelora::linux_client::AsioHostTransport>("127.0.0.1", 9, 9, nullptr);
  // The session's lifecycle thread loses the connection.
  std::thread session;
  controller->SetSessionStarterForTesting([&](auto&, auto&, pelora::client::IStreamListener* l) {
    session = std::thread([l] { l->onConnectionTerminated(-1); });
  });
  controller->Start({});
  session.join();
  pump.RunUntilIdle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, 4);
  EXPECT_EQ(events[0].text, L"1/5");
  ASSERT_TRUE(app->RelaunchTimer);
  pump.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(app->Trace.relaunches, 0);
  pump.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(app->Trace.relaunches, 1);
  controller->Stop();
  app->Stream = nullptr;
  app->HostTransport.reset();
}

}  // namespace
}  // namespace pelora::ui::testing
