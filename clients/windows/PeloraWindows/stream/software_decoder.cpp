// The software decoder: libavcodec decodes each unit whole (parameter sets
// included, as the host sends them in band), and the picture is written as
// NV12 into a slice of an eight-slice texture array on the renderer's device,
// so the renderer's path is the same as for the D3D11 decoder's surfaces.

#include <libyuv/planar_functions.h>

#include "PeloraWindows/stream/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "platform/memory.h"

namespace pelora::stream::video {

using pelora::platform::failed;

namespace {

// libavcodec's pictures, each in one large block (its planes one after the
// other) from a pool that lasts while pictures of one layout come.
// libavcodec's own pool takes each plane from the heap and zeroes it, so a
// 1080p stream's first picture, and the first that needs a second buffer,
// fault in 3 MB a page at a time.
struct PicturePool {
  AVBufferPool* pool = nullptr;
  int format = -1, width = 0, height = 0;
  int linesize[4] = {};
  ptrdiff_t offset[4] = {-1, -1, -1, -1};  // of each plane in the block; -1: none
  ~PicturePool() { av_buffer_pool_uninit(&pool); }

  static void Release(void* mapped, uint8_t* block) {
    pelora::platform::LargeBlockRelease{reinterpret_cast<uintptr_t>(mapped)}(block);
  }
  static AVBufferRef* Allocate(void*, size_t bytes) {
    auto block = pelora::platform::AllocateLarge(bytes);
    if (!block) return nullptr;
    void* mapped = reinterpret_cast<void*>(uintptr_t(block.get_deleter().mapped));
    AVBufferRef* ref = av_buffer_create(block.get(), bytes, Release, mapped, 0);
    if (ref) block.release();
    return ref;
  }

  // The layout libavcodec's own pool gives such a picture: its dimensions
  // padded as the codec needs, lines widened until every plane's is aligned,
  // each plane aligned and followed by room for reads that run over.
  bool Layout(AVCodecContext* ctx, const AVFrame* f) {
    av_buffer_pool_uninit(&pool);
    format = -1;
    const auto pixels = static_cast<AVPixelFormat>(f->format);
    int w = f->width, h = f->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(ctx, &w, &h, align);
    for (;;) {
      if (av_image_fill_linesizes(linesize, pixels, w) < 0) return false;
      bool aligned = true;
      for (int i = 0; i < 4; ++i) aligned = aligned && (align[i] <= 0 || linesize[i] % align[i] == 0);
      if (aligned) break;
      w += w & ~(w - 1);
    }
    const ptrdiff_t lines[4] = {linesize[0], linesize[1], linesize[2], linesize[3]};
    size_t planes[4];
    if (av_image_fill_plane_sizes(planes, pixels, h, lines) < 0) return false;
    size_t bytes = 0;
    for (int i = 0; i < 4; ++i) {
      offset[i] = planes[i] ? ptrdiff_t(bytes) : -1;
      bytes += planes[i] ? (planes[i] + 16 + 64 + 63) & ~size_t(63) : 0;
    }
    pool = av_buffer_pool_init2(bytes, nullptr, Allocate, nullptr);
    if (!pool) return false;
    format = f->format;
    width = f->width;
    height = f->height;
    return true;
  }

  static int Get(AVCodecContext* ctx, AVFrame* f, int flags) {
    auto* self = static_cast<PicturePool*>(ctx->opaque);
    if (!(ctx->codec->capabilities & AV_CODEC_CAP_DR1)) return avcodec_default_get_buffer2(ctx, f, flags);
    const bool same = f->format == self->format && f->width == self->width && f->height == self->height;
    if (!same && !self->Layout(ctx, f)) return avcodec_default_get_buffer2(ctx, f, flags);
    f->buf[0] = av_buffer_pool_get(self->pool);
    if (!f->buf[0]) return AVERROR(ENOMEM);
    for (int i = 0; i < 4; ++i) {
      f->data[i] = self->offset[i] < 0 ? nullptr : f->buf[0]->data + self->offset[i];
      f->linesize[i] = self->offset[i] < 0 ? 0 : self->linesize[i];
    }
    f->extended_data = f->data;
    return 0;
  }
};

}  // namespace

struct SoftwareVideoDecoder::Codec {
  PicturePool pictures;  // outlives the context, whose pictures come from it
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;  // for pictures that are not 8-bit 4:2:0
  ~Codec() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
  }
};

SoftwareVideoDecoder::SoftwareVideoDecoder(d3d11::com_ptr<d3d11::ID3D11Device> device, IDecodedFrameSink* sink,
                                           LogFn log)
    : device_(std::move(device)), sink_(sink), log_(std::move(log)) {}

SoftwareVideoDecoder::~SoftwareVideoDecoder() { Shutdown(); }

bool SoftwareVideoDecoder::Init(uint32_t codec, uint32_t width, uint32_t height, uint32_t frameRate) {
  codec_ = codec;
  width_ = width;
  height_ = height;
  frameRate_ = frameRate;
  av_log_set_level(AV_LOG_FATAL);  // damaged units are expected on a lossy network; we report our own way
  const AVCodec* c = avcodec_find_decoder(codec == 1 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!c) {
    Log(codec == 1 ? L"video: no software HEVC decoder" : L"video: no software H.264 decoder");
    return false;
  }
  auto av = std::make_unique<Codec>();
  av->ctx = avcodec_alloc_context3(c);
  av->packet = av_packet_alloc();
  av->frame = av_frame_alloc();
  if (!av->ctx || !av->packet || !av->frame) {
    Log(L"video: software decoder allocation failed");
    return false;
  }
  // One picture out for every unit in, at once: no frame threads, no reordering delay.
  av->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  av->ctx->thread_count = 1;
  av->ctx->opaque = &av->pictures;
  av->ctx->get_buffer2 = PicturePool::Get;
  if (avcodec_open2(av->ctx, c, nullptr) < 0) {
    Log(L"video: software decoder could not be opened");
    return false;
  }
  if (!device_) {
    const uint32_t levels[] = {d3d11::D3D_FEATURE_LEVEL_11_1, d3d11::D3D_FEATURE_LEVEL_11_0};
    if (failed(
            d3d11::D3D11CreateDevice(d3d11::D3D11_CREATE_DEVICE_BGRA_SUPPORT | d3d11::D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                                     levels, 2, d3d11::D3D11_SDK_VERSION, &device_, nullptr))) {
      Log(L"video: D3D11CreateDevice failed");
      return false;
    }
  }
  av_ = std::move(av);
  deviceLost_ = false;
  // The stream's size is known now: its surfaces are made here, not inside
  // the first picture's decode (a picture of another size makes new ones,
  // and a failure here is met again, and handled, by the first picture).
  if (width_ > 0 && height_ > 0) EnsureTexture(width_, height_);
  return true;
}

bool SoftwareVideoDecoder::EnsureTexture(uint32_t width, uint32_t height) {
  // NV12 pairs chroma samples: the surface is even in both directions.
  const uint32_t tw = (width + 1) & ~1u, th = (height + 1) & ~1u;
  if (texture_ && texture_->GetDesc().Width == tw && texture_->GetDesc().Height == th) return true;
  texture_.reset();
  d3d11::D3D11_TEXTURE2D_DESC d;
  d.Width = tw;
  d.Height = th;
  d.ArraySize = 8;
  d.Format = d3d11::DXGI_FORMAT_NV12;
  d.BindFlags = d3d11::D3D11_BIND_DECODER;
  const auto hr = device_ ? device_->CreateTexture2D(d, &texture_) : d3d11::DXGI_ERROR_DEVICE_REMOVED;
  if (failed(hr) || !texture_) {
    texture_.reset();
    deviceLost_ = hr == d3d11::DXGI_ERROR_DEVICE_REMOVED || (device_ && device_->Lost());
    Log(L"video: software decode surface creation failed");
    return false;
  }
  nextSlice_ = 0;
  return true;
}

int SoftwareVideoDecoder::Decode(const pelora::client::VideoDecodeUnit& unit) {
  if (!av_) return 2;
  // The pictures live on the renderer's device: once it is lost nothing decoded here can be shown.
  if (device_ && device_->Lost()) {
    deviceLost_ = true;
    return 2;
  }
  if (!unit.data || unit.size == 0 || unit.size > uint64_t(INT32_MAX)) return 1;
  av_->packet->data = const_cast<uint8_t*>(unit.data);
  av_->packet->size = static_cast<int>(unit.size);
  const int sent = avcodec_send_packet(av_->ctx, av_->packet);
  av_->packet->data = nullptr;
  av_->packet->size = 0;
  if (sent < 0 && sent != AVERROR(EAGAIN)) return 1;
  int result = 1;
  while (avcodec_receive_frame(av_->ctx, av_->frame) == 0) {
    AVFrame* f = av_->frame;
    if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT)) {
      // A picture built on a lost reference: the worker waits for the next IDR frame.
      av_frame_unref(f);
      result = 1;
      continue;
    }
    const auto w = static_cast<uint32_t>(f->width), h = static_cast<uint32_t>(f->height);
    if (!EnsureTexture(w, h)) {
      av_frame_unref(f);
      return 2;
    }
    const uint32_t slice = nextSlice_;
    nextSlice_ = (nextSlice_ + 1) % texture_->GetDesc().ArraySize;
    const uint32_t stride = texture_->GetDesc().Width;
    uint8_t* luma = texture_->Luma(slice);
    uint8_t* chroma = texture_->Chroma(slice);
    if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) {
      // libyuv's SIMD row copies and U/V interleave.
      const int cw = static_cast<int>((w + 1) / 2), ch = static_cast<int>((h + 1) / 2);
      libyuv::CopyPlane(f->data[0], f->linesize[0], luma, static_cast<int>(stride), static_cast<int>(w),
                        static_cast<int>(h));
      libyuv::MergeUVPlane(f->data[1], f->linesize[1], f->data[2], f->linesize[2], chroma, static_cast<int>(stride), cw,
                           ch);
    } else {
      av_->sws = sws_getCachedContext(av_->sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                      f->height, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
      if (!av_->sws) {
        av_frame_unref(f);
        Log(L"video: software decoder cannot convert this picture format");
        return 1;
      }
      uint8_t* planes[4] = {luma, chroma, nullptr, nullptr};
      const int strides[4] = {static_cast<int>(stride), static_cast<int>(stride), 0, 0};
      sws_scale(av_->sws, f->data, f->linesize, 0, f->height, planes, strides);
    }
    av_frame_unref(f);
    if (sink_) {
      DecodedFrame frame;
      frame.texture = texture_;
      frame.slice = slice;
      frame.width = w;
      frame.height = h;
      frame.colorSpace = unit.count;
      frame.flag = false;
      frame.presentationTimeUs = unit.presentationTimeUs;
      sink_->onFrame(frame);
    }
    result = 0;
  }
  return result;
}

void SoftwareVideoDecoder::Shutdown() {
  av_.reset();
  texture_.reset();
}

}  // namespace pelora::stream::video
