// The host's session description (the DESCRIBE reply's body) and its attributes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/client/rtsp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::client;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const uint32_t wanted : {0u, 1u}) {
    RtspSessionInfo info;
    readDescribeAnswer(body, wanted, info);
  }
  (void)sdpAttribute(body, "x-ss-general.encryptionRequested");
  (void)sdpAttributeInt(body, "x-ss-general.featureFlags", -1);
  return 0;
}
