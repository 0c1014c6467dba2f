// The one way the desktop program opens an address that came from the
// service (checkout, invoice and document links) or is built from the
// website's base: only an absolute https:// address with a host is handed
// to the browser; anything else is ignored.
#pragma once

#include <string>
#include <string_view>

namespace pelora::util {

// An absolute address whose scheme is https (any case) and that names a host.
bool IsHttpsAddress(std::wstring_view address);
// Opens the address in the browser, not awaited; false (and nothing opened)
// for an address IsHttpsAddress refuses. Never raises. Website paths go
// through pelora::util::OpenWebsite (strings.h), which calls this.
bool OpenHttpsAddress(std::wstring_view address);

}  // namespace pelora::util
