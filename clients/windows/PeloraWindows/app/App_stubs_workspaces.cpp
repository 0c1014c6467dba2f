// STAND-IN for the machine screens: replace this file when they land. The
// workspace page, its watches and actions live in screens/workspace/.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"
#include "PeloraWindows/app/text_blocks.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

Ref<xaml::StackPanel> StubPage(App& app, const std::wstring& title, const std::wstring& subtitle) {
  auto page = make<xaml::StackPanel>();
  page->Spacing(24);
  page->Padding({40, 32, 40, 40});
  page->Children().Append(app.PageHeader(title, subtitle));
  auto card = Card();
  card->Padding(xaml::ThicknessUniform(24));
  card->Child(Text(L"This page is on its way.", 14, MutedText()));
  page->Children().Append(card);
  return page;
}

}  // namespace PeloraWindows::implementation
