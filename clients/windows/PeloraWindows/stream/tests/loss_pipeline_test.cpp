// The stream's pictures through a lossy network: the seeded relay between the
// test host and the client loses, reorders or forges video datagrams, the
// host answers IDR-frame requests and sends no key frame of its own. No
// presented picture may be wrong (a picture held after a loss is the last
// good one, not a wrong one), at least 90 % of the frames are presented, and
// a loss freezes the picture only until the IDR frame asked for arrives.
// The host sends each frame once the client has settled the one before, so
// a seed gives the same pictures however loaded the machine is.
#include <algorithm>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/tests/loss_run.h"
#include "core/client/control_stream.h"

namespace {

using pelora::stream::testing::LossRunOptions;
using pelora::stream::testing::RunThroughLoss;
using pelora::testing::relay::DirectionFaults;

struct LossCase {
  const char* name;
  DirectionFaults faults;
  int maxFreezeFrames;  // 0: not checked
  double minPresented;  // share of the frames sent that must be presented
};

DirectionFaults Random(double rate) {
  DirectionFaults f;
  f.lossRate = rate;
  return f;
}
DirectionFaults Bursts(int n, int every) {
  DirectionFaults f;
  f.burstLength = n;
  f.burstEvery = every;
  f.burstOffset = every / 2;  // the first burst comes once the stream runs
  return f;
}
DirectionFaults HoldBack(double rate, int by) {
  DirectionFaults f;
  f.holdBackRate = rate;
  f.holdBackBy = by;
  return f;
}
DirectionFaults FarFrameAt(uint64_t datagram) {
  DirectionFaults f;
  f.farFrame.at = {datagram};
  return f;
}
DirectionFaults RuntFirst() {
  DirectionFaults f;
  f.runt.at = {0};
  return f;
}
// Two forged copies of the first two datagrams, arriving before them.
DirectionFaults TwoCopiesFirst(size_t cutTo, size_t extendBy) {
  DirectionFaults f;
  f.forgedFirst.count = 2;
  f.forgedFirst.cutTo = cutTo;
  f.forgedFirst.extendBy = extendBy;
  return f;
}
// A frame lost whole, then one bit of a shard index flipped in the key
// frame the host sends back: its first datagram (the one with the frame
// header) claims to be shard 1.
DirectionFaults LostFrameThenDamagedKeyFrame() {
  DirectionFaults f;
  f.loseFrame.after = {300};
  f.loseFrame.datagram = 0;
  f.loseFrame.shardIndexBit = 0;
  return f;
}

// Header-valid junk from the stream's own address: 20 datagrams before every
// real one, each with random sequence, frame and FEC fields.
DirectionFaults JunkBetweenPackets() {
  DirectionFaults f;
  f.headerJunk.trigger.rate = 1.0;
  f.headerJunk.count = 20;
  return f;
}

// A sanitizer build decodes several times slower, so the decode worker's
// queue sheds frames of its own: there only the pictures are held to their
// source, not the share of frames shown or the freezes.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif

class StreamLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(StreamLoss, NoWrongPictureMostFramesShownAndShortFreezes) {
  const auto& c = GetParam();
  LossRunOptions o;
  o.network.toClient = c.faults;
  o.network.seed = 7;
  o.gated = true;  // the same seed, the same pictures, however loaded the machine
  const auto r = RunThroughLoss(o);
  std::printf(
      "%s: sent %d presented %d held %d wrong %d (worst %.1f dB); IDR requests %u answered %u; longest freeze %d "
      "frames, %.0f ms\n",
      c.name, r.sent, r.presented, r.held, r.wrong, r.worstPsnr, r.idrRequests, r.idrAnswers, r.longestFreezeFrames,
      r.longestFreezeMs);
  ASSERT_TRUE(r.connected);
  EXPECT_FALSE(r.terminated);
  ASSERT_GT(r.sent, 0);
  EXPECT_EQ(r.wrong, 0) << "a picture decoded on a missing reference was shown";
  if (kSlowBuild) return;
  EXPECT_GE(r.presented + r.held, r.sent * 0.9);
  EXPECT_GE(r.presented, r.sent * c.minPresented) << "too few frames were shown";
  if (c.maxFreezeFrames > 0) {
    EXPECT_LE(r.longestFreezeFrames, c.maxFreezeFrames);
  }
}

// A freeze lasts while the loss is noticed (the next frame), the request
// travels and the host's next frame comes as an IDR frame: a few frames.
// The bound leaves room for a loaded machine, where a whole IDR frame or
// the answer to a request may be lost as well. A loss costs the frame lost
// and the one after it, which the host had sent before the request came:
// with this small clip's few datagrams per frame, a burst every 100
// datagrams hits one frame in about 16, so 85 % are shown there.
INSTANTIATE_TEST_SUITE_P(Patterns, StreamLoss,
                         ::testing::Values(LossCase{"random_5_percent", Random(0.05), 12, 0.9},
                                           LossCase{"random_10_percent", Random(0.10), 12, 0.9},
                                           LossCase{"bursts_of_5_every_100", Bursts(5, 100), 12, 0.85},
                                           LossCase{"hold_back_20_percent_by_8", HoldBack(0.20, 8), 12, 0.85},
                                           LossCase{"one_far_frame_number", FarFrameAt(300), 0, 0.9},
                                           LossCase{"far_frame_number_first", FarFrameAt(0), 0, 0.9},
                                           LossCase{"runt_first", RuntFirst(), 0, 0.9},
                                           LossCase{"two_runts_first", TwoCopiesFirst(40, 0), 0, 0.9},
                                           LossCase{"two_long_copies_first", TwoCopiesFirst(0, 200), 0, 0.9},
                                           LossCase{"lost_frame_then_a_damaged_key_frame_index",
                                                    LostFrameThenDamagedKeyFrame(), 12, 0.9},
                                           LossCase{"header_valid_junk_between_packets", JunkBetweenPackets(), 0, 0.9}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// After a loss the link goes quiet (the relay cuts the video) and the host
// does not hear the first three requests: nothing arrives that could make
// the client ask, so only the platform clock repeats the request. The test
// moves that clock 500 ms at a time, each time once the request of the step
// before has reached the host; when the host has answered, the link comes
// back and the picture moves again.
TEST(StreamLossClock, WithTheLinkQuietTheRequestRepeatsOnTheClockUntilTheHostAnswers) {
  LossRunOptions o;
  o.frames = 240;
  o.network.seed = 7;
  o.network.toClient.loseFrame.after = {300};  // a frame lost whole, nothing damaged
  o.ignoreIdrRequests = 3;
  enum { Following, Quiet, Back } phase = Following;
  uint32_t mark = 0;
  int steps = 0;
  int lostPicture = -1;
  auto followed = std::chrono::steady_clock::now();
  o.drive = [&](pelora::testing::streamhost::HostSession& host, pelora::platform::TestPump& pump) {
    auto* relay = host.videoRelay();
    const uint32_t requests = host.control().idrRequests();
    const auto now = std::chrono::steady_clock::now();
    if (phase == Following || phase == Back) {
      pump.Advance(now - followed);
      followed = now;
      // The connection's request, then the loss's.
      if (phase == Following && relay->counts(pelora::testing::relay::Direction::ToClient).frameLost > 0 &&
          requests >= 2) {
        relay->setCut(pelora::testing::relay::Direction::ToClient, true);
        lostPicture = static_cast<int>(host.framesSent());
        phase = Quiet;
        mark = requests;
        pump.Advance(std::chrono::milliseconds(500));
        ++steps;
      }
      return;
    }
    if (requests <= mark) return;  // the step's request has not arrived yet
    mark = requests;
    if (host.idrAnswers() >= 1) {
      relay->setCut(pelora::testing::relay::Direction::ToClient, false);
      phase = Back;
      followed = now;
      return;
    }
    pump.Advance(std::chrono::milliseconds(500));
    ++steps;
  };
  const auto r = RunThroughLoss(o);
  ASSERT_TRUE(r.connected);
  ASSERT_EQ(phase, Back) << "the requests stopped while the link was quiet (" << steps << " steps of the clock)";
  EXPECT_GE(steps, 2);
  EXPECT_GE(r.idrAnswers, 1u);
  EXPECT_EQ(r.wrong, 0);
  ASSERT_FALSE(r.pictures.empty());
  EXPECT_GT(r.pictures.back(), lostPicture + 10) << "no picture after the link came back";
}

// However the stream fails, the client asks for IDR frames a few times a
// second at most: here half the datagrams are lost, so nearly every frame
// fails, and the host would otherwise be asked on every one of them.
TEST(StreamLossClock, UnderContinuousFailureRequestsStayAFewASecond) {
  LossRunOptions o;
  o.frames = 180;
  o.fps = 60;
  o.network.seed = 7;
  o.network.toClient.lossRate = 0.5;
  const auto start = std::chrono::steady_clock::now();
  const auto r = RunThroughLoss(o);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.connected);
  std::printf("continuous failure: %u IDR requests in %.1f s, presented %d of %d\n", r.idrRequests, seconds,
              r.presented, r.sent);
  // The connection's own request, a burst, then one per spacing of the budget.
  EXPECT_LE(r.idrRequests, 1 + pelora::client::control::ControlStream::kIdrRequestBurst +
                               static_cast<uint32_t>(
                                   seconds * 1000 / pelora::client::control::ControlStream::kIdrRequestSpacingMs + 1));
  EXPECT_EQ(r.wrong, 0);
}

}  // namespace

namespace {

// A host that re-creates its encoder starts its frame numbering again, below
// the frames already shown: its new frames reference its new pictures only,
// so none of them may be decoded on the old ones, also once their numbers
// pass the old ones. The client asks for a key frame and goes on from it.
struct RestartCase {
  const char* name;
  pelora::testing::streamhost::HostSessionOptions::RestartNumbering restart;
  int gop;
  bool answerConnectingRequest;
};

TEST(StreamRestart, ANumberingThatStartsAgainNeverJoinsTheOldPictures) {
  // The host answers the request made on connecting with its second frame,
  // an IDR frame numbered 1 again; its third frame, numbered 2, follows the
  // first frame's number.
  RestartCase restartAtAnswer{"at its first key-frame answer", {}, 100000, true};
  restartAtAnswer.restart.atFirstAnswer = true;
  restartAtAnswer.restart.restartBack = 1u << 30;  // from 1 again
  RestartCase restartInWindow{"within the window at a key frame every 20", {}, 20, false};
  restartInWindow.restart.atPicture = 100;
  restartInWindow.restart.restartBack = 10;
  for (const auto& c : {restartAtAnswer, restartInWindow}) {
    LossRunOptions o;
    o.network.seed = 7;
    o.answerConnectingRequest = c.answerConnectingRequest;
    o.gop = c.gop;
    o.restart = c.restart;
    o.gated = true;
    const auto r = RunThroughLoss(o);
    std::printf("restart %s: sent %d presented %d wrong %d (worst %.1f dB); IDR requests %u answered %u\n", c.name,
                r.sent, r.presented, r.wrong, r.worstPsnr, r.idrRequests, r.idrAnswers);
    ASSERT_TRUE(r.connected) << c.name;
    EXPECT_EQ(r.wrong, 0) << c.name << ": a frame of the new numbering was decoded on the old pictures";
    ASSERT_FALSE(r.pictures.empty()) << c.name;
    EXPECT_GE(r.pictures.back(), r.sent - 2) << c.name << ": the picture did not go on after the restart";
    if (kSlowBuild) continue;
    EXPECT_GE(r.presented, r.sent * 0.8) << c.name;
  }
}

}  // namespace

namespace {

// A host that starts its numbering again reuses numbers the client saw
// shortly before, and every frame's parity arrives after its data completed
// it. Those late packets are the new frame's own: once the new stream is
// followed, every frame of it is shown, whether the parity comes or not,
// and the requests stop. The relay loses whole frames (the link is cut for
// one frame period) so that the host answers, and restarts at its answers.
struct RenumberCase {
  const char* name;
  std::vector<int> lostFrames;  // 0-based: the frames the link loses whole
  pelora::testing::streamhost::HostSessionOptions::RestartNumbering restart;
  bool dropParity = false;
};

RenumberCase AtAnswers(const char* name, std::vector<int> lost, uint32_t back, bool dropParity = false) {
  RenumberCase c{name, std::move(lost), {}, dropParity};
  c.restart.atFirstAnswer = true;
  c.restart.times = static_cast<int>(c.lostFrames.size());
  c.restart.restartBack = back;
  return c;
}

TEST(StreamRestart, OntoNumbersSeenBeforeEveryFrameOfTheNewStreamIsShown) {
  constexpr int kFrames = 600;
  const RenumberCase cases[] = {
      AtAnswers("90 back at its answer to a lost frame", {100}, 90),
      AtAnswers("90 back at its answer, every parity shard lost", {100}, 90, true),
      AtAnswers("back to 1 at its answer to a lost frame", {100}, 1u << 30),
      AtAnswers("90 back twice", {100, 300}, 90),
  };
  for (const auto& c : cases) {
    LossRunOptions o;
    o.frames = kFrames;
    o.fps = 60;
    o.network.seed = 7;
    o.network.toClient.dropParity = c.dropParity;
    o.restart = c.restart;
    o.gated = true;
    o.afterFrame = [&](int frame, pelora::testing::streamhost::HostSession& host) {
      const auto cut = [&](int f) {
        return std::find(c.lostFrames.begin(), c.lostFrames.end(), f) != c.lostFrames.end();
      };
      host.videoRelay()->setCut(pelora::testing::relay::Direction::ToClient, cut(frame + 1));
    };
    const auto r = RunThroughLoss(o);
    std::printf("restart %s: sent %d presented %d wrong %d; IDR requests %u answered %u; longest freeze %d frames\n",
                c.name, r.sent, r.presented, r.wrong, r.idrRequests, r.idrAnswers, r.longestFreezeFrames);
    ASSERT_TRUE(r.connected) << c.name;
    EXPECT_EQ(r.wrong, 0) << c.name;
    ASSERT_FALSE(r.pictures.empty()) << c.name;
    EXPECT_GE(r.pictures.back(), r.sent - 2) << c.name;
    if (kSlowBuild) continue;
    // Each lost frame costs itself, the frame the host sent before the
    // request came, and the answer's first packets, which arrive before the
    // new numbering is followed (so the answer is asked for once more).
    const int lostPerRestart = 8;
    EXPECT_GE(r.presented, kFrames - lostPerRestart * static_cast<int>(c.lostFrames.size())) << c.name;
    // The connection's request, then a few per loss.
    EXPECT_LE(r.idrRequests, 1 + 4 * c.lostFrames.size()) << c.name;
  }
}

}  // namespace

namespace {

// A host that starts its numbering again at a key frame of its own sends
// that key frame first; here the host answers no request, so a key frame
// that is not shown freezes the picture until the next one of its own (its
// GOP). The new numbering goes back onto numbers seen before or far below
// them: every picture is shown all the same, and nothing is asked for.
TEST(StreamRestart, AtItsOwnKeyFrameWithAHostThatAnswersNoRequestEveryPictureIsShown) {
  struct Case {
    const char* name;
    uint32_t back;
  };
  for (auto c : {Case{"from 1 again", 1u << 30}, Case{"1 back", 1}, Case{"63 back", 63}, Case{"65 back", 65}}) {
    LossRunOptions o;
    o.frames = 240;
    o.fps = 60;
    o.gop = 20;
    o.ignoreIdrRequests = 1u << 30;
    o.network.seed = 7;
    o.restart.atPicture = 100;
    o.restart.restartBack = c.back;
    o.gated = true;
    const auto r = RunThroughLoss(o);
    std::printf(
        "restart %s at its own key frame: sent %d presented %d wrong %d; IDR requests %u; longest freeze %d "
        "frames\n",
        c.name, r.sent, r.presented, r.wrong, r.idrRequests, r.longestFreezeFrames);
    ASSERT_TRUE(r.connected) << c.name;
    EXPECT_EQ(r.wrong, 0) << c.name;
    if (kSlowBuild) continue;
    EXPECT_EQ(r.presented, r.sent) << c.name << ": the new numbering's own key frame was not shown";
    EXPECT_EQ(r.longestFreezeFrames, 0) << c.name;
  }
}

// One packet whose RTP time is not its frame's (here the last data packet
// of every tenth frame): the frame is shown, and its own parity, which comes
// after its data completed it, is known as its own, so neither the next
// frame nor a key frame is lost over it.
TEST(StreamLoss, OnePacketWithAnotherTimeThanItsFrameCostsNothing) {
  LossRunOptions o;
  o.frames = 300;
  o.fps = 60;
  o.network.seed = 7;
  o.network.toClient.retimeLastData.everyFrames = 10;
  o.network.toClient.retimeLastData.delta = 90;  // 1 ms: the frame's picture stays the one it is judged against
  o.gated = true;
  const auto r = RunThroughLoss(o);
  std::printf("last data packet retimed in every tenth frame: sent %d presented %d wrong %d; IDR requests %u\n", r.sent,
              r.presented, r.wrong, r.idrRequests);
  ASSERT_TRUE(r.connected);
  EXPECT_EQ(r.wrong, 0);
  if (kSlowBuild) return;
  EXPECT_EQ(r.presented, r.sent);
  EXPECT_LE(r.idrRequests, 1u) << "the connection's request only";
}

}  // namespace

namespace {

namespace relay = pelora::testing::relay;

std::string Joined(const std::vector<int>& v) {
  std::string out;
  for (int x : v) out += std::to_string(x) + " ";
  return out;
}

// The connection status says what the user sees: a stream of which little
// is shown reads POOR, also when the frames that are not shown were never
// received at all, or arrived whole and were thrown away while the picture
// waited for a key frame. The quality check runs every 180 frames, as it
// does every 3 s of a 60 fps stream, on the stream's own time.
TEST(StreamStatus, TenSecondsWithoutVideoReadPoor) {
  LossRunOptions o;
  o.frames = 900;  // 15 s
  o.fps = 60;
  o.network.seed = 7;
  o.gated = true;
  o.qualityCheckEveryFrames = 180;
  o.afterFrame = [](int frame, pelora::testing::streamhost::HostSession& host) {
    if (frame == 119) host.videoRelay()->setCut(relay::Direction::ToClient, true);  // 2 s to 12 s
    if (frame == 719) host.videoRelay()->setCut(relay::Direction::ToClient, false);
  };
  const auto r = RunThroughLoss(o);
  ASSERT_TRUE(r.connected);
  std::printf("10 s outage: statuses %s\n", Joined(r.statuses).c_str());
  ASSERT_EQ(r.statuses.size(), 5u);
  // The first check only primes; the next two windows lie wholly in the outage.
  EXPECT_EQ(r.statuses[1], 1) << "the status did not read POOR through the outage";
  EXPECT_EQ(r.statuses[2], 1);
  EXPECT_EQ(r.statuses[3], 1);
  EXPECT_EQ(r.wrong, 0);
}

TEST(StreamStatus, ALinkSlowerThanTheStreamReadsPoor) {
  LossRunOptions lossless;
  lossless.frames = 180;
  lossless.fps = 60;
  lossless.network.seed = 7;
  lossless.gated = true;
  const auto unlimited = RunThroughLoss(lossless);
  ASSERT_GT(unlimited.videoBytes, 0u);
  const double rate = double(unlimited.videoBytes) / (double(lossless.frames) / lossless.fps);

  LossRunOptions o = lossless;
  o.frames = 720;  // 12 s
  o.qualityCheckEveryFrames = 180;
  o.network.toClient.bottleneck.bytesPerSecond = rate * 0.7;
  const auto r = RunThroughLoss(o);
  ASSERT_TRUE(r.connected);
  std::printf("link at 70 %% of %.0f kB/s: presented %d of %d, statuses %s\n", rate / 1000, r.presented, r.sent,
              Joined(r.statuses).c_str());
  ASSERT_EQ(r.statuses.size(), 4u);
  // How much of each window was shown. Which frames the host answers with
  // an IDR frame, and so what the link drops, depends on when requests
  // leave; so each window is judged by what it showed: one that showed less
  // than 60 % of its frames reads POOR.
  const int window = o.qualityCheckEveryFrames;
  std::vector<std::set<int>> shown(r.statuses.size());
  for (size_t i = 0; i < r.pictures.size(); ++i)
    if (r.good[i] && r.pictures[i] / window < int(shown.size()))
      shown[size_t(r.pictures[i] / window)].insert(r.pictures[i]);
  int poorWindows = 0;
  for (size_t i = 1; i < r.statuses.size(); ++i) {
    std::printf("window %zu: %zu of %d shown, status %d\n", i, shown[i].size(), window, r.statuses[i]);
    if (shown[i].size() >= size_t(window) * 6 / 10) continue;
    ++poorWindows;
    EXPECT_EQ(r.statuses[i], 1) << "window " << i << " showed " << shown[i].size() << " of " << window;
  }
  // A sanitizer build sends its requests later, and the link may then carry more.
  if (!kSlowBuild) {
    EXPECT_GE(poorWindows, 1) << "the link was not slow enough to show the fault";
  }
  EXPECT_EQ(r.wrong, 0);
}

}  // namespace
