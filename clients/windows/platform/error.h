// Errors raised by failing platform calls: an HRESULT-like code and a message.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace pelora::platform {

// The codes our platform layer raises. Values follow the Windows conventions so
// that code and logs read the same on every build.
inline constexpr int32_t S_OK = 0;
inline constexpr int32_t S_FALSE = 1;
inline constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
inline constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t E_OUTOFMEMORY = static_cast<int32_t>(0x8007000Eu);
inline constexpr int32_t E_NOTIMPL = static_cast<int32_t>(0x80004001u);
inline constexpr int32_t E_POINTER = static_cast<int32_t>(0x80004003u);
inline constexpr int32_t E_ABORT = static_cast<int32_t>(0x80004004u);
inline constexpr int32_t E_UNEXPECTED = static_cast<int32_t>(0x8000FFFFu);
inline constexpr int32_t E_ACCESSDENIED = static_cast<int32_t>(0x80070005u);
inline constexpr int32_t E_BOUNDS = static_cast<int32_t>(0x8000000Bu);
inline constexpr int32_t E_ILLEGAL_METHOD_CALL = static_cast<int32_t>(0x8000000Eu);
inline constexpr int32_t E_ILLEGAL_STATE_CHANGE = static_cast<int32_t>(0x8000000Du);
inline constexpr int32_t E_CANCELED = static_cast<int32_t>(0x800704C7u);   // operation canceled
inline constexpr int32_t E_TIMEOUT = static_cast<int32_t>(0x800705B4u);    // operation timed out
inline constexpr int32_t E_NOT_FOUND = static_cast<int32_t>(0x80070490u);  // element not found
inline constexpr int32_t E_FILE_NOT_FOUND = static_cast<int32_t>(0x80070002u);
inline constexpr int32_t E_NO_TASK_QUEUE = static_cast<int32_t>(0x80070F03u);  // dispatcher queue is gone

// A Win32 error code as an HRESULT (facility 7), as HRESULT_FROM_WIN32 does.
constexpr int32_t hresult_from_win32(uint32_t code) noexcept {
  return code == 0 ? S_OK : static_cast<int32_t>((code & 0xFFFFu) | 0x80070000u);
}
// The Win32 error code the platform gives for what a POSIX error number
// means (EIO -> ERROR_IO_DEVICE, ENOSPC -> ERROR_DISK_FULL, ...); 0 for 0 and
// for a number our table does not know.
uint32_t win32_from_errno(int err) noexcept;
// The HRESULT of a POSIX error number: hresult_from_win32 of its Win32 code,
// so a code means one thing whatever layer raised it. A number without a
// Win32 code gives E_FAIL; 0 gives S_OK.
int32_t hresult_from_errno(int err) noexcept;
constexpr bool failed(int32_t hr) noexcept { return hr < 0; }
constexpr bool succeeded(int32_t hr) noexcept { return hr >= 0; }

class hresult_error : public std::exception {
 public:
  hresult_error() noexcept : hresult_error(E_FAIL) {}
  explicit hresult_error(int32_t code) noexcept;
  hresult_error(int32_t code, std::wstring message);
  hresult_error(const hresult_error&) = default;
  hresult_error& operator=(const hresult_error&) = default;
  ~hresult_error() override;

  int32_t code() const noexcept { return code_; }
  std::wstring message() const { return message_; }
  // The message in UTF-8 (computed once at construction).
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  int32_t code_;
  std::wstring message_;
  std::string what_;
};

// Typed forms, so callers can catch the cases they handle.
struct hresult_canceled : hresult_error {
  hresult_canceled() : hresult_error(E_CANCELED, L"The operation was canceled.") {}
};
struct hresult_illegal_method_call : hresult_error {
  explicit hresult_illegal_method_call(std::wstring m = L"A method was called at an unexpected time.")
      : hresult_error(E_ILLEGAL_METHOD_CALL, std::move(m)) {}
};
struct hresult_invalid_argument : hresult_error {
  explicit hresult_invalid_argument(std::wstring m = L"The parameter is incorrect.")
      : hresult_error(E_INVALIDARG, std::move(m)) {}
};
struct hresult_out_of_bounds : hresult_error {
  explicit hresult_out_of_bounds(std::wstring m = L"The index is out of bounds.")
      : hresult_error(E_BOUNDS, std::move(m)) {}
};
struct hresult_not_implemented : hresult_error {
  explicit hresult_not_implemented(std::wstring m = L"Not implemented.") : hresult_error(E_NOTIMPL, std::move(m)) {}
};
struct hresult_access_denied : hresult_error {
  explicit hresult_access_denied(std::wstring m = L"Access is denied.") : hresult_error(E_ACCESSDENIED, std::move(m)) {}
};

// The generic text for a code ("Unspecified error" for E_FAIL, ...).
std::wstring message_for_code(int32_t code);

// Throws hresult_error(code) when code is a failure.
inline void check_hresult(int32_t code) {
  if (failed(code)) throw hresult_error(code);
}
// Throws hresult_error for errno `err` with the system text and `what` in front.
[[noreturn]] void throw_errno(int err, const std::wstring& what = {});

// Inside a catch block: the HRESULT of the exception being handled
// (hresult_error's code, E_OUTOFMEMORY for bad_alloc, E_FAIL otherwise).
int32_t to_hresult() noexcept;
// Inside a catch block: a readable text of the exception being handled.
std::wstring current_exception_message();

}  // namespace pelora::platform
