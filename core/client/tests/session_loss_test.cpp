// A stream through a lossy network: the test host behind the seeded relay,
// answering IDR-frame requests as a real host does, and the session's
// receivers and control stream on the client side.
#include <chrono>

#include <gtest/gtest.h>

#include "core/client/session.h"
#include "core/client/tests/session_fixture.h"
#include "testing/streamhost/media_fixtures.h"

namespace session_test {
namespace {

using Clock = std::chrono::steady_clock;
using pelora::testing::relay::Direction;

bool IsIdr(const std::vector<uint8_t>& unit) { return sh::containsIdr(unit); }

TEST(SessionLoss, HostAnswersAnIdrRequestWithItsNextFrame) {
  sh::HostSessionOptions options;
  options.frames = 0;  // until stopped
  options.fps = 30;
  options.answerIdrRequests = true;
  options.gop = 100000;  // after the first frame, an IDR frame comes only when asked for
  sh::HostSession host(options);
  host.start();
  EventListener listener;
  StreamSession session;
  session.start(configFor(host), &listener);
  ASSERT_TRUE(listener.waitEnded());
  ASSERT_TRUE(listener.started);
  ASSERT_TRUE(listener.waitFor([&] { return listener.units.size() >= 10; }));
  // The request the control stream makes on connecting may have come after
  // the first frame; it is answered like any other.
  const uint32_t answered = host.idrAnswers();
  size_t before = 0, idrs = 0;
  {
    std::lock_guard lk(listener.mu);
    before = listener.units.size();
    EXPECT_TRUE(IsIdr(listener.units[0]));
    for (size_t i = 0; i < before; ++i) idrs += IsIdr(listener.units[i]) ? 1 : 0;
  }
  EXPECT_LE(idrs, 1u + answered);  // no IDR frame but the first and the ones asked for
  session.requestIdrFrame();
  ASSERT_TRUE(listener.waitFor([&] {
    for (size_t i = before; i < listener.units.size(); ++i)
      if (IsIdr(listener.units[i])) return true;
    return false;
  }));
  EXPECT_GE(host.idrAnswers(), answered + 1);
  // The function the decode worker holds does nothing once the session is gone.
  auto requester = session.idrRequester();
  session.stop();
  requester();
  host.stop();
}

TEST(SessionLoss, HostThatFallsSilentEndsTheStreamAtThePeerTimeOut) {
  sh::HostSessionOptions options;
  options.frames = 0;
  options.fps = 30;
  pelora::testing::relay::UdpRelayOptions network;
  // A path with a real round trip: the transport's retransmissions then
  // back off far past the time-out before they give up.
  network.toClient.delayMs = 100;
  network.toHost.delayMs = 100;
  options.controlRelay = network;
  sh::HostSession host(options);
  host.start();
  EventListener listener;
  StreamSession session;
  SessionTimeouts timeouts;
  timeouts.controlPeerMs = 2000;
  session.setTimeouts(timeouts);
  session.start(configFor(host), &listener);
  ASSERT_TRUE(listener.waitEnded());
  ASSERT_TRUE(listener.started);
  ASSERT_TRUE(listener.waitFor([&] { return listener.units.size() >= 30; }));  // a second of traffic
  host.controlRelay()->setCut(Direction::ToClient, true);
  host.controlRelay()->setCut(Direction::ToHost, true);
  const auto cut = Clock::now();
  ASSERT_TRUE(listener.waitFor([&] { return listener.terminations > 0; }, std::chrono::seconds(30)));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut).count();
  std::printf("control silence noticed after %lld ms (time-out 2000 ms)\n", static_cast<long long>(ms));
  EXPECT_EQ(listener.lastTermination, kSessionTerminated);
  // Not before the time-out (what was in flight still arrived up to 100 ms
  // after the cut), and not much after it.
  EXPECT_GE(ms, 1900);
  EXPECT_LE(ms, 2800);
  session.stop();
  host.stop();
}

}  // namespace
}  // namespace session_test
