// Helpers shared by the network layer's tests.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/error.h"

namespace pelora::platform {

// The code of the hresult_error that f raises; 0 when it raises none.
inline int32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const hresult_error& e) {
    return e.code();
  }
  return 0;
}

}  // namespace pelora::platform
