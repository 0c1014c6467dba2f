/*
 * Forwards both conversions to the platform layer, keeping platform/strings.h out of the header
 * the readers include.
 */
#include "PeloraWindows/orchestrator/detail/text.h"

#include "platform/strings.h"

namespace pelora::orchestrator::detail {

std::wstring Widen(std::string_view utf8) { return pelora::platform::to_wide(utf8); }
std::string Narrow(std::wstring_view wide) { return pelora::platform::to_utf8(wide); }

}  // namespace pelora::orchestrator::detail
