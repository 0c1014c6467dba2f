#pragma once
// UTF-8 <-> wide conversions used inside the API client. Wide text holds one
// code point per element where wchar_t is 32 bits and UTF-16 where it is 16.
#include <string>
#include <string_view>

namespace pelora::orchestrator::detail {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

}  // namespace pelora::orchestrator::detail
