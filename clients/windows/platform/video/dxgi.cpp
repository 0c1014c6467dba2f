/*
 * Emulates a flip-model swap chain with two textures that trade places. GetFactoryForDevice hands
 * out a factory, whose CreateSwapChainForComposition checks the description and builds the chain.
 * A caller then borrows the back buffer, writes it and calls Present, after which LastFrame and
 * WritePng read that picture. One mutex guards the description, buffers, index and matrix. The
 * device is held weakly, so a chain does not keep it alive, and buffer, resize and present calls
 * report removal once it is gone.
 */
#include "platform/video/dxgi.h"

#include <cstring>

namespace pelora::platform::dxgi {

namespace {

com_ptr<d3d11::ID3D11Texture2D> MakeBuffer(uint32_t width, uint32_t height) {
  d3d11::D3D11_TEXTURE2D_DESC d;
  d.Width = width;
  d.Height = height;
  d.Format = d3d11::DXGI_FORMAT_B8G8R8A8_UNORM;
  d.BindFlags = d3d11::D3D11_BIND_RENDER_TARGET;
  return std::make_shared<d3d11::ID3D11Texture2D>(d);
}

}  // namespace

IDXGISwapChain1::IDXGISwapChain1(std::weak_ptr<d3d11::ID3D11Device> device, const DXGI_SWAP_CHAIN_DESC1& desc)
    : device_(std::move(device)), desc_(desc) {
  // Two buffers are made whatever BufferCount says; the count is only kept in the description.
  for (auto& b : buffers_) b = MakeBuffer(desc.Width, desc.Height);
}

DXGI_SWAP_CHAIN_DESC1 IDXGISwapChain1::GetDesc1() const {
  std::lock_guard lk(mu_);
  return desc_;
}

HRESULT IDXGISwapChain1::GetBuffer(uint32_t index, com_ptr<d3d11::ID3D11Texture2D>* buffer) {
  if (!buffer) return E_POINTER;
  // Cleared before the checks, so a failed call leaves the caller with null and not an old buffer.
  buffer->reset();
  auto d = device_.lock();
  if (!d || d->Fails("GetBuffer")) return d3d11::DXGI_ERROR_DEVICE_REMOVED;
  std::lock_guard lk(mu_);
  if (index != 0) return E_INVALIDARG;  // flip model: only the current back buffer is reachable
  *buffer = buffers_[back_];
  return S_OK;
}

HRESULT IDXGISwapChain1::ResizeBuffers(uint32_t count, uint32_t width, uint32_t height, d3d11::DXGI_FORMAT format,
                                       uint32_t flags) {
  auto d = device_.lock();
  if (!d || d->Fails("ResizeBuffers")) return d3d11::DXGI_ERROR_DEVICE_REMOVED;
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return d3d11::DXGI_ERROR_INVALID_CALL;
  if (format != d3d11::DXGI_FORMAT_UNKNOWN && format != d3d11::DXGI_FORMAT_B8G8R8A8_UNORM)
    return d3d11::DXGI_ERROR_INVALID_CALL;
  std::lock_guard lk(mu_);
  // The platform refuses while the application still holds a buffer.
  for (auto& b : buffers_)
    if (b.use_count() > 1) return d3d11::DXGI_ERROR_INVALID_CALL;
  // Reached only when the chain holds the sole reference to both buffers, so a refused resize has
  // changed nothing.
  if (count) desc_.BufferCount = count;
  desc_.Width = width;
  desc_.Height = height;
  desc_.Flags = flags;
  for (auto& b : buffers_) b = MakeBuffer(width, height);
  // The new textures hold no picture, so LastFrame is empty again until the next Present. The
  // present count carries on.
  back_ = 0;
  shown_ = false;
  return S_OK;
}

HRESULT IDXGISwapChain1::Present(uint32_t syncInterval, uint32_t) {
  auto d = device_.lock();
  if (!d || d->Fails("Present")) return d3d11::DXGI_ERROR_DEVICE_REMOVED;
  std::lock_guard lk(mu_);
  // Flips the index between 0 and 1. A texture borrowed earlier is now the shown one, so call
  // GetBuffer again before drawing the next frame.
  back_ ^= 1;
  shown_ = true;
  // This and the count are atomics because their getters read them without the mutex.
  lastSync_ = syncInterval;
  ++presents_;
  return S_OK;
}

HRESULT IDXGISwapChain1::SetMatrixTransform(const DXGI_MATRIX_3X2_F& matrix) {
  std::lock_guard lk(mu_);
  matrix_ = matrix;
  return S_OK;
}

HRESULT IDXGISwapChain1::GetMatrixTransform(DXGI_MATRIX_3X2_F* matrix) const {
  if (!matrix) return E_POINTER;
  std::lock_guard lk(mu_);
  *matrix = matrix_;
  return S_OK;
}

xaml::Picture IDXGISwapChain1::LastFrame() const {
  std::lock_guard lk(mu_);
  xaml::Picture pic;
  if (!shown_) return pic;
  // After the first Present back_ is 1, so the shown picture is in buffer 0.
  const auto& front = buffers_[back_ ^ 1];
  pic.Width = static_cast<int32_t>(front->GetDesc().Width);
  pic.Height = static_cast<int32_t>(front->GetDesc().Height);
  pic.Stride = pic.Width * 4;
  // The swap chain ignores alpha: every pixel is shown opaque.
  pic.Pixels.assign(front->Slice(0), front->Slice(0) + front->SliceBytes());
  // Bytes run B, G, R, A, so alpha sits at 3, 7, 11 and so on.
  for (size_t i = 3; i < pic.Pixels.size(); i += 4) pic.Pixels[i] = 255;
  return pic;
}

bool IDXGISwapChain1::WritePng(const std::string& path, std::string* error) const {
  // LastFrame takes the mutex itself, so locking here would deadlock. The PNG is written from the
  // copy, with the mutex free.
  const auto pic = LastFrame();
  if (pic.Pixels.empty()) {
    if (error) *error = "nothing presented yet";
    return false;
  }
  return xaml::WritePng(pic, path, error);
}

HRESULT IDXGIFactory2::CreateSwapChainForComposition(const com_ptr<d3d11::ID3D11Device>& device,
                                                     const DXGI_SWAP_CHAIN_DESC1& desc,
                                                     com_ptr<IDXGISwapChain1>* swapChain) {
  if (!swapChain) return E_POINTER;
  swapChain->reset();
  if (!device) return d3d11::DXGI_ERROR_INVALID_CALL;
  // A failure on a device that is not lost gives E_FAIL, so callers can tell it from removal.
  if (device->Fails("CreateSwapChainForComposition")) return device->Lost() ? d3d11::DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  // What the platform requires of a composition swap chain.
  if (desc.Width == 0 || desc.Height == 0 || desc.Width > 16384 || desc.Height > 16384 ||
      desc.Format != d3d11::DXGI_FORMAT_B8G8R8A8_UNORM || desc.SampleCount != 1 || desc.BufferCount < 2 ||
      desc.SwapEffect != DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL)
    return d3d11::DXGI_ERROR_INVALID_CALL;
  *swapChain = std::make_shared<IDXGISwapChain1>(device, desc);
  return S_OK;
}

HRESULT GetFactoryForDevice(const com_ptr<d3d11::ID3D11Device>& device, com_ptr<IDXGIFactory2>* factory) {
  if (!factory) return E_POINTER;
  factory->reset();
  if (!device) return E_POINTER;
  if (device->Fails("GetFactoryForDevice")) return device->Lost() ? d3d11::DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  *factory = std::make_shared<IDXGIFactory2>();
  return S_OK;
}

}  // namespace pelora::platform::dxgi
