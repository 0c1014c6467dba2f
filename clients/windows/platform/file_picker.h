// The file-open picker: the system dialog in which the user chooses one file
// to open, owned by a window. Headless there is nobody to choose, so a pick
// ends as a cancelled one unless a test has said what the user picks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/async.h"

namespace pelora::platform {

enum class PickerViewMode { List, Thumbnail };
enum class PickerLocationId { DocumentsLibrary, ComputerFolder, Desktop, Downloads, PicturesLibrary, Unspecified };

class FileOpenPicker {
 public:
  PickerViewMode ViewMode() const { return view_; }
  void ViewMode(PickerViewMode v) { view_ = v; }
  PickerLocationId SuggestedStartLocation() const { return start_; }
  void SuggestedStartLocation(PickerLocationId l) { start_ = l; }
  // The extensions offered, each with its dot (".png"), in the order shown.
  std::vector<std::wstring>& FileTypeFilter() { return filter_; }
  const std::vector<std::wstring>& FileTypeFilter() const { return filter_; }
  // The native handle of the window that owns the dialog; 0 leaves it unowned.
  void InitializeWithWindow(uint64_t windowHandle) { owner_ = windowHandle; }
  uint64_t OwnerWindow() const { return owner_; }

  // The chosen file, or nothing when the user cancels. Without an owning
  // window no dialog is shown and nothing comes back. A chosen file whose
  // extension the filter does not offer is refused, as the dialog would not
  // have listed it.
  IAsyncOperation<std::optional<std::filesystem::path>> PickSingleFileAsync() const;

  // What "the user" picks in this process: the handler sees the picker as it
  // was set up and gives the chosen path or nothing. An empty handler puts
  // back the headless answer (cancelled).
  using PickHandler = std::function<std::optional<std::filesystem::path>(const FileOpenPicker&)>;
  static void SetPickHandlerForTesting(PickHandler handler);

 private:
  PickerViewMode view_ = PickerViewMode::List;
  PickerLocationId start_ = PickerLocationId::Unspecified;
  std::vector<std::wstring> filter_;
  uint64_t owner_ = 0;
};

}  // namespace pelora::platform
