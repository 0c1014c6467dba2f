// STAND-IN helper: the page that a screen area not built yet shows.
#pragma once

#include "PeloraWindows/app/App.h"

namespace PeloraWindows::implementation {

// A page column with the page header and one card saying the page is on its way.
Ref<xaml::StackPanel> StubPage(App& app, const std::wstring& title, const std::wstring& subtitle);

}  // namespace PeloraWindows::implementation
