// The D3D11 video decoder: device and video objects, the eight decode
// surfaces of one texture array, profile and configuration choice, picture
// submission with the busy-surface wait, delivery, resize and recovery. The
// per-codec work on one picture is in picture_decode.cpp.
#include <chrono>
#include <cstring>
#include <cwchar>
#include <thread>

#include "PeloraWindows/stream/video_decoder.h"

namespace pelora::stream::video {

using pelora::platform::failed;

namespace {

// The buffer has room for 255 characters and the terminator, so a message built here has to stay
// within that.
std::wstring Format(const wchar_t* format, auto... args) {
  wchar_t buf[256];
  std::swprintf(buf, 256, format, args...);
  return buf;
}

}  // namespace

// The device may be null, in which case Init creates one. The sink is kept as a plain pointer and
// not owned, so it must stay valid for as long as frames are delivered.
D3D11VideoDecoder::D3D11VideoDecoder(d3d11::com_ptr<d3d11::ID3D11Device> device, IDecodedFrameSink* sink, LogFn log)
    : device_(std::move(device)), sink_(sink), log_(std::move(log)) {}

D3D11VideoDecoder::~D3D11VideoDecoder() {
  // Shutdown leaves a device supplied by the caller in device_, so the reset that follows is what
  // drops that reference.
  Shutdown();
  device_.reset();
}

bool D3D11VideoDecoder::DeviceLost() const { return device_ && device_->Lost(); }

// Returns the counter's low bits and, for a width of one bit or more, never 0. With 16 bits and
// the counter at 0x10000 the masked value is 0, so the counter steps to 0x10001 and 1 is returned.
// Widths of 32 and up get their own mask because shifting a 32-bit value by 32 is undefined.
uint32_t D3D11VideoDecoder::NextStatusReportNumber(int bits) {
  const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
  if ((statusReportCounter & mask) == 0) ++statusReportCounter;
  return statusReportCounter++ & mask;
}

// The codec and size are stored first because CreateDecoderObjects reads them, as it does
// profile_. initialised_ is set only after every step has succeeded; until then Decode answers 2.
// Objects made before a failing step stay in the members until Shutdown.
bool D3D11VideoDecoder::Init(uint32_t codec, uint32_t width, uint32_t height, uint32_t frameRate) {
  codec_ = codec;
  width_ = width;
  height_ = height;
  frameRate_ = frameRate;
  if (device_) {
    context_ = device_->GetImmediateContext();
  } else {
    const uint32_t levels[] = {d3d11::D3D_FEATURE_LEVEL_11_1, d3d11::D3D_FEATURE_LEVEL_11_0};
    if (failed(
            d3d11::D3D11CreateDevice(d3d11::D3D11_CREATE_DEVICE_VIDEO_SUPPORT | d3d11::D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                     levels, 2, d3d11::D3D11_SDK_VERSION, &device_, &context_)) ||
        !device_) {
      Log(L"D3D11VA: D3D11CreateDevice failed");
      return false;
    }
    ownsDevice_ = true;
  }
  videoDevice_ = device_->QueryVideoDevice();
  if (!videoDevice_) {
    Log(L"D3D11VA: ID3D11VideoDevice unavailable");
    return false;
  }
  videoContext_ = device_->QueryVideoContext();
  if (!videoContext_) {
    Log(L"D3D11VA: ID3D11VideoContext unavailable");
    return false;
  }
  const auto wanted =
      codec == 1 ? d3d11::D3D11_DECODER_PROFILE_HEVC_VLD_MAIN : d3d11::D3D11_DECODER_PROFILE_H264_VLD_NOFGT;
  bool found = false;
  const uint32_t count = videoDevice_->GetVideoDecoderProfileCount();
  for (uint32_t i = 0; i < count && !found; ++i) {
    d3d11::GUID p;
    if (failed(videoDevice_->GetVideoDecoderProfile(i, &p)) || !(p == wanted)) continue;
    bool nv12 = false;
    // Finding the profile is not enough: it must also decode to NV12, the format of the surfaces
    // and of the decoder description.
    if (!failed(videoDevice_->CheckVideoDecoderFormat(p, d3d11::DXGI_FORMAT_NV12, &nv12)) && nv12) {
      profile_ = p;
      found = true;
    }
  }
  if (!found) {
    Log(codec == 1 ? L"D3D11VA: HEVC Main profile not supported by GPU"
                   : L"D3D11VA: H.264 profile not supported by GPU");
    return false;
  }
  if (!CreateDecoderObjects()) return false;
  ResetSlots();
  initialised_ = true;
  Log(Format(L"D3D11VA: %ls ready (cfgN=%u rawMode=%u)", codec == 1 ? L"HEVC" : L"H.264", configCount_, configRaw_));
  return true;
}

bool D3D11VideoDecoder::CreateDecoderObjects() {
  // H.264 codes whole 16 x 16 macroblocks, so its surfaces are rounded up: height 1080 becomes
  // (1080 + 15) & ~15 = 1088. width_ and height_ keep the unrounded size, which DeliverFrame
  // reports.
  const uint32_t sw = codec_ == 1 ? width_ : (width_ + 15) & ~15u;
  const uint32_t sh = codec_ == 1 ? height_ : (height_ + 15) & ~15u;
  d3d11::D3D11_TEXTURE2D_DESC td;
  td.Width = sw;
  td.Height = sh;
  td.MipLevels = 1;
  // This count has to match the eight views made below and the eight slots of ResetSlots, since a
  // slot number is used both as view index and as array slice.
  td.ArraySize = 8;
  td.Format = d3d11::DXGI_FORMAT_NV12;
  td.SampleCount = 1;
  td.Usage = d3d11::D3D11_USAGE_DEFAULT;
  td.BindFlags = d3d11::D3D11_BIND_DECODER;
  if (failed(device_->CreateTexture2D(td, &surfaces_)) || !surfaces_) {
    Log(L"D3D11VA: NV12 decode-surface array creation failed");
    return false;
  }
  d3d11::D3D11_VIDEO_DECODER_DESC dd{profile_, sw, sh, d3d11::DXGI_FORMAT_NV12};
  uint32_t configs = 0;
  if (failed(videoDevice_->GetVideoDecoderConfigCount(dd, &configs)) || configs == 0) {
    Log(L"D3D11VA: no decoder configs for profile");
    return false;
  }
  const uint32_t wantedRaw = codec_ == 1 ? 1 : 2;
  int best = 0;
  configCount_ = configs;
  configRaw_ = 0;
  for (uint32_t i = 0; i < configs; ++i) {
    d3d11::D3D11_VIDEO_DECODER_CONFIG c;
    if (failed(videoDevice_->GetVideoDecoderConfig(dd, i, &c)) || c.ConfigBitstreamRaw != wantedRaw) continue;
    // An unencrypted configuration scores 17 and any other 1, so it wins wherever it stands in the
    // list. The strict comparison keeps the first of equals, and a best of 0 means no
    // configuration had the wanted bitstream mode.
    const int score = c.guidConfigBitstreamEncryption == d3d11::DXVA_NoEncrypt ? 17 : 1;
    if (score > best) {
      best = score;
      config_ = c;
      configRaw_ = c.ConfigBitstreamRaw;
    }
  }
  if (best == 0) {
    Log(Format(L"D3D11VA: no ConfigBitstreamRaw==%u config (driver offered %u); short-slice feed unsupported",
               wantedRaw, configs));
    return false;
  }
  if (failed(videoDevice_->CreateVideoDecoder(dd, config_, &decoder_)) || !decoder_) {
    Log(L"D3D11VA: CreateVideoDecoder failed");
    return false;
  }
  views_.resize(8);
  for (uint32_t i = 0; i < 8; ++i) {
    d3d11::D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC vd{profile_, d3d11::D3D11_VDOV_DIMENSION_TEXTURE2D, i};
    if (failed(videoDevice_->CreateVideoDecoderOutputView(surfaces_, vd, &views_[i])) || !views_[i]) {
      Log(L"D3D11VA: CreateVideoDecoderOutputView failed");
      return false;
    }
  }
  return true;
}

// Leaves the device, the video interfaces and profile_ in place, so CreateDecoderObjects can run
// again straight afterwards.
void D3D11VideoDecoder::ReleaseDecoderObjects() {
  views_.clear();
  surfaces_.reset();
  decoder_.reset();
}

// Forgets all reference pictures. Each slot's index equals its position, which lets
// PickReferenceSlot return it as a surface number.
void D3D11VideoDecoder::ResetSlots() {
  slots_.assign(8, ReferenceSlot{});
  for (uint8_t i = 0; i < 8; ++i) slots_[i].index = i;
}

int D3D11VideoDecoder::Decode(const pelora::client::VideoDecodeUnit& unit) {
  if (!initialised_ || !decoder_ || !videoContext_) return 2;
  const bool hevc = unit.videoFormat == 1;
  const auto nals = SplitAnnexB(unit.data, static_cast<size_t>(unit.size), hevc);
  if (nals.empty()) return 1;
  const int result = hevc ? DecodeHevc(unit, nals) : DecodeH264(unit, nals);
  // Only a decoded picture ends a run of failures. Clearing the count on other results would keep
  // Recover from reaching its second stage.
  if (result == 0) consecutiveFailures_ = 0;
  return result;
}

// Takes the first free slot, or else the one with the lowest picture order count, the earlier slot
// on a tie: with all in use and counts starting 12, 4, 8, and the rest higher, slot 1 is chosen.
// The slot is not marked here; that is left to the caller.
int D3D11VideoDecoder::PickReferenceSlot() const {
  for (const auto& s : slots_)
    if (!s.inUse) return s.index;
  int best = 0;
  for (size_t i = 1; i < slots_.size(); ++i)
    if (slots_[i].pictureOrderCount < slots_[best].pictureOrderCount) best = static_cast<int>(i);
  return best;
}

bool D3D11VideoDecoder::SubmitPicture(int slot, const std::vector<PictureBuffer>& buffers) {
  if (slot < 0 || size_t(slot) >= views_.size() || !views_[slot]) return false;
  // A surface the driver still reads answers "pending": wait a little between
  // tries (a fraction of a frame in all) rather than spinning on the driver.
  d3d11::HRESULT hr = d3d11::E_PENDING;
  // Fifty tries have 49 pauses of 100 microseconds between them, so a surface that stays busy
  // holds the calling thread for at least 4.9 ms. Any other result, success or failure, ends the
  // loop at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    hr = videoContext_->DecoderBeginFrame(decoder_.get(), views_[slot].get(), 0, nullptr);
    if (hr != d3d11::E_PENDING) break;
    if (attempt < 49) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (failed(hr)) {
    Log(L"D3D11VA: DecoderBeginFrame failed");
    return false;
  }
  bool ok = true;
  std::vector<d3d11::D3D11_VIDEO_DECODER_BUFFER_DESC> descs;
  for (const auto& b : buffers) {
    uint32_t room = 0;
    void* memory = nullptr;
    // The driver decides how large its buffer is, so the room is checked before the copy. Each
    // buffer is released before submission, because the driver may not read it while it is still
    // mapped.
    if (failed(videoContext_->GetDecoderBuffer(decoder_.get(), b.type, &room, &memory)) || !memory || room < b.size) {
      Log(L"D3D11VA: GetDecoderBuffer failed/too small");
      ok = false;
      break;
    }
    std::memcpy(memory, b.data, b.size);
    if (failed(videoContext_->ReleaseDecoderBuffer(decoder_.get(), b.type))) {
      ok = false;
      break;
    }
    d3d11::D3D11_VIDEO_DECODER_BUFFER_DESC d;
    d.BufferType = b.type;
    d.DataSize = b.size;
    d.NumMBsInBuffer = b.macroblocks;
    descs.push_back(d);
  }
  if (ok &&
      failed(videoContext_->SubmitDecoderBuffers(decoder_.get(), static_cast<uint32_t>(descs.size()), descs.data()))) {
    Log(L"D3D11VA: SubmitDecoderBuffers failed");
    ok = false;
  }
  // Runs even when a buffer failed: once DecoderBeginFrame has succeeded the frame must be closed,
  // or the next picture could not begin properly.
  if (failed(videoContext_->DecoderEndFrame(decoder_.get()))) {
    Log(L"D3D11VA: DecoderEndFrame failed");
    ok = false;
  }
  return ok;
}

void D3D11VideoDecoder::DeliverFrame(int slot, const pelora::client::VideoDecodeUnit& unit) {
  if (!sink_) return;
  DecodedFrame f;
  // No pixels are copied here: the sink gets the whole texture array and the slice to read. A
  // later picture may overwrite that slice once its slot is picked again.
  f.texture = surfaces_;
  f.slice = static_cast<uint32_t>(slot);
  f.width = width_;
  f.height = height_;
  f.colorSpace = unit.count;
  f.flag = false;
  f.presentationTimeUs = unit.presentationTimeUs;
  sink_->onFrame(f);
}

bool D3D11VideoDecoder::ResizeSurfaces(uint32_t width, uint32_t height) {
  Log(Format(L"D3D11VA: resolution change %dx%d -> %dx%d \u2014 recreating decoder", int(width_), int(height_),
             int(width), int(height)));
  width_ = width;
  height_ = height;
  ReleaseDecoderObjects();
  if (!CreateDecoderObjects()) {
    Log(L"D3D11VA: decoder recreate failed for the new size");
    // From here Decode answers 2 until Init succeeds again.
    initialised_ = false;
    return false;
  }
  ResetSlots();
  consecutiveFailures_ = 0;
  return true;
}

// Works in two stages. The first failure only drops the references and returns 1; a second one
// with no decoded picture between them also rebuilds the decoder and its surfaces. The count then
// restarts, so another rebuild takes two more failures. Returns 2 only when the rebuild fails.
int D3D11VideoDecoder::Recover(const std::wstring& reason) {
  ++consecutiveFailures_;
  Log(reason.empty() ? L"decode error" : reason);
  ResetSlots();
  if (consecutiveFailures_ < 2) return 1;
  consecutiveFailures_ = 0;
  Log(L"D3D11VA: recreating decoder (recovery escalation)");
  ReleaseDecoderObjects();
  if (!CreateDecoderObjects()) {
    Log(L"D3D11VA: decoder recreate failed");
    initialised_ = false;
    return 2;
  }
  ResetSlots();
  return 1;
}

void D3D11VideoDecoder::Shutdown() {
  ReleaseDecoderObjects();
  videoContext_.reset();
  videoDevice_.reset();
  context_.reset();
  // Only a device that Init created is dropped. A supplied one stays, so a later Init uses it
  // again instead of creating its own.
  if (ownsDevice_) {
    device_.reset();
    ownsDevice_ = false;
  }
  slots_.clear();
  consecutiveFailures_ = 0;
  initialised_ = false;
}

}  // namespace pelora::stream::video
