// The software decoder's NV12 pictures against libavcodec's own decode of
// the same clip, byte for byte: the luma rows as decoded, the chroma planes
// interleaved U then V, at sizes whose chroma rows are not a multiple of any
// vector width.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "PeloraWindows/stream/video_decoder.h"
#include "platform/memory.h"
#include "platform/video/d3d11.h"
#include "testing/streamhost/media_fixtures.h"

namespace {

namespace sh = pelora::testing::streamhost;
using pelora::stream::video::DecodedFrame;

// The NV12 planes of each picture a decoder delivered, copied out.
struct Pictures : pelora::stream::video::IDecodedFrameSink {
  std::vector<std::vector<uint8_t>> nv12;
  void onFrame(const DecodedFrame& f) override {
    const uint32_t stride = f.texture->GetDesc().Width;
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < f.height; ++y) {
      const uint8_t* row = f.texture->Luma(f.slice) + size_t(y) * stride;
      out.insert(out.end(), row, row + f.width);
    }
    for (uint32_t y = 0; y < (f.height + 1) / 2; ++y) {
      const uint8_t* row = f.texture->Chroma(f.slice) + size_t(y) * stride;
      out.insert(out.end(), row, row + 2 * ((f.width + 1) / 2));
    }
    nv12.push_back(std::move(out));
  }
};

// libavcodec alone, one thread, its planar pictures interleaved by hand.
std::vector<std::vector<uint8_t>> PlainDecode(const std::vector<sh::H264AccessUnit>& clip) {
  std::vector<std::vector<uint8_t>> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->thread_count = 1;
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const auto& u : clip) {
    pkt->data = const_cast<uint8_t*>(u.bytes.data());
    pkt->size = static_cast<int>(u.bytes.size());
    avcodec_send_packet(ctx, pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) {
      std::vector<uint8_t> out;
      for (int y = 0; y < frame->height; ++y) {
        const uint8_t* row = frame->data[0] + size_t(y) * frame->linesize[0];
        out.insert(out.end(), row, row + frame->width);
      }
      for (int y = 0; y < (frame->height + 1) / 2; ++y) {
        const uint8_t* u8 = frame->data[1] + size_t(y) * frame->linesize[1];
        const uint8_t* v8 = frame->data[2] + size_t(y) * frame->linesize[2];
        for (int x = 0; x < (frame->width + 1) / 2; ++x) {
          out.push_back(u8[x]);
          out.push_back(v8[x]);
        }
      }
      pictures.push_back(std::move(out));
      av_frame_unref(frame);
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pictures;
}

TEST(SoftwareDecoder, PicturesAreLibavcodecsOwnByteForByte) {
  struct Size {
    int w, h;
  };
  for (const Size size : {Size{320, 240}, Size{202, 118}}) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    const auto clip = sh::makeH264Clip(12, size.w, size.h, 6);
    ASSERT_EQ(clip.size(), 12u) << "no H.264 encoder";
    const auto want = PlainDecode(clip);
    Pictures got;
    pelora::stream::video::SoftwareVideoDecoder decoder(nullptr, &got, nullptr);
    ASSERT_TRUE(decoder.Init(0, uint32_t(size.w), uint32_t(size.h), 60));
    for (const auto& u : clip) {
      pelora::client::VideoDecodeUnit unit;
      unit.data = u.bytes.data();
      unit.size = u.bytes.size();
      unit.frameType = u.idr ? 1 : 0;
      EXPECT_EQ(decoder.Decode(unit), 0);
    }
    ASSERT_EQ(got.nv12.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got.nv12[i] == want[i]) << "picture " << i;
  }
}

// At 1080p the surfaces are made when the stream's size is known (Init),
// so the first picture's decode makes no texture: it only decodes, writes
// its slice and hands it on.
TEST(SoftwareDecoder, SurfacesAreMadeAtInitNotInTheFirstPicture) {
  namespace d3d11 = pelora::platform::d3d11;
  const auto clip = sh::makeH264Clip(2, 1920, 1080, 60);
  ASSERT_EQ(clip.size(), 2u) << "no H.264 encoder";
  d3d11::SetVideoDriver({});
  Pictures got;
  pelora::stream::video::SoftwareVideoDecoder decoder(nullptr, &got, nullptr);
  ASSERT_TRUE(decoder.Init(0, 1920, 1080, 60));
  const auto atInit = d3d11::TakeDecoderCalls();
  EXPECT_EQ(std::count(atInit.begin(), atInit.end(), "CreateTexture2D"), 1);
  for (const auto& u : clip) {
    pelora::client::VideoDecodeUnit unit;
    unit.data = u.bytes.data();
    unit.size = u.bytes.size();
    unit.frameType = u.idr ? 1 : 0;
    ASSERT_EQ(decoder.Decode(unit), 0);
  }
  const auto inPictures = d3d11::TakeDecoderCalls();
  EXPECT_EQ(std::count(inPictures.begin(), inPictures.end(), "CreateTexture2D"), 0);
  EXPECT_EQ(got.nv12.size(), 2u);
}

// A 1080p stream's first picture is written twice: by libavcodec into its
// own picture, and by the decoder into a slice of the surfaces. Both are
// large blocks, faulted in a huge page at a time where the system offers
// them; from the heap they cost a fault per 4 KB (about 1500 for the two),
// on top of what libavcodec's own tables cost it. On a thread of its own,
// as the decode worker's, whose memory no earlier picture touched.
TEST(SoftwareDecoder, TheFirstPictureFaultsInItsPictureAndItsSliceAHugePageAtATime) {
  if (!pelora::platform::HugePagesOffered()) GTEST_SKIP() << "the system offers no huge pages";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory is faulted in 4 KB at a time beside every first write.
  GTEST_SKIP() << "a sanitizer build counts its own shadow memory's faults";
#endif
  const auto clip = sh::makeH264Clip(1, 1920, 1080, 60);
  ASSERT_EQ(clip.size(), 1u) << "no H.264 encoder";
  struct Count : pelora::stream::video::IDecodedFrameSink {
    int pictures = 0;
    void onFrame(const DecodedFrame&) override { ++pictures; }
  } got;
  int result = -1;
  int64_t faults = 0;
  std::thread([&] {
    pelora::stream::video::SoftwareVideoDecoder decoder(nullptr, &got, nullptr);
    if (!decoder.Init(0, 1920, 1080, 60)) return;
    pelora::client::VideoDecodeUnit unit;
    unit.data = clip[0].bytes.data();
    unit.size = clip[0].bytes.size();
    unit.frameType = 1;
    const int64_t before = pelora::platform::ThreadPageFaults();
    result = decoder.Decode(unit);
    faults = pelora::platform::ThreadPageFaults() - before;
  }).join();
  ASSERT_EQ(result, 0);
  EXPECT_EQ(got.pictures, 1);
  const int64_t picturePages = int64_t(1920 * 1088 * 3 / 2 / 4096);
  EXPECT_LT(faults, 2 * picturePages) << "libavcodec's picture and the slice are " << 2 * picturePages << " pages";
}

}  // namespace
