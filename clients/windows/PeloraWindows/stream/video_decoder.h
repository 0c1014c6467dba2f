// The video decoders the decode worker drives: the D3D11 video decoder (DXVA
// through the graphics card's fixed-function decoder, short slice format) and
// the software decoder (libavcodec), which writes NV12 into a texture slice of
// the renderer's device so both reach the renderer the same way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PeloraWindows/stream/bitstream.h"
#include "PeloraWindows/stream/video_renderer.h"
#include "core/client/records.h"

namespace pelora::stream::video {

using LogFn = std::function<void(const std::wstring&)>;

class IVideoDecoder {
 public:
  virtual ~IVideoDecoder() = default;
  // codec 0 H.264, 1 HEVC.
  virtual bool Init(uint32_t codec, uint32_t width, uint32_t height, uint32_t frameRate) = 0;
  // 0 a picture went to the sink; 1 no picture; 2 the decoder is unusable.
  virtual int Decode(const pelora::client::VideoDecodeUnit& unit) = 0;
  virtual void Shutdown() = 0;
  virtual std::wstring Name() const = 0;
  // True when the decoder became unusable because its graphics device was lost.
  virtual bool DeviceLost() const { return false; }
};

// D3D11 first, else the software decoder; null when neither can decode the codec.
std::unique_ptr<IVideoDecoder> createVideoDecoder(bool hevc, uint32_t width, uint32_t height, uint32_t frameRate,
                                                  d3d11::com_ptr<d3d11::ID3D11Device> device, IDecodedFrameSink* sink,
                                                  LogFn log);

class SoftwareVideoDecoder : public IVideoDecoder {
 public:
  SoftwareVideoDecoder(d3d11::com_ptr<d3d11::ID3D11Device> device, IDecodedFrameSink* sink, LogFn log);
  ~SoftwareVideoDecoder() override;
  bool Init(uint32_t codec, uint32_t width, uint32_t height, uint32_t frameRate) override;
  int Decode(const pelora::client::VideoDecodeUnit& unit) override;
  void Shutdown() override;
  std::wstring Name() const override { return L"software"; }
  bool DeviceLost() const override { return deviceLost_; }

  struct Codec;

 private:
  bool EnsureTexture(uint32_t width, uint32_t height);
  void Log(const std::wstring& line) const {
    if (log_) log_(line);
  }

  d3d11::com_ptr<d3d11::ID3D11Device> device_;
  IDecodedFrameSink* sink_;
  LogFn log_;
  uint32_t codec_ = 0, width_ = 0, height_ = 0, frameRate_ = 60;
  std::unique_ptr<Codec> av_;
  d3d11::com_ptr<d3d11::ID3D11Texture2D> texture_;
  uint32_t nextSlice_ = 0;
  bool deviceLost_ = false;
};

// One of the eight decode surfaces and the picture it holds for reference.
struct ReferenceSlot {
  bool inUse = false;
  bool longTerm = false;
  int32_t pictureOrderCount = 0;
  uint32_t frameNum = 0;
  uint8_t index = 0;
};

// One buffer of a picture for SubmitPicture.
struct PictureBuffer {
  d3d11::D3D11_VIDEO_DECODER_BUFFER_TYPE type;
  const void* data;
  uint32_t size;
  uint32_t macroblocks;
};

class D3D11VideoDecoder : public IVideoDecoder {
 public:
  D3D11VideoDecoder(d3d11::com_ptr<d3d11::ID3D11Device> device, IDecodedFrameSink* sink, LogFn log);
  ~D3D11VideoDecoder() override;
  bool Init(uint32_t codec, uint32_t width, uint32_t height, uint32_t frameRate) override;
  int Decode(const pelora::client::VideoDecodeUnit& unit) override;
  void Shutdown() override;
  std::wstring Name() const override { return L"D3D11VA"; }
  bool DeviceLost() const override;

  // The per-picture work of each codec (picture_decode.cpp).
  int DecodeH264(const pelora::client::VideoDecodeUnit& unit, const std::vector<NalUnit>& nals);
  int DecodeHevc(const pelora::client::VideoDecodeUnit& unit, const std::vector<NalUnit>& nals);

  // What the picture decode uses.
  int PickReferenceSlot() const;
  bool SubmitPicture(int slot, const std::vector<PictureBuffer>& buffers);
  void DeliverFrame(int slot, const pelora::client::VideoDecodeUnit& unit);
  bool ResizeSurfaces(uint32_t width, uint32_t height);
  int Recover(const std::wstring& reason);

  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  uint32_t ConfigCount() const { return configCount_; }
  uint32_t ConfigBitstreamRaw() const { return configRaw_; }
  const std::vector<ReferenceSlot>& Slots() const { return slots_; }
  std::vector<ReferenceSlot>& SlotsForTesting() { return slots_; }
  d3d11::com_ptr<d3d11::ID3D11Texture2D> Surfaces() const { return surfaces_; }

 private:
  bool CreateDecoderObjects();
  void ReleaseDecoderObjects();
  void ResetSlots();
  void Log(const std::wstring& line) const {
    if (log_) log_(line);
  }

  d3d11::com_ptr<d3d11::ID3D11Device> device_;
  d3d11::com_ptr<d3d11::ID3D11DeviceContext> context_;
  d3d11::com_ptr<d3d11::ID3D11VideoDevice> videoDevice_;
  d3d11::com_ptr<d3d11::ID3D11VideoContext> videoContext_;
  d3d11::com_ptr<d3d11::ID3D11VideoDecoder> decoder_;
  d3d11::com_ptr<d3d11::ID3D11Texture2D> surfaces_;
  std::vector<d3d11::com_ptr<d3d11::ID3D11VideoDecoderOutputView>> views_;
  IDecodedFrameSink* sink_;
  LogFn log_;
  uint32_t codec_ = 1, width_ = 0, height_ = 0, frameRate_ = 60;
  d3d11::GUID profile_;
  bool ownsDevice_ = false, initialised_ = false;
  uint32_t configCount_ = 0, configRaw_ = 0;
  d3d11::D3D11_VIDEO_DECODER_CONFIG config_;
  bool h264SetsLogged_ = false;

 public:
  // Kept by the picture decode across units.
  HevcSps hevcSps;
  HevcPps hevcPps;
  H264Sps h264Sps;
  H264Pps h264Pps;
  // Picture order counts with their most significant part, so a wrap of the
  // stream's least significant bits never makes a newer picture look older.
  int32_t prevPocMsb = 0;
  uint32_t prevPocLsb = 0;
  // H.264 order counts of type 2 follow frame_num and its wraps.
  uint32_t prevFrameNum = 0;
  int64_t frameNumOffset = 0;
  uint32_t statusReportCounter = 1;
  // The next status-report number of `bits` bits; 0 is never used, since
  // drivers read it as "no report".
  uint32_t NextStatusReportNumber(int bits);

 private:
  std::vector<ReferenceSlot> slots_;
  int32_t consecutiveFailures_ = 0;
};

}  // namespace pelora::stream::video
