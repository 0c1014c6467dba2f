// The stream's pictures through a lossy network, end to end (the test host
// encoding live behind the seeded UDP relay, answering IDR-frame requests;
// the session, controller, decode worker, software decoder and renderer on
// the client side), one row per loss pattern:
//   sent / presented / held / wrong  frames; a held frame kept the last good
//                                    picture on screen, a wrong one was shown
//                                    below the PSNR floor against the clip
//   IDR req                          requests the host received (the one on
//                                    connecting included)
//   freeze                           most frames in a row not shown, and the
//                                    longest time a picture stayed up while
//                                    later frames were due
//   req/s                            those requests per second of the stream
//   audio lost                       audio packets sent that were never
//                                    decoded (the 100 skipped at the start
//                                    aside)
//   CPU/frame                        this process's CPU less the host's media
//                                    thread and the relay, per frame sent, and
//                                    its ratio to the lossless run
// Each pattern runs next to a lossless run, interleaved (A B A B ...); the
// figures are medians over the rounds, with the lowest and highest presented
// count and the longest freeze. The restart rows lose whole frames (the
// host restarts its numbering at its answers) and run gated, the host
// sending each frame once the client has settled the one before; the "own
// key" rows restart at a key frame of the host's own (every 20 pictures),
// with a host that answers no request; the slow link's rows carry 60 % and
// 83 % of what the lossless stream needs. The audio rows renumber the audio,
// through a relay of its own without faults.
// Round n uses seed first-seed + n; a filter
// keeps the patterns whose name contains it. With PELORA_BENCH_TIMELINE=1
// each pattern run's longest freeze is printed event by event on stderr.
//   pelora_bench_stream_loss [rounds=3] [frames=180] [fps=60] [first-seed=1] [filter] [width=320] [height=240]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PeloraWindows/stream/tests/loss_run.h"

namespace {

using pelora::stream::testing::LossRunOptions;
using pelora::stream::testing::LossRunResult;
using pelora::stream::testing::RunThroughLoss;
using pelora::testing::relay::DirectionFaults;

using Restart = pelora::testing::streamhost::HostSessionOptions::RestartNumbering;

struct Pattern {
  Pattern(std::string n, DirectionFaults f) : name(std::move(n)), faults(f) {}
  std::string name;
  DirectionFaults faults;
  // A host that starts its numbering again at its answers to frames the
  // link loses whole (0-based; those rows run gated, as the link is cut for
  // exactly those frames).
  Restart restart;
  std::vector<int> lostFrames;
  // A link at this share of the lossless stream's rate (0: none).
  double bottleneckShare = 0;
  int gop = 0;  // 0: the run's own
  uint32_t ignoreRequests = 0;
  pelora::testing::streamhost::HostSessionOptions::AudioRestart audioRestart;
  uint16_t audioFirstSequence = 0;
};

Pattern OwnKeyFrame(std::string name, uint32_t back) {
  Pattern p(std::move(name), {});
  p.gop = 20;
  p.ignoreRequests = 1u << 30;
  p.restart.atPicture = 100;
  p.restart.restartBack = back;
  return p;
}

Pattern AudioRenumbered(std::string name, uint16_t back, uint16_t firstSequence = 0) {
  Pattern p(std::move(name), {});
  p.audioRestart.atBlock = 100;
  p.audioRestart.back = back;
  p.audioFirstSequence = firstSequence;
  return p;
}

Pattern Renumbered(std::string name, std::vector<int> lost, uint32_t back, bool dropParity = false) {
  Pattern p(std::move(name), {});
  p.lostFrames = std::move(lost);
  p.faults.dropParity = dropParity;
  p.restart.atFirstAnswer = true;
  p.restart.times = static_cast<int>(p.lostFrames.size());
  p.restart.restartBack = back;
  return p;
}

std::vector<Pattern> Patterns() {
  std::vector<Pattern> out;
  DirectionFaults f;
  f.lossRate = 0.05;
  out.push_back({"random 5 %", f});
  f = {};
  f.lossRate = 0.10;
  out.push_back({"random 10 %", f});
  f = {};
  f.lossRate = 0.20;
  out.push_back({"random 20 %", f});
  f = {};
  f.burstLength = 5;
  f.burstEvery = 100;
  f.burstOffset = 50;
  out.push_back({"bursts 5 every 100", f});
  f = {};
  f.holdBackRate = 0.20;
  f.holdBackBy = 8;
  out.push_back({"hold-back 20 % by 8", f});

  f = {};
  f.farFrame.at = {300};
  out.push_back({"one far frame number", f});
  f = {};
  f.runt.at = {0};
  out.push_back({"runt first", f});
  f = {};
  f.forgedFirst.count = 2;
  f.forgedFirst.cutTo = 40;
  out.push_back({"two runts first", f});
  f = {};
  f.forgedFirst.count = 2;
  f.forgedFirst.extendBy = 200;
  out.push_back({"two long copies first", f});
  f = {};
  f.loseFrame.after = {300};
  f.loseFrame.datagram = 0;  // the key frame's first datagram claims to be shard 1
  f.loseFrame.shardIndexBit = 0;
  out.push_back({"lost frame, bad key idx", f});

  // Run with frames=300 or more: the new numbers pass the old ones within the run.
  out.push_back(Renumbered("restart 90 back", {100}, 90));
  out.push_back(Renumbered("restart 90, no parity", {100}, 90, true));
  out.push_back(Renumbered("restart back to 1", {100}, 1u << 30));
  out.push_back(Renumbered("two restarts 90 back", {100, 200}, 90));
  out.push_back(OwnKeyFrame("own key, from 1, no ans", 1u << 30));
  out.push_back(OwnKeyFrame("own key, 1 back, no ans", 1));
  out.push_back(OwnKeyFrame("own key, 63 back, no ans", 63));
  out.push_back(OwnKeyFrame("own key, 65 back, no ans", 65));
  f = {};
  f.retimeLastData.everyFrames = 10;
  f.retimeLastData.delta = 90;
  out.push_back({"1 in 10 last data retimed", f});
  // The restart comes 16 past the wrap (block 100 of a stream that starts
  // 400 - 16 before it): 32 and 64 back go back across it.
  const auto nearWrap = static_cast<uint16_t>(65536 - 400 + 16);
  out.push_back(AudioRenumbered("audio 4 back", 4));
  out.push_back(AudioRenumbered("audio 32 back, wrap", 32, nearWrap));
  out.push_back(AudioRenumbered("audio 64 back", 64));
  out.push_back(AudioRenumbered("audio 64 back, wrap", 64, nearWrap));
  // Its queue holds 32 KB: over a short run only a link well below the
  // stream's rate loses anything.
  Pattern slow("link at 60 % of stream", {});
  slow.bottleneckShare = 0.6;
  out.push_back(slow);
  Pattern slower("link at 83 % of stream", {});
  slower.bottleneckShare = 2.5 / 3;
  out.push_back(slower);
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Rows {
  std::vector<double> sent, presented, held, wrong, idr, perSecond, freezeFrames, freezeMs, cpu, audioLost;
  void add(const LossRunResult& r, int fps) {
    sent.push_back(r.sent);
    presented.push_back(r.presented);
    held.push_back(r.held);
    wrong.push_back(r.wrong);
    idr.push_back(r.idrRequests);
    perSecond.push_back(r.sent > 0 ? r.idrRequests / (double(r.sent) / fps) : 0);
    freezeFrames.push_back(r.longestFreezeFrames);
    freezeMs.push_back(r.longestFreezeMs);
    cpu.push_back(r.cpuMsPerFrame);
    audioLost.push_back(r.audioSent > 100 + r.audioPlayed ? double(r.audioSent - 100 - r.audioPlayed) : 0.0);
  }
};

void Print(const std::string& name, const Rows& r, double baselineCpu) {
  const double cpu = Median(r.cpu);
  const auto [low, high] = std::minmax_element(r.presented.begin(), r.presented.end());
  std::printf(
      "%-24s %5.0f %9.0f (%3.0f-%3.0f) %5.0f %5.0f %7.0f %5.1f %6.0f fr %5.0f ms (max %5.0f) %5.0f %7.2f ms %5.2fx\n",
      name.c_str(), Median(r.sent), Median(r.presented), *low, *high, Median(r.held), Median(r.wrong), Median(r.idr),
      Median(r.perSecond), Median(r.freezeFrames), Median(r.freezeMs),
      *std::max_element(r.freezeMs.begin(), r.freezeMs.end()), Median(r.audioLost), cpu,
      baselineCpu > 0 ? cpu / baselineCpu : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  LossRunOptions base;
  base.frames = argc > 2 ? std::max(30, std::atoi(argv[2])) : 180;
  base.fps = argc > 3 ? std::max(10, std::atoi(argv[3])) : 60;
  if (argc > 7) {
    base.width = std::max(64, std::atoi(argv[6])) & ~1;
    base.height = std::max(64, std::atoi(argv[7])) & ~1;
  }
  const int firstSeed = argc > 4 ? std::atoi(argv[4]) : 1;
  const std::string filter = argc > 5 ? argv[5] : "";
  // PELORA_BENCH_TIMELINE=1: each pattern run's longest freeze, event by event, on stderr.
  const char* timelineEnv = std::getenv("PELORA_BENCH_TIMELINE");
  const bool timelines = timelineEnv && *timelineEnv && *timelineEnv != '0';
  std::vector<Pattern> patterns;
  for (auto& p : Patterns())
    if (filter.empty() || p.name.find(filter) != std::string::npos) patterns.push_back(std::move(p));
  // The stream's own rate, for the rows of a slower link.
  double streamBytesPerSecond = 0;
  for (const auto& p : patterns)
    if (p.bottleneckShare > 0 && streamBytesPerSecond == 0) {
      LossRunOptions probe = base;
      probe.gated = true;
      probe.network.seed = static_cast<uint32_t>(firstSeed);
      const LossRunResult r = RunThroughLoss(probe);
      streamBytesPerSecond = double(r.videoBytes) / (double(base.frames) / base.fps);
    }
  Rows lossless;
  std::vector<Rows> rows(patterns.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t p = 0; p < patterns.size(); ++p) {
      LossRunOptions a = base;  // A: no loss
      a.network.seed = static_cast<uint32_t>(firstSeed + round);
      lossless.add(RunThroughLoss(a), base.fps);
      LossRunOptions b = base;  // B: the pattern, same seed in every round
      b.network.seed = static_cast<uint32_t>(firstSeed + round);
      b.network.toClient = patterns[p].faults;
      if (patterns[p].gop > 0) b.gop = patterns[p].gop;
      b.ignoreIdrRequests = patterns[p].ignoreRequests;
      if (patterns[p].audioRestart.atBlock >= 0) {
        // Audio for the whole run, past its restart.
        b.audioBlocks = std::max(200, base.frames * 50 / base.fps);
        b.audioNetwork = pelora::testing::relay::UdpRelayOptions{};
        b.audioNetwork->seed = b.network.seed;
        b.audioRestart = patterns[p].audioRestart;
        b.audioFirstSequence = patterns[p].audioFirstSequence;
      }
      if (patterns[p].restart.atPicture >= 0) {
        b.gated = true;
        b.restart = patterns[p].restart;
      }
      if (patterns[p].bottleneckShare > 0)
        b.network.toClient.bottleneck.bytesPerSecond = streamBytesPerSecond * patterns[p].bottleneckShare;
      if (!patterns[p].lostFrames.empty()) {
        const std::vector<int> lost = patterns[p].lostFrames;
        b.gated = true;
        b.restart = patterns[p].restart;
        b.afterFrame = [lost](int frame, pelora::testing::streamhost::HostSession& host) {
          const bool cut = std::find(lost.begin(), lost.end(), frame + 1) != lost.end();
          host.videoRelay()->setCut(pelora::testing::relay::Direction::ToClient, cut);
        };
      }
      const LossRunResult result = RunThroughLoss(b);
      rows[p].add(result, base.fps);
      if (timelines)
        std::fprintf(stderr, "%s, seed %u: longest freeze %.0f ms\n%s", patterns[p].name.c_str(), b.network.seed,
                     result.longestFreezeMs, result.longestFreezeTimeline.c_str());
      std::fprintf(stderr, "round %d/%d: %s done\n", round + 1, rounds, patterns[p].name.c_str());
    }
  }
  std::printf("%d rounds, %d frames of %dx%d at %d fps per run; medians\n", rounds, base.frames, base.width,
              base.height, base.fps);
  std::printf("%-24s %5s %9s %9s %5s %5s %7s %5s %9s %8s %12s %5s %10s %6s\n", "pattern", "sent", "presented",
              "(range)", "held", "wrong", "IDR req", "req/s", "freeze", "", "", "audio", "CPU/frame", "ratio");
  const double baselineCpu = Median(lossless.cpu);
  Print("none (baseline)", lossless, baselineCpu);
  for (size_t p = 0; p < patterns.size(); ++p) Print(patterns[p].name, rows[p], baselineCpu);
  return 0;
}
