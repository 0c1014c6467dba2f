/*
 * Answers a file pick from a process-wide, mutex-guarded handler, and gives nothing without an
 * owner window, without a handler, or when the filter does not offer the chosen extension.
 */
#include "platform/file_picker.h"

#include <mutex>

namespace pelora::platform {

namespace {
std::mutex g_file_picker_mu;
FileOpenPicker::PickHandler g_handler;

std::wstring LowerAscii(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

// Letter case is ignored for A to Z only, so ".PNG" passes a ".png" filter; an empty filter or "*"
// admits any file.
bool Offered(const std::vector<std::wstring>& filter, const std::filesystem::path& file) {
  if (filter.empty()) return true;
  const std::wstring ext = LowerAscii(file.extension().wstring());
  for (const auto& f : filter)
    if (f == L"*" || LowerAscii(f) == ext) return true;
  return false;
}
}  // namespace

IAsyncOperation<std::optional<std::filesystem::path>> FileOpenPicker::PickSingleFileAsync() const {
  if (owner_ == 0) co_return std::nullopt;
  PickHandler handler;
  {
    // Copied out so the handler runs unlocked and may itself call SetPickHandlerForTesting without
    // deadlock.
    std::lock_guard lk(g_file_picker_mu);
    handler = g_handler;
  }
  if (!handler) co_return std::nullopt;
  std::optional<std::filesystem::path> chosen = handler(*this);
  if (chosen && !Offered(filter_, *chosen)) co_return std::nullopt;
  co_return chosen;
}

void FileOpenPicker::SetPickHandlerForTesting(PickHandler handler) {
  std::lock_guard lk(g_file_picker_mu);
  g_handler = std::move(handler);
}

}  // namespace pelora::platform
