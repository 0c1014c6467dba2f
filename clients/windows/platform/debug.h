// Debugger output: a line for the developer, written to standard error in
// debug builds and dropped in release builds.
#pragma once

#include <string_view>

namespace pelora::platform {

void OutputDebugString(std::wstring_view text);
void OutputDebugStringA(std::string_view utf8);

}  // namespace pelora::platform
