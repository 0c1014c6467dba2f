// Requests to the streaming host outside pairing: server information, the
// application list and the launch of an application.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/client/crypto.h"
#include "core/client/records.h"

namespace pelora::client {

class IHostTransport;

struct HostDisplayMode {
  int32_t width = 0;
  int32_t height = 0;
  int32_t refreshRate = 0;
};

struct HostInfo {
  bool valid = false;
  std::string hostname;
  std::string uniqueId;
  std::string mac;
  std::string appVersion;
  std::string gfeVersion;
  std::string gpuType;
  std::string state;
  std::string currentApp;
  bool paired = false;
  uint16_t httpsPort = 47984;
  uint16_t filesPort = 0;
  uint64_t serverCodecModeSupport = 0;
  int64_t maxLumaPixelsHevc = 0;
  std::vector<HostDisplayMode> displayModes;
};

// Readers of the reply bodies, apart from the requests so they can be fed any text.
HostInfo parseServerInfo(const std::string& body);

}  // namespace pelora::client

namespace pelora::linux_client {

struct HostApp {
  std::string id;
  std::string title;
  bool hdrSupported = false;
};

std::vector<HostApp> parseAppList(const std::string& body);

struct LaunchResolution {
  int32_t width = 1920;
  int32_t height = 1080;
};

namespace audio {
enum class SurroundMode : uint32_t { Stereo = 0, Surround51 = 1, Surround71 = 2 };
}

class HostClient {
 public:
  explicit HostClient(pelora::client::IHostTransport* transport) : transport_(transport) {}
  pelora::client::HostInfo serverInfo(bool tls);
  std::vector<HostApp> appList();

 private:
  pelora::client::IHostTransport* transport_;
};

// Launches the application and returns the stream configuration. The session
// key and its key id are drawn independently, so the key id that travels in
// the launch address reveals nothing of the key; without random bytes the
// launch fails before anything is sent.
LaunchResult launchApp(pelora::client::IHostTransport* transport, const std::string& host,
                       const pelora::client::HostPorts& ports, int32_t appId, const LaunchResolution& resolution,
                       audio::SurroundMode surround, bool reflow, int32_t bitrateKbps);
// The same with the random source given (tests).
LaunchResult launchApp(pelora::client::IHostTransport* transport, const std::string& host,
                       const pelora::client::HostPorts& ports, int32_t appId, const LaunchResolution& resolution,
                       audio::SurroundMode surround, bool reflow, int32_t bitrateKbps,
                       const pelora::client::crypto::RandomSource& random);

LaunchResolution parseResolution(const std::string& text);
// (channel count, channel mask)
std::pair<uint32_t, uint32_t> surroundChannels(audio::SurroundMode mode);

}  // namespace pelora::linux_client
