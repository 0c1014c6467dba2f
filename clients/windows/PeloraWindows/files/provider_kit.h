#pragma once

// Small facts the provider's files share: the page a hand-over is cut to, what counts as a share's
// success, and the platform's file times (100 ns ticks since 1601) from the share's Unix seconds.

#include <cstdint>

namespace pelora::winclient::files {

inline constexpr uint64_t kPage = 4096;
inline bool Is2xx(int32_t status) { return status >= 200 && status <= 299; }
inline int64_t FileTimeOf(int64_t unixSeconds) { return (unixSeconds + 11644473600ll) * 10000000ll; }

}  // namespace pelora::winclient::files
