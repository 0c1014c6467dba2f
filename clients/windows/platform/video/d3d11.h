// Direct3D 11 with video support, on the CPU: devices, contexts, textures
// (NV12 texture arrays and BGRA buffers held in memory), the video device's
// decoder profiles and configurations, decoders, and the video processor.
//
// No graphics card decodes here. What a driver offers (profiles, decoder
// configurations, a second video context) is set by tests through
// `VideoDriver`; by default it offers no decoder profile, so the program falls
// back to its software decoder and only the texture and processor paths run.
// A decoder records every buffer set submitted to it and, at the end of each
// frame, writes a deterministic marker picture into its target slice (see
// `MarkerLuma`). The video processor really converts NV12 to BGRA.
//
// Objects are counted references (`com_ptr`, a shared pointer), and every
// call returns an HRESULT-like code, as the platform's do.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/memory.h"

namespace pelora::platform::d3d11 {

using HRESULT = int32_t;
template <class T>
using com_ptr = std::shared_ptr<T>;

inline constexpr HRESULT E_PENDING = static_cast<int32_t>(0x8000000Au);
inline constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<int32_t>(0x887A0005u);
inline constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<int32_t>(0x887A0001u);

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0, Data3 = 0;
  std::array<uint8_t, 8> Data4{};
  friend bool operator==(const GUID&, const GUID&) = default;
};
extern const GUID D3D11_DECODER_PROFILE_H264_VLD_NOFGT;
extern const GUID D3D11_DECODER_PROFILE_HEVC_VLD_MAIN;
extern const GUID DXVA_NoEncrypt;
// An encryption scheme other than none, for drivers that offer only those.
extern const GUID D3D11_CRYPTO_TYPE_AES128_CTR;

enum DXGI_FORMAT : uint32_t {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_NV12 = 103,
};

// Device creation flags and feature levels the renderer and the decoder ask for.
inline constexpr uint32_t D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20;
inline constexpr uint32_t D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800;
inline constexpr uint32_t D3D_FEATURE_LEVEL_11_0 = 0xb000;
inline constexpr uint32_t D3D_FEATURE_LEVEL_11_1 = 0xb100;
inline constexpr uint32_t D3D11_SDK_VERSION = 7;
inline constexpr uint32_t D3D11_BIND_RENDER_TARGET = 0x20;
inline constexpr uint32_t D3D11_BIND_DECODER = 0x200;
inline constexpr uint32_t D3D11_USAGE_DEFAULT = 0;

struct D3D11_TEXTURE2D_DESC {
  uint32_t Width = 0, Height = 0, MipLevels = 1, ArraySize = 1;
  DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
  uint32_t SampleCount = 1, SampleQuality = 0;
  uint32_t Usage = D3D11_USAGE_DEFAULT, BindFlags = 0, CPUAccessFlags = 0, MiscFlags = 0;
};

// A texture (array) in memory. NV12 slices are the luma plane (Width x Height)
// followed by the interleaved chroma plane (Width x Height/2, rounded up);
// BGRA slices are Width x Height x 4 bytes. Rows are packed. What a texture
// holds before it is first written is undefined, as on the platform.
// Work that paints a texture's pixels, left to be done when they are first
// touched (the video processor's conversion: on the platform the GPU does it
// and the CPU never waits for it; here no one pays for it who never looks).
class TextureWork {
 public:
  virtual ~TextureWork() = default;
  virtual void Paint(uint8_t* pixels) = 0;
};

class ID3D11Texture2D {
 public:
  explicit ID3D11Texture2D(const D3D11_TEXTURE2D_DESC& desc);
  const D3D11_TEXTURE2D_DESC& GetDesc() const { return desc_; }
  size_t SliceBytes() const { return sliceBytes_; }
  // Every access to the pixels first does the work left on them; a writable
  // one (the stand-in's map for writing) also first does the work left on
  // other textures that reads this slice, as the platform orders a write
  // after the blits before it.
  uint8_t* Slice(uint32_t index) {
    SettleReaders(index);
    Settle();
    return data_.get() + size_t(index) * sliceBytes_;
  }
  const uint8_t* Slice(uint32_t index) const {
    Settle();
    return data_.get() + size_t(index) * sliceBytes_;
  }
  // Leaves `work`, which paints the whole texture, to be done at the next
  // access; it replaces work left before, done or not.
  void Defer(std::shared_ptr<TextureWork> work) {
    std::lock_guard lk(workMu_);
    work_ = std::move(work);
    workPending_.store(work_ != nullptr, std::memory_order_release);
  }
  // Drops the work left last, done or not: the caller is about to paint the
  // whole texture.
  void DropWork() {
    std::lock_guard lk(workMu_);
    workPending_.store(false, std::memory_order_release);
    work_.reset();
  }
  // `work`, left on `output`, reads slice `index` of this texture: it is done
  // before that slice is next handed out for writing, if still left then.
  void AddReader(uint32_t index, const std::shared_ptr<ID3D11Texture2D>& output,
                 const std::shared_ptr<TextureWork>& work) {
    std::lock_guard lk(readersMu_);
    std::erase_if(readers_, [](const Reader& r) { return r.work.expired(); });
    readers_.push_back({index, output, work});
    hasReaders_.store(true, std::memory_order_release);
  }
  // NV12 planes of a slice.
  uint8_t* Luma(uint32_t index) { return Slice(index); }
  uint8_t* Chroma(uint32_t index) { return Slice(index) + size_t(desc_.Width) * desc_.Height; }
  const uint8_t* Luma(uint32_t index) const { return Slice(index); }
  const uint8_t* Chroma(uint32_t index) const { return Slice(index) + size_t(desc_.Width) * desc_.Height; }

 private:
  void Settle() const {
    if (!workPending_.load(std::memory_order_acquire)) return;
    std::lock_guard lk(workMu_);
    if (!workPending_.load(std::memory_order_relaxed)) return;
    work_->Paint(data_.get());
    workPending_.store(false, std::memory_order_release);
  }
  // Does `work` now if it is still what this texture has left to do.
  void SettleIf(const std::shared_ptr<TextureWork>& work) const {
    std::lock_guard lk(workMu_);
    if (work_ != work || !workPending_.load(std::memory_order_relaxed)) return;
    work_->Paint(data_.get());
    workPending_.store(false, std::memory_order_release);
  }
  void SettleReaders(uint32_t index) {
    if (!hasReaders_.load(std::memory_order_acquire)) return;
    std::vector<Reader> due;
    {
      std::lock_guard lk(readersMu_);
      std::erase_if(readers_, [&](Reader& r) {
        if (r.work.expired()) return true;
        if (r.slice != index) return false;
        due.push_back(std::move(r));
        return true;
      });
      hasReaders_.store(!readers_.empty(), std::memory_order_release);
    }
    for (const Reader& r : due) {
      auto output = r.output.lock();
      auto work = r.work.lock();
      if (output && work) output->SettleIf(work);
    }
  }
  struct Reader {
    uint32_t slice = 0;
    std::weak_ptr<ID3D11Texture2D> output;
    std::weak_ptr<TextureWork> work;
  };
  D3D11_TEXTURE2D_DESC desc_;
  size_t sliceBytes_ = 0;
  std::mutex readersMu_;
  std::vector<Reader> readers_;
  std::atomic<bool> hasReaders_{false};
  // Mutable: reading the pixels may first have to paint them. Left unfilled
  // until written, as the platform's textures are: a 1080p stream's surfaces
  // and swap-chain buffers are tens of megabytes that no one should touch
  // before a picture does. A large block: a first write into a slice costs a
  // fault per huge page, not per 4 KB, or none when the block was a released
  // texture's, as near as memory here comes to a graphics card's, whose
  // first write costs the CPU nothing.
  mutable pelora::platform::LargeBlock data_;
  mutable std::mutex workMu_;
  mutable std::shared_ptr<TextureWork> work_;  // kept once done, until the next is left
  mutable std::atomic<bool> workPending_{false};
};

// ---- video decoding ------------------------------------------------------------

struct D3D11_VIDEO_DECODER_DESC {
  GUID Guid;
  uint32_t SampleWidth = 0, SampleHeight = 0;
  DXGI_FORMAT OutputFormat = DXGI_FORMAT_UNKNOWN;
};

struct D3D11_VIDEO_DECODER_CONFIG {
  GUID guidConfigBitstreamEncryption;
  GUID guidConfigMBcontrolEncryption;
  GUID guidConfigResidDiffEncryption;
  uint32_t ConfigBitstreamRaw = 0;
  uint32_t ConfigMBcontrolRasterOrder = 0;
  uint32_t ConfigResidDiffHost = 0;
  uint32_t ConfigSpatialResid8 = 0;
  uint32_t ConfigResid8Subtraction = 0;
  uint32_t ConfigSpatialHost8or9Clipping = 0;
  uint32_t ConfigSpatialResidInterleaved = 0;
  uint32_t ConfigIntraResidUnsigned = 0;
  uint32_t ConfigResidDiffAccelerator = 0;
  uint32_t ConfigHostInverseScan = 0;
  uint32_t ConfigSpecificIDCT = 0;
  uint32_t Config4GroupedCoefs = 0;
  uint16_t ConfigMinRenderTargetBuffCount = 0;
  uint16_t ConfigDecoderSpecific = 0;
};

enum D3D11_VIDEO_DECODER_BUFFER_TYPE : uint32_t {
  D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS = 0,
  D3D11_VIDEO_DECODER_BUFFER_MACROBLOCK_CONTROL = 1,
  D3D11_VIDEO_DECODER_BUFFER_RESIDUAL_DIFFERENCE = 2,
  D3D11_VIDEO_DECODER_BUFFER_DEBLOCKING_CONTROL = 3,
  D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX = 4,
  D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL = 5,
  D3D11_VIDEO_DECODER_BUFFER_BITSTREAM = 6,
};

struct D3D11_VIDEO_DECODER_BUFFER_DESC {
  D3D11_VIDEO_DECODER_BUFFER_TYPE BufferType = D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
  uint32_t BufferIndex = 0, DataOffset = 0, DataSize = 0, FirstMBaddress = 0, NumMBsInBuffer = 0;
  uint32_t Width = 0, Height = 0, Stride = 0, ReservedBits = 0;
  const void* pIV = nullptr;
  uint32_t IVSize = 0;
  bool PartialEncryption = false;
};

inline constexpr uint32_t D3D11_VDOV_DIMENSION_TEXTURE2D = 1;
struct D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC {
  GUID DecodeProfile;
  uint32_t ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
  uint32_t ArraySlice = 0;
};

class ID3D11VideoDecoder;
class ID3D11VideoDecoderOutputView {
 public:
  com_ptr<ID3D11Texture2D> Texture;
  D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC Desc;
};

// One buffer as the decoder received it.
struct RecordedBuffer {
  D3D11_VIDEO_DECODER_BUFFER_TYPE type{};
  uint32_t size = 0;  // the description's DataSize
  uint32_t macroblocks = 0;
  std::vector<uint8_t> bytes;  // the first `size` bytes of the buffer
};
// One SubmitDecoderBuffers call: the target slice and the buffers in order.
struct RecordedSubmission {
  uint32_t slice = 0;
  std::vector<RecordedBuffer> buffers;
};

// The marker a decoder paints for a finished frame: the luma plane is filled
// with this value and the chroma plane with 128, so a test can tell which
// picture (status-report number) went to which slot.
uint8_t MarkerLuma(uint32_t feedbackNumber, uint32_t slice);

class ID3D11VideoDecoder {
 public:
  D3D11_VIDEO_DECODER_DESC Desc;
  D3D11_VIDEO_DECODER_CONFIG Config;
  // Filled by the video context.
  struct Frame {
    bool open = false;
    com_ptr<ID3D11VideoDecoderOutputView> target;
    std::array<std::vector<uint8_t>, 7> buffers;  // by type, as GetDecoderBuffer lent them
    std::array<bool, 7> lent{};
    uint32_t feedbackNumber = 0;
  } frame;
};

// What the driver behind every device offers and how it misbehaves; tests set
// it with `SetVideoDriver`. Changes apply to devices created afterwards
// (settings read at call time, such as the failures, apply at once).
struct VideoDriver {
  std::vector<GUID> profiles;                       // decoder profiles listed (none: no hardware decoding)
  std::vector<D3D11_VIDEO_DECODER_CONFIG> configs;  // offered for every profile and size
  bool videoContext1 = true;                        // the context offers the colour-space calls
  int beginFramePending = 0;                        // DecoderBeginFrame answers E_PENDING this many times
  uint32_t bufferSize = 4 << 20;                    // bytes GetDecoderBuffer lends per buffer
  std::set<std::string> failing;                    // calls that fail by name ("CreateVideoDecoder", ...)
};
void SetVideoDriver(const VideoDriver& driver);
VideoDriver GetVideoDriver();
// The records below keep at most this many entries (when one grows past its
// limit, the oldest are let go until half remain).
inline constexpr size_t kMaxRecordedCalls = 4096;
inline constexpr size_t kMaxRecordedSubmissions = 256;
// Every buffer set submitted to any decoder since the last call, in order (the latest ones); clears the record.
std::vector<RecordedSubmission> TakeSubmissions();
// The names of every CreateTexture2D / DecoderBeginFrame / DecoderEndFrame / ... call since the last take, in order
// (the latest ones).
std::vector<std::string> TakeDecoderCalls();

// ---- video processing ----------------------------------------------------------

struct RECT {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const RECT&, const RECT&) = default;
};

struct D3D11_VIDEO_PROCESSOR_CONTENT_DESC {
  uint32_t InputFrameFormat = 0;  // 0 progressive
  uint32_t InputFrameRateNumerator = 0, InputFrameRateDenominator = 0;
  uint32_t InputWidth = 0, InputHeight = 0;
  uint32_t OutputFrameRateNumerator = 0, OutputFrameRateDenominator = 0;
  uint32_t OutputWidth = 0, OutputHeight = 0;
  uint32_t Usage = 0;  // D3D11_VIDEO_USAGE_PLAYBACK_NORMAL
};
inline constexpr uint32_t D3D11_VIDEO_USAGE_PLAYBACK_NORMAL = 0;

class ID3D11VideoProcessorEnumerator {
 public:
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC Desc;
};

// Colour spaces of the newer calls.
enum DXGI_COLOR_SPACE_TYPE : uint32_t {
  DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709 = 0,
  DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601 = 6,
  DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601 = 7,
  DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709 = 8,
  DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709 = 9,
  DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P2020 = 10,
  DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P2020 = 11,
};
// The older colour-space bit fields.
struct D3D11_VIDEO_PROCESSOR_COLOR_SPACE {
  uint32_t Usage = 0;          // 0 playback
  uint32_t RGB_Range = 0;      // 0 full 0-255, 1 studio 16-235
  uint32_t YCbCr_Matrix = 0;   // 0 BT.601, 1 BT.709
  uint32_t YCbCr_xvYCC = 0;    //
  uint32_t Nominal_Range = 0;  // 1 16-235, 2 0-255
};

struct D3D11_VIDEO_COLOR {
  float R = 0, G = 0, B = 0, A = 0;
};

class ID3D11VideoProcessor {
 public:
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC Desc;
  // State the video context sets.
  uint32_t streamColorSpace = DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
  uint32_t outputColorSpace = DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
  D3D11_VIDEO_COLOR background{0, 0, 0, 1};
  RECT source, dest;
  bool sourceEnabled = false, destEnabled = false;
  struct Scaler;
  std::shared_ptr<Scaler> scaler;  // cached converter of the last blit's sizes
};
// How many converters the processors' blits have set up so far (a processor
// takes over the one made last when it converts the same way).
uint64_t ConvertersMade();

class ID3D11VideoProcessorInputView {
 public:
  com_ptr<ID3D11Texture2D> Texture;
  uint32_t ArraySlice = 0;
};
class ID3D11VideoProcessorOutputView {
 public:
  com_ptr<ID3D11Texture2D> Texture;
};

struct D3D11_VIDEO_PROCESSOR_STREAM {
  bool Enable = false;
  uint32_t OutputIndex = 0, InputFrameOrField = 0, PastFrames = 0, FutureFrames = 0;
  com_ptr<ID3D11VideoProcessorInputView> pInputSurface;
};

// ---- devices and contexts ------------------------------------------------------

class ID3D11Device;

class ID3D11DeviceContext {
 public:
  explicit ID3D11DeviceContext(std::weak_ptr<ID3D11Device> device) : device_(std::move(device)) {}
  com_ptr<ID3D11Device> GetDevice() const { return device_.lock(); }

 private:
  std::weak_ptr<ID3D11Device> device_;
};

class ID3D11VideoContext {
 public:
  explicit ID3D11VideoContext(std::weak_ptr<ID3D11Device> device) : device_(std::move(device)) {}
  virtual ~ID3D11VideoContext() = default;

  HRESULT DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view, uint32_t keySize,
                            const void* key);
  HRESULT GetDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type, uint32_t* size,
                           void** buffer);
  HRESULT ReleaseDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type);
  HRESULT SubmitDecoderBuffers(ID3D11VideoDecoder* decoder, uint32_t count,
                               const D3D11_VIDEO_DECODER_BUFFER_DESC* descs);
  HRESULT DecoderEndFrame(ID3D11VideoDecoder* decoder);

  void VideoProcessorSetStreamColorSpace(ID3D11VideoProcessor* p, uint32_t stream,
                                         const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& cs);
  void VideoProcessorSetOutputColorSpace(ID3D11VideoProcessor* p, const D3D11_VIDEO_PROCESSOR_COLOR_SPACE& cs);
  void VideoProcessorSetOutputBackgroundColor(ID3D11VideoProcessor* p, bool yCbCr, const D3D11_VIDEO_COLOR& c);
  void VideoProcessorSetStreamSourceRect(ID3D11VideoProcessor* p, uint32_t stream, bool enable, const RECT& r);
  void VideoProcessorSetStreamDestRect(ID3D11VideoProcessor* p, uint32_t stream, bool enable, const RECT& r);
  // Converts the stream's input slice (NV12) into the output view (BGRA):
  // the source rectangle scaled into the destination rectangle, the
  // background colour everywhere else.
  HRESULT VideoProcessorBlt(ID3D11VideoProcessor* p, ID3D11VideoProcessorOutputView* view, uint32_t frame,
                            uint32_t count, const D3D11_VIDEO_PROCESSOR_STREAM* streams);

 protected:
  std::weak_ptr<ID3D11Device> device_;
};

// The second video context, with the colour-space calls by type.
class ID3D11VideoContext1 : public ID3D11VideoContext {
 public:
  using ID3D11VideoContext::ID3D11VideoContext;
  void VideoProcessorSetStreamColorSpace1(ID3D11VideoProcessor* p, uint32_t stream, DXGI_COLOR_SPACE_TYPE cs);
  void VideoProcessorSetOutputColorSpace1(ID3D11VideoProcessor* p, DXGI_COLOR_SPACE_TYPE cs);
};

class ID3D11VideoDevice {
 public:
  explicit ID3D11VideoDevice(std::weak_ptr<ID3D11Device> device) : device_(std::move(device)) {}

  uint32_t GetVideoDecoderProfileCount();
  HRESULT GetVideoDecoderProfile(uint32_t index, GUID* profile);
  HRESULT CheckVideoDecoderFormat(const GUID& profile, DXGI_FORMAT format, bool* supported);
  HRESULT GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC& desc, uint32_t* count);
  HRESULT GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC& desc, uint32_t index,
                                D3D11_VIDEO_DECODER_CONFIG* config);
  HRESULT CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC& desc, const D3D11_VIDEO_DECODER_CONFIG& config,
                             com_ptr<ID3D11VideoDecoder>* decoder);
  HRESULT CreateVideoDecoderOutputView(const com_ptr<ID3D11Texture2D>& texture,
                                       const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc,
                                       com_ptr<ID3D11VideoDecoderOutputView>* view);
  HRESULT CreateVideoProcessorEnumerator(const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& desc,
                                         com_ptr<ID3D11VideoProcessorEnumerator>* out);
  HRESULT CreateVideoProcessor(const com_ptr<ID3D11VideoProcessorEnumerator>& e, uint32_t rateConversionIndex,
                               com_ptr<ID3D11VideoProcessor>* out);
  HRESULT CreateVideoProcessorInputView(const com_ptr<ID3D11Texture2D>& texture, uint32_t arraySlice,
                                        com_ptr<ID3D11VideoProcessorInputView>* out);
  HRESULT CreateVideoProcessorOutputView(const com_ptr<ID3D11Texture2D>& texture,
                                         com_ptr<ID3D11VideoProcessorOutputView>* out);

 private:
  std::weak_ptr<ID3D11Device> device_;
};

class ID3D11Device : public std::enable_shared_from_this<ID3D11Device> {
 public:
  ID3D11Device(uint32_t flags, VideoDriver driver) : flags_(flags), driver_(std::move(driver)) {}

  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC& desc, com_ptr<ID3D11Texture2D>* texture);
  com_ptr<ID3D11DeviceContext> GetImmediateContext();
  // The interface queries: null when the device has no video support (or
  // the driver no second video context).
  com_ptr<ID3D11VideoDevice> QueryVideoDevice();
  com_ptr<ID3D11VideoContext> QueryVideoContext();
  static com_ptr<ID3D11VideoContext1> QueryVideoContext1(const com_ptr<ID3D11VideoContext>& context);

  uint32_t CreationFlags() const { return flags_; }
  const VideoDriver& Driver() const { return driver_; }
  // S_OK, or DXGI_ERROR_DEVICE_REMOVED once the device is lost.
  HRESULT GetDeviceRemovedReason() const { return lost_ ? DXGI_ERROR_DEVICE_REMOVED : S_OK; }
  // Test hook: the device is lost; every later call on it or its objects fails.
  void LoseForTesting() { lost_ = true; }
  bool Lost() const { return lost_; }
  // True when `call` fails on this device: lost, or named in the driver's failing set.
  bool Fails(const char* call) const;

 private:
  uint32_t flags_;
  VideoDriver driver_;
  bool lost_ = false;
  com_ptr<ID3D11DeviceContext> context_;
  com_ptr<ID3D11VideoContext> videoContext_;
};

// Creates a device on the default adapter with the hardware driver. Fails
// (E_FAIL) when "D3D11CreateDevice" is in the driver's failing set.
HRESULT D3D11CreateDevice(uint32_t flags, const uint32_t* featureLevels, uint32_t levelCount, uint32_t sdkVersion,
                          com_ptr<ID3D11Device>* device, com_ptr<ID3D11DeviceContext>* context);

}  // namespace pelora::platform::d3d11
