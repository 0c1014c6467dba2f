// Debugger output: a line for the developer, written to standard error in
// debug builds and dropped in release builds.
#pragma once

#include <string>
#include <string_view>

namespace pelora::platform {

void OutputDebugString(std::wstring_view text);
void OutputDebugStringA(std::string_view utf8);

// How much of a caught error a log line may carry. CodeOnly is for code that
// handles what the user typed or a secret, which a message may quote.
enum class ErrorDetail { CodeAndMessage, CodeOnly };

// Inside a catch block: what is being handled, for a log line. A platform
// error gives its HRESULT and message ("0x80070005 Access is denied."), a
// standard exception its what(), anything else "unknown"; with CodeOnly, the
// HRESULT alone (to_hresult()).
std::wstring describe_current_exception(ErrorDetail detail = ErrorDetail::CodeAndMessage);
// Inside a catch block at a boundary no error may cross (an event handler, a
// queued task, a thread's body, a library's callback): writes
// "`where`: <describe_current_exception(detail)>" to the debugger output.
// Never throws, so the boundary stays one.
void log_current_exception(std::wstring_view where, ErrorDetail detail = ErrorDetail::CodeAndMessage) noexcept;

}  // namespace pelora::platform
