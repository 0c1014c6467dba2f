// The running program's file name and the per-user URL-scheme registrations
// kept in the registry substitute (Software\Classes\<scheme>, with its
// DefaultIcon and shell\open\command sub-keys).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::platform {

// Writes the program's full path into buffer (NUL-terminated) and returns its
// length; 0 on failure. When the path does not fit, the buffer holds what
// fits and the result is `capacity`, as the Windows call reports truncation.
uint32_t GetModuleFileNameW(wchar_t* buffer, uint32_t capacity);
// The whole path; empty when it cannot be read.
std::wstring ModuleFileName();
// Tests: the path the two calls above report (nullopt: the real one).
void SetModuleFileNameForTesting(std::optional<std::wstring> path);

// The key of a scheme under the current user: "Software\Classes\<scheme>".
std::wstring UrlSchemeKey(std::wstring_view scheme);
// The command the shell runs for a link of the scheme (the default value of
// its shell\open\command sub-key), when one is registered.
std::optional<std::wstring> UrlSchemeCommand(std::wstring_view scheme);
// Splits a registered command into the program and its arguments, with "%1"
// replaced by the link, as the shell does when it opens a link.
std::optional<std::wstring> UrlSchemeProgram(std::wstring_view command);

}  // namespace pelora::platform
