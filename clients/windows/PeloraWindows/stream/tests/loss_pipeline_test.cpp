// The stream's pictures through a lossy network: the seeded relay between the
// test host and the client loses, reorders or forges video datagrams, the
// host answers IDR-frame requests and sends no key frame of its own. No
// presented picture may be wrong (a picture held after a loss is the last
// good one, not a wrong one), at least 90 % of the frames are presented, and
// a loss freezes the picture only until the IDR frame asked for arrives.
#include <cstdio>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/tests/loss_run.h"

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

class StreamLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(StreamLoss, NoWrongPictureMostFramesShownAndShortFreezes) {
  const auto& c = GetParam();
  LossRunOptions o;
  o.network.toClient = c.faults;
  o.network.seed = 7;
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
  EXPECT_GE(r.presented + r.held, r.sent * 0.9);
  EXPECT_GE(r.presented, r.sent * c.minPresented) << "too few frames were shown";
  if (c.maxFreezeFrames > 0) EXPECT_LE(r.longestFreezeFrames, c.maxFreezeFrames);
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
                                           LossCase{"runt_first", RuntFirst(), 0, 0.9}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
