#include "platform/error.h"

#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>

#include "platform/strings.h"

namespace pelora::platform {

hresult_error::hresult_error(int32_t code) noexcept : code_(code) {
  try {
    message_ = message_for_code(code);
    what_ = to_utf8(message_);
  } catch (...) {
  }
}

hresult_error::hresult_error(int32_t code, std::wstring message)
    : code_(code), message_(message.empty() ? message_for_code(code) : std::move(message)) {
  what_ = to_utf8(message_);
}

hresult_error::~hresult_error() = default;

std::wstring message_for_code(int32_t code) {
  switch (code) {
    case S_OK:
      return L"The operation completed successfully.";
    case E_FAIL:
      return L"Unspecified error";
    case E_INVALIDARG:
      return L"The parameter is incorrect.";
    case E_OUTOFMEMORY:
      return L"Not enough memory resources are available to complete this operation.";
    case E_NOTIMPL:
      return L"Not implemented";
    case E_POINTER:
      return L"Invalid pointer";
    case E_ABORT:
      return L"Operation aborted";
    case E_UNEXPECTED:
      return L"Catastrophic failure";
    case E_ACCESSDENIED:
      return L"Access is denied.";
    case E_BOUNDS:
      return L"The operation attempted to access data outside the valid range";
    case E_ILLEGAL_METHOD_CALL:
      return L"A method was called at an unexpected time.";
    case E_ILLEGAL_STATE_CHANGE:
      return L"An illegal state change was requested.";
    case E_CANCELED:
      return L"The operation was canceled by the user.";
    case E_TIMEOUT:
      return L"This operation returned because the timeout period expired.";
    case E_NOT_FOUND:
      return L"Element not found.";
    case E_FILE_NOT_FOUND:
      return L"The system cannot find the file specified.";
    case E_NO_TASK_QUEUE:
      return L"The dispatcher queue has been shut down.";
    default:
      break;
  }
  if ((static_cast<uint32_t>(code) & 0xFFFF0000u) == 0x80070000u) {
    int err = static_cast<int>(static_cast<uint32_t>(code) & 0xFFFFu);
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(err, buf, sizeof buf);
    return to_wide(text ? text : "system error");
  }
  wchar_t buf[32];
  swprintf(buf, 32, L"Error 0x%08X", static_cast<unsigned>(code));
  return buf;
}

void throw_errno(int err, const std::wstring& what) {
  std::wstring text = message_for_code(hresult_from_errno(err));
  if (!what.empty()) text = what + L": " + text;
  throw hresult_error(hresult_from_errno(err), std::move(text));
}

int32_t to_hresult() noexcept {
  try {
    throw;
  } catch (const hresult_error& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::invalid_argument&) {
    return E_INVALIDARG;
  } catch (const std::out_of_range&) {
    return E_BOUNDS;
  } catch (...) {
    return E_FAIL;
  }
}

std::wstring current_exception_message() {
  try {
    throw;
  } catch (const hresult_error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return to_wide(e.what());
  } catch (...) {
    return L"Unknown error";
  }
}

}  // namespace pelora::platform
