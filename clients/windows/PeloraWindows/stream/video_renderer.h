// Shows decoded pictures in the stream page's swap-chain panel. The renderer
// owns the device that it lends to the decoder, so a picture goes from the
// decoder's texture slice through the video processor (NV12 to BGRA, scaled
// with letterboxing) into the swap chain's back buffer without a copy through
// system memory, and is presented with vertical sync.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/dispatcher.h"
#include "platform/ui/controls.h"
#include "platform/video/d3d11.h"
#include "platform/video/dxgi.h"

namespace pelora::stream {
class StreamStats;
}

namespace pelora::stream::video {

namespace d3d11 = pelora::platform::d3d11;
namespace dxgi = pelora::platform::dxgi;

struct DecodedFrame {
  d3d11::com_ptr<d3d11::ID3D11Texture2D> texture;
  uint32_t slice = 0;
  uint32_t width = 0, height = 0;
  uint32_t colorSpace = 1;  // 0 BT.601, 1 BT.709, 2 BT.2020; others read as BT.709
  bool flag = false;
  uint64_t presentationTimeUs = 0;  // the decode unit's 64-bit value, carried through
};

class IDecodedFrameSink {
 public:
  virtual ~IDecodedFrameSink() = default;
  // Called synchronously for every decoded picture; the texture must not be kept.
  virtual void onFrame(const DecodedFrame& frame) = 0;
};

// The centred rectangle of a w x h picture in a W x H target, aspect kept.
d3d11::RECT LetterboxRect(int32_t w, int32_t h, int32_t W, int32_t H);

class VideoRenderer : public IDecodedFrameSink {
 public:
  explicit VideoRenderer(std::function<void(const std::wstring&)> log);
  ~VideoRenderer() override;
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  void SetStats(StreamStats* stats) { stats_ = stats; }
  bool AttachPanel(const pelora::platform::xaml::Ref<pelora::platform::xaml::SwapChainPanel>& panel);
  d3d11::com_ptr<d3d11::ID3D11Device> GetDevice();
  // Drops a lost device and everything made on it and creates a new one;
  // null when that fails. The decoder asks once when its device is lost.
  d3d11::com_ptr<d3d11::ID3D11Device> RecreateDevice();
  // The swap chain is sized in the panel's physical pixels (its size times
  // the composition scale) and carries the matrix that undoes that scale, so
  // a picture is drawn pixel for pixel.
  void SetRenderTransform(float panelWidth, float panelHeight, float scaleX, float scaleY);
  void onFrame(const DecodedFrame& frame) override;
  void Shutdown();

  // What tests and the benchmark look at.
  d3d11::com_ptr<dxgi::IDXGISwapChain1> SwapChain();
  // Called after each Present, on the decode thread, with the frame presented.
  void SetPresentHook(std::function<void(const DecodedFrame&)> hook);

 private:
  bool EnsureDevice();
  bool EnsureSwapChain(int width, int height);
  bool EnsureVideoProcessor(int width, int height);
  void ApplyScaleTransform();
  void BindPanel(const d3d11::com_ptr<dxgi::IDXGISwapChain1>& chain);
  void Log(const wchar_t* line);
  void ReleaseDeviceObjects();

  std::function<void(const std::wstring&)> log_;
  StreamStats* stats_ = nullptr;
  std::mutex mu_;
  d3d11::com_ptr<d3d11::ID3D11Device> device_;
  d3d11::com_ptr<d3d11::ID3D11DeviceContext> context_;
  d3d11::com_ptr<d3d11::ID3D11VideoDevice> videoDevice_;
  d3d11::com_ptr<d3d11::ID3D11VideoContext> videoContext_;
  d3d11::com_ptr<dxgi::IDXGISwapChain1> swapChain_;
  d3d11::com_ptr<d3d11::ID3D11VideoProcessor> processor_;
  d3d11::com_ptr<d3d11::ID3D11VideoProcessorEnumerator> enumerator_;
  d3d11::com_ptr<d3d11::ID3D11VideoProcessorOutputView> outputView_;
  d3d11::com_ptr<d3d11::ID3D11Texture2D> backBuffer_;
  pelora::platform::xaml::Ref<pelora::platform::xaml::SwapChainPanel> panel_;
  pelora::platform::DispatcherQueue panelQueue_{nullptr};
  int32_t swapWidth_ = 0, swapHeight_ = 0;
  int32_t procInWidth_ = 0, procInHeight_ = 0, procOutWidth_ = 0, procOutHeight_ = 0;
  float panelWidth_ = 0, panelHeight_ = 0;
  float scaleX_ = 1, scaleY_ = 1;
  bool shutDown_ = false;
  std::function<void(const DecodedFrame&)> presentHook_;
};

}  // namespace pelora::stream::video
