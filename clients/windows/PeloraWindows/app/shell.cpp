// The signed-in shell: page switcher, sidebar, navigation items, user footer
// and the page mount; and the window functions.
#include "PeloraWindows/app/shell.h"

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/text_blocks.h"
#include "platform/debug.h"

namespace pelora::shell {

// Without a native handle nothing is stored for later, so a call made too early has to be repeated
// once the handle exists.
void SetWindowIcon(const xaml::Ref<xaml::Window>& window) {
  if (!window || window->NativeHandle() == 0) return;
  window->BigIcon = kIconResource;
  window->SmallIcon = kIconResource;
}

// A window at 144 DPI gives 1.5 and one at 96 gives 1.0. A DPI of 0 is caught before the division,
// because a caller that multiplies by the result would otherwise get sizes of 0.
double WindowScale(const xaml::Ref<xaml::Window>& window) {
  if (!window || window->NativeHandle() == 0 || window->Dpi() == 0) return 1.0;
  return window->Dpi() / 96.0;
}

void BringToFront(const xaml::Ref<xaml::Window>& window) {
  if (!window || window->NativeHandle() == 0) return;
  // Restoring comes before the move to the foreground, so the window is no longer minimised when
  // it gets there. The cast gives null for a presenter of another kind; the restore is then
  // skipped and the foreground call still runs.
  if (window->IsMinimized())
    if (auto p = xaml::as<xaml::OverlappedPresenter>(window->AppWindow()->Presenter())) p->Restore();
  window->BringToForeground_();
}

}  // namespace pelora::shell

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {
Color LineRole() { return LineColor(); }
}  // namespace

// These strings are screen keys for analytics and also what IsWorkspaceGroupPage compares, so
// changing one here means changing it there too. A value outside the enumeration falls to the same
// key as Workspace.
std::wstring App::ScreenName(Page page) {
  switch (page) {
    case Page::Machines:
      return L"machines";
    case Page::Snapshots:
      return L"snapshots";
    case Page::Jobs:
      return L"jobs";
    case Page::Files:
      return L"files";
    case Page::Billing:
      return L"billing";
    case Page::People:
      return L"people";
    case Page::Referrals:
      return L"referrals";
    case Page::Settings:
      return L"settings";
    default:
      return L"workspace";
  }
}

// Compares with the last key only, so rebuilding the same page reports nothing, while going from
// jobs to files and back to jobs reports three events.
void App::NoteScreen(const std::wstring& key) {
  if (key == LastScreen) return;
  LastScreen = key;
  TrackEvent(L"screen_open", {{L"screen", key}});
}

// An organisation list that has not loaded yet gives false. The shell therefore treats a user as
// having no organisation only once an empty list has really arrived.
bool App::HasNoOrg() const { return OrgList.loaded && OrgList.orgs.empty(); }

// True only for a user without an organisation. A page with no name of its own counts as part of
// the group, because ScreenName calls it "workspace".
bool App::IsWorkspaceGroupPage(bool noOrg, Page page) {
  if (!noOrg) return false;
  auto key = ScreenName(page);
  return key == L"workspace" || key == L"machines" || key == L"snapshots" || key == L"jobs" || key == L"files";
}

// Rebuilds the whole shell, sidebar and page, instead of updating what is there. The builders rely
// on the state set before them: CurrentPage names the page and PageHost is already in the tree.
void App::ShowSection(Page page) {
  // The redirect comes before anything uses the page, so CurrentPage, the sidebar's selection and
  // the builder chosen below agree. Without an organisation, a request for Billing, for example,
  // ends on Workspace.
  if (HasNoOrg() && page != Page::Settings) page = Page::Workspace;
  ClearWatchers();
  ShellState = 1;
  RootGrid->Children().Clear();
  CurrentPage = page;
  if (page != Page::Workspace) NoteScreen(ScreenName(page));

  auto shell = make<xaml::Grid>();
  shell->AddColumn(xaml::GridLengthPixels(240));
  shell->AddColumn(xaml::GridLengthStar(1));
  // The sidebar gets a host of its own so that RefreshSidebar can swap it without touching the
  // page beside it.
  SidebarHost = make<xaml::Grid>();
  SidebarHost->Children().Append(BuildSidebar(page));
  shell->Children().Append(SidebarHost);
  PageHost = make<xaml::Grid>();
  PageHost->Background(Brush(PageBackground()));
  xaml::Grid::SetColumn(PageHost, 1);
  shell->Children().Append(PageHost);
  RootGrid->Children().Append(shell);

  // Workspace and Snapshots share one builder, told apart by its flag. Both arrive here with
  // CurrentPage already set.
  switch (page) {
    case Page::Workspace:
      BuildWorkstationPage(false);
      break;
    case Page::Machines:
      BuildMachinesPage();
      break;
    case Page::Snapshots:
      BuildWorkstationPage(true);
      break;
    case Page::Jobs:
      BuildJobsPage();
      break;
    case Page::Files:
      BuildFilesPage();
      break;
    case Page::Billing:
      BuildBillingPage();
      break;
    case Page::People:
      BuildPeoplePage();
      break;
    case Page::Referrals:
      BuildReferralsPage();
      break;
    case Page::Settings:
      BuildSettingsPage();
      break;
    default:
      break;  // no builder
  }
}

// Replaces whatever PageHost shows, so it needs a shell built by ShowSection and a page that is
// not null.
void App::MountPage(const Ref<xaml::FrameworkElement>& page) {
  PageHost->Children().Clear();
  page->MaxWidth(1040);
  auto column = make<xaml::Grid>();
  column->Children().Append(page);
  auto scroller = make<xaml::ScrollViewer>();
  // With horizontal scrolling disabled the content is measured at the width of the view, so long
  // text can wrap or trim there instead of widening the page.
  scroller->HorizontalScrollBarVisibility(xaml::ScrollBarVisibility::Disabled);
  scroller->Content(column);
  PageHost->Children().Append(scroller);
}

// Builds the sidebar again from the current state and leaves the page alone. Before the first
// ShowSection there is no host and the call does nothing.
void App::RefreshSidebar() {
  if (!SidebarHost) return;
  // While a rebuild is barred the request is only remembered, and several requests collapse into
  // one flag. Whoever clears SidebarRebuildBusy has to look at SidebarRefreshPending and call
  // again.
  if (SidebarRebuildBusy) {
    SidebarRefreshPending = true;
    return;
  }
  SidebarRefreshPending = false;
  SidebarHost->Children().Clear();
  SidebarHost->Children().Append(BuildSidebar(CurrentPage));
}

// Reads the organisation list, the selection and the user once, while building. Nothing is bound
// to them, so a later change shows only after RefreshSidebar or another ShowSection.
Ref<xaml::UIElement> App::BuildSidebar(Page current) {
  auto bar = make<xaml::Grid>();
  bar->AddRow(xaml::GridLengthAuto());
  bar->AddRow(xaml::GridLengthAuto());
  // This row stays empty and takes all the spare height, which keeps the footer at the bottom
  // edge.
  bar->AddRow(xaml::GridLengthStar(1));
  bar->AddRow(xaml::GridLengthAuto());
  bar->Background(Brush(SunkenSurface()));
  bar->BorderBrush(Brush(LineRole()));
  bar->BorderThickness({0, 0, 1, 0});

  // Header: the emblem and the product name.
  auto header = make<xaml::StackPanel>();
  header->Orientation(xaml::Orientation::Horizontal);
  header->Spacing(10);
  header->Margin({24, 24, 16, 8});
  auto emblem = make<xaml::Border>();
  emblem->Width(28);
  emblem->Height(28);
  emblem->CornerRadius(xaml::CornerRadiusUniform(8));
  emblem->Background(Brush(Hex(0xD7263D)));
  auto mark = Text(L"P", 16, Hex(0xFFFFFF), xaml::FontWeights::SemiBold);
  mark->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  mark->VerticalAlignment(xaml::VerticalAlignment::Center);
  emblem->Child(mark);
  header->Children().Append(emblem);
  auto name = Text(L"Pelora", 17, TextColor(), xaml::FontWeights::SemiBold);
  name->VerticalAlignment(xaml::VerticalAlignment::Center);
  header->Children().Append(name);
  bar->Children().Append(header);

  bool noOrg = HasNoOrg();
  bool noWorkspace = SelectedWorkspace() == nullptr || noOrg;
  auto nav = make<xaml::StackPanel>();
  nav->Spacing(4);
  nav->Margin({16, 16, 16, 0});
  // The switch is left out without an organisation, and also while the list is still loading and
  // no workspace is known. Workspaces already known are enough to show it before the list arrives.
  if (!noOrg && !(!OrgList.loaded && Workspaces.empty())) nav->Children().Append(BuildWorkspaceSwitch());

  // Workspace stays open in more cases than its neighbours. With the list loaded and nothing
  // selected, an owner with no remembered workspace can still click it; a member who is not the
  // owner cannot, nor can an owner while one is remembered.
  bool workspaceDisabled =
      noWorkspace && OrgList.loaded && !noOrg && (!CurrentOrgIsOwner() || RememberedWorkspace.has_value());
  struct Item {
    const wchar_t* label;
    const wchar_t* glyph;
    Page page;
  };
  const Item group[] = {{L"Workspace", L"\xE7F4", Page::Workspace},
                        {L"Machines", L"\xEEA0", Page::Machines},
                        {L"Snapshots", L"\xE81E", Page::Snapshots},
                        {L"Jobs", L"\xE756", Page::Jobs},
                        {L"Files", L"\xE8B7", Page::Files}};
  for (auto& item : group) {
    // The other four items need a selected workspace and an organisation, so they are disabled
    // while either is lacking.
    bool disabled = item.page == Page::Workspace ? workspaceDisabled : noWorkspace;
    nav->Children().Append(NavItem(item.label, item.glyph, item.page == current, item.page, disabled, noOrg));
  }
  auto divider = make<xaml::Border>();
  divider->Height(1);
  divider->Background(Brush(LineRole()));
  divider->Margin({12, 8, 12, 8});
  nav->Children().Append(divider);
  if (!noOrg) {
    auto orgName = CurrentOrgDisplayName();
    if (!orgName.empty()) {
      auto caption = Text(orgName, 11, MutedText(), xaml::FontWeights::Medium);
      caption->Margin({12, 4, 12, 4});
      caption->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
      nav->Children().Append(caption);
    }
    nav->Children().Append(NavItem(L"Billing", L"\xE8C7", current == Page::Billing, Page::Billing, false, false));
  }
  // Billing above already shows while the list is loading, since noOrg is false then; People waits
  // until the list has loaded.
  if (OrgList.loaded && !noOrg)
    nav->Children().Append(NavItem(L"People", L"\xE716", current == Page::People, Page::People, false, false));
  nav->Children().Append(NavItem(L"Referrals", L"\xF133", current == Page::Referrals, Page::Referrals, false, false));
  nav->Children().Append(NavItem(L"Settings", L"\xE713", current == Page::Settings, Page::Settings, false, false));
  xaml::Grid::SetRow(nav, 1);
  bar->Children().Append(nav);

  auto footer = BuildUserFooter();
  xaml::Grid::SetRow(footer, 3);
  bar->Children().Append(footer);
  return bar;
}

Ref<xaml::Button> App::NavItem(const std::wstring& label, const std::wstring& glyph, bool selected, Page page,
                               bool disabled, bool dimmed) {
  auto b = make<xaml::Button>();
  b->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  b->HorizontalContentAlignment(xaml::HorizontalAlignment::Left);
  b->Padding({12, 9, 12, 9});
  b->CornerRadius(xaml::CornerRadiusUniform(8));
  b->BorderThickness(xaml::ThicknessUniform(0));

  Color glyphColor, labelColor;
  // Selection is tested before the disabled state, so the current page keeps its accent colour
  // even when its item cannot be clicked.
  if (selected) {
    glyphColor = Hex(0xD7263D);
    labelColor = TextColor();
  } else if (disabled) {
    glyphColor = labelColor = FaintText();
  } else {
    glyphColor = labelColor = MutedText();
  }
  auto row = make<xaml::StackPanel>();
  row->Orientation(xaml::Orientation::Horizontal);
  row->Spacing(12);
  row->VerticalAlignment(xaml::VerticalAlignment::Center);
  row->Children().Append(Icon(glyph, 16, glyphColor));
  auto text = Text(label, 14, labelColor, selected ? xaml::FontWeights::SemiBold : xaml::FontWeights::Normal);
  text->VerticalAlignment(xaml::VerticalAlignment::Center);
  row->Children().Append(text);
  b->Content(row);

  SetButtonColors(b, selected ? CardSurface() : Transparent(), CardSurface(), LineColor(), labelColor, Transparent());
  // Dimming changes only the look. Without an organisation the Workspace item is dimmed but still
  // takes clicks.
  if (dimmed) b->Opacity(0.4);
  // A disabled item is returned without a click handler, so enabling the button later would not
  // make it work; the sidebar has to be rebuilt.
  if (disabled) {
    b->IsEnabled(false);
    return b;
  }
  // Weak because the App holds this button through its own tree. The lock in the handler keeps the
  // App alive until the click is done.
  std::weak_ptr<App> weak = get_weak();
  b->Click([weak, page](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    auto app = weak.lock();
    if (!app) return;
    try {
      // The remembered workspace is dropped on a click on the current page too. Such a click does
      // nothing else, so the page keeps its state.
      app->RememberedWorkspace.reset();
      if (page != app->CurrentPage) app->ShowSection(page);
    } catch (...) {
      // Returned to the platform; nothing is shown.
      pelora::platform::log_current_exception(L"shell: section button");
    }
  });
  return b;
}

Ref<xaml::Button> App::BuildUserFooter() {
  auto b = make<xaml::Button>();
  b->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  b->HorizontalContentAlignment(xaml::HorizontalAlignment::Left);
  b->Margin({12, 8, 12, 16});
  b->Padding(xaml::ThicknessUniform(8));
  b->CornerRadius(xaml::CornerRadiusUniform(8));
  b->BorderThickness(xaml::ThicknessUniform(0));
  SetButtonColors(b, Transparent(), CardSurface(), LineColor(), TextColor(), Transparent());

  // The name is read once and used for both the picture and the text, so the two cannot differ
  // within one footer.
  auto name = DisplayName();
  // The picture, then the name and the address in the rest of the sidebar's
  // width, where a long one ends in an ellipsis (a horizontal stack would
  // give them their whole length and cut them at the sidebar's edge).
  auto row = make<xaml::Grid>();
  row->ColumnSpacing(10);
  row->AddColumn(xaml::GridLengthAuto());
  row->AddColumn(xaml::GridLengthStar(1));
  row->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto picture = make<xaml::PersonPicture>();
  picture->Width(28);
  picture->Height(28);
  picture->DisplayName(name);
  row->Children().Append(picture);
  auto column = make<xaml::StackPanel>();
  column->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto nameText = Text(name, 13, TextColor(), xaml::FontWeights::SemiBold);
  nameText->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  column->Children().Append(nameText);
  auto email = Text(SignedInEmail(), 12, FaintText(), xaml::FontWeights::Normal);
  email->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  column->Children().Append(email);
  xaml::Grid::SetColumn(column, 1);
  row->Children().Append(column);
  b->Content(row);

  auto menu = make<xaml::MenuFlyout>();
  auto signOut = make<xaml::MenuFlyoutItem>();
  signOut->Text(L"Sign out");
  // The item lives in the App's own tree: a strong reference here would keep
  // the App, and with it every control, alive for ever.
  std::weak_ptr<App> weak = get_weak();
  signOut->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      if (auto self = weak.lock()) self->SignOutFromFooter();
    } catch (...) {
      // Returned to the platform; nothing is shown.
      pelora::platform::log_current_exception(L"shell: sign out");
    }
  });
  menu->Items().Append(signOut);
  b->Flyout(menu);
  return b;
}

// The order matters. The event must be queued before the flush, and the flush must start while the
// session's token is still stored, because FlushAsync drops events when there is none. The sign-in
// screen comes last, when the session has ended.
void App::SignOutFromFooter() {
  TrackEvent(L"sign_out");
  FlushAnalytics();
  ClearWatchers();
  SignOutSession();
  ShowSignIn();
}

}  // namespace PeloraWindows::implementation
