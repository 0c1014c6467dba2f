/*
 * Turns the exception being handled into one line of text and writes it to standard error, with
 * wide text converted to UTF-8 on the way; under NDEBUG both output functions do nothing.
 */
#include "platform/debug.h"

#include <cstdio>
#include <cwchar>
#include <exception>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/strings.h"

namespace pelora::platform {

void OutputDebugStringA(std::string_view utf8) {
#ifdef NDEBUG
  (void)utf8;
#else
  static std::mutex mu;
  std::string line(utf8);
  // Tests for empty first, as back() on an empty string is undefined.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lk(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
#endif
}

void OutputDebugString(std::wstring_view text) {
#ifdef NDEBUG
  (void)text;
#else
  OutputDebugStringA(to_utf8(text));
#endif
}

namespace {

std::wstring code_text(int32_t code) {
  wchar_t text[16];
  // A negative code prints as its unsigned bits: -2147024891 gives 0x80070005, ten characters and
  // the terminator within the 16.
  std::swprintf(text, 16, L"0x%08X", static_cast<uint32_t>(code));
  return text;
}

}  // namespace

std::wstring describe_current_exception(ErrorDetail detail) {
  if (detail == ErrorDetail::CodeOnly) return code_text(to_hresult());
  try {
    // Rethrows to sort the error by type; with none being handled, this ends the process.
    throw;
  } catch (const hresult_error& e) {
    const std::wstring message = e.message();
    return message.empty() ? code_text(e.code()) : code_text(e.code()) + L" " + message;
  } catch (const std::exception& e) {
    return to_wide(e.what());
  } catch (...) {
    return L"unknown";
  }
}

void log_current_exception(std::wstring_view where, ErrorDetail detail) noexcept {
  try {
    // Built in release builds too, and its allocations may throw, which noexcept would turn into
    // termination without the catch.
    OutputDebugString(std::wstring(where) + L": " + describe_current_exception(detail));
  } catch (...) {
    // No room for the line: the boundary holds all the same.
  }
}

}  // namespace pelora::platform
