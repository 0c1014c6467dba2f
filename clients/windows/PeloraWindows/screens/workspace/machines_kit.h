// Small pieces the machine screens share: a grid column helper and the
// values of one attach dialog.
#pragma once

#include <string>
#include <vector>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/palette.h"
#include "platform/ui/overlays.h"

namespace pelora::ui {

// Appends a one-star column to the grid and puts the element in it.
void AppendStarColumn(const xaml::Ref<xaml::Grid>& grid, const xaml::Ref<xaml::UIElement>& element);

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

// Whether `text` holds `word` (the machine rules lower both first where case does not count).
inline bool Has(const std::wstring& text, const wchar_t* word) { return text.find(word) != std::wstring::npos; }

// The values one attach dialog shares between its body, its two renderers and
// its handlers. Handlers hold it weakly, so closing the dialog frees it.
struct App::AttachDialogState {
  std::wstring workspaceId;
  int32_t selectedVram = 0;
  std::wstring sizeId;
  int32_t chosenVersion = 0;
  int32_t currentVersion = 0;  // fixed for the dialog
  std::vector<pelora::orchestrator::EnvVersion> versions;
  int32_t nextVersion = 1;  // fixed for the dialog
  bool expanded = false;
  bool saveFirst = false;
  bool open = true;
  // Read by the save-and-attach wait off the UI thread.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  bool attached = false;
  std::weak_ptr<xaml::ContentDialog> dialog;
  Ref<xaml::TextBlock> intro;
  Ref<xaml::TextBox> nameBox;
  Ref<xaml::Grid> vramRow;
  Ref<xaml::Grid> ramRow;
  Ref<xaml::StackPanel> envPanel;
  Ref<xaml::Border> notice;
  Ref<xaml::TextBlock> noticeTitle;
  Ref<xaml::TextBlock> noticeBody;
  Ref<xaml::TextBlock> errorLine;
  Ref<xaml::TextBlock> infoLine;
  Ref<xaml::Button> saveButton;
  Ref<xaml::ScrollViewer> scroller;
};

}  // namespace PeloraWindows::implementation
