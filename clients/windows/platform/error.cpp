/*
 * Translates failures between three forms: POSIX error numbers, HRESULT codes and readable text.
 * Two constant tables drive it, one from errno to Win32 code and one from Win32 code to text, so a
 * number becomes a Win32 code, then an HRESULT, and the text is looked up again from the HRESULT's
 * low 16 bits. throw_errno takes that path and raises an hresult_error, whose constructors fill in
 * missing text. to_hresult and current_exception_message turn a caught exception back into a code
 * or a text, and work only while one is being handled.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <new>
#include <stdexcept>

#include "platform/strings.h"

namespace pelora::platform {

namespace {

// The Win32 codes POSIX error numbers stand for, and the texts the platform
// gives for them. One table, so a code read anywhere means one thing.
struct Win32Code {
  uint32_t code;
  const wchar_t* text;
};
// Searched from the top for an exact code. Each code that kErrnoCodes yields has a row here, so a
// new mapping there needs its text here too; without it the message falls back to the bare
// hexadecimal code.
constexpr Win32Code kWin32Texts[] = {
    {2, L"The system cannot find the file specified."},                              // ERROR_FILE_NOT_FOUND
    {3, L"The system cannot find the path specified."},                              // ERROR_PATH_NOT_FOUND
    {4, L"The system cannot open the file."},                                        // ERROR_TOO_MANY_OPEN_FILES
    {5, L"Access is denied."},                                                       // ERROR_ACCESS_DENIED
    {6, L"The handle is invalid."},                                                  // ERROR_INVALID_HANDLE
    {14, L"Not enough memory resources are available to complete this operation."},  // ERROR_OUTOFMEMORY
    {17, L"The system cannot move the file to a different disk drive."},             // ERROR_NOT_SAME_DEVICE
    {19, L"The media is write protected."},                                          // ERROR_WRITE_PROTECT
    {25, L"The drive cannot locate a specific area or track on the disk."},          // ERROR_SEEK
    {32,
     L"The process cannot access the file because it is being used by another process."},  // ERROR_SHARING_VIOLATION
    {50, L"The request is not supported."},                                                // ERROR_NOT_SUPPORTED
    {55, L"The specified network resource or device is no longer available."},             // ERROR_DEV_NOT_EXIST
    {87, L"The parameter is incorrect."},                                                  // ERROR_INVALID_PARAMETER
    {109, L"The pipe has been ended."},                                                    // ERROR_BROKEN_PIPE
    {112, L"There is not enough space on the disk."},                                      // ERROR_DISK_FULL
    {122, L"The data area passed to a system call is too small."},                         // ERROR_INSUFFICIENT_BUFFER
    {128, L"There are no child processes to wait for."},                                   // ERROR_WAIT_NO_CHILDREN
    {145, L"The directory is not empty."},                                                 // ERROR_DIR_NOT_EMPTY
    {170, L"The requested resource is in use."},                                           // ERROR_BUSY
    {183, L"Cannot create a file when that file already exists."},                         // ERROR_ALREADY_EXISTS
    {206, L"The filename or extension is too long."},                                      // ERROR_FILENAME_EXCED_RANGE
    {223, L"The file size exceeds the limit allowed and cannot be saved."},                // ERROR_FILE_TOO_LARGE
    {267, L"The directory name is invalid."},                                              // ERROR_DIRECTORY
    {362, L"The cloud file provider is not running."},                   // ERROR_CLOUD_FILE_PROVIDER_NOT_RUNNING
    {376, L"The file is not a cloud file."},                             // ERROR_NOT_A_CLOUD_FILE
    {380, L"The file is not in sync with the cloud."},                   // ERROR_CLOUD_FILE_NOT_IN_SYNC
    {391, L"The operation cannot be performed on cloud files in use."},  // ERROR_CLOUD_FILE_IN_USE
    {995, L"The I/O operation has been aborted because of either a thread exit or an application request."},
    {1117, L"The request could not be performed because of an I/O device error."},  // ERROR_IO_DEVICE
    {1142,
     L"An attempt was made to create more links on a file than the file system supports."},  // ERROR_TOO_MANY_LINKS
    {1921, L"The name of the file cannot be resolved by the system."},                // ERROR_CANT_RESOLVE_FILENAME
    {10035, L"A non-blocking socket operation could not be completed immediately."},  // WSAEWOULDBLOCK
    {10048, L"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, L"The requested address is not valid in its context."},                           // WSAEADDRNOTAVAIL
    {10051, L"A socket operation was attempted to an unreachable network."},                  // WSAENETUNREACH
    {10053, L"An established connection was aborted by the software in your host machine."},  // WSAECONNABORTED
    {10054, L"An existing connection was forcibly closed by the remote host."},               // WSAECONNRESET
    {10057, L"A request to send or receive data was disallowed because the socket is not connected."},  // WSAENOTCONN
    {10060,
     L"A connection attempt failed because the connected party did not properly respond after a period of "
     L"time, or established connection failed because connected host has failed to respond."},  // WSAETIMEDOUT
    {10061, L"No connection could be made because the target machine actively refused it."},    // WSAECONNREFUSED
    {10065, L"A socket operation was attempted to an unreachable host."},                       // WSAEHOSTUNREACH
};

struct ErrnoCode {
  int err;
  uint32_t win32;
};
// Several numbers may share one code, as EPERM, EACCES and EISDIR all give 5, so a code cannot be
// turned back into its errno. No row may map to 0, which win32_from_errno returns for a number it
// does not find.
constexpr ErrnoCode kErrnoCodes[] = {
    {EPERM, 5},
    {ENOENT, 2},
    {EINTR, 995},
    {EIO, 1117},
    {ENXIO, 55},
    {EBADF, 6},
    {ECHILD, 128},
    {EAGAIN, 10035},
    {ENOMEM, 14},
    {EACCES, 5},
    {EBUSY, 170},
    {EEXIST, 183},
    {EXDEV, 17},
    {ENODEV, 55},
    {ENOTDIR, 267},
    {EISDIR, 5},
    {EINVAL, 87},
    {ENFILE, 4},
    {EMFILE, 4},
    {ETXTBSY, 32},
    {EFBIG, 223},
    {ENOSPC, 112},
    {ESPIPE, 25},
    {EROFS, 19},
    {EMLINK, 1142},
    {EPIPE, 109},
    {ENAMETOOLONG, 206},
    {ENOSYS, 50},
    {ENOTEMPTY, 145},
    {ELOOP, 1921},
    {EOPNOTSUPP, 50},
    {EDQUOT, 112},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETUNREACH, 10051},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {ENOTCONN, 10057},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},
    {EHOSTUNREACH, 10065},
};

const wchar_t* win32_text(uint32_t code) {
  for (const Win32Code& c : kWin32Texts)
    if (c.code == code) return c.text;
  return nullptr;
}

}  // namespace

uint32_t win32_from_errno(int err) noexcept {
  for (const ErrnoCode& c : kErrnoCodes)
    if (c.err == err) return c.win32;
  return 0;
}

int32_t hresult_from_errno(int err) noexcept {
  // Zero is tested first because win32_from_errno returns 0 both for no error and for an unknown
  // number; without this line success would come out as E_FAIL. ENOENT, in contrast, gives 2 and
  // so 0x80070002, the value of E_FILE_NOT_FOUND.
  if (err == 0) return S_OK;
  const uint32_t code = win32_from_errno(err);
  return code ? hresult_from_win32(code) : E_FAIL;
}

// The constructor is noexcept while building the strings can throw, so a std::exception stops here
// instead of ending the process. If only the UTF-8 conversion fails, message_ is still filled
// while what() gives an empty string.
hresult_error::hresult_error(int32_t code) noexcept : code_(code) {
  try {
    message_ = message_for_code(code);
    what_ = to_utf8(message_);
  } catch (const std::exception&) {
    // No room for the text: the code alone still says what failed.
  }
}

// An empty message is replaced by the generic text of the code. Unlike the one-argument form this
// one may throw, for instance std::bad_alloc when a string cannot be allocated.
hresult_error::hresult_error(int32_t code, std::wstring message)
    : code_(code), message_(message.empty() ? message_for_code(code) : std::move(message)) {
  what_ = to_utf8(message_);
}

// Defined here rather than in the class, so that this source file is the one that emits the
// class's vtable.
hresult_error::~hresult_error() = default;

std::wstring message_for_code(int32_t code) {
  // Named codes are matched before the table. Some need their own case because no table row covers
  // them: E_TIMEOUT is 0x800705B4, whose low bits, 1460, have no row, and E_BOUNDS is not in
  // facility 7 at all.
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
  // A Win32 code (facility 7) has the platform's text; its low bits are no
  // POSIX error number.
  if ((static_cast<uint32_t>(code) & 0xFFFF0000u) == 0x80070000u)
    if (const wchar_t* text = win32_text(static_cast<uint32_t>(code) & 0xFFFFu)) return text;
  // Anything else is shown in hexadecimal, such as S_FALSE as "Error 0x00000001". That takes 16
  // characters and a terminator, so 32 is enough.
  wchar_t buf[32];
  swprintf(buf, 32, L"Error 0x%08X", static_cast<unsigned>(code));
  return buf;
}

// err must be nonzero, since 0 would be thrown carrying S_OK. With ENOENT and the prefix "Cannot
// open", the error has code 0x80070002 and the text "Cannot open: The system cannot find the file
// specified."
void throw_errno(int err, const std::wstring& what) {
  const int32_t code = hresult_from_errno(err);
  std::wstring text;
  // Asks for the Win32 code and not the HRESULT: an unmapped number becomes E_FAIL, whose generic
  // "Unspecified error" would hide what the system can say about it.
  if (win32_from_errno(err) != 0) {
    text = message_for_code(code);
  } else {
    // A number without a Win32 code keeps the system's own text.
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* sys = strerror_r(err, buf, sizeof buf);
    text = to_wide(sys ? sys : "system error");
  }
  if (!what.empty()) text = what + L": " + text;
  throw hresult_error(code, std::move(text));
}

int32_t to_hresult() noexcept {
  try {
    // Rethrows the exception being handled so the catch clauses can sort it by type; with none
    // being handled this ends the process through std::terminate.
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
    // Other types land here, including std::filesystem::filesystem_error, whose own error code is
    // not carried over.
    return E_FAIL;
  }
}

std::wstring current_exception_message() {
  try {
    throw;
  } catch (const hresult_error& e) {
    // This clause must precede the one for std::exception, the base class of hresult_error; the
    // wide message is then returned directly, not converted back from UTF-8.
    return e.message();
  } catch (const std::exception& e) {
    return to_wide(e.what());
  } catch (...) {
    return L"Unknown error";
  }
}

}  // namespace pelora::platform
