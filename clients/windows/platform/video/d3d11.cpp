/*
 * Stands in for a Direct3D 11 video driver in plain memory, so that decoding code can run and be
 * tested without a GPU. A test sets the driver's abilities and failures with SetVideoDriver, and a
 * device made afterwards hands out textures, decoders, views and processors. A picture goes
 * through DecoderBeginFrame, buffers lent and released, SubmitDecoderBuffers and DecoderEndFrame,
 * which paints a marker colour instead of decoding. Submissions and selected calls are recorded in
 * shared state behind one mutex, for the test to take.
 */
#include "platform/video/d3d11.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "platform/video/dxva.h"

namespace pelora::platform::d3d11 {

const GUID D3D11_DECODER_PROFILE_H264_VLD_NOFGT{
    0x1b81be68, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN{
    0x5b11d51b, 0x2f4c, 0x4452, {0xbc, 0xc3, 0x09, 0xf2, 0xa1, 0x16, 0x0c, 0xc0}};
const GUID DXVA_NoEncrypt{0x1b81bed0, 0xa0c7, 0x11d3, {0xb9, 0x84, 0x00, 0xc0, 0x4f, 0x2e, 0x73, 0xc5}};
const GUID D3D11_CRYPTO_TYPE_AES128_CTR{0x9b6bd711, 0x4f74, 0x41c9, {0x9e, 0x7b, 0x0b, 0xe2, 0xd7, 0xd9, 0x3b, 0x4f}};

namespace {

// One state for the whole process, shared by all devices. Its mutex is not recursive, so
// DriverFails, RecordCall and GetVideoDriver must not be called while it is held.
struct DriverState {
  std::mutex mu;
  VideoDriver driver;
  std::vector<RecordedSubmission> submissions;
  std::vector<std::string> calls;
};
// A function-local static is built on first use, and the language makes that first use
// thread-safe.
DriverState& State() {
  static DriverState s;
  return s;
}
// Looks at the current driver on each call, so a failure set after a device was made still reaches
// that device.
bool DriverFails(const char* call) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  return s.driver.failing.count(call) != 0;
}
// What a test looks at is recent: the records keep the latest entries only,
// so a long stream does not grow them for ever (two calls per picture).
template <class T>
void KeepLatest(std::vector<T>& v, size_t limit) {
  // Trims to half the limit rather than to the limit, so the costly erase at the front happens
  // rarely: with a limit of 100, the 101st entry removes 51 and leaves 50.
  if (v.size() > limit) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - limit / 2));
}

void RecordCall(const char* call) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.calls.emplace_back(call);
  KeepLatest(s.calls, kMaxRecordedCalls);
}

// Bytes of one array slice. A result of 0 means the format is not supported, and CreateTexture2D
// relies on that to refuse it.
size_t SliceBytesFor(const D3D11_TEXTURE2D_DESC& d) {
  switch (d.Format) {
    case DXGI_FORMAT_NV12:
      // NV12 has a full luma plane and a half-height plane of interleaved chroma, rounded up for
      // odd heights. 1920x1080 gives 2073600 + 1920 * 540 = 3110400 bytes.
      return size_t(d.Width) * d.Height + size_t(d.Width) * ((d.Height + 1) / 2);
    case DXGI_FORMAT_B8G8R8A8_UNORM:
      return size_t(d.Width) * d.Height * 4;
    default:
      return 0;
  }
}

// A decoder lends each buffer type once per frame; these are the types it has.
bool KnownBufferType(uint32_t type) { return type <= D3D11_VIDEO_DECODER_BUFFER_BITSTREAM; }

}  // namespace

// Clears the records along with the change, so a test sees only what happened under its own
// driver.
void SetVideoDriver(const VideoDriver& driver) {
  auto& s = State();
  std::lock_guard lk(s.mu);
  s.driver = driver;
  s.submissions.clear();
  s.calls.clear();
}
VideoDriver GetVideoDriver() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  return s.driver;
}
// Taking empties the record, so the next call returns only newer submissions.
std::vector<RecordedSubmission> TakeSubmissions() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  return std::exchange(s.submissions, {});
}
std::vector<std::string> TakeDecoderCalls() {
  auto& s = State();
  std::lock_guard lk(s.mu);
  return std::exchange(s.calls, {});
}

// Gives a picture a brightness that a test can compute for itself: number 3 in slice 2 gives 16 +
// (87 + 14) % 220 = 117. As 29 and 220 share no factor, 220 consecutive numbers in one slice all
// give different values.
uint8_t MarkerLuma(uint32_t feedbackNumber, uint32_t slice) {
  // 16..235, the studio range, so the marker survives the processor's range.
  return static_cast<uint8_t>(16 + (feedbackNumber * 29 + slice * 7) % 220);
}

// All slices lie one after another in a single allocation.
ID3D11Texture2D::ID3D11Texture2D(const D3D11_TEXTURE2D_DESC& desc) : desc_(desc), sliceBytes_(SliceBytesFor(desc)) {
  // A tail past the last slice: SIMD converters read and write whole blocks of pixels.
  data_ = pelora::platform::AllocateLarge(sliceBytes_ * std::max<uint32_t>(1, desc.ArraySize) + 64);
  if (!data_) throw std::bad_alloc();
}

// True for a lost device or a failure the test asked for. Callers then look at Lost to choose
// between DXGI_ERROR_DEVICE_REMOVED and E_FAIL.
bool ID3D11Device::Fails(const char* call) const { return lost_ || DriverFails(call); }

HRESULT ID3D11Device::CreateTexture2D(const D3D11_TEXTURE2D_DESC& desc, com_ptr<ID3D11Texture2D>* texture) {
  RecordCall("CreateTexture2D");
  if (!texture) return E_POINTER;
  // The output is cleared before any check that can fail, so a caller never keeps an old texture
  // after an error.
  texture->reset();
  if (lost_) return DXGI_ERROR_DEVICE_REMOVED;
  if (DriverFails("CreateTexture2D")) return E_FAIL;
  // Zero sizes and unsupported formats are refused here, before the constructor allocates
  // anything.
  if (desc.Width == 0 || desc.Height == 0 || desc.ArraySize == 0 || SliceBytesFor(desc) == 0) return E_INVALIDARG;
  // The platform refuses textures past 16384 pixels a side.
  if (desc.Width > 16384 || desc.Height > 16384 || desc.ArraySize > 2048) return E_INVALIDARG;
  *texture = std::make_shared<ID3D11Texture2D>(desc);
  return S_OK;
}

// Made once and then shared, so each caller gets the same context. It holds only a weak pointer
// back, because the device owns it and two strong pointers would keep both alive for ever.
com_ptr<ID3D11DeviceContext> ID3D11Device::GetImmediateContext() {
  if (!context_) context_ = std::make_shared<ID3D11DeviceContext>(weak_from_this());
  return context_;
}

com_ptr<ID3D11VideoDevice> ID3D11Device::QueryVideoDevice() {
  // Without the video flag at creation the device has no video interfaces, and the caller gets
  // null here and from QueryVideoContext.
  if (!(flags_ & D3D11_CREATE_DEVICE_VIDEO_SUPPORT)) return nullptr;
  return std::make_shared<ID3D11VideoDevice>(weak_from_this());
}

com_ptr<ID3D11VideoContext> ID3D11Device::QueryVideoContext() {
  if (!(flags_ & D3D11_CREATE_DEVICE_VIDEO_SUPPORT)) return nullptr;
  if (!videoContext_) {
    // The driver settings decide which class is made; QueryVideoContext1 later finds out by a
    // cast.
    if (driver_.videoContext1)
      videoContext_ = std::make_shared<ID3D11VideoContext1>(weak_from_this());
    else
      videoContext_ = std::make_shared<ID3D11VideoContext>(weak_from_this());
  }
  return videoContext_;
}

// Null when the context is the plain kind, which tells the caller to use the older colour-space
// calls.
com_ptr<ID3D11VideoContext1> ID3D11Device::QueryVideoContext1(const com_ptr<ID3D11VideoContext>& context) {
  return std::dynamic_pointer_cast<ID3D11VideoContext1>(context);
}

HRESULT D3D11CreateDevice(uint32_t flags, const uint32_t* featureLevels, uint32_t levelCount, uint32_t sdkVersion,
                          com_ptr<ID3D11Device>* device, com_ptr<ID3D11DeviceContext>* context) {
  if (device) device->reset();
  if (context) context->reset();
  if (sdkVersion != D3D11_SDK_VERSION) return E_INVALIDARG;
  // An empty list of levels means the default and is accepted; otherwise 11_0 or 11_1 must be
  // among those asked for.
  bool level11 = levelCount == 0;
  for (uint32_t i = 0; i < levelCount; ++i)
    if (featureLevels[i] == D3D_FEATURE_LEVEL_11_0 || featureLevels[i] == D3D_FEATURE_LEVEL_11_1) level11 = true;
  if (!level11) return E_INVALIDARG;
  if (DriverFails("D3D11CreateDevice")) return E_FAIL;
  // The device must be owned by a shared_ptr, since its contexts are made from weak_from_this. It
  // gets the driver settings of this moment, while the list of failing calls is read afresh each
  // time.
  auto made = std::make_shared<ID3D11Device>(flags, GetVideoDriver());
  // The context is fetched before the next step moves the device pointer away. A caller that takes
  // only the context is left with one whose device is gone.
  if (context) *context = made->GetImmediateContext();
  if (device) *device = std::move(made);
  return S_OK;
}

// ---- video device ----------------------------------------------------------------

uint32_t ID3D11VideoDevice::GetVideoDecoderProfileCount() {
  // Holds the device for the length of the call. Once the last owner has let go, lock gives null
  // and the count is 0; the methods below return E_POINTER in that case.
  auto d = device_.lock();
  return d ? static_cast<uint32_t>(d->Driver().profiles.size()) : 0;
}

HRESULT ID3D11VideoDevice::GetVideoDecoderProfile(uint32_t index, GUID* profile) {
  auto d = device_.lock();
  if (!d || !profile) return E_POINTER;
  if (d->Lost()) return DXGI_ERROR_DEVICE_REMOVED;
  if (index >= d->Driver().profiles.size()) return E_INVALIDARG;
  *profile = d->Driver().profiles[index];
  return S_OK;
}

// An unsupported format or profile is an answer, not an error: the call returns S_OK with false.
// GetVideoDecoderConfigCount refuses the same input with E_INVALIDARG.
HRESULT ID3D11VideoDevice::CheckVideoDecoderFormat(const GUID& profile, DXGI_FORMAT format, bool* supported) {
  auto d = device_.lock();
  if (!d || !supported) return E_POINTER;
  *supported = false;
  if (d->Fails("CheckVideoDecoderFormat")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  const auto& p = d->Driver().profiles;
  *supported = format == DXGI_FORMAT_NV12 && std::find(p.begin(), p.end(), profile) != p.end();
  return S_OK;
}

HRESULT ID3D11VideoDevice::GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC& desc, uint32_t* count) {
  auto d = device_.lock();
  if (!d || !count) return E_POINTER;
  *count = 0;
  if (d->Fails("GetVideoDecoderConfigCount")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  const auto& p = d->Driver().profiles;
  if (std::find(p.begin(), p.end(), desc.Guid) == p.end() || desc.OutputFormat != DXGI_FORMAT_NV12) return E_INVALIDARG;
  *count = static_cast<uint32_t>(d->Driver().configs.size());
  return S_OK;
}

// The description is not looked at, because the driver has one list of configurations for all
// profiles.
HRESULT ID3D11VideoDevice::GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC&, uint32_t index,
                                                 D3D11_VIDEO_DECODER_CONFIG* config) {
  auto d = device_.lock();
  if (!d || !config) return E_POINTER;
  if (d->Lost()) return DXGI_ERROR_DEVICE_REMOVED;
  if (index >= d->Driver().configs.size()) return E_INVALIDARG;
  *config = d->Driver().configs[index];
  return S_OK;
}

HRESULT ID3D11VideoDevice::CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC& desc,
                                              const D3D11_VIDEO_DECODER_CONFIG& config,
                                              com_ptr<ID3D11VideoDecoder>* decoder) {
  auto d = device_.lock();
  if (!d || !decoder) return E_POINTER;
  decoder->reset();
  if (d->Fails("CreateVideoDecoder")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  if (desc.SampleWidth == 0 || desc.SampleHeight == 0) return E_INVALIDARG;
  auto made = std::make_shared<ID3D11VideoDecoder>();
  made->Desc = desc;
  made->Config = config;
  *decoder = std::move(made);
  return S_OK;
}

HRESULT ID3D11VideoDevice::CreateVideoDecoderOutputView(const com_ptr<ID3D11Texture2D>& texture,
                                                        const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc,
                                                        com_ptr<ID3D11VideoDecoderOutputView>* view) {
  auto d = device_.lock();
  if (!d || !view) return E_POINTER;
  view->reset();
  if (d->Fails("CreateVideoDecoderOutputView")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  // The texture must have been made for decoding, and the slice must exist: an array of 4 has
  // slices 0 to 3.
  if (!texture || !(texture->GetDesc().BindFlags & D3D11_BIND_DECODER) ||
      desc.ArraySlice >= texture->GetDesc().ArraySize)
    return E_INVALIDARG;
  auto made = std::make_shared<ID3D11VideoDecoderOutputView>();
  // The view shares ownership, so the texture outlives the caller's own pointer to it.
  made->Texture = texture;
  made->Desc = desc;
  *view = std::move(made);
  return S_OK;
}

HRESULT ID3D11VideoDevice::CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc,
                                                          com_ptr<ID3D11VideoProcessorEnumerator>* out) {
  auto d = device_.lock();
  if (!d || !out) return E_POINTER;
  out->reset();
  if (d->Fails("CreateVideoProcessorEnumerator")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  if (!desc.InputWidth || !desc.InputHeight || !desc.OutputWidth || !desc.OutputHeight) return E_INVALIDARG;
  auto made = std::make_shared<ID3D11VideoProcessorEnumerator>();
  made->Desc = desc;
  *out = std::move(made);
  return S_OK;
}

// The processor copies the enumerator's description and does not need the enumerator afterwards.
HRESULT ID3D11VideoDevice::CreateVideoProcessor(const com_ptr<ID3D11VideoProcessorEnumerator>& e, uint32_t,
                                                com_ptr<ID3D11VideoProcessor>* out) {
  auto d = device_.lock();
  if (!d || !out || !e) return E_POINTER;
  out->reset();
  if (d->Fails("CreateVideoProcessor")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  auto made = std::make_shared<ID3D11VideoProcessor>();
  made->Desc = e->Desc;
  *out = std::move(made);
  return S_OK;
}

HRESULT ID3D11VideoDevice::CreateVideoProcessorInputView(const com_ptr<ID3D11Texture2D>& texture, uint32_t arraySlice,
                                                         com_ptr<ID3D11VideoProcessorInputView>* out) {
  auto d = device_.lock();
  if (!d || !out) return E_POINTER;
  out->reset();
  if (d->Fails("CreateVideoProcessorInputView")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  // The processor reads decoded pictures, so its input has to be NV12; its output view below takes
  // BGRA alone.
  if (!texture || texture->GetDesc().Format != DXGI_FORMAT_NV12 || arraySlice >= texture->GetDesc().ArraySize)
    return E_INVALIDARG;
  auto made = std::make_shared<ID3D11VideoProcessorInputView>();
  made->Texture = texture;
  made->ArraySlice = arraySlice;
  *out = std::move(made);
  return S_OK;
}

HRESULT ID3D11VideoDevice::CreateVideoProcessorOutputView(const com_ptr<ID3D11Texture2D>& texture,
                                                          com_ptr<ID3D11VideoProcessorOutputView>* out) {
  auto d = device_.lock();
  if (!d || !out) return E_POINTER;
  out->reset();
  if (d->Fails("CreateVideoProcessorOutputView")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  if (!texture || texture->GetDesc().Format != DXGI_FORMAT_B8G8R8A8_UNORM) return E_INVALIDARG;
  auto made = std::make_shared<ID3D11VideoProcessorOutputView>();
  made->Texture = texture;
  *out = std::move(made);
  return S_OK;
}

// ---- video context: decoding ---------------------------------------------------------

HRESULT ID3D11VideoContext::DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view, uint32_t,
                                              const void*) {
  RecordCall("DecoderBeginFrame");
  auto d = device_.lock();
  if (!d || !decoder || !view) return E_POINTER;
  if (d->Fails("DecoderBeginFrame")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  {
    auto& s = State();
    std::lock_guard lk(s.mu);
    // Plays a busy driver: with a count of 2 the first two calls return E_PENDING and the third
    // goes on. The decoder is untouched meanwhile, so the caller can simply try again.
    if (s.driver.beginFramePending > 0) {
      --s.driver.beginFramePending;
      return E_PENDING;
    }
  }
  // Frames do not nest; the open one must be closed by DecoderEndFrame first.
  if (decoder->frame.open) return E_UNEXPECTED;
  // Starting from an empty frame drops the buffers, the lent flags and the feedback number of the
  // picture before.
  decoder->frame = {};
  decoder->frame.open = true;
  // The view is the decoder's own; the frame keeps it alive until the end.
  decoder->frame.target = std::make_shared<ID3D11VideoDecoderOutputView>(*view);
  return S_OK;
}

// Lends memory owned by the frame. The pointer holds until the same type is lent again or the
// frame ends, and the caller must release the buffer before submitting it.
HRESULT ID3D11VideoContext::GetDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type,
                                             uint32_t* size, void** buffer) {
  auto d = device_.lock();
  if (!d || !decoder || !size || !buffer) return E_POINTER;
  *size = 0;
  *buffer = nullptr;
  if (d->Fails("GetDecoderBuffer")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  // Lending fails outside a frame and for a type that is still lent. After a release the type can
  // be lent again.
  if (!decoder->frame.open || !KnownBufferType(type) || decoder->frame.lent[type]) return E_UNEXPECTED;
  auto& b = decoder->frame.buffers[type];
  // The buffer is zeroed each time, so bytes from an earlier loan in the same frame do not remain.
  // Its size comes from the current driver, which lets a test change it between frames.
  b.assign(GetVideoDriver().bufferSize, 0);
  decoder->frame.lent[type] = true;
  *size = static_cast<uint32_t>(b.size());
  *buffer = b.data();
  return S_OK;
}

HRESULT ID3D11VideoContext::ReleaseDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type) {
  auto d = device_.lock();
  if (!d || !decoder) return E_POINTER;
  if (d->Fails("ReleaseDecoderBuffer")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  if (!decoder->frame.open || !KnownBufferType(type) || !decoder->frame.lent[type]) return E_UNEXPECTED;
  // Only the flag changes; the bytes stay in the frame for SubmitDecoderBuffers to read.
  decoder->frame.lent[type] = false;
  return S_OK;
}

// Copies the submitted ranges into one record. The record is stored at the very end, so a bad
// descriptor anywhere in the list leaves no half-filled submission behind.
HRESULT ID3D11VideoContext::SubmitDecoderBuffers(ID3D11VideoDecoder* decoder, uint32_t count,
                                                 const D3D11_VIDEO_DECODER_BUFFER_DESC* descs) {
  RecordCall("SubmitDecoderBuffers");
  auto d = device_.lock();
  if (!d || !decoder || (count && !descs)) return E_POINTER;
  if (d->Fails("SubmitDecoderBuffers")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  if (!decoder->frame.open) return E_UNEXPECTED;
  RecordedSubmission rec;
  rec.slice = decoder->frame.target ? decoder->frame.target->Desc.ArraySlice : 0;
  for (uint32_t i = 0; i < count; ++i) {
    const auto& desc = descs[i];
    // A buffer that is still lent may still be written by the caller, so submitting it is refused.
    if (!KnownBufferType(desc.BufferType) || decoder->frame.lent[desc.BufferType]) return E_INVALIDARG;
    const auto& b = decoder->frame.buffers[desc.BufferType];
    // The sum is made in size_t because 32 bits could wrap: 0xFFFFFFF0 + 0x20 would become 0x10
    // and pass. A type not lent in this frame has an empty buffer, so any non-zero size fails.
    if (size_t(desc.DataOffset) + desc.DataSize > b.size()) return E_INVALIDARG;
    RecordedBuffer rb;
    rb.type = desc.BufferType;
    rb.size = desc.DataSize;
    rb.macroblocks = desc.NumMBsInBuffer;
    // A copy is needed because the frame's buffers are gone after DecoderEndFrame, while the test
    // reads the record later.
    rb.bytes.assign(b.begin() + desc.DataOffset, b.begin() + desc.DataOffset + desc.DataSize);
    // The status-report number tells a test which picture the marker is.
    if (desc.BufferType == D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS) {
      // The size of the parameters tells H.264 from HEVC; any other size leaves the feedback
      // number as it was.
      if (desc.DataSize == sizeof(dxva::DXVA_PicParams_H264))
        std::memcpy(&decoder->frame.feedbackNumber,
                    b.data() + offsetof(dxva::DXVA_PicParams_H264, StatusReportFeedbackNumber), 4);
      else if (desc.DataSize == sizeof(dxva::DXVA_PicParams_HEVC))
        std::memcpy(&decoder->frame.feedbackNumber,
                    b.data() + offsetof(dxva::DXVA_PicParams_HEVC, StatusReportFeedbackNumber), 4);
    }
    rec.buffers.push_back(std::move(rb));
  }
  auto& s = State();
  // Locked only now, since the failure check above takes the same mutex.
  std::lock_guard lk(s.mu);
  s.submissions.push_back(std::move(rec));
  KeepLatest(s.submissions, kMaxRecordedSubmissions);
  return S_OK;
}

HRESULT ID3D11VideoContext::DecoderEndFrame(ID3D11VideoDecoder* decoder) {
  RecordCall("DecoderEndFrame");
  auto d = device_.lock();
  if (!d || !decoder) return E_POINTER;
  if (!decoder->frame.open) return E_UNEXPECTED;
  // The frame is taken out and closed before the failure check, so a failed end does not leave the
  // decoder open and the next DecoderBeginFrame can succeed.
  auto frame = std::move(decoder->frame);
  decoder->frame = {};
  if (d->Fails("DecoderEndFrame")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  if (frame.target && frame.target->Texture) {
    auto& t = *frame.target->Texture;
    const uint32_t slice = frame.target->Desc.ArraySlice;
    const auto& desc = t.GetDesc();
    const size_t luma = size_t(desc.Width) * desc.Height;
    // The whole luma plane gets one value, so a test can tell the picture from any pixel of it.
    std::memset(t.Luma(slice), MarkerLuma(frame.feedbackNumber, slice), luma);
    // Chroma 128 is neutral, so the picture is plain grey. The rest of the slice after luma is the
    // chroma plane: 3110400 - 2073600 = 1036800 bytes at 1920x1080.
    std::memset(t.Chroma(slice), 128, t.SliceBytes() - luma);
  }
  return S_OK;
}

// ---- video context: processing state -----------------------------------------------

void ID3D11VideoContext::VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* p, uint32_t,
                                                           const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& cs) {
  // The call is recorded before the null check, here and in the other colour-space setters, so a
  // test sees it even when it has no effect.
  RecordCall("VideoProcessorSetStreamColorSpace");
  if (!p) return;
  const bool full = cs.Nominal_Range == 2;  // 0-255
  // Matrix 0 selects BT.601 and any other value BT.709; together with the range flag this picks
  // one of four colour spaces.
  if (cs.YCbCr_Matrix == 0)
    p->streamColorSpace =
        full ? DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601 : DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601;
  else
    p->streamColorSpace =
        full ? DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709 : DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
}
// The description is ignored: output set through this older call is full-range RGB.
// VideoProcessorSetOutputColorSpace1 stores the value it is given.
void ID3D11VideoContext::VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* p,
                                                           const D3D11_VIDEO_PROCESSOR_COLOR_SPACE&) {
  RecordCall("VideoProcessorSetOutputColorSpace");
  if (p) p->outputColorSpace = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
}
// Stores the colour space as given, with no mapping from matrix and range. The stream index is
// ignored, as a processor keeps the state of a single stream.
void ID3D11VideoContext1::VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* p, uint32_t,
                                                             DXGI_COLOR_SPACE_TYPE cs) {
  RecordCall("VideoProcessorSetStreamColorSpace1");
  if (p) p->streamColorSpace = cs;
}
void ID3D11VideoContext1::VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* p, DXGI_COLOR_SPACE_TYPE cs) {
  RecordCall("VideoProcessorSetOutputColorSpace1");
  if (p) p->outputColorSpace = cs;
}
// This setter and the two rectangle setters below only store state; they are not recorded and
// cannot report a failure.
void ID3D11VideoContext::VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* p, bool,
                                                                const D3D11_VIDEO_COLOR& c) {
  if (p) p->background = c;
}
void ID3D11VideoContext::VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* p, uint32_t, bool enable,
                                                           const RECT& r) {
  if (!p) return;
  // The flag is kept beside the rectangle, which is stored even when disabled, so a reader must
  // check the flag first.
  p->sourceEnabled = enable;
  p->source = r;
}
void ID3D11VideoContext::VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* p, uint32_t, bool enable,
                                                         const RECT& r) {
  if (!p) return;
  p->destEnabled = enable;
  p->dest = r;
}

}  // namespace pelora::platform::d3d11
