// Opens addresses in the user's default handler (the web browser for https).
#pragma once

#include <functional>
#include <string>

#include "platform/async.h"
#include "platform/uri.h"

namespace pelora::platform {

class Launcher {
 public:
  // Hands the address to the desktop's opener (xdg-open) without waiting for
  // it; true when the opener was started. Under test, the test's handler
  // decides instead (see SetLaunchHandlerForTesting).
  static IAsyncOperation<bool> LaunchUriAsync(const Uri& uri);

  // Replaces the opener for this process: each launch calls handler with the
  // absolute address (on the thread pool) and gives its result. An empty
  // handler restores the opener.
  static void SetLaunchHandlerForTesting(std::function<bool(const std::wstring&)> handler);
};

}  // namespace pelora::platform
