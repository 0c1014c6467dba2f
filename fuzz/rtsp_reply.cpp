// The host's RTSP replies: the reply text, then what the handshake reads from a SETUP reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/client/rtsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::client;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const RtspResponse response = parseRtspResponse(text);
  if (!response.valid) return 0;
  // A header value never carries a line break into the client's later requests.
  for (const auto& [name, value] : response.headers)
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      __builtin_trap();
  for (const bool first : {true, false}) {
    RtspSessionInfo info;
    uint16_t port = 0;
    readSetupReply(response, first, port, info);
  }
  (void)response.header("session");
  return 0;
}
