// This computer's names.
#pragma once

#include <optional>
#include <string>

namespace pelora::platform {

// The host name (gethostname); empty when it cannot be read.
std::wstring ComputerName();
// A friendly device name: the configured pretty host name (/etc/machine-info
// PRETTY_HOSTNAME), else the host name; empty when neither can be read.
std::wstring DeviceFriendlyName();
// Tests replace the friendly name (an empty text included); nullopt restores it.
void SetDeviceFriendlyNameForTesting(std::optional<std::wstring> name);

}  // namespace pelora::platform
