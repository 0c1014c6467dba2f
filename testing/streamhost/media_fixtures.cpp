/*
 * Makes synthetic test media: painted YUV 4:2:0 pictures encoded to H.264 through libavcodec, and
 * sine tones as 16-bit PCM. makeH264Clip encodes a whole clip in advance, while H264LiveEncoder
 * takes one picture per call and can force an IDR frame. Both use the same encoder settings,
 * painter and drain loop, and a picture's content depends only on its index and size.
 */
#include "testing/streamhost/media_fixtures.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cmath>
#include <memory>

namespace pelora::testing::streamhost {

namespace {

struct CodecCtxDeleter {
  // avcodec_free_context wants the pointer's address so that it can null it; here that is the
  // local parameter.
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

void paint(AVFrame* f, int index) {
  paintClipFrame(f->data[0], f->linesize[0], f->data[1], f->data[2], f->linesize[1], f->width, f->height, index);
}

void drain(AVCodecContext* ctx, AVPacket* pkt, std::vector<H264AccessUnit>& out) {
  // Any non-zero result ends the loop: the encoder wanting more input, the end of the stream and
  // an error are treated alike.
  while (avcodec_receive_packet(ctx, pkt) == 0) {
    H264AccessUnit au;
    // The bytes are copied because av_packet_unref below lets go of the packet's buffer.
    au.bytes.assign(pkt->data, pkt->data + pkt->size);
    au.idr = containsIdr(au.bytes);
    out.push_back(std::move(au));
    av_packet_unref(pkt);
  }
}

}  // namespace

// A gradient that scrolls and a bright square that moves: enough motion that
// P-frames carry real data and sizes vary from frame to frame.
void paintClipFrame(uint8_t* luma, int yStride, uint8_t* cb, uint8_t* cr, int chromaStride, int width, int height,
                    int index) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) luma[y * yStride + x] = static_cast<uint8_t>((x + y + index * 3) & 0xff);
  // Width and height must both exceed 40, or the modulus is not positive. At width 320 the left
  // edge stays within 0 to 279, so the square ends inside the picture; index 56 gives 280 % 280 =
  // 0 and starts again at the left.
  const int bx = (index * 5) % (width - 40), by = (index * 3) % (height - 40);
  for (int y = by; y < by + 40; ++y)
    for (int x = bx; x < bx + 40; ++x) luma[y * yStride + x] = 235;
  // 4:2:0 chroma has half the luma's width and height. Values swing 40 either side of the neutral
  // 128.
  for (int y = 0; y < height / 2; ++y)
    for (int x = 0; x < width / 2; ++x) {
      cb[y * chromaStride + x] = static_cast<uint8_t>(128 + 40 * std::sin((x + index) * 0.1));
      cr[y * chromaStride + x] = static_cast<uint8_t>(128 + 40 * std::cos((y + index) * 0.1));
    }
}

// Looks for a 00 00 01 start code followed by a NAL header whose low five bits are 5, an IDR
// slice. For example 0x65 & 0x1f is 5, while 0x67 gives 7, a parameter set. Four-byte start codes
// match too, through their last three bytes.
bool containsIdr(const std::vector<uint8_t>& b) {
  for (size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5) return true;
  }
  return false;
}

namespace {
std::unique_ptr<AVCodecContext, CodecCtxDeleter> openEncoder(int width, int height, int gop) {
  av_log_set_level(AV_LOG_ERROR);  // the encoder's statistics are noise in test output
  // Preferred by name because the private options set below are written for libx264.
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
  if (!codec) return nullptr;
  std::unique_ptr<AVCodecContext, CodecCtxDeleter> ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->width = width;
  ctx->height = height;
  // One tick per picture, so a plain picture count serves as the pts.
  ctx->time_base = AVRational{1, 60};
  ctx->framerate = AVRational{60, 1};
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->gop_size = gop;
  // Without B-frames, pictures leave the encoder in the order they went in.
  ctx->max_b_frames = 0;
  ctx->bit_rate = 1'500'000;
  ctx->thread_count = 1;
  av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  // Every IDR repeats SPS/PPS in-band, as a streaming host sends them.
  av_opt_set(ctx->priv_data, "x264-params", "repeat-headers=1:scenecut=0", 0);
  // A picture forced to be a key frame is an IDR frame, not an open-GOP I frame.
  av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}
}  // namespace

std::vector<H264AccessUnit> makeH264Clip(int frames, int width, int height, int gop) {
  std::vector<H264AccessUnit> out;
  auto ctx = openEncoder(width, height, gop);
  if (!ctx) return out;
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) return out;
  for (int i = 0; i < frames; ++i) {
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame its own copy before it is painted over. A failure here or in sending discards the
    // pictures already encoded.
    if (av_frame_make_writable(frame.get()) < 0) return {};
    paint(frame.get(), i);
    frame->pts = i;
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0) return {};
    drain(ctx.get(), pkt.get(), out);
  }
  // A null frame tells the encoder that the input has ended, so the last drain collects whatever
  // it still held.
  avcodec_send_frame(ctx.get(), nullptr);
  drain(ctx.get(), pkt.get(), out);
  return out;
}

struct H264LiveEncoder::State {
  std::unique_ptr<AVCodecContext, CodecCtxDeleter> ctx;
  std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};
  std::unique_ptr<AVPacket, PacketDeleter> pkt{av_packet_alloc()};
  int64_t pts = 0;
};

// Failure does not throw: the early return skips setting ready_, and encode() then returns an
// empty access unit.
H264LiveEncoder::H264LiveEncoder(int width, int height, int gop) : s_(new State) {
  s_->ctx = openEncoder(width, height, gop);
  if (!s_->ctx || !s_->frame || !s_->pkt) return;
  s_->frame->format = AV_PIX_FMT_YUV420P;
  s_->frame->width = width;
  s_->frame->height = height;
  ready_ = av_frame_get_buffer(s_->frame.get(), 0) >= 0;
}

H264LiveEncoder::~H264LiveEncoder() { delete s_; }

H264AccessUnit H264LiveEncoder::encode(int index, bool forceIdr) {
  H264AccessUnit au;
  if (!ready_ || av_frame_make_writable(s_->frame.get()) < 0) return au;
  paint(s_->frame.get(), index);
  // The pts comes from its own counter, not from index, so it keeps rising even if a caller
  // repeats or skips a picture.
  s_->frame->pts = s_->pts++;
  // Set on every call because the frame is reused; otherwise one forced key frame would make all
  // later ones forced too.
  s_->frame->pict_type = forceIdr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(s_->ctx.get(), s_->frame.get()) < 0) return au;
  std::vector<H264AccessUnit> out;
  drain(s_->ctx.get(), s_->pkt.get(), out);
  // Zero latency and no B-frames: each picture comes out at once.
  for (auto& u : out) {
    au.bytes.insert(au.bytes.end(), u.bytes.begin(), u.bytes.end());
    au.idr = au.idr || u.idr;
  }
  return au;
}

// Channels are interleaved and carry the same value: in stereo, sample 3 fills entries 6 and 7.
// startSample keeps the phase continuous across blocks, so after a block of 960 samples from 0 the
// next call passes 960.
std::vector<int16_t> sineTone(double frequencyHz, double amplitude, uint32_t sampleRate, uint32_t channels,
                              uint64_t samplesPerChannel, uint64_t startSample) {
  std::vector<int16_t> pcm(static_cast<size_t>(samplesPerChannel * channels));
  const double w = 2.0 * M_PI * frequencyHz / sampleRate;
  for (uint64_t i = 0; i < samplesPerChannel; ++i) {
    // An amplitude of 1.0 peaks at 32767; anything larger would not fit in int16_t.
    const auto v = static_cast<int16_t>(std::lround(amplitude * 32767.0 * std::sin(w * double(startSample + i))));
    for (uint32_t c = 0; c < channels; ++c) pcm[static_cast<size_t>(i * channels + c)] = v;
  }
  return pcm;
}

}  // namespace pelora::testing::streamhost
