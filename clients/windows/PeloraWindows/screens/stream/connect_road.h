// The rules of the connect road that need no App: the host ports derived from
// the host's HTTP port, and the choice of the host's desktop application.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/client/host_api.h"
#include "core/client/records.h"

namespace pelora::stream {

// HTTP P, the given HTTPS port, RTSP P + 21, video P + 9, control P + 10,
// audio P + 11 and the seventh port P + 13.
pelora::client::HostPorts HostPortsFrom(uint32_t httpPort, uint32_t httpsPort);

// The id of the first application whose title contains "desktop" (ASCII
// letters compared without case), else the first application's; 0 when that
// id does not start with a number that fits 32 bits.
int32_t ChooseHostAppId(const std::vector<pelora::linux_client::HostApp>& apps);

}  // namespace pelora::stream
