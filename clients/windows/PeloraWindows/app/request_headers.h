// What the desktop program tells others about itself: the client headers of
// every service request, and the environment of the command-line child.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace pelora::analytics {

using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;

// "X-Pelora-Platform", "X-Pelora-Version", then "X-Pelora-Install" (analytics
// on and an id to send), "X-Pelora-Session", and "X-Pelora-Telemetry" "off"
// (analytics off).
HeaderList RequestHeaders();

// Empty while analytics are on (the child inherits our environment).
// Otherwise our environment without any PELORA_TELEMETRY entry (any case),
// plus "PELORA_TELEMETRY=0", sorted by name ignoring case, each entry ended
// by a NUL and the block by one more.
std::wstring ChildEnvironment();
// The same from a given list of entries (for callers that have one).
std::wstring ChildEnvironmentFrom(bool analytics_on, const std::vector<std::wstring>& entries);

}  // namespace pelora::analytics
