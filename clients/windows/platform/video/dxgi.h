// DXGI composition swap chains over CPU buffers. A swap chain has two BGRA
// buffers; `GetBuffer(0)` lends the back buffer as a texture that the video
// processor writes, and `Present` makes it the shown frame, so tests (and
// ui_dump) can look at what the stream window would show: the present count,
// the last frame and a PNG of it. The matrix transform is recorded.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/ui/render.h"
#include "platform/video/d3d11.h"

namespace pelora::platform::dxgi {

using d3d11::com_ptr;
using d3d11::HRESULT;

inline constexpr uint32_t DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20;
inline constexpr uint32_t DXGI_SCALING_STRETCH = 0;
inline constexpr uint32_t DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3;
inline constexpr uint32_t DXGI_ALPHA_MODE_IGNORE = 3;

struct DXGI_SWAP_CHAIN_DESC1 {
  uint32_t Width = 0, Height = 0;
  d3d11::DXGI_FORMAT Format = d3d11::DXGI_FORMAT_UNKNOWN;
  bool Stereo = false;
  uint32_t SampleCount = 1, SampleQuality = 0;
  uint32_t BufferUsage = 0, BufferCount = 0;
  uint32_t Scaling = DXGI_SCALING_STRETCH, SwapEffect = 0, AlphaMode = 0, Flags = 0;
};

struct DXGI_MATRIX_3X2_F {
  float _11 = 1, _12 = 0, _21 = 0, _22 = 1, _31 = 0, _32 = 0;
};

// The swap chain; it also answers for the second interface (the matrix).
class IDXGISwapChain1 {
 public:
  IDXGISwapChain1(std::weak_ptr<d3d11::ID3D11Device> device, const DXGI_SWAP_CHAIN_DESC1& desc);

  DXGI_SWAP_CHAIN_DESC1 GetDesc1() const;
  HRESULT GetBuffer(uint32_t index, com_ptr<d3d11::ID3D11Texture2D>* buffer);
  // count 0 keeps the buffer count; format UNKNOWN keeps the format.
  HRESULT ResizeBuffers(uint32_t count, uint32_t width, uint32_t height, d3d11::DXGI_FORMAT format, uint32_t flags);
  // Shows the back buffer. The sync interval is recorded; nothing waits here.
  HRESULT Present(uint32_t syncInterval, uint32_t flags);
  HRESULT SetMatrixTransform(const DXGI_MATRIX_3X2_F& matrix);
  HRESULT GetMatrixTransform(DXGI_MATRIX_3X2_F* matrix) const;

  // What a test sees.
  uint64_t PresentCount() const { return presents_.load(); }
  uint32_t LastSyncInterval() const { return lastSync_.load(); }
  // The last presented frame (empty before the first Present).
  xaml::Picture LastFrame() const;
  bool WritePng(const std::string& path, std::string* error = nullptr) const;

 private:
  std::weak_ptr<d3d11::ID3D11Device> device_;
  mutable std::mutex mu_;
  DXGI_SWAP_CHAIN_DESC1 desc_;
  com_ptr<d3d11::ID3D11Texture2D> buffers_[2];
  int back_ = 0;
  bool shown_ = false;
  DXGI_MATRIX_3X2_F matrix_;
  std::atomic<uint64_t> presents_{0};
  std::atomic<uint32_t> lastSync_{0};
};

class IDXGIFactory2 {
 public:
  HRESULT CreateSwapChainForComposition(const com_ptr<d3d11::ID3D11Device>& device, const DXGI_SWAP_CHAIN_DESC1& desc,
                                        com_ptr<IDXGISwapChain1>* swapChain);
};

// The factory of the adapter a device was made on: the platform's walk from
// the device through its DXGI device and adapter to the adapter's factory.
HRESULT GetFactoryForDevice(const com_ptr<d3d11::ID3D11Device>& device, com_ptr<IDXGIFactory2>* factory);

}  // namespace pelora::platform::dxgi
