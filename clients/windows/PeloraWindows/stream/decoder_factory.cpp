/*
 * Makes the decoder for a stream: the D3D11VA one if its Init succeeds, otherwise the software
 * one, and null when both refuse, so the caller has to check the result.
 */
#include "PeloraWindows/stream/video_decoder.h"

namespace pelora::stream::video {

std::unique_ptr<IVideoDecoder> createVideoDecoder(bool hevc, uint32_t width, uint32_t height, uint32_t frameRate,
                                                  d3d11::com_ptr<d3d11::ID3D11Device> device, IDecodedFrameSink* sink,
                                                  LogFn log) {
  auto say = [&](const wchar_t* line) {
    if (log) log(line);
  };
  const uint32_t codec = hevc ? 1 : 0;
  auto hardware = std::make_unique<D3D11VideoDecoder>(device, sink, log);
  if (hardware->Init(codec, width, height, frameRate)) {
    say(L"video: backend = D3D11VA");
    return hardware;
  }
  say(L"video: D3D11VA unavailable, trying software");
  // Destroyed before the software decoder is made, so the two never hold the device and the sink
  // together.
  hardware.reset();
  auto soft = std::make_unique<SoftwareVideoDecoder>(std::move(device), sink, log);
  if (!soft->Init(codec, width, height, frameRate)) return nullptr;
  say(L"video: software fallback selected");
  say(L"video: backend = software");
  return soft;
}

}  // namespace pelora::stream::video
