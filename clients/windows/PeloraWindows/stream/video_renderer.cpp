/*
 * Turns decoded textures into presented pictures, building what it needs on demand: the device on
 * attach or on request, the swap chain and video processor when a frame needs them. Public methods
 * take mu_ before touching this state, while the private helpers expect the caller to hold it
 * already. A frame passes through EnsureSwapChain, then EnsureVideoProcessor, which reads the size
 * the former settled, then the blit and Present. Frames that arrive before a device exists, or
 * after Shutdown, are dropped.
 */
#include "PeloraWindows/stream/video_renderer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "PeloraWindows/stream/stream_stats.h"
#include "platform/clock.h"

namespace pelora::stream::video {

namespace xaml = pelora::platform::xaml;
using pelora::platform::failed;

// Compares aspect ratios to choose which side fills the target, then rounds the other to the
// nearest pixel. A 1920x1080 picture in 1600x1200 keeps the width, gets height 900 and returns {0,
// 150, 1600, 1050}.
d3d11::RECT LetterboxRect(int32_t w, int32_t h, int32_t W, int32_t H) {
  // Keeps zero out of the divisions below; an empty picture or target gets the whole target.
  if (w < 1 || h < 1 || W < 1 || H < 1) return {0, 0, W, H};
  const double a = double(w) / double(h);
  int32_t dw = W, dh = H;
  if (double(W) / double(H) > a)
    dw = static_cast<int32_t>(std::trunc(H * a + 0.5));
  else
    dh = static_cast<int32_t>(std::trunc(W / a + 0.5));
  // Integer division puts an odd spare pixel on the right or bottom: 481 spare columns become 240
  // left and 241 right.
  const int32_t left = (W - dw) / 2, top = (H - dh) / 2;
  return {left, top, left + dw, top + dh};
}

VideoRenderer::VideoRenderer(std::function<void(const std::wstring&)> log) : log_(std::move(log)) {}

// Shutdown returns at once if it already ran, so the second release covers a device that GetDevice
// or AttachPanel created since. Shutdown lets go of mu_ before it is locked here.
VideoRenderer::~VideoRenderer() {
  Shutdown();
  std::lock_guard lk(mu_);
  ReleaseDeviceObjects();
}

// Often runs with mu_ held, so the callback must not call back into a method that locks it.
void VideoRenderer::Log(const wchar_t* line) {
  if (log_) log_(line);
}

bool VideoRenderer::EnsureDevice() {
  if (device_) return true;
  const uint32_t levels[] = {d3d11::D3D_FEATURE_LEVEL_11_1, d3d11::D3D_FEATURE_LEVEL_11_0};
  // Locals keep the members null on failure, so a later call tries again.
  d3d11::com_ptr<d3d11::ID3D11Device> device;
  d3d11::com_ptr<d3d11::ID3D11DeviceContext> context;
  const auto hr =
      d3d11::D3D11CreateDevice(d3d11::D3D11_CREATE_DEVICE_BGRA_SUPPORT | d3d11::D3D11_CREATE_DEVICE_VIDEO_SUPPORT,
                               levels, 2, d3d11::D3D11_SDK_VERSION, &device, &context);
  if (failed(hr) || !device) {
    Log(L"render: D3D11CreateDevice failed");
    return false;
  }
  device_ = std::move(device);
  context_ = std::move(context);
  videoDevice_ = device_->QueryVideoDevice();
  videoContext_ = device_->QueryVideoContext();
  return true;
}

d3d11::com_ptr<d3d11::ID3D11Device> VideoRenderer::GetDevice() {
  std::lock_guard lk(mu_);
  if (!device_) EnsureDevice();
  return device_;
}

d3d11::com_ptr<d3d11::ID3D11Device> VideoRenderer::RecreateDevice() {
  std::lock_guard lk(mu_);
  if (shutDown_) return nullptr;
  // The swap chain and the processor lived on the lost device: the next frame makes new ones.
  ReleaseDeviceObjects();
  return EnsureDevice() ? device_ : nullptr;
}

// Lets go of views and buffers before the device they came from. The panel, scale and hook
// survive, so after RecreateDevice the next frame can bind a new chain to the same panel. Zeroed
// sizes keep stale dimensions from matching.
void VideoRenderer::ReleaseDeviceObjects() {
  outputView_.reset();
  processor_.reset();
  enumerator_.reset();
  backBuffer_.reset();
  swapChain_.reset();
  videoContext_.reset();
  videoDevice_.reset();
  context_.reset();
  device_.reset();
  swapWidth_ = swapHeight_ = 0;
  procInWidth_ = procInHeight_ = procOutWidth_ = procOutHeight_ = 0;
}

void VideoRenderer::BindPanel(const d3d11::com_ptr<dxgi::IDXGISwapChain1>& chain) {
  if (!panel_) return;
  // The queued task needs its own reference because Shutdown clears panel_ right after queuing the
  // detach.
  auto panel = panel_;
  if (panelQueue_) {
    // The panel belongs to its UI thread; the task holds its own references.
    panelQueue_.TryEnqueue([panel, chain] { panel->SetSwapChain(chain); });
  } else {
    panel->SetSwapChain(chain);
  }
}

bool VideoRenderer::AttachPanel(const xaml::Ref<xaml::SwapChainPanel>& panel) {
  std::lock_guard lk(mu_);
  panel_ = panel;
  // Call this on the panel's UI thread: BindPanel later posts to the queue found here, or calls
  // the panel directly when there is none.
  panelQueue_ = pelora::platform::DispatcherQueue::GetForCurrentThread();
  const bool ok = EnsureDevice();
  if (ok) Log(L"render: SwapChainPanel attached");
  // A chain made before this panel came moves to it now; otherwise EnsureSwapChain binds one on
  // creation.
  if (swapChain_) BindPanel(swapChain_);
  return ok;
}

// Only stores the values; the next frame resizes the chain and applies the matrix.
void VideoRenderer::SetRenderTransform(float panelWidth, float panelHeight, float scaleX, float scaleY) {
  std::lock_guard lk(mu_);
  panelWidth_ = panelWidth;
  panelHeight_ = panelHeight;
  scaleX_ = scaleX > 0 ? scaleX : 1.0f;
  scaleY_ = scaleY > 0 ? scaleY : 1.0f;
}

void VideoRenderer::ApplyScaleTransform() {
  if (!swapChain_) return;
  dxgi::DXGI_MATRIX_3X2_F m;
  m._11 = scaleX_ > 0 ? 1.0f / scaleX_ : 1.0f;
  m._22 = scaleY_ > 0 ? 1.0f / scaleY_ : 1.0f;
  m._12 = m._21 = m._31 = m._32 = 0;
  swapChain_->SetMatrixTransform(m);
}

bool VideoRenderer::EnsureSwapChain(int width, int height) {
  if (!device_) return false;
  // The frame's size stands in for each axis whose panel size is not known yet. A panel 800 wide
  // at scale 1.5 gives 1200 pixels, which the inverse matrix shows as 800 again.
  int tw = width, th = height;
  if (panelWidth_ > 0 && scaleX_ > 0) tw = std::max(1, static_cast<int>(std::trunc(panelWidth_ * scaleX_ + 0.5)));
  if (panelHeight_ > 0 && scaleY_ > 0) th = std::max(1, static_cast<int>(std::trunc(panelHeight_ * scaleY_ + 0.5)));
  if (swapChain_) {
    if (tw == swapWidth_ && th == swapHeight_) {
      // The scale can change while the pixel size does not, as from 1200 at 1.0 to 800 at 1.5, so
      // the matrix is set even here.
      ApplyScaleTransform();
      return true;
    }
    // ResizeBuffers fails while references to the back buffer remain.
    outputView_.reset();
    backBuffer_.reset();
    // Zero and UNKNOWN keep the buffer count and format. On failure the stored size stays old, so
    // the next frame tries again.
    if (failed(swapChain_->ResizeBuffers(0, tw, th, d3d11::DXGI_FORMAT_UNKNOWN, 0))) {
      Log(L"render: ResizeBuffers failed");
      return false;
    }
    swapWidth_ = tw;
    swapHeight_ = th;
    ApplyScaleTransform();
    return true;
  }
  d3d11::com_ptr<dxgi::IDXGIFactory2> factory;
  dxgi::DXGI_SWAP_CHAIN_DESC1 desc;
  desc.Width = tw;
  desc.Height = th;
  desc.Format = d3d11::DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleCount = 1;
  desc.BufferUsage = dxgi::DXGI_USAGE_RENDER_TARGET_OUTPUT;
  // Flip-model chains need at least two buffers and no multisampling; composition chains also
  // require stretch scaling.
  desc.BufferCount = 2;
  desc.Scaling = dxgi::DXGI_SCALING_STRETCH;
  desc.SwapEffect = dxgi::DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
  desc.AlphaMode = dxgi::DXGI_ALPHA_MODE_IGNORE;
  if (failed(dxgi::GetFactoryForDevice(device_, &factory)) || !factory ||
      failed(factory->CreateSwapChainForComposition(device_, desc, &swapChain_)) || !swapChain_) {
    swapChain_.reset();
    Log(L"render: CreateSwapChainForComposition failed");
    return false;
  }
  swapWidth_ = tw;
  swapHeight_ = th;
  BindPanel(swapChain_);
  ApplyScaleTransform();
  return true;
}

bool VideoRenderer::EnsureVideoProcessor(int width, int height) {
  if (processor_ && procInWidth_ == width && procInHeight_ == height && procOutWidth_ == swapWidth_ &&
      procOutHeight_ == swapHeight_)
    return true;
  if (!videoDevice_) return false;
  // If creation fails below, the null processor_ makes the next frame try again whatever sizes are
  // stored.
  processor_.reset();
  enumerator_.reset();
  d3d11::D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd;
  cd.InputFrameFormat = 0;
  cd.InputWidth = width;
  cd.InputHeight = height;
  cd.OutputWidth = swapWidth_ > 0 ? swapWidth_ : width;
  cd.OutputHeight = swapHeight_ > 0 ? swapHeight_ : height;
  cd.Usage = d3d11::D3D11_VIDEO_USAGE_PLAYBACK_NORMAL;
  if (failed(videoDevice_->CreateVideoProcessorEnumerator(cd, &enumerator_)) || !enumerator_) {
    Log(L"render: CreateVideoProcessorEnumerator failed");
    return false;
  }
  if (failed(videoDevice_->CreateVideoProcessor(enumerator_, 0, &processor_)) || !processor_) {
    Log(L"render: CreateVideoProcessor failed");
    return false;
  }
  procInWidth_ = width;
  procInHeight_ = height;
  procOutWidth_ = swapWidth_;
  procOutHeight_ = swapHeight_;
  return true;
}

void VideoRenderer::onFrame(const DecodedFrame& frame) {
  std::function<void(const DecodedFrame&)> hook;
  {
    std::lock_guard lk(mu_);
    if (shutDown_ || !frame.texture || !device_) return;
    const int w = static_cast<int>(frame.width), h = static_cast<int>(frame.height);
    if (!EnsureSwapChain(w, h) || !EnsureVideoProcessor(w, h)) return;
    backBuffer_.reset();
    outputView_.reset();
    if (failed(swapChain_->GetBuffer(0, &backBuffer_)) || !backBuffer_) return;
    if (failed(videoDevice_->CreateVideoProcessorOutputView(backBuffer_, &outputView_)) || !outputView_) return;
    d3d11::com_ptr<d3d11::ID3D11VideoProcessorInputView> input;
    if (failed(videoDevice_->CreateVideoProcessorInputView(frame.texture, frame.slice, &input)) || !input) return;

    // The newer interface can name BT.2020; the fallback only chooses between BT.601 and BT.709,
    // so BT.2020 uses the BT.709 matrix there.
    if (auto ctx1 = d3d11::ID3D11Device::QueryVideoContext1(videoContext_)) {
      const auto space = frame.colorSpace == 0   ? d3d11::DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601
                         : frame.colorSpace == 2 ? d3d11::DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P2020
                                                 : d3d11::DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709;
      ctx1->VideoProcessorSetStreamColorSpace1(processor_.get(), 0, space);
      ctx1->VideoProcessorSetOutputColorSpace1(processor_.get(), d3d11::DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
    } else {
      d3d11::D3D11_VIDEO_PROCESSOR_COLOR_SPACE in;
      in.Usage = 0;
      in.YCbCr_Matrix = frame.colorSpace == 0 ? 0 : 1;
      in.Nominal_Range = 1;  // 16-235
      d3d11::D3D11_VIDEO_PROCESSOR_COLOR_SPACE out;
      out.RGB_Range = 0;      // full
      out.Nominal_Range = 2;  // 0-255
      videoContext_->VideoProcessorSetStreamColorSpace(processor_.get(), 0, in);
      videoContext_->VideoProcessorSetOutputColorSpace(processor_.get(), out);
    }
    videoContext_->VideoProcessorSetOutputBackgroundColor(processor_.get(), false,
                                                          d3d11::D3D11_VIDEO_COLOR{0, 0, 0, 1});
    const auto dest = LetterboxRect(w, h, swapWidth_, swapHeight_);
    videoContext_->VideoProcessorSetStreamDestRect(processor_.get(), 0, true, dest);
    // Limits reading to the picture, since a decoder's texture can be larger through alignment
    // padding.
    videoContext_->VideoProcessorSetStreamSourceRect(processor_.get(), 0, true, d3d11::RECT{0, 0, w, h});

    // The measured time includes any wait inside Present for vertical sync.
    const auto start = pelora::platform::current_clock()->now();
    d3d11::D3D11_VIDEO_PROCESSOR_STREAM stream;
    stream.Enable = true;
    stream.pInputSurface = input;
    if (failed(videoContext_->VideoProcessorBlt(processor_.get(), outputView_.get(), 0, 1, &stream))) {
      Log(L"render: VideoProcessorBlt failed");
      return;
    }
    // The back buffer goes back to the swap chain before it flips.
    outputView_.reset();
    backBuffer_.reset();
    swapChain_->Present(1, 0);
    if (stats_) {
      const auto spent = pelora::platform::current_clock()->now() - start;
      stats_->AddRenderTime(std::chrono::duration<double, std::milli>(spent).count());
    }
    // Copied under the lock but called after it is released, so the hook can use SwapChain or
    // SetPresentHook without deadlock.
    hook = presentHook_;
  }
  if (hook) hook(frame);
}

void VideoRenderer::Shutdown() {
  std::lock_guard lk(mu_);
  if (shutDown_) return;
  shutDown_ = true;
  if (panel_) {
    // Must come before panel_ is cleared, as BindPanel does nothing without a panel.
    BindPanel(nullptr);
    panel_.reset();
    panelQueue_ = nullptr;
  }
  ReleaseDeviceObjects();
}

// Null until a frame has created the chain, and again after Shutdown.
d3d11::com_ptr<dxgi::IDXGISwapChain1> VideoRenderer::SwapChain() {
  std::lock_guard lk(mu_);
  return swapChain_;
}

void VideoRenderer::SetPresentHook(std::function<void(const DecodedFrame&)> hook) {
  std::lock_guard lk(mu_);
  presentHook_ = std::move(hook);
}

}  // namespace pelora::stream::video
