// POSIX error numbers become the platform's Win32 codes through one table, so
// a code read anywhere (a log, a caller's comparison, the text shown) means
// one thing: EIO is an I/O device error, never "Access is denied.".
#include "platform/error.h"

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/debug.h"

using namespace pelora::platform;

namespace {

struct ErrnoCase {
  int err;
  uint32_t win32;
  const wchar_t* text;
};

const ErrnoCase kCases[] = {
    {EIO, 1117, L"The request could not be performed because of an I/O device error."},
    {ENOENT, 2, L"The system cannot find the file specified."},
    {EACCES, 5, L"Access is denied."},
    {EPERM, 5, L"Access is denied."},
    {ENOSPC, 112, L"There is not enough space on the disk."},
    {EEXIST, 183, L"Cannot create a file when that file already exists."},
    {ENOTEMPTY, 145, L"The directory is not empty."},
    {EINVAL, 87, L"The parameter is incorrect."},
    {ENOMEM, 14, L"Not enough memory resources are available to complete this operation."},
    {EBADF, 6, L"The handle is invalid."},
    {ENAMETOOLONG, 206, L"The filename or extension is too long."},
    {EPIPE, 109, L"The pipe has been ended."},
    {EADDRINUSE, 10048,
     L"Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {ECONNREFUSED, 10061, L"No connection could be made because the target machine actively refused it."},
};

TEST(ErrnoCodes, EachErrorNumberBecomesItsWin32CodeWithThePlatformsText) {
  for (const ErrnoCase& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(win32_from_errno(c.err), c.win32);
    const int32_t hr = hresult_from_errno(c.err);
    EXPECT_EQ(static_cast<uint32_t>(hr), 0x80070000u | c.win32);
    EXPECT_EQ(hr, hresult_from_win32(c.win32));
    EXPECT_EQ(message_for_code(hr), c.text);
    try {
      throw_errno(c.err, L"open x");
    } catch (...) {
      EXPECT_EQ(to_hresult(), hr);
      EXPECT_EQ(current_exception_message(), std::wstring(L"open x: ") + c.text);
    }
  }
  // The codes the layer names itself are the same codes.
  EXPECT_EQ(hresult_from_errno(ENOENT), E_FILE_NOT_FOUND);
  EXPECT_EQ(hresult_from_errno(EACCES), E_ACCESSDENIED);
  EXPECT_EQ(hresult_from_errno(EINVAL), E_INVALIDARG);
  EXPECT_EQ(hresult_from_errno(ENOMEM), E_OUTOFMEMORY);
}

TEST(ErrnoCodes, NoTwoMeaningsAndAnUnknownNumberIsAFailureWithTheSystemsText) {
  // EIO (5) and EACCES (13) once landed on ERROR_ACCESS_DENIED (5) and
  // ERROR_INVALID_DATA (13) by their numbers alone.
  EXPECT_NE(hresult_from_errno(EIO), E_ACCESSDENIED);
  EXPECT_NE(hresult_from_errno(EACCES), static_cast<int32_t>(0x8007000Du));
  EXPECT_EQ(hresult_from_errno(0), S_OK);
  EXPECT_EQ(win32_from_errno(0), 0u);
  // A number without a Win32 code (EDOM) fails as E_FAIL and keeps its text.
  EXPECT_EQ(win32_from_errno(EDOM), 0u);
  EXPECT_EQ(hresult_from_errno(EDOM), E_FAIL);
  try {
    throw_errno(EDOM, L"compute");
  } catch (...) {
    EXPECT_EQ(to_hresult(), E_FAIL);
    EXPECT_EQ(current_exception_message(), L"compute: Numerical argument out of domain");
  }
}

// What a boundary's log line names: a platform error by its code and message,
// a standard exception by what(), anything else as unknown; where the message
// may quote a secret, the code alone.
TEST(CurrentException, ADescriptionNamesTheCodeAndMessageOrWhatOrUnknown) {
  const struct {
    std::function<void()> raise;
    std::wstring expected, code_only;
  } cases[] = {
      {[] { throw hresult_error(E_ACCESSDENIED, L"Wrong password: hunter2"); }, L"0x80070005 Wrong password: hunter2",
       L"0x80070005"},
      {[] { throw hresult_canceled(); }, L"0x800704C7 The operation was canceled.", L"0x800704C7"},
      {[] { throw std::runtime_error("broken pipe"); }, L"broken pipe", L"0x80004005"},
      {[] { throw 7; }, L"unknown", L"0x80004005"},
  };
  for (const auto& c : cases) {
    std::wstring described, code_only;
    try {
      c.raise();
    } catch (...) {
      described = describe_current_exception();
      code_only = describe_current_exception(ErrorDetail::CodeOnly);
      log_current_exception(L"error test");  // never throws, whatever was caught
    }
    EXPECT_EQ(described, c.expected);
    EXPECT_EQ(code_only, c.code_only);
  }
}

}  // namespace
