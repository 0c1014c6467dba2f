// The apps section of the Workspace page: its frame, the one renderer with
// its list signature, the search box, the filter chips and the app grid, and
// the small rules other screens share (names, version numbers, why installs
// are blocked, the save request).
#include <algorithm>
#include <cmath>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/screens/apps/apps_logic.h"
#include "PeloraWindows/screens/orgs/current_org.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::linux_client::apps::AppCatalog;
using pelora::linux_client::apps::Applications;
using pelora::linux_client::apps::AppRow;
using pelora::linux_client::apps::CatalogApp;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

// Builds the fixed frame once and leaves its panels empty; RenderApplications fills them. The
// search box belongs to the frame and not to the panels that are cleared on a render, so it keeps
// its text, caret and focus while the user types. Calling this again replaces the earlier frame in
// AppsHost.
void App::BuildAppsSection() {
  if (!AppsHost) return;
  AppsHost->Children().Clear();
  // A new frame holds nothing yet: the signature of what an earlier frame
  // showed would make the first render skip filling this one.
  AppsSignature.clear();
  // The checklist panel is a sibling of AppsSection, not a child, so it can show while the section
  // is collapsed because the catalog is empty.
  AppsSetupPanel = make<xaml::StackPanel>();
  AppsHost->Children().Append(AppsSetupPanel);
  AppsSection = make<xaml::StackPanel>();
  AppsSection->Spacing(14);
  // Stays collapsed until a render finds both an applications record and a catalog.
  AppsSection->Visibility(xaml::Visibility::Collapsed);
  AppsHeadingPanel = make<xaml::StackPanel>();
  AppsNoticePanel = make<xaml::StackPanel>();
  AppsSection->Children().Append(AppsHeadingPanel);
  AppsSection->Children().Append(AppsNoticePanel);
  AppsErrorText = Text(std::wstring(), 13, Pick(0xDC2626, 0xF87272));
  AppsErrorText->TextWrapping(xaml::TextWrapping::Wrap);
  AppsErrorText->Visibility(xaml::Visibility::Collapsed);
  AppsSection->Children().Append(AppsErrorText);

  auto searchGrid = make<xaml::Grid>();
  // Starts from the stored search text, so a rebuilt frame keeps the filter the user had typed.
  AppsSearchBox = MakeTextBox(FromUtf8(AppsSearchText), false);
  AppsSearchBox->PlaceholderText(L"Search apps");
  AppsSearchBox->CornerRadius(xaml::CornerRadius{12, 12, 12, 12});
  AppsSearchBox->Padding({14, 10, 38, 10});
  AppsSearchBox->FontSize(13);
  // The handlers hold App weakly: App owns these controls, and a strong reference in them would
  // form a cycle that keeps both alive.
  std::weak_ptr<App> weak = get_weak();
  AppsSearchBox->TextChanged([weak](const Ref<xaml::Object>& sender, const xaml::TextChangedEventArgs&) {
    auto self = weak.lock();
    auto box = xaml::as<xaml::TextBox>(sender);
    if (!self || !box) return;
    // The text is stored before the render because both the list signature and the filter read
    // AppsSearchText, not the box.
    self->AppsSearchText = ToUtf8(box->Text());
    self->RenderApplications();
  });
  searchGrid->Children().Append(AppsSearchBox);
  auto glyph = Icon(L"\uE721", 15, Pick(0x7A7163, 0x717171));
  glyph->HorizontalAlignment(xaml::HorizontalAlignment::Right);
  glyph->VerticalAlignment(xaml::VerticalAlignment::Center);
  glyph->Margin({0, 0, 14, 0});
  // Lets clicks on the icon reach the text box beneath it.
  glyph->IsHitTestVisible(false);
  searchGrid->Children().Append(glyph);
  AppsSection->Children().Append(searchGrid);

  AppsChipsPanel = make<xaml::StackPanel>();
  AppsGridPanel = make<xaml::StackPanel>();
  AppsSection->Children().Append(AppsChipsPanel);
  AppsSection->Children().Append(AppsGridPanel);
  AppsHost->Children().Append(AppsSection);

  AppsHost->SizeChanged([weak](const Ref<xaml::Object>&, const xaml::SizeChangedEventArgs&) {
    auto self = weak.lock();
    if (!self || !self->AppsHost) return;
    // Resizing redraws only when the width crosses a column limit. With two columns drawn, going
    // from 600 to 700 does nothing, while 600 to 850 asks for a render with three.
    if (AppColumns(self->AppsHost->ActualWidth()) != self->AppsColumns) self->RenderApplications();
  });
}

int32_t App::AppColumns(double width) {
  // A width of 0 is what a host reports before its first layout, and it counts as wide. Otherwise
  // 539 gives one column, 540 gives two and 840 gives three.
  if (width <= 0 || width >= 840) return 3;
  return width >= 540 ? 2 : 1;
}

// A search of nothing but spaces counts as no search. The first text suits the Installed chip,
// which can leave the grid empty without any search.
std::string App::EmptyAppsText(const std::string& search) {
  const std::string t = pelora::util::TrimNarrow(search);
  if (t.empty()) return "Nothing is installed on this workspace yet.";
  return "No apps match \xE2\x80\x9C" + t + "\xE2\x80\x9D.";
}

// The kind in a chip is the value FilterCatalogApps understands: 0 keeps everything, 1 keeps
// installed apps, 2 keeps one category and needs the category id. The first two chips are present
// even with an empty catalog.
std::vector<App::AppFilterChip> App::AppFilterChips(const AppCatalog& catalog, const Applications& apps) {
  std::vector<AppFilterChip> chips;
  chips.push_back({"All", 0, {}});
  chips.push_back({apps.installed.empty() ? std::string("Installed")
                                          : "Installed \xC2\xB7 " + std::to_string(apps.installed.size()),
                   1,
                   {}});
  for (const auto& cat : catalog.categories) {
    // A category without apps gets no chip, as choosing it could only lead to an empty grid.
    const bool used = std::any_of(catalog.apps.begin(), catalog.apps.end(),
                                  [&](const CatalogApp& a) { return a.category == cat.id; });
    if (used) chips.push_back({cat.name, 2, cat.id});
  }
  return chips;
}

// Search and chip both have to match, and the catalog's order is kept. The result points into
// catalog.apps, so it must not outlive that vector or a change to it.
std::vector<const CatalogApp*> App::FilterCatalogApps(const AppCatalog& catalog, const Applications& apps,
                                                      const std::string& search, int32_t kind,
                                                      const std::string& category) {
  std::vector<const CatalogApp*> out;
  for (const auto& a : catalog.apps) {
    if (!pelora::util::MatchesQuery(a, search)) continue;
    // Installed is judged by the record's installed list, not by the state of a row.
    if (kind == 1 && std::find(apps.installed.begin(), apps.installed.end(), a.id) == apps.installed.end()) continue;
    if (kind == 2 && a.category != category) continue;
    out.push_back(&a);
  }
  return out;
}

// The catalog's name wins, then a non-empty name from the rows, and last the id itself, so a
// caller gets something to show even for an app neither of them knows.
std::string App::AppName(const AppCatalog& catalog, const std::vector<AppRow>& rows, const std::string& id) {
  for (const auto& a : catalog.apps)
    if (a.id == id) return a.name;
  for (const auto& r : rows)
    if (r.id == id && !r.name.empty()) return r.name;
  return id;
}

// Keeps the order and length of ids, duplicates included, so names line up with ids by index.
std::vector<std::string> App::AppNames(const AppCatalog& catalog, const std::vector<AppRow>& rows,
                                       const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (const auto& id : ids) names.push_back(AppName(catalog, rows, id));
  return names;
}

// The number a new save would get. A loaded environment entry decides if there is one, and the
// applications record's current version is the fallback until then.
int32_t App::NextVersionNumber(const std::wstring& workspaceId) const {
  for (const auto& e : EnvEntries) {
    if (e.workspace_id != workspaceId) continue;
    int32_t highest = 0;
    // Unfinished versions count too, since their number is already taken: versions 1, 2 and 4 give
    // 5, and an entry without versions gives 1.
    for (const auto& v : e.versions) highest = std::max(highest, v.version);
    return highest + 1;
  }
  if (auto it = AppsByWorkspace.find(workspaceId); it != AppsByWorkspace.end()) return it->second.current_version + 1;
  return 1;
}

// Returns 0 when nothing is being saved. BuildChecklist and RenderApplications rely on that to
// tell a running save from none.
int32_t App::SavingVersionNumber(const std::wstring& workspaceId) const {
  for (const auto& e : EnvEntries) {
    if (e.workspace_id != workspaceId) continue;
    for (const auto& v : e.versions)
      if (!v.completed) return v.version;
    break;
  }
  // Covers the gap between sending the save and the first load that lists the new version: the
  // workspace is in EnvSaving, and the next free number is the one to announce.
  return EnvSaving.count(workspaceId) ? NextVersionNumber(workspaceId) : 0;
}

// An empty text means there is no reason to show, either because the workspace is capable or
// because its record has not been loaded. The text is also part of the list signature.
std::wstring App::InstallBlockedText(const std::wstring& workspaceId) const {
  auto it = AppsByWorkspace.find(workspaceId);
  if (it == AppsByWorkspace.end() || it->second.capable) return {};
  // A stopped workspace is named first, because the advice to wait for a restart makes sense only
  // for one that runs.
  if (!WorkspaceRunning(workspaceId))
    return L"Your workspace is not running, so nothing can be installed on it right now.";
  return L"Your workspace runs an older system image. It can install apps from here after its next restart.";
}

// ConfirmEnvSave needs a loaded entry and quietly gives up without one. If the entry is missing,
// the request is parked and the environment loaded first; LoadEnvironment then opens the
// confirmation if the workspace turns up.
void App::RequestEnvSave(const std::wstring& workspaceId) {
  for (const auto& e : EnvEntries) {
    if (e.workspace_id == workspaceId) {
      ConfirmEnvSave(workspaceId);
      return;
    }
  }
  // Has to be set before the load starts, since the load is what picks it up. There is one slot,
  // so a later request replaces an earlier one.
  PendingEnvSave = workspaceId;
  LoadEnvironment();
}

// Flattens what the section is drawn from into one string, which RenderApplications compares with
// the previous one to skip needless rebuilds. When the section starts to draw something new, add
// it here, or a change to it alone will not reach the screen.
std::wstring App::AppsListSignature(const std::wstring& ws) const {
  std::string s;
  s.reserve(256);
  s += std::to_string(NextVersionNumber(ws));
  // A save that starts or ends changes the buttons and the notice even when the next number stays
  // the same.
  if (SavingVersionNumber(ws) > 0) s += 's';
  s += '|';
  s += ToUtf8(InstallBlockedText(ws));
  s += '|';
  s += std::to_string(AppsCatalog.apps.size());
  s += "|q:";
  s += AppsSearchText;
  s += "|f:";
  s += std::to_string(AppsFilterKind);
  s += AppsFilterCategory;
  s += "|p:";
  s += AppsPendingApp;
  s += "|e:";
  s += ToUtf8(AppsError);
  s += "|c:";
  // Without the column count, a resize that calls for a new layout would look unchanged and be
  // skipped.
  s += std::to_string(AppsHost ? AppColumns(AppsHost->ActualWidth()) : 3);
  s += "|l:";
  // The sum grows whenever a logo finishes, loaded or failed, so cards are drawn again with what
  // is then known.
  s += std::to_string(AppLogosLoaded.size() + AppLogosFailed.size());
  if (auto it = AppsByWorkspace.find(ws); it != AppsByWorkspace.end()) {
    const Applications& a = it->second;
    for (const auto& r : a.rows) {
      // A row for app "a" installed in version 2 with nothing to wait for adds ";a,installed,2,".
      s += ';';
      s += r.id;
      s += ',';
      s += r.state;
      s += ',';
      s += std::to_string(r.saved_in);
      s += ',';
      s += r.after;
    }
    for (const auto& o : a.offers) {
      s += "|o:";
      s += o.id;
      s += ',';
      s += std::to_string(o.download_bytes);
      for (const auto& w : o.with) {
        s += ',';
        s += w;
      }
    }
    for (const auto& op : pelora::linux_client::apps::ActiveOperations(a)) {
      s += "|op:";
      s += op.id;
      s += ',';
      s += op.status;
      s += ',';
      s += op.current;
    }
    // ActiveOperations drops a single operation that is no longer queued or running, yet
    // FailedOperationFor still reads it. Its id and status are recorded here so that a failure
    // also triggers a redraw.
    if (a.operation) {
      s += "|head:";
      s += a.operation->id;
      s += ',';
      s += a.operation->status;
    }
    if (a.last_operation) {
      s += "|last:";
      s += a.last_operation->id;
      s += ',';
      s += a.last_operation->status;
    }
    s += "|v";
    s += std::to_string(a.current_version);
    s += '|';
    for (bool f : {a.setup.apps_installed, a.setup.snapshot_saved, a.setup.machine_started, a.setup.hidden, a.capable})
      s += f ? '1' : '0';
    for (const auto& id : a.installed) {
      s += ',';
      s += id;
    }
    s += '|';
    for (const auto& id : a.unsaved) {
      s += ',';
      s += id;
    }
  }
  // The workspace id leads, so two workspaces with equal records still differ, and the result is
  // not empty whenever there is data.
  return ws + L"|" + FromUtf8(s);
}

// The one place that fills the section. Callers may invoke it after any change of state, because
// an unchanged signature makes it return early. It reads App's stored fields and waits for
// nothing, so the references it takes into them hold until it ends.
void App::RenderApplications() {
  if (!AppsHost || !AppsSection || CurrentPage != Page::Workspace) return;
  const std::wstring ws = SelectedWorkspaceId;
  const bool hasData = !ws.empty() && !AppsUnsupported.count(ws) && AppsByWorkspace.count(ws);
  // No data gives an empty signature. That passes the check below, clears the panels and resets
  // AppsSignature, so the next record is drawn even if it equals the last one shown.
  const std::wstring sig = hasData ? AppsListSignature(ws) : std::wstring();
  if (!sig.empty() && sig == AppsSignature) return;
  AppsSignature = sig;
  // The panels are emptied before the early returns below, which keeps the cards of a previous
  // workspace from lingering. The frame, the search box and the error line stay.
  for (const auto& p : {AppsSetupPanel, AppsHeadingPanel, AppsNoticePanel, AppsChipsPanel, AppsGridPanel})
    if (p) p->Children().Clear();
  if (!hasData) {
    if (AppsSetupPanel) AppsSetupPanel->Visibility(xaml::Visibility::Collapsed);
    AppsSection->Visibility(xaml::Visibility::Collapsed);
    return;
  }
  const Applications& apps = AppsByWorkspace.at(ws);
  const int32_t next = NextVersionNumber(ws);
  const std::wstring blocked = InstallBlockedText(ws);
  const int32_t saving = SavingVersionNumber(ws);
  const auto checklist = pelora::linux_client::apps::BuildChecklist(apps, next, saving);
  // Added before the catalog check, so the get-started steps appear even while there are no
  // catalog apps to list.
  if (checklist.visible) AppsSetupPanel->Children().Append(GetStartedCard(ws, checklist));
  AppsSetupPanel->Visibility(checklist.visible ? xaml::Visibility::Visible : xaml::Visibility::Collapsed);

  if (AppsCatalog.apps.empty()) {
    AppsSection->Visibility(xaml::Visibility::Collapsed);
    return;
  }
  AppsSection->Visibility(xaml::Visibility::Visible);
  AppsHeadingPanel->Children().Append(AppsHeading(ws, checklist.hiddenByUser));
  const std::string notice = UnsavedAppsText(AppsCatalog, apps);
  // The notice offers a save, so it is held back while one is running.
  if (!notice.empty() && saving <= 0) AppsNoticePanel->Children().Append(AppsNotice(ws, notice, next));
  AppsErrorText->Text(AppsError);
  AppsErrorText->Visibility(AppsError.empty() ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);

  auto row = make<xaml::StackPanel>();
  row->Orientation(xaml::Orientation::Horizontal);
  row->Spacing(6);
  std::weak_ptr<App> weak = get_weak();
  for (const auto& chip : AppFilterChips(AppsCatalog, apps)) {
    // Category chips share kind 2, so the id has to match as well; the other kinds are told apart
    // by kind alone.
    const bool selected = chip.kind == AppsFilterKind && (chip.kind != 2 || chip.category == AppsFilterCategory);
    auto b = MakeButton(FromUtf8(chip.label), L"", 0, selected ? TextColor() : MutedText());
    b->Padding({12, 6, 12, 6});
    b->FontSize(13);
    if (selected) b->FontWeight(xaml::FontWeights::Medium);
    SetButtonColors(b, selected ? LineColor() : Transparent(), LineColor(), LineColor(),
                    selected ? TextColor() : MutedText(), Transparent());
    b->Click(
        [weak, kind = chip.kind, category = chip.category](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
          auto self = weak.lock();
          if (!self) return;
          // Both fields are set before rendering because the signature includes them. Clicking the
          // chip already selected changes neither, and the render returns early.
          self->AppsFilterKind = kind;
          self->AppsFilterCategory = category;
          self->RenderApplications();
        });
    row->Children().Append(b);
  }
  AppsChipsPanel->Children().Append(row);

  const auto list = FilterCatalogApps(AppsCatalog, apps, AppsSearchText, AppsFilterKind, AppsFilterCategory);
  if (!list.empty()) {
    // Remembered for the SizeChanged handler, which compares it with the column count for the new
    // width.
    AppsColumns = AppColumns(AppsHost->ActualWidth());
    const int32_t n = AppsColumns;
    auto grid = make<xaml::Grid>();
    grid->ColumnSpacing(16);
    grid->RowSpacing(16);
    for (int32_t c = 0; c < n; ++c) grid->AddColumn(xaml::GridLengthStar());
    // Rounds up: 7 cards in 3 columns give (7 + 3 - 1) / 3 = 3 rows. AppColumns returns at least
    // 1, so the division is defined.
    const size_t rows = (list.size() + n - 1) / n;
    for (size_t r = 0; r < rows; ++r) grid->AddRow(xaml::GridLengthAuto());
    for (size_t i = 0; i < list.size(); ++i) {
      auto card = AppCard(ws, *list[i], apps, blocked);
      // Fills row by row: with 3 columns, card 4 lands in row 1, column 1, counting from 0.
      xaml::Grid::SetRow(card, static_cast<int32_t>(i / n));
      xaml::Grid::SetColumn(card, static_cast<int32_t>(i % n));
      grid->Children().Append(card);
    }
    AppsGridPanel->Children().Append(grid);
  } else {
    auto box = make<xaml::Border>();
    box->BorderBrush(Brush(LineColor()));
    box->BorderThickness(xaml::ThicknessUniform(1));
    box->CornerRadius(xaml::CornerRadius{12, 12, 12, 12});
    box->Padding({16, 32, 16, 32});
    auto t = Text(EmptyAppsText(AppsSearchText), 13, MutedText());
    t->HorizontalAlignment(xaml::HorizontalAlignment::Center);
    t->TextWrapping(xaml::TextWrapping::Wrap);
    t->TextAlignment(xaml::TextAlignment::Center);
    box->Child(t);
    AppsGridPanel->Children().Append(box);
  }
}

}  // namespace PeloraWindows::implementation
