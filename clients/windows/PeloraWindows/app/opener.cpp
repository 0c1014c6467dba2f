#include "PeloraWindows/app/opener.h"

#include "PeloraWindows/app/strings.h"
#include "platform/error.h"
#include "platform/launcher.h"
#include "platform/uri.h"

namespace pelora::util {

bool IsHttpsAddress(std::wstring_view address) {
  try {
    platform::Uri uri(address);
    return uri.SchemeName() == L"https" && !uri.Host().empty();
  } catch (const platform::hresult_error&) {
    return false;  // not an absolute address
  }
}

bool OpenHttpsAddress(std::wstring_view address) {
  if (!IsHttpsAddress(address)) return false;
  try {
    platform::Uri uri(address);
    // The launch is not awaited; its outcome is of no use to the caller.
    platform::Launcher::LaunchUriAsync(uri);
    return true;
  } catch (const platform::hresult_error&) {
    return false;
  }
}

}  // namespace pelora::util
