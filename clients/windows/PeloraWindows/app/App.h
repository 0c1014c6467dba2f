// The desktop program's application object. It owns the main window and every
// piece of UI state; the screens are its member functions, each declared
// below with the members of its own area. Touched on the UI thread only.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PeloraWindows/app/App_stubs.h"
#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/app/shell.h"
#include "PeloraWindows/orchestrator/catalog_records.h"
#include "PeloraWindows/orchestrator/orgs_records.h"
#include "PeloraWindows/orchestrator/token_source.h"
#include "PeloraWindows/orchestrator/workstation_records.h"
#include "core/client/records.h"
#include "platform/async.h"
#include "platform/dispatcher.h"
#include "platform/ui/ui_settings.h"

namespace pelora::auth {
class AuthSession;
}
namespace pelora::stream {
class StreamController;
}
namespace pelora::linux_client {
class AsioHostTransport;
}

namespace PeloraWindows::implementation {

namespace xaml = pelora::platform::xaml;
using pelora::platform::DispatcherQueue;
using pelora::platform::DispatcherQueueTimer;
using pelora::platform::fire_and_forget;
using pelora::platform::IAsyncAction;
using pelora::platform::IAsyncOperation;
template <class T>
using Ref = xaml::Ref<T>;

class App : public xaml::Object {
 public:
  App();
  ~App() override;
  std::wstring TypeName() const override { return L"PeloraWindows.App"; }
  Ref<App> get_strong() { return std::static_pointer_cast<App>(shared_from_this()); }
  std::weak_ptr<App> get_weak() { return get_strong(); }

  // ---- launch and window (app/App.cpp) ---------------------------------------
  void OnLaunched();
  DispatcherQueue UiQueue() const { return UiDispatcher; }
  const pelora::orchestrator::Workstation* SelectedWorkspace() const;
  std::wstring WorkspaceRegion(const std::wstring& workspaceId) const;
  void ScheduleRelaunch(int32_t attempt, int32_t delayMs);
  void ApplyWindowPresenter();
  // 1440 x 900 effective pixels at the window's scale, limited to the work
  // area of the display nearest the window.
  static xaml::SizeInt32 InitialWindowSize(const Ref<xaml::Window>& window);
  // The deep-link handler: brings the window forward and reloads the
  // workspace or snapshots page; the link text is not read.
  void OnDeepLink(const std::wstring& link);
  // Awaiting it continues the coroutine on the UI thread.
  struct ResumeOnUiAwaiter {
    DispatcherQueue queue;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
      if (!queue || !queue.TryEnqueue([h] { h.resume(); })) h.resume();
    }
    void await_resume() const noexcept {}
  };
  ResumeOnUiAwaiter ResumeOnUi() const { return {UiDispatcher}; }
  // The main window's root element (the root grid), on whose XamlRoot every
  // dialog shows.
  Ref<xaml::Grid> RootElement() const { return RootGrid; }

  // ---- shell and pages (app/shell.cpp) ----------------------------------------
  void ShowSection(pelora::ui::Page page);
  static std::wstring ScreenName(pelora::ui::Page page);
  void NoteScreen(const std::wstring& key);
  bool HasNoOrg() const;
  static bool IsWorkspaceGroupPage(bool noOrg, pelora::ui::Page page);
  Ref<xaml::UIElement> BuildSidebar(pelora::ui::Page current);
  Ref<xaml::Button> NavItem(const std::wstring& label, const std::wstring& glyph, bool selected, pelora::ui::Page page,
                            bool disabled, bool dimmed);
  Ref<xaml::Button> BuildUserFooter();
  void MountPage(const Ref<xaml::FrameworkElement>& page);
  void RefreshSidebar();
  void SignOutFromFooter();

  // ---- theme (app/theme.cpp) ----------------------------------------------------
  void ApplyTheme();
  void ApplyTitleBarColors(const Ref<xaml::AppWindow>& appWindow);
  void WatchSystemTheme();
  // The appearance control's segment click, with the segment's preference.
  void OnAppearanceChosen(uint32_t preference);

  // ---- UI kit blocks (app/text_blocks.cpp, app/buttons.cpp) ----------------
  Ref<xaml::Grid> PageHeader(const std::wstring& title, const std::wstring& subtitle,
                             const Ref<xaml::UIElement>& action = nullptr);
  Ref<xaml::Border> SettingsBox(const Ref<xaml::UIElement>& content);
  Ref<xaml::Border> HorizontalRule();
  Ref<xaml::Border> VerticalRule();
  Ref<xaml::Rectangle> Divider();
  Ref<xaml::StackPanel> InfoTile(const std::wstring& caption, const std::wstring& value,
                                 Ref<xaml::TextBlock>& valueOut);
  Ref<xaml::Border> BulletList(const std::vector<std::string>& lines);
  Ref<xaml::Border> CodeBlock(const std::wstring& text, bool wrap);
  Ref<xaml::StackPanel> DividedRows(const std::vector<Ref<xaml::UIElement>>& rows);
  void StyleTextField(const Ref<xaml::Control>& field, bool readOnly);
  Ref<xaml::TextBox> MakeTextBox(const std::wstring& text, bool readOnly);
  Ref<xaml::PasswordBox> MakePasswordBox(const std::wstring& placeholder);
  Ref<xaml::StackPanel> Field(const std::wstring& label, const Ref<xaml::UIElement>& control);
  Ref<xaml::Grid> ChoiceRow(const Ref<xaml::ToggleButton>& choice, const std::wstring& title,
                            const std::wstring& detail, bool monospace);
  Ref<xaml::Border> ChoiceList(const std::vector<Ref<xaml::UIElement>>& rows);
  Ref<xaml::Border> Segmented(const std::vector<std::wstring>& labels, int32_t selected,
                              std::function<void(int32_t)> onChange);

  // ---- dialogs (app/dialogs.cpp) ------------------------------------------------
  Ref<xaml::ContentDialog> MakeDialog(const std::wstring& title, const Ref<xaml::UIElement>& content,
                                      const std::wstring& primaryText);
  Ref<xaml::ScrollViewer> DialogScroller(const Ref<xaml::UIElement>& content, double inset);
  double DialogMaxHeight(double inset) const;
  fire_and_forget ShowError(std::wstring title, std::wstring message);
  void ShowInfo(const std::wstring& title, const std::wstring& text);

  // ---- status banner (app/banner.cpp) --------------------------------------------
  Ref<xaml::TextBlock> StatusBanner(const Ref<xaml::Border>& banner, int32_t state, std::optional<int64_t> runningSince,
                                    std::optional<int64_t> retryAt, const std::wstring& stage);
  static std::wstring StatusTimeText(int32_t state, std::optional<int64_t> runningSince,
                                     std::optional<int64_t> retryAt);
  void NotifyWorkspaceReady(const std::wstring& id, int32_t state, std::optional<std::wstring> stage);
  // The status style of a workspace state (the workspace screens' table).
  static pelora::ui::StatusStyle StatusText(int32_t state, const std::wstring& stage);

  // ---- members of the shell, in declaration order ---------------------------
  std::wstring LastScreen;
  uint32_t ShellState = 2;       // 0 sign-in screen, 1 shell, 2 nothing yet
  uint32_t ThemePreference = 0;  // 0 system, 1 light, 2 dark
  Ref<pelora::platform::xaml::UISettings> UiSettings;
  bool SshKeysLoading = true;
  bool SshKeyAdding = false;
  std::wstring JobEmailSetting = L"long";
  Ref<xaml::Window> MainWindow;
  bool MainWindowClosed = false;
  Ref<xaml::Window> StreamWindow;
  bool StreamWindowClosing = false;
  Ref<xaml::Grid> RootGrid;
  Ref<xaml::Grid> PageHost;
  Ref<xaml::Grid> SidebarHost;
  bool AccountDeletionAllowed = true;
  std::vector<pelora::orchestrator::Workstation> Workspaces;
  std::wstring SelectedWorkspaceId;
  struct OrgListState {
    std::vector<pelora::linux_client::orgs::Org> orgs;
    std::string default_org_id;
    bool loaded = false;
  } OrgList;
  std::wstring CurrentOrgId;
  struct RememberedWorkspaceRecord {
    std::wstring id;
    std::wstring name;
  };
  std::optional<RememberedWorkspaceRecord> RememberedWorkspace;
  std::wstring JobsFilter = L"all";
  bool CanProvision = true;
  pelora::orchestrator::Catalog Catalog;
  pelora::ui::Page CurrentPage = pelora::ui::Page::Workspace;
  std::shared_ptr<pelora::auth::AuthSession> Auth;
  // The session as the API clients' token source (made with Auth).
  std::unique_ptr<pelora::orchestrator::ITokenSource> ApiTokens;
  DispatcherQueue UiDispatcher{nullptr};
  std::map<std::wstring, std::wstring> WorkspaceRegions;
  uint32_t HostHttpPort = 47989;
  uint32_t HostHttpsPort = 47984;
  int32_t StreamBitrateKbps = 25000;
  pelora::stream::StreamController* Stream = nullptr;
  std::shared_ptr<pelora::linux_client::AsioHostTransport> HostTransport;
  std::map<std::wstring, std::wstring> FilesRoots;
  bool FilesRootsLoaded = false;
  pelora::client::HostPorts StreamPorts;
  DispatcherQueueTimer RelaunchTimer{nullptr};
  int32_t AppsColumns = 3;

  // ---- members of the workspace screens that the shell and banner use ------
  struct WorkspaceCardEntry {
    std::wstring id;
    Ref<xaml::Border> banner;
    int32_t state = 2;
    std::wstring stage;
    Ref<xaml::Panel> actionsRow;
    pelora::ui::CardData card;
    Ref<xaml::TextBlock> bannerLabel;
    std::optional<int64_t> runningSince;
    std::optional<int64_t> retryAt;
  };
  std::vector<WorkspaceCardEntry> WorkspaceCards;
  std::set<std::wstring> DeletingWorkspaces;
  Ref<xaml::Panel> EnvSaveSlot;
  std::chrono::steady_clock::time_point AppsPollDeadline{};
  bool SidebarRebuildBusy = false;
  bool SidebarRefreshPending = false;

  // ---- members of other areas (stand-ins, see App_stubs.h) ------------------
  AppStubState Stubs;

  // ---- neighbouring subsystems' functions (stand-ins until they land) ------
  // Workspace and machine screens.
  const pelora::orchestrator::Workstation* FindWorkstation(const std::wstring& id) const;
  void ClearWatchers();
  void BuildWorkstationPage(bool snapshots);
  void BuildMachinesPage();
  void BuildFilesPage();
  Ref<xaml::UIElement> BuildWorkspaceSwitch();
  Ref<xaml::UIElement> BuildWorkstationActions(const pelora::ui::CardData& card);
  IAsyncAction Relaunch();
  // Files sync.
  void SyncWorkspaceFiles(const std::wstring& id, int32_t state);
  // The files roots (files/App_files_roots.cpp).
  void LoadFilesRoots();
  void SaveFilesRoots();
  std::wstring FilesFolderName(const std::wstring& workspaceId) const;
  std::wstring FilesRootNameFor(const std::wstring& workspaceId);
  // Apps, environments and jobs.
  void LoadApps(std::function<void()> done);
  void BuildJobsPage();
  void RefreshAppStrips();
  // Account settings.
  void ShowSignIn();
  void BuildSettingsPage();
  std::wstring DisplayName() const;
  void StyleAppearanceButtons();
  Ref<xaml::UIElement> AppearanceControl();
  // Billing.
  void BuildBillingPage();
  void BuildReferralsPage();
  // Organizations.
  void BuildPeoplePage();
  bool CurrentOrgIsOwner() const;
  std::wstring CurrentOrgDisplayName() const;
  // Sign-in session (app/App_session.cpp).
  void CreateAuthSession();
  // What every OrchestratorClient of the screens gets its tokens from; null
  // before launch.
  pelora::orchestrator::ITokenSource* ApiTokenSource() const { return ApiTokens.get(); }
  bool SignedIn() const;
  std::wstring SignedInEmail() const;
  void SignOutSession();
  // Command-line bridge.
  IAsyncAction RunSshSetup();
  void WatchAppTunnels();
  void CloseAllTunnels();
  // Usage analytics, toasts, crash reporting, deep-link delivery.
  void TrackEvent(const std::wstring& name, std::vector<std::pair<std::wstring, std::wstring>> params = {});
  void AttachAnalytics();
  void FlushAnalytics();
  void RegisterToasts();
  void ShowToast(const std::wstring& title, const std::wstring& body);
  void StartCrashReporting();
  void InstallDeepLinkDelivery();

  // Holds the appearance control's segments so that StyleAppearanceButtons
  // can recolour them (the settings screens own the control).
  std::vector<std::weak_ptr<xaml::Button>> AppearanceSegments;

 private:
  void StartRelaunchTimer(int32_t delayMs);
};

}  // namespace PeloraWindows::implementation
