// The desktop program's application object. It owns the main window and every
// piece of UI state; the screens are its member functions. After the shell's
// own members, each area has one block (functions, then the state it keeps),
// headed by the folder that builds it: add an area's members to its block.
// Touched on the UI thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PeloraWindows/app/card_record.h"
#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/app/shell.h"
#include "PeloraWindows/app/trace.h"
#include "PeloraWindows/orchestrator/apps_records.h"
#include "PeloraWindows/orchestrator/billing_records.h"
#include "PeloraWindows/orchestrator/catalog_records.h"
#include "PeloraWindows/orchestrator/credit_records.h"
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/orchestrator/orgs_records.h"
#include "PeloraWindows/orchestrator/token_source.h"
#include "PeloraWindows/orchestrator/workstation_records.h"
#include "PeloraWindows/orchestrator/wsbill_records.h"
#include "core/client/records.h"
#include "platform/async.h"
#include "platform/dispatcher.h"
#include "platform/ui/ui_settings.h"

namespace pelora::auth {
class AuthSession;
struct SignInResult;
}  // namespace pelora::auth
namespace pelora::orchestrator {
class WorkstationWatcher;
class WorkstationsListWatcher;
}  // namespace pelora::orchestrator
namespace pelora::stream {
class StreamController;
struct SessionEvent;
class StatsOverlay;
class CursorOverlay;
class ClipboardSync;
}  // namespace pelora::stream
namespace pelora::linux_client {
class AsioHostTransport;
}
namespace pelora::client {
struct ClientIdentity;
}
namespace pelora::linux_client::apps {
struct Step;
struct Checklist;
}  // namespace pelora::linux_client::apps
namespace pelora::winclient::files {
class FilesProvider;
}
namespace pelora::ssh {
struct KnownApp;
struct AppTunnel;
}  // namespace pelora::ssh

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
  // 0 sign-in screen, 1 shell; 2 neither the sign-in screen nor the shell: the
  // start, the connecting screen or the stream screen (a theme change redraws
  // nothing then, so the stream screen stays).
  uint32_t ShellState = 2;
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
  // All of the user's workspaces, across organizations, in reply order.
  std::vector<pelora::orchestrator::Workstation> Workspaces;
  std::wstring SelectedWorkspaceId;
  struct OrgListState {
    std::vector<pelora::linux_client::orgs::Org> orgs;
    std::string default_org_id;
    bool loaded = false;  // a GET /v1/orgs reply was read into it
  } OrgList;
  std::wstring CurrentOrgId;
  // The workspace the user lost access to, as its notice names it.
  struct RememberedWorkspaceRecord {
    std::wstring workspaceName;
    std::wstring orgName;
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
  std::map<std::wstring, std::wstring> FilesRoots;  // workspace id -> folder name
  bool FilesRootsLoaded = false;
  pelora::client::HostPorts StreamPorts;
  DispatcherQueueTimer RelaunchTimer{nullptr};
  int32_t AppsColumns = 3;

  // ==== workspace screens (screens/workspace/) ==================================
  // Card data and texts (card_data.cpp).
  static std::wstring WorkspaceName(const pelora::orchestrator::Workstation& ws);
  std::wstring SharedStorageText(const std::wstring& workspaceId) const;
  bool IsWorkspaceOwner(const std::wstring& workspaceId) const;
  void ApplyCapacityGate(const Ref<xaml::Control>& control);
  std::vector<int32_t> VramChoices() const;
  static std::wstring MachineSessionsKey(const pelora::orchestrator::Workstation& ws);
  static std::string AccessRemovedText(const std::string& orgName);
  static std::string OnlyWorkspaceText(const std::string& orgName);
  // The page and its load (workspace_page.cpp).
  const pelora::orchestrator::Workstation* FindWorkstation(const std::wstring& id) const;
  // The catalog's base option or first size with the id; none for an empty id.
  const pelora::orchestrator::SizeOption* FindSizeOption(const std::wstring& sizeId) const;
  // The cheapest size of that GPU memory, the first listed on a tie.
  const pelora::orchestrator::SizeOption* CheapestSizeWithVram(int32_t vramMb) const;
  void ClearWatchers();
  void BuildWorkstationPage(bool snapshots);
  fire_and_forget LoadWorkstations();
  void ShowPageMessage(const std::wstring& text);
  // Live watches (workspace_watches.cpp).
  void StartListWatch();
  void StartMachineSessionsWatch();
  void StartWatch(const pelora::orchestrator::Workstation& ws);
  void OnWorkstationsUpdate(const std::wstring& text);
  void OnMachineSessionsUpdate(const std::wstring& text);
  void OnWorkstationWatchClosed(const std::wstring& workspaceId);
  // Selection and switcher (workspace_switcher.cpp).
  void SelectWorkstation(const std::wstring& id);
  void NoteLostAccess(const pelora::orchestrator::Workstation& ws);
  // Clears the transient state of the shown workspace before another
  // workspace, organization or page is shown.
  void ResetWorkspaceState();
  struct OrgGroup {
    std::string id;
    std::string name;
    bool owner = false;
    std::vector<std::string> workspaces;
    bool operator==(const OrgGroup&) const = default;
  };
  struct WorkspaceOrgEntry {
    std::string id;
    std::string orgId;
    std::string orgName;
    std::string role;
  };
  static std::vector<OrgGroup> GroupWorkspacesByOrg(const std::vector<pelora::linux_client::orgs::Org>& orgs,
                                                    const std::vector<WorkspaceOrgEntry>& workspaces);
  Ref<xaml::UIElement> BuildWorkspaceSwitch();
  // 0 active, 1 idle.
  int32_t IsWorkspaceIdle(const pelora::orchestrator::Workstation& ws) const;
  static Ref<xaml::Ellipse> StatusDot(int32_t state);
  std::wstring WorkspaceMachinesSummary(const pelora::orchestrator::Workstation& ws) const;
  static Ref<xaml::Button> SwitcherRow(const Ref<xaml::UIElement>& dot, const std::wstring& title,
                                       const std::wstring& summary, bool selected);
  static Ref<xaml::Border> SwitcherDivider();
  void BuildLostAccessState();
  // Panel, actions and notices (workspace_panel.cpp).
  Ref<xaml::FrameworkElement> BuildWorkspacePanel(const pelora::ui::CardData& card);
  Ref<xaml::UIElement> BuildWorkstationActions(const pelora::ui::CardData& card);
  // A disabled button with a spinner and the label, primary or secondary colours.
  Ref<xaml::Button> BusyButton(const std::wstring& label, bool primary);
  // reason: 0 an attach was refused, else a resume.
  Ref<xaml::FrameworkElement> UnpaidNote(const std::wstring& name, int32_t reason, const std::wstring& url);
  Ref<xaml::FrameworkElement> NoMachinesNeedCard(const std::wstring& name);
  fire_and_forget RunWorkstationAction(std::wstring workspaceId, pelora::ui::WorkstationAction action);
  void RebuildWorkspaceActions(const std::wstring& workspaceId);
  fire_and_forget RenameWorkstation(std::wstring workspaceId, std::wstring currentName);
  void MarkWorkspaceDeleting(const std::wstring& workspaceId);
  // Relaunch, move wait and details (workspace_relaunch.cpp).
  IAsyncAction Relaunch();
  bool WaitForMove();
  fire_and_forget RefreshWorkspaceDetails();
  void RefreshPanelTiles();
  // Empty state, create form and creation (workspace_create.cpp).
  struct PlanChoice {
    std::shared_ptr<std::wstring> quality;
    std::shared_ptr<std::wstring> name;
    Ref<xaml::TextBlock> error_text;
    Ref<xaml::TextBlock> note_text;
    Ref<xaml::StackPanel> extras;
    bool require_checkout = false;
  };
  using PersonChoices = std::shared_ptr<std::vector<std::pair<std::wstring, Ref<xaml::CheckBox>>>>;
  void BuildEmptyState();
  PlanChoice AppendCreateForm(const Ref<xaml::StackPanel>& panel, bool showPricing, const std::wstring& orgName,
                              bool payerChargeable);
  static Ref<xaml::Grid> PriceRow(bool showPrice, const std::wstring& label, const std::wstring& price,
                                  const std::wstring& suffix);
  static void ShowCreateFormError(const PlanChoice& form, const std::wstring& message);
  static void OnCreateFormNameChanged(const PlanChoice& form, const Ref<xaml::TextBox>& box);
  fire_and_forget CreateWorkspaceFromEmptyState(Ref<xaml::Button> button, PlanChoice form);
  fire_and_forget CreateWorkspaceFromDialog(Ref<xaml::ContentDialog> dialog,
                                            Ref<xaml::ContentDialogButtonClickEventArgs> args, PlanChoice form,
                                            std::wstring orgId, PersonChoices people);
  IAsyncOperation<std::wstring> CreateWorkstation(std::wstring name, std::wstring quality, std::wstring orgId,
                                                  std::vector<std::wstring> access, bool requireCheckout);
  fire_and_forget ShowCreateWorkstationDialog(std::wstring orgId, std::wstring orgName);
  static std::string NewWorkspaceTitle(const std::string& orgName);
  static std::string NewWorkspaceIntro(const std::string& orgName);
  // Deletion (workspace_delete.cpp).
  fire_and_forget ConfirmDeleteWorkspace(std::wstring workspaceId);
  static void FactRow(const Ref<xaml::StackPanel>& list, const std::wstring& label, const std::wstring& value,
                      const std::wstring& note);
  fire_and_forget DeleteWorkstation(std::wstring workspaceId);
  // Pages of the machines area that this block's switcher and pages call.
  void BuildFilesPage();
  // State read by the shell, the banner and several screens.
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
    Ref<xaml::TextBlock> machinesValue;  // the Machines figure
    Ref<xaml::TextBlock> sharedValue;    // the Shared figure
  };
  std::vector<WorkspaceCardEntry> WorkspaceCards;
  std::set<std::wstring> DeletingWorkspaces;
  Ref<xaml::Panel> EnvSaveSlot;     // in the panel header, column 1
  bool SidebarRebuildBusy = false;  // the switcher's flyout is open: a sidebar rebuild waits
  bool SidebarRefreshPending = false;
  std::vector<std::shared_ptr<pelora::orchestrator::WorkstationWatcher>> Watchers;  // in start order
  std::shared_ptr<pelora::orchestrator::WorkstationsListWatcher> ListWatcher;
  std::shared_ptr<pelora::orchestrator::WorkstationsListWatcher> SessionsWatcher;
  std::map<std::wstring, pelora::ui::WorkstationAction> PendingActions;
  std::atomic<int32_t> PayersSupport{0};  // 0 unknown, 1 supported, -1 not
  std::map<std::wstring, bool> CapacityByRegion;
  std::map<std::wstring, bool> SizeAvailability;
  std::wstring SessionsWatchId;
  std::optional<std::wstring> LastSessionsKey;
  uint64_t LoadGeneration = 0;                    // each workspace load takes the next; a stale one drops its results
  Ref<xaml::StackPanel> ContentPanel;             // body of the Workspace and Snapshots pages
  Ref<xaml::StackPanel> PageContent;              // body of the Machines, Jobs and Files pages
  Ref<xaml::Control> CapacityNotice;              // the control ApplyCapacityGate enables
  std::map<std::wstring, int64_t> SharedBytes;    // bytes written to ~/shared
  std::map<std::wstring, std::wstring> SshHosts;  // workspace id -> SSH host name

  // ==== machines (screens/workspace/machines_*.cpp, machine_card.cpp, files_page.cpp, attach_*.cpp) ====
  struct MachineSlice {
    std::vector<pelora::orchestrator::MachineEntry> machines;  // in reply order
    int32_t limit = 0;                                         // 0: no limit
    int32_t currentEnv = 0;
    std::vector<pelora::orchestrator::Job> jobs;
    std::wstring label;  // the workspace's name when the account lists two or more
    std::wstring region;
    std::wstring error;  // empty, or why the machines could not be read
    bool loaded = false;
  };
  struct MachineCredit {
    pelora::linux_client::credit::Credit credit;
    std::wstring orgId;
    std::wstring orgName;
  };
  // Who holds a machine's stream, as the card and its actions show it.
  struct MachineHold {
    int32_t kind = 0;  // 0 none, 1 someone else, 2 the user's other device
    std::wstring holder;
    std::wstring title;
    std::wstring detail;
  };
  // The live texts of one running machine on screen, moved by the session timer.
  struct RunningJobLine {
    Ref<xaml::TextBlock> chipText;
    Ref<xaml::TextBlock> jobText;
    Ref<xaml::TextBlock> costText;
    int64_t start = 0;
    std::wstring jobCommand;
    std::optional<int64_t> jobStart;
    int64_t rate = 0;  // cents per hour
  };
  struct AttachDialogState;
  // Data and polling (machines_data.cpp). LoadMachines resets the machine
  // data from Workspaces after a workspace list load.
  void LoadMachines();
  fire_and_forget FetchMachines(bool force);
  void EnsureMachineTimer();
  void OnMachineTick();
  static std::wstring MachinesKey(const std::vector<std::pair<std::wstring, MachineSlice>>& results);
  // Machine timer ticks between fetches: 1 while a machine changes state, 5
  // while one waits for capacity or a job is unfinished, else 15.
  int32_t MachinePollInterval() const;
  bool MachineFetchInFlight() const;
  static std::wstring SessionHoldersKey(const std::vector<pelora::orchestrator::MachineEntry>& machines);
  static std::wstring MachineSummaryText(int32_t running, int32_t paused);
  static std::wstring MachineCountText(int32_t count);
  // Pages, placeholders, the section header and the session timer (machines_pages.cpp).
  void BuildMachinesPage();
  void RenderWorkspacePages();
  Ref<xaml::FrameworkElement> BuildMachineList(const std::wstring& workspaceId, const MachineSlice& slice);
  Ref<xaml::Grid> MachineSectionHeader(const std::wstring& workspaceId, const MachineSlice& slice, bool withActions,
                                       bool withTitle, bool quiet, bool needsCard);
  Ref<xaml::FrameworkElement> LoadingMachinesCard();
  Ref<xaml::FrameworkElement> NoMachinesCard();
  Ref<xaml::FrameworkElement> NoSnapshotCard();
  Ref<xaml::FrameworkElement> MachinesNeedCardState(const std::wstring& workspaceName);
  static bool CanAttachMore(const MachineSlice& slice);
  // The credit strip a workspace shows: 0 none, 1 running on credit, 2 out of credit.
  static int32_t CreditStripKind(const MachineCredit& credit, bool refused);
  Ref<xaml::FrameworkElement> CreditStripNote(const MachineCredit& credit, int32_t strip, const MachineSlice& slice);
  Ref<xaml::Border> StatusBadge(const std::wstring& text, pelora::ui::Color textColor, pelora::ui::Color background);
  Ref<xaml::TextBlock> NoteText(const std::string& utf8);
  static std::wstring OrgNameOrDefault(const std::wstring& name);
  void EnsureSessionTimer();
  void OnSessionTick();
  void RefreshCountdownLabels();
  void RefreshCardStatusTime(const WorkspaceCardEntry& card);
  // The machine card and its pieces (machine_card.cpp).
  Ref<xaml::Border> MachineCard(const std::wstring& workspaceId, const pelora::orchestrator::MachineEntry& entry,
                                const MachineSlice& slice);
  Ref<xaml::Border> StatCell(const std::wstring& caption, const std::wstring& value);
  Ref<xaml::Border> RunningJobRow(Ref<xaml::TextBlock>& jobText, Ref<xaml::TextBlock>& costText,
                                  Ref<xaml::TextBlock>& rateText, pelora::ui::Color foreground,
                                  pelora::ui::Color background);
  Ref<xaml::Border> InUseBadge(const MachineHold& hold);
  Ref<xaml::Border> MachineLimitNote(const pelora::linux_client::Capacity& capacity, bool forThisMachine,
                                     const std::wstring& workspaceId);
  // The chip; label is its text element.
  Ref<xaml::Border> MachineStatusChip(const std::wstring& status, const std::wstring& noCapacityReason,
                                      const std::wstring& runningSince, const std::wstring& nextAttemptAt,
                                      Ref<xaml::TextBlock>& label);
  static std::wstring MachineStatusLabel(const std::wstring& status, const std::wstring& noCapacityReason,
                                         const std::wstring& runningSince, const std::wstring& nextAttemptAt,
                                         int64_t now);
  static std::optional<int64_t> RetryDeadline(const std::wstring& status, const std::wstring& noCapacityReason,
                                              const std::wstring& nextAttemptAt);
  static bool WaitingForCapacity(const pelora::orchestrator::MachineEntry& entry);
  static std::wstring CapacityWaitNote(const std::wstring& waitUntil);
  static std::wstring CapacityWaitText(int64_t time);
  std::wstring MachineStateNote(const pelora::orchestrator::MachineEntry& entry) const;
  static std::wstring VersionNote(const pelora::orchestrator::MachineEntry& entry, int32_t currentVersion);
  static MachineHold MachineHoldOf(const std::optional<pelora::orchestrator::MachineHold>& activeSession,
                                   const std::wstring& deviceId);
  Ref<xaml::Button> StartingButton();
  static void RunningJobText(RunningJobLine& line, int64_t now);
  // The action row and the machine actions (machines_actions.cpp).
  Ref<xaml::Panel> MachineActions(const std::wstring& workspaceId, const pelora::orchestrator::Machine& machine,
                                  bool waitingForCapacity, const MachineHold& hold);
  // action: 0 pause, 1 resume, 2 delete, 3 cancel the job named by target.
  fire_and_forget RunMachineAction(std::wstring workspaceId, std::wstring target, int32_t action);
  fire_and_forget ConfirmDeleteMachine(std::wstring workspaceId, std::wstring machine);
  // The Files page (files_page.cpp).
  Ref<xaml::FrameworkElement> BuildFilesCard(const pelora::orchestrator::Workstation& ws);
  // The attach dialog (attach_dialog.cpp) and its commands (attach_flow.cpp).
  fire_and_forget ShowAttachMachineDialog(std::wstring workspaceId, int32_t version);
  Ref<xaml::Button> AttachChoiceButton(const std::wstring& title, const std::wstring& detail, bool selected);
  Ref<xaml::TextBlock> AttachStepHeading(const std::wstring& label);
  void RefreshAttachSizes(const std::shared_ptr<AttachDialogState>& d);
  void RenderAttachEnvironment(const std::shared_ptr<AttachDialogState>& d);
  void PickAttachGpuMemory(const std::shared_ptr<AttachDialogState>& d, int32_t vramMb);
  fire_and_forget LoadAttachVersions(std::shared_ptr<AttachDialogState> d);
  fire_and_forget AttachDialogPrimaryClick(Ref<xaml::ContentDialog> dialog,
                                           Ref<xaml::ContentDialogButtonClickEventArgs> args,
                                           std::shared_ptr<AttachDialogState> d);
  fire_and_forget AttachDialogSaveClick(std::shared_ptr<AttachDialogState> d);
  static void AttachDialogSavingNote(const AttachDialogState& d, int32_t version);
  static std::vector<std::string> AppsNotInVersion(const pelora::linux_client::apps::Applications& apps,
                                                   int32_t version);
  static std::string NotInVersionText(const std::vector<std::string>& names, int32_t version);
  static std::string UnsavedAppsNote(size_t count, int32_t version);
  static std::wstring PromotedText(const std::vector<pelora::orchestrator::EnvVersion>& versions, int32_t version,
                                   int64_t now);
  // 1 to 30 units of a-z, 0-9 and '-', no '-' first or last.
  static bool MachineNameAllowed(const std::wstring& name);
  IAsyncOperation<std::wstring> AttachMachine(std::wstring workspaceId, std::wstring name, std::wstring sizeId,
                                              int32_t version);
  IAsyncOperation<std::wstring> SaveAndAttach(std::wstring workspaceId, std::wstring name, std::wstring sizeId,
                                              int32_t version, std::shared_ptr<std::atomic<bool>> closed,
                                              std::function<void(int32_t)> progress);
  // State of the machine screens, all UI-thread.
  struct FetchListEntry {
    std::wstring workspaceId;
    std::wstring region;
    std::wstring label;
  };
  std::vector<FetchListEntry> MachinesFetchList;
  std::map<std::wstring, MachineSlice> MachineSlices;
  std::map<std::wstring, MachineCredit> MachineCredits;  // by workspace id, owned organizations only
  std::wstring CreditKey;
  std::chrono::steady_clock::time_point CreditFetchedAt{};
  std::wstring MachinesShownKey;
  bool MachinesFetchBusy = false;
  std::chrono::steady_clock::time_point MachinesFetchStartedAt{};
  uint64_t MachinesFetchGeneration = 0;
  bool MachinesRefetchPending = false;
  uint32_t MachinePollTicks = 0;
  DispatcherQueueTimer MachineTimer{nullptr};
  DispatcherQueueTimer SessionTimer{nullptr};
  int32_t SessionTickCount = 0;
  std::vector<std::pair<Ref<xaml::TextBlock>, int64_t>> CountdownLabels;  // "No GPUs" chips and their retry time
  std::vector<RunningJobLine> RunningJobLines;
  struct UnpaidRefusalRecord {
    std::wstring workspaceId;
    std::wstring machine;
    std::wstring checkoutUrl;
  };
  std::optional<UnpaidRefusalRecord> UnpaidRefusal;
  struct LimitRefusalRecord {
    std::wstring workspaceId;
    std::wstring machine;
    pelora::linux_client::Capacity capacity;
  };
  std::optional<LimitRefusalRecord> LimitRefusal;
  std::set<std::wstring> OutOfCreditWorkspaces;
  // The spend-cap or credit line of the last refused machine action, shown on
  // the workspace pages of that workspace until its next action.
  struct MachineActionNoticeRecord {
    std::wstring workspaceId;
    std::wstring text;
  };
  std::optional<MachineActionNoticeRecord> MachineActionNotice;

  // ==== apps, environments and jobs (screens/apps/) =============================
  // The apps section of the Workspace page (apps_section.cpp).
  struct AppFilterChip {
    std::string label;
    int32_t kind = 0;  // 0 all, 1 installed, 2 one category
    std::string category;
  };
  void BuildAppsSection();
  // Fills the section for the selected workspace; nothing happens while the
  // list signature is the one of the last rebuild (it runs per keystroke).
  void RenderApplications();
  std::wstring AppsListSignature(const std::wstring& workspaceId) const;
  static std::vector<AppFilterChip> AppFilterChips(const pelora::linux_client::apps::AppCatalog& catalog,
                                                   const pelora::linux_client::apps::Applications& apps);
  static std::vector<const pelora::linux_client::apps::CatalogApp*> FilterCatalogApps(
      const pelora::linux_client::apps::AppCatalog& catalog, const pelora::linux_client::apps::Applications& apps,
      const std::string& search, int32_t kind, const std::string& category);
  static int32_t AppColumns(double width);
  static std::string EmptyAppsText(const std::string& search);
  // Display names of app ids: the catalog's, then the rows', then the id.
  static std::vector<std::string> AppNames(const pelora::linux_client::apps::AppCatalog& catalog,
                                           const std::vector<pelora::linux_client::apps::AppRow>& rows,
                                           const std::vector<std::string>& ids);
  static std::string AppName(const pelora::linux_client::apps::AppCatalog& catalog,
                             const std::vector<pelora::linux_client::apps::AppRow>& rows, const std::string& id);
  int32_t NextVersionNumber(const std::wstring& workspaceId) const;
  int32_t SavingVersionNumber(const std::wstring& workspaceId) const;  // 0 when no save runs
  std::wstring InstallBlockedText(const std::wstring& workspaceId) const;
  void RequestEnvSave(const std::wstring& workspaceId);
  // Heading, notice and cards (apps_cards.cpp).
  Ref<xaml::FrameworkElement> AppsHeading(const std::wstring& workspaceId, bool stepsHidden);
  Ref<xaml::FrameworkElement> AppsNotice(const std::wstring& workspaceId, const std::string& text, int32_t next);
  static std::string UnsavedAppsText(const pelora::linux_client::apps::AppCatalog& catalog,
                                     const pelora::linux_client::apps::Applications& apps);
  Ref<xaml::FrameworkElement> AppCard(const std::wstring& workspaceId,
                                      const pelora::linux_client::apps::CatalogApp& app,
                                      const pelora::linux_client::apps::Applications& apps,
                                      const std::wstring& blockedReason);
  Ref<xaml::FrameworkElement> AppLogo(const std::wstring& workspaceId,
                                      const pelora::linux_client::apps::CatalogApp& app);
  // The logo address of an app on its workspace's API host; empty without a
  // path or when the path does not start with "/".
  std::wstring AppLogoUrl(const std::wstring& workspaceId, const pelora::linux_client::apps::CatalogApp& app) const;
  Ref<xaml::FrameworkElement> GetStartedCard(const std::wstring& workspaceId,
                                             const pelora::linux_client::apps::Checklist& checklist);
  Ref<xaml::FrameworkElement> StepRow(int32_t number, const pelora::linux_client::apps::Step& step,
                                      std::function<void()> action);
  // Loading and operations (apps_load.cpp).
  void LoadApps(std::function<void()> done);
  void BeginAppsPoll();
  bool WorkspaceRunning(const std::wstring& workspaceId) const;
  fire_and_forget RunAppOperation(std::wstring workspaceId, std::wstring verb, std::string appId);
  fire_and_forget CancelAppOperation(std::wstring workspaceId, std::string appId, std::wstring operationId);
  fire_and_forget ProbeApps(std::wstring workspaceId);
  fire_and_forget SetAppsSetupHidden(std::wstring workspaceId, bool hidden);
  void ScheduleAppsPoll();
  // The operation whose current app is this one, else one whose plan holds
  // it, else none: another app's operation is never cancelled.
  static std::string OperationToCancel(const pelora::linux_client::apps::Applications& apps, const std::string& appId);
  static std::wstring NewRequestId();
  fire_and_forget ShowInstallLog(std::wstring workspaceId, std::wstring operationId);
  // The app strip of the machine cards (the command-line bridge builds it).
  void RefreshAppStrips();
  void FillAppStrip(const std::wstring& workspaceId, const std::wstring& machine, const Ref<xaml::Panel>& panel);
  // The Snapshots page and the environment (environment.cpp, versions.cpp, env_save.cpp).
  struct EnvEntry {
    std::wstring workspace_id;
    std::wstring workspace_name;
    std::wstring region;
    std::wstring status;
    std::vector<pelora::orchestrator::EnvVersion> versions;
    int32_t retention = 0;
    int32_t current = 0;
    std::vector<pelora::orchestrator::MachineEntry> machines;
    int32_t machine_limit = 0;
    int32_t current_env = 0;
  };
  void AppendLoading();
  void ShowEnvMessage(const std::wstring& message);
  fire_and_forget LoadEnvironment();
  void RenderEnvironment();
  void EnsureEnvTimer();
  static std::vector<pelora::orchestrator::EnvVersion> CompletedVersions(const EnvEntry& entry);
  Ref<xaml::FrameworkElement> BuildEnvironmentCard(const EnvEntry& entry);
  Ref<xaml::FrameworkElement> EnvNoteCard(const std::wstring& text, pelora::ui::Color color);
  Ref<xaml::FrameworkElement> EnvPendingCard(const EnvEntry& entry, const pelora::orchestrator::EnvVersion& pending);
  Ref<xaml::FrameworkElement> EnvCurrentCard(const EnvEntry& entry, const pelora::orchestrator::EnvVersion& version,
                                             uint64_t finished);
  static int32_t MachinesOnVersion(const EnvEntry& entry);
  Ref<xaml::FrameworkElement> EnvEmptyCard();
  Ref<xaml::FrameworkElement> EnvExplainer(bool wide);
  Ref<xaml::FrameworkElement> ExplainerCard(const std::wstring& title,
                                            const std::vector<std::pair<std::wstring, std::wstring>>& rows,
                                            const std::wstring& footnote);
  Ref<xaml::FrameworkElement> EnvEarlierCard(const EnvEntry& entry,
                                             const std::vector<pelora::orchestrator::EnvVersion>& earlier,
                                             uint32_t count);
  // The footer of the earlier versions; empty for a retention of 0 or less.
  static std::wstring RetentionFooterText(uint32_t count, int32_t retention, int32_t lowestEarlier);
  static bool MachineLimitReached(const EnvEntry& entry);
  fire_and_forget DescribeEnvVersion(std::wstring workspaceId, int32_t version, std::wstring description);
  Ref<xaml::FrameworkElement> EnvSaveButton(const EnvEntry& entry);
  static std::wstring EnvSaveBlockReason(const EnvEntry& entry);
  static std::wstring EnvSaveLabel(const EnvEntry& entry, bool saving);
  fire_and_forget ConfirmEnvSave(std::wstring workspaceId);
  fire_and_forget SaveEnvironment(std::wstring workspaceId, std::wstring description);
  Ref<xaml::FrameworkElement> LabelValueBox(const std::wstring& label, const std::wstring& value);
  // The Jobs page (jobs.cpp).
  void BuildJobsPage();
  void RenderJobChips(const MachineSlice& slice);
  Ref<xaml::UIElement> BuildJobsSection(const pelora::orchestrator::Workstation& workspace, const MachineSlice& slice);
  Ref<xaml::UIElement> JobsList(const std::wstring& workspaceId, const MachineSlice& slice);
  Ref<xaml::UIElement> JobRow(const std::wstring& workspaceId, const pelora::orchestrator::Job& job);
  static std::wstring JobStatusLabel(const pelora::orchestrator::Job& job);
  static std::wstring JobLengthText(int64_t seconds);
  fire_and_forget ShowRunJobDialog();
  fire_and_forget SubmitJob(std::wstring workspaceId, std::wstring machine, std::wstring command);
  // State of the apps section.
  Ref<xaml::StackPanel> AppsHost;  // the page appends this; it holds AppsSection
  Ref<xaml::StackPanel> AppsSetupPanel;
  Ref<xaml::StackPanel> AppsSection;
  Ref<xaml::StackPanel> AppsHeadingPanel;
  Ref<xaml::StackPanel> AppsNoticePanel;
  Ref<xaml::TextBlock> AppsErrorText;
  Ref<xaml::TextBox> AppsSearchBox;
  Ref<xaml::StackPanel> AppsChipsPanel;
  Ref<xaml::StackPanel> AppsGridPanel;
  std::string AppsSearchText;
  int32_t AppsFilterKind = 0;
  std::string AppsFilterCategory;
  std::wstring AppsSignature;
  std::map<std::wstring, Ref<xaml::SvgImageSource>> AppLogoSources;
  std::set<std::wstring> AppLogosLoaded;
  std::set<std::wstring> AppLogosFailed;
  pelora::linux_client::apps::AppCatalog AppsCatalog;
  std::map<std::wstring, pelora::linux_client::apps::Applications> AppsByWorkspace;
  std::set<std::wstring> AppsUnsupported;
  std::set<std::wstring> AppsLoading;
  std::set<std::wstring> AppsReloadPending;
  std::vector<std::function<void()>> AppsLoadWaiters;
  std::chrono::steady_clock::time_point AppsPollDeadline{};
  DispatcherQueueTimer AppsPollTimer{nullptr};
  std::string AppsPendingApp;
  std::set<std::wstring> AppsProbeWaiting;  // probed workspaces whose reload waits its 4 s
  std::wstring AppsError;
  // State of the environment.
  struct EnvSaveNote {
    std::wstring text;
    bool failed = false;
  };
  std::map<std::wstring, EnvSaveNote> EnvSaveNotes;
  std::set<std::wstring> EnvSaving;
  std::vector<EnvEntry> EnvEntries;
  Ref<xaml::StackPanel> SnapshotsPanel;
  std::wstring PendingEnvSave;
  DispatcherQueueTimer EnvTimer{nullptr};
  // Loads are numbered; only the newest one's result is taken.
  uint64_t EnvLoadGeneration = 0;
  int32_t EnvLoadsRunning = 0;  // loads between their start and their return to the UI thread
  // Why the last load kept the previous versions or machines; empty when it read both.
  std::wstring EnvLoadError;
  // State of the Jobs page.
  Ref<xaml::StackPanel> JobChipsRow;
  Ref<xaml::Button> RunJobButton;
  struct AppStripPanel {
    std::wstring workspaceId;
    std::wstring machine;
    std::weak_ptr<xaml::Panel> panel;
  };
  std::vector<AppStripPanel> AppStripPanels;

  // ==== account settings and sign-in (screens/settings/) ========================
  // The sign-in screen (sign_in.cpp): forgets the account's cached state and
  // fills the window with the sign-in card.
  void ShowSignIn();
  fire_and_forget DoSignIn(Ref<xaml::Button> button);
  // What DoSignIn does with the parsed outcome, on the UI thread.
  void FinishSignIn(const Ref<xaml::Button>& button, const pelora::auth::SignInResult& result);
  void ActivateMainWindow();
  // The page frame and its layout builders (settings_page.cpp).
  void BuildSettingsPage();
  Ref<xaml::Panel> SettingsSection(const std::wstring& title, const std::wstring& description,
                                   const Ref<xaml::UIElement>& content);
  Ref<xaml::Grid> SettingsCard(const std::wstring& title, const std::wstring& description,
                               const Ref<xaml::UIElement>& control);
  static Ref<xaml::Button> QuietButton(const std::wstring& label);
  // Forgets what this page kept of the account (the sign-in screen calls it).
  void ResetSettingsState();
  // Profile, e-mail and photo (profile.cpp).
  Ref<xaml::UIElement> BuildProfileCard();
  std::wstring DisplayName() const;
  fire_and_forget SaveName(std::wstring name);
  fire_and_forget ChangeEmail();
  fire_and_forget UploadPhoto();
  fire_and_forget RemovePhoto();
  // Password, two-factor and signed-in devices (security.cpp, devices.cpp).
  Ref<xaml::UIElement> BuildSecurityCard();
  Ref<xaml::Button> PasswordAction();
  fire_and_forget ChangePassword();
  void PopulateTwoFactor(bool enabled);
  static Ref<xaml::Border> GreenChip(const std::wstring& label);
  static std::wstring GroupKeyText(const std::wstring& secret);
  fire_and_forget EnrollTwoFactor();
  fire_and_forget DisableTwoFactor();
  fire_and_forget LoadSessions();
  void PopulateDevices(const std::vector<pelora::orchestrator::DeviceSession>& sessions);
  fire_and_forget RevokeSession(std::wstring id);
  fire_and_forget ConfirmSignOutAll();
  // SSH keys (ssh_keys.cpp).
  Ref<xaml::Border> BuildSSHKeysCard();
  fire_and_forget LoadSSHKeys();
  void RenderSSHKeys();
  Ref<xaml::Grid> SSHKeyRow(const pelora::orchestrator::SSHKeyItem& key);
  void RenderSSHKeyMessage();
  void RefreshAddKeyButton();
  fire_and_forget AddSSHKey();
  fire_and_forget RemoveSSHKey(std::wstring id);
  // Job e-mails (job_emails.cpp).
  struct JobEmailChoice {
    const wchar_t* value;
    const wchar_t* title;
    const wchar_t* note;
  };
  static const std::vector<JobEmailChoice>& JobEmailChoices();
  Ref<xaml::UIElement> BuildJobEmailsCard();
  fire_and_forget LoadJobEmails();
  void RenderJobEmails();
  Ref<xaml::Button> JobEmailRow(const JobEmailChoice& choice);
  void RenderJobEmailsNote();
  fire_and_forget SetJobEmails(std::wstring value);
  // Appearance, assistants and analytics (local_cards.cpp).
  Ref<xaml::UIElement> BuildAppearanceCard();
  void StyleAppearanceButtons();
  Ref<xaml::UIElement> AppearanceControl();
  Ref<xaml::UIElement> BuildConnectAssistantCard();
  Ref<xaml::StackPanel> AssistantBlock(const std::wstring& title, const std::wstring& code,
                                       const std::wstring& description, const std::wstring& linkText,
                                       const std::wstring& linkTarget);
  Ref<xaml::UIElement> BuildAnalyticsCard();
  // Account deletion (deletion.cpp).
  Ref<xaml::Border> BuildDeleteCard();
  Ref<xaml::Button> MakeDeleteButton();
  void ApplyDeleteButtonState();
  void SetDeleteCardState(const std::string& text, bool allowed);
  fire_and_forget CheckAccountDeletion();
  fire_and_forget ConfirmDeleteAccount();
  Ref<xaml::TextBlock> SignInError;
  std::string DeleteNoteText;
  // Holds the appearance control's segments, by preference value, so that
  // StyleAppearanceButtons can recolour them.
  std::vector<std::weak_ptr<xaml::Button>> AppearanceSegments;
  // Holders of the newest build of the page, filled by its loads.
  Ref<xaml::StackPanel> TwoFactorHost;  // password accounts only
  Ref<xaml::StackPanel> DevicesHost;
  std::vector<pelora::orchestrator::SSHKeyItem> SshKeys;
  std::wstring SshKeyRemovingId;
  std::wstring SshKeyMessage;
  std::wstring SshKeyNameText;   // survives rebuilds of the page
  std::wstring SshKeyPasteText;  // survives rebuilds of the page
  Ref<xaml::StackPanel> SshKeyListHost;
  Ref<xaml::StackPanel> SshKeyMessageHost;
  Ref<xaml::TextBox> SshKeyNameBox;
  Ref<xaml::TextBox> SshKeyPasteBox;
  Ref<xaml::Button> AddKeyButton;
  std::wstring JobEmailMessage;
  Ref<xaml::StackPanel> JobEmailChoicesHost;
  Ref<xaml::StackPanel> JobEmailNoteHost;
  Ref<xaml::TextBlock> DeleteNote;
  Ref<xaml::Button> DeleteButton;
  bool DeletionRunning = false;  // a deletion run lives: its button stays disabled
  // The page's loads and flows under way (a flow waiting on its dialog
  // counts); tests and ui_dump wait for them to land.
  int SettingsTasks = 0;

  // ==== billing (screens/billing/) ==============================================
  // Dashboard paths and openers (links.cpp); organization ids are escaped first.
  static std::string BillingPath(const std::string& escapedOrgId);
  static std::string CardPath(const std::string& escapedOrgId, bool yourCustomer);
  static std::string ConfirmPaymentPath(const std::string& escapedOrgId, const std::string& paymentId);
  static std::string CheckoutPath(const std::string& workspaceId);
  static std::string CheckoutPageUrl(const std::string& checkoutUrl, const std::string& websiteBase,
                                     const std::string& workspaceId);
  static std::wstring UnpaidUrl(const std::wstring& checkoutUrl, const std::wstring& workspaceId);
  void OpenBillingPage();
  void OpenOrgBillingPage(const std::wstring& orgId);
  void OpenCardPage(const std::wstring& orgId);
  void OpenCardPageForOrg(const std::wstring& orgId);
  // Payment and card texts (payment_texts.cpp).
  struct BilledToRow {
    std::string label;
    std::string value;
    std::string note;  // empty: nothing shown
    bool operator==(const BilledToRow&) const = default;
  };
  struct AutoRechargeView {
    int32_t state = 1;  // 0 on, 1 off, 2 a charge waits for the user's confirmation
    std::string title;
    std::string body;
    std::string badge;
    std::string button;
    int32_t action = 0;  // 0 billing page, 1 card page, 2 confirm page of payment_id
    std::string payment_id;
  };
  static std::string CardBrandName(const std::string& brand);
  static std::vector<BilledToRow> BilledToRows(const pelora::linux_client::wsbill::BillingPayer& payer,
                                               bool runsOnCredit);
  static std::string WhoPaysText(const pelora::linux_client::wsbill::BillingPayer& payer,
                                 const std::string& workspaceId);
  static std::string CardReminderText(const std::string& orgName, const pelora::linux_client::PersonRef& addedBy);
  static std::string CreditPaysText(const std::string& orgName);
  static AutoRechargeView AutoRechargeText(const pelora::linux_client::credit::Credit& credit,
                                           const std::string& cardText);
  static std::string WaitingForCardText(const std::string& workspaceName);
  static std::string MachinesNeedCardText(const std::string& workspaceName);
  static std::string InvoiceSectionText(const std::string& orgName);
  // Machine-limit, credit and tier texts (limit_texts.cpp).
  static std::string AtOnceText(uint32_t count);
  static std::string MachinesAtOnceText(const pelora::linux_client::Capacity& capacity);
  static std::string LimitMachineNames(const pelora::linux_client::Capacity& capacity, const std::string& workspaceId);
  static std::string MachineLimitText(const pelora::linux_client::Capacity& capacity, bool resume,
                                      const std::string& workspaceId);
  static std::string OutOfCreditText(const std::string& orgName);
  // strip: 1 machines run on credit, 2 machines were paused at $0.
  static std::string CreditStripHeadline(int32_t strip, const MachineCredit& credit, const std::string& orgName);
  static std::string CreditStripAdvice(int32_t strip, const MachineCredit& credit,
                                       const std::vector<std::string>& pausedNames);
  static std::string TierProgressText(const pelora::linux_client::credit::Credit& credit,
                                      const pelora::linux_client::credit::Tier& next, int64_t now);
  static std::string TierUnlockText(const pelora::linux_client::credit::Tier& tier);
  static std::string TierLineText(const pelora::linux_client::credit::Tier& tier);
  // Card kit (billing_page.cpp).
  Ref<xaml::Border> BillingCard(const Ref<xaml::UIElement>& header, const Ref<xaml::UIElement>& body);
  Ref<xaml::Grid> BillingRow(const Ref<xaml::UIElement>& left, const Ref<xaml::UIElement>& right, double padding);
  Ref<xaml::TextBlock> CardTitle(const std::wstring& text);
  Ref<xaml::TextBlock> MonoText(const std::wstring& text, double size, pelora::ui::Color color);
  Ref<xaml::Border> SectionCard(const std::wstring& title, const Ref<xaml::UIElement>& body);
  static std::wstring WholeDollarsText(int64_t cents);
  static std::wstring DateShortText(int64_t seconds);
  static std::string CardLabel(std::string brand, std::string last4);
  static std::vector<pelora::linux_client::credit::HistoryRow> TopUpRows(
      const pelora::linux_client::credit::Credit& credit, const std::string& cardLabel);
  static void SortHistoryRows(std::vector<pelora::linux_client::credit::HistoryRow>& rows);
  static pelora::orchestrator::BillingUsage WorkspaceUsage(const pelora::linux_client::wsbill::Billing& billing);
  // The page, its load and its views (billing_page.cpp).
  void BuildBillingPage();
  fire_and_forget LoadBilling();
  void ShowBillingMessage(const std::wstring& text);
  // The body of GET /v1/orgs/{org}/credit when it answered 200, else "".
  IAsyncOperation<std::wstring> FetchOrgCredit(std::wstring orgId);
  // org: the "org" object of the overview reply, when it has one.
  void RenderBilling(const pelora::orchestrator::BillingOverview& overview,
                     const std::optional<pelora::linux_client::wsbill::Payer>& org,
                     const std::optional<pelora::linux_client::credit::Credit>& credit, const std::wstring& orgName);
  void RenderMemberBilling(const std::optional<pelora::linux_client::wsbill::Billing>& billing,
                           const std::wstring& workspaceName, const std::wstring& orgName);
  void RenderWorkspaceBilling(const pelora::linux_client::wsbill::Billing& billing, const std::wstring& orgName,
                              const std::optional<pelora::linux_client::wsbill::Payer>& org,
                              const std::optional<pelora::linux_client::credit::Credit>& credit);
  Ref<xaml::Border> BuildUsageCard(const std::optional<pelora::orchestrator::BillingUsage>& usage,
                                   const std::wstring& periodText);
  Ref<xaml::Border> BuildPaymentMethodCard(const std::optional<pelora::orchestrator::BillingPaymentMethod>& pm);
  Ref<xaml::Border> BuildInvoicesCard(const std::vector<pelora::orchestrator::BillingInvoice>& invoices);
  Ref<xaml::Border> BuildHistoryCard(std::vector<pelora::linux_client::credit::HistoryRow> rows);
  bool BillingLoadStale(uint64_t generation, const std::wstring& orgId) const;
  uint64_t BillingGeneration = 0;  // the newest load; older ones drop their result
  int BillingTasks = 0;            // loads under way; tests and ui_dump wait for them
  // -- history and invoices
  // BuildUsageCard (usage_card.cpp), BuildInvoicesCard (invoice_cards.cpp) and
  // BuildHistoryCard (history_card.cpp) are declared with the views above.
  // Local-time month and period texts (billing_dates.cpp); "—" for no time.
  static std::wstring MonthYearLocalText(int64_t seconds);
  static std::wstring PeriodText(int64_t start, int64_t end);
  // The history table (history_card.cpp).
  struct HistoryStatusView {
    std::string label;
    int32_t tone = 3;  // 0 green, 1 amber, 2 red, 3 neutral
    bool operator==(const HistoryStatusView&) const = default;
  };
  struct HistoryPaging {
    std::vector<pelora::linux_client::credit::HistoryRow> rows;
    uint64_t shown = 0;
    xaml::Weak<xaml::StackPanel> list;
    xaml::Weak<xaml::Button> more;
  };
  static HistoryStatusView HistoryStatus(const pelora::linux_client::credit::HistoryRow& row);
  Ref<xaml::Border> HistoryStatusChip(const HistoryStatusView& status);
  // One table row; none gives the column-header row.
  Ref<xaml::Border> HistoryRow(const pelora::linux_client::credit::HistoryRow* entry);
  void ShowMoreHistory(const std::shared_ptr<HistoryPaging>& paging, size_t step);
  static void PlaceCell(const Ref<xaml::Grid>& grid, const Ref<xaml::UIElement>& element, int32_t column);
  // Through the checked opener: only an absolute https address is opened.
  static void OpenHistoryPdf(const std::wstring& url);
  // Invoices (invoice_cards.cpp).
  struct BillingInvoiceMonth {
    int64_t latest = 0;  // the newest period time of the group; 0 undated
    bool dated = false;
    int64_t total = 0;
    std::wstring currency;
    std::wstring status;  // the most pressing of its invoices' statuses
    std::vector<pelora::orchestrator::BillingInvoice> invoices;
  };
  // One group per local month and currency, newest first; undated ones (one per currency) last.
  static std::vector<BillingInvoiceMonth> GroupInvoicesByMonth(
      const std::vector<pelora::orchestrator::BillingInvoice>& invoices);
  static int32_t InvoiceStatusOrder(const std::wstring& status);
  static std::wstring GroupThousandsWide(int64_t value);
  Ref<xaml::StackPanel> InvoiceMonthGroup(const BillingInvoiceMonth& month);
  Ref<xaml::StackPanel> InvoiceMonthTitle(const std::wstring& label, const Ref<xaml::UIElement>& icon, int32_t count);
  Ref<xaml::StackPanel> InvoiceAmountCells(int64_t cents, const std::wstring& currency, const std::wstring& status,
                                           const std::wstring& address, double size, bool placeholder);
  Ref<xaml::Border> InvoiceStatusChip(const std::wstring& status, int64_t cents);
  Ref<xaml::Button> InvoiceDownload(std::wstring address);
  static std::string WorkspacePartHeading(const std::string& name);
  static std::string WorkspaceInvoiceSummary(const pelora::linux_client::wsbill::WorkspaceInvoice& invoice);
  static pelora::linux_client::credit::HistoryRow HistoryRowDefault();
  static pelora::linux_client::credit::HistoryRow WorkspaceInvoiceRow(
      const pelora::linux_client::wsbill::WorkspaceInvoice& invoice, const std::string& workspaceName);
  Ref<xaml::Border> BuildWorkspaceInvoicesCard(const pelora::linux_client::wsbill::Billing& billing);
  // Spend cap: card, notice and dialog (spend_cap.cpp).
  static std::wstring SpendCapSeenPath();
  static std::wstring SpendCapDollarsText(int64_t cents);
  static std::wstring SpendCapNoteText(const pelora::orchestrator::BillingSpendCap& state, int32_t mode);
  // spent / cap held to [0, 1]; 0 without a cap.
  static double UsedShare(int64_t spent, int64_t cap);
  static int32_t UsedPercent(double share);
  Ref<xaml::Grid> UsageBar(double share, pelora::ui::Color fill);
  Ref<xaml::Border> BuildSpendCapCard(const pelora::orchestrator::BillingSpendCap& cap);
  void NoteSpendCapState(const std::wstring& replyText);
  void NoteSpendCap(std::optional<pelora::orchestrator::BillingSpendCap> state);
  // mode: 0 change the cap, 1 cap reached, 2 workspace creation refused.
  fire_and_forget ShowSpendCapDialog(pelora::orchestrator::BillingSpendCap state, int32_t mode,
                                     std::function<void()> retry);
  // Workspace budget: card and dialog (budget.cpp).
  static std::string BudgetTitle(const std::string& workspaceName);
  static std::string BudgetSpentNote(const std::string& workspaceName, int64_t cents);
  // An empty result on success, with cents set (0: no budget); else the message.
  static std::string ParseBudgetInput(const std::string& text, int64_t& cents);
  Ref<xaml::Border> BuildWorkspaceBudgetCard(const pelora::linux_client::wsbill::Billing& billing, bool readOnly);
  fire_and_forget ShowWorkspaceBudgetDialog(int64_t capCents, int64_t spentCents);
  // Billed-to card and the billing details dialog (details.cpp).
  struct BillingCountry {
    const char* code;
    const char* name;
  };
  static const std::vector<BillingCountry>& BillingCountries();
  // The table position of a code, compared without case; -1 for none.
  static int32_t BillingCountryIndex(const std::string& code);
  static std::string BillingDetailsTitle(const pelora::linux_client::wsbill::BillingPayer& payer);
  static std::string BillingDetailsBody(const pelora::linux_client::wsbill::BillingDetails& details);
  static std::string BillingDetailsSaveError(int32_t status, const std::string& body);
  Ref<xaml::TextBox> DetailsTextBox(const std::string& value);
  Ref<xaml::Grid> FieldPair(const std::wstring& leftLabel, const Ref<xaml::UIElement>& left,
                            const std::wstring& rightLabel, const Ref<xaml::UIElement>& right);
  Ref<xaml::Border> DetailTile(const BilledToRow& tile, int32_t index);
  Ref<xaml::Border> BuildBilledToCard(const pelora::linux_client::wsbill::BillingPayer& payer,
                                      const std::string& workspaceId, bool runsOnCredit);
  fire_and_forget ShowBillingDetailsDialog(pelora::linux_client::wsbill::BillingPayer payer);
  // The Referrals page (referrals.cpp).
  void BuildReferralsPage();
  fire_and_forget LoadReferrals();
  void ShowReferralsMessage(const std::wstring& text);
  void RenderReferrals(const pelora::orchestrator::ReferralsOverview& overview);
  static std::wstring StripLinkScheme(const std::wstring& link);
  static Ref<xaml::StackPanel> CopyButtonContent(const std::wstring& glyph, const std::wstring& label);
  static std::wstring ReferralAmountText(int64_t cents);
  // UTC "3 Mar"; "—" for 0 or less.
  static std::wstring ShortDateText(int64_t seconds);
  static std::wstring ReferralChipLabel(const std::wstring& state);
  static std::wstring ReferralDetailText(const pelora::orchestrator::ReferralEntry& referral,
                                         const pelora::orchestrator::ReferralsOverview& terms);
  Ref<xaml::Border> ReferralStatusChip(const pelora::orchestrator::ReferralEntry& referral);
  Ref<xaml::Border> BuildReferralLinkCard(const pelora::orchestrator::ReferralsOverview& overview);
  Ref<xaml::Border> BuildReferralCreditCard(const pelora::orchestrator::ReferralsOverview& overview);
  Ref<xaml::Grid> BuildReferralRow(const pelora::orchestrator::ReferralEntry& referral,
                                   const pelora::orchestrator::ReferralsOverview& terms);
  Ref<xaml::Border> BuildReferralListCard(const pelora::orchestrator::ReferralsOverview& overview);
  Ref<xaml::Border> BuildReferralsEmptyState(const pelora::orchestrator::ReferralsOverview& terms);
  uint64_t ReferralsGeneration = 0;  // the newest referrals load; older ones drop their result
  // -- credit and tier cards (credit_cards.cpp, tier_card.cpp)
  // The replace-card banner when the organization names who added its card; else nothing.
  void AppendCardReminder(const std::optional<pelora::linux_client::wsbill::Payer>& org);
  // orgLabel: the organization's name, "Your organization" without one; cardLabel: CardLabel's text.
  void AppendCreditCard(const pelora::linux_client::credit::Credit& credit, const std::wstring& orgLabel,
                        const std::string& cardLabel);
  // The balance that comes off the next invoice of an organization paying by card.
  Ref<xaml::Border> InvoiceCreditCard(int64_t balanceCents);
  void TierCard(const pelora::linux_client::credit::Credit& credit);
  // Where the paid total stands along the whole ladder, from 0 to 1.
  static double TierProgress(const pelora::linux_client::credit::Credit& credit);
  // The caption under one tier of the ladder.
  static std::string TierPaidText(const pelora::linux_client::credit::Credit& credit,
                                  const pelora::linux_client::credit::Tier& tier);
  Ref<xaml::StackPanel> BillingBody;
  Ref<xaml::TextBlock> BillingSubtitle;
  struct BillingWorkspaceRecord {
    std::wstring id;
    std::wstring region;
    std::wstring name;
  };
  BillingWorkspaceRecord BillingWorkspace;
  bool BillingAwaitsWorkspaces = false;
  Ref<xaml::StackPanel> ReferralsBody;
  std::optional<pelora::orchestrator::BillingSpendCap> SpendCapState;
  int64_t SpendCapNoticeQueued = 0;  // reached_at of the notice waiting to show

  // ==== organizations (screens/orgs/) ===========================================
  // The current organization (current_org.cpp).
  static std::filesystem::path CurrentOrgPath();
  void ReadCurrentOrgFile();
  const pelora::linux_client::orgs::Org* CurrentOrg() const;
  std::wstring CurrentOrgDisplayName() const;
  bool CurrentOrgIsOwner() const;
  static const pelora::linux_client::orgs::Org* FindOrg(const OrgListState& list, const std::string& id);
  void RestoreCurrentOrg();
  void SetCurrentOrg(const std::wstring& id);
  void SwitchOrg(const std::wstring& id, pelora::ui::Page page);
  // The name's first word, else the e-mail before its "@".
  static std::string ShortName(const std::string& name, const std::string& email);
  bool CurrentOrgFileRead = false;
  // The member, no-organization and create-organization states (org_states.cpp).
  void BuildOrgMemberState();
  Ref<xaml::Border> StateNotice(const std::wstring& title, const std::wstring& body);
  static std::string OwnersNote(const std::vector<std::string>& names);
  static std::string NothingSharedText(const std::string& orgName);
  void BuildNoOrgState();
  fire_and_forget CreateOrgFromForm(Ref<xaml::Button> button, Ref<xaml::TextBox> box,
                                    std::function<void(const std::wstring&)> setError);
  fire_and_forget ShowCreateOrgDialog();
  // The People page (people_page.cpp).
  void BuildPeoplePage();
  fire_and_forget LoadPeople();
  void ShowPeopleMessage(const std::wstring& text);
  void RenderPeople();
  bool PeopleIsOwner() const;
  const pelora::linux_client::orgs::Person* SelfPerson() const;
  Ref<xaml::Grid> ActionRow(const std::string& title, const std::string& description,
                            const Ref<xaml::UIElement>& action, bool destructive);
  Ref<xaml::Border> RowsCard(const Ref<xaml::UIElement>& child);
  static std::string PeopleSubtitle(const pelora::linux_client::orgs::Org& org, bool owner);
  static std::string LeaveRowText(bool owner, const std::vector<std::string>& workspaceNames);
  static std::string LeaveLabel(const std::string& orgName);
  // A dialog button's label that names someone or something: the verb and
  // the name while they are short enough to read whole in the button, else
  // the verb alone, so the button always reads whole.
  static std::wstring NamedButtonLabel(const std::string& verb, const std::string& name);
  static std::string DeleteLabel(const std::string& orgName);
  static std::string TransferTitle(const std::string& orgName);
  static std::string RemoveFromText(const std::string& orgName);
  Ref<xaml::Button> TransferButton(const pelora::linux_client::orgs::Org& org);
  // Person and invitation rows, role change, the page's error line (people_rows.cpp).
  Ref<xaml::Grid> PersonRow(const pelora::linux_client::orgs::Person& person,
                            const pelora::linux_client::orgs::Org& org, bool viewerIsOwner);
  static std::vector<std::string> PersonMenuItems(const pelora::linux_client::orgs::Person& person,
                                                  const pelora::linux_client::orgs::Org& org, bool viewerIsOwner);
  static std::string RoleLabel(const std::string& role);
  static std::string WorkspaceNamesText(const std::vector<pelora::linux_client::WorkspaceRef>& refs);
  static std::string PersonWorkspacesText(const pelora::linux_client::orgs::Person& person);
  static std::string PersonInitials(const std::string& name, const std::string& email);
  std::vector<pelora::orchestrator::Workstation> CurrentOrgWorkspaces() const;
  fire_and_forget ChangePersonRole(pelora::linux_client::orgs::Person person);
  void ShowPeopleError(int32_t status, const std::wstring& body, const std::string& verb);
  Ref<xaml::Panel> InvitationRow(const pelora::linux_client::orgs::Invitation& invitation);
  static std::string InvitationSentText(const pelora::linux_client::orgs::Invitation& invitation,
                                        const std::string& ownSub, int64_t now);
  fire_and_forget InvitationAction(std::wstring invitationId, bool revoke);
  Ref<xaml::StackPanel> PeoplePanel;
  Ref<xaml::TextBlock> PeopleError;
  // The person dialogs (org_dialogs.cpp).
  static std::string MemberWorkspacesTitle(const std::string& name);
  static std::string WorkspacesInTitle(const std::string& orgName);
  static std::string UntickNote(const std::string& shortName);
  // The ids a member keeps after Save: the ticked ones in list order, then
  // those the member had that the dialog did not list.
  static std::vector<std::string> KeptWorkspaceIds(const std::vector<std::string>& ticked,
                                                   const std::vector<std::string>& listed,
                                                   const pelora::linux_client::orgs::Person& person);
  fire_and_forget ShowRenameOrgDialog(pelora::linux_client::orgs::Org org);
  fire_and_forget ShowMemberWorkspacesDialog(pelora::linux_client::orgs::Person person);
  // Leave, delete, what both forget, and removing a person (org_leave.cpp).
  fire_and_forget LeaveOrg(pelora::linux_client::orgs::Org org);
  static std::string LeaveTitle(const std::string& orgName);
  static std::string LeaveLossText(bool owner, const std::vector<std::string>& workspaceNames,
                                   const std::string& orgName);
  static std::vector<std::string> LeaveBullets(bool owner, const std::vector<std::string>& workspaceNames,
                                               const std::string& orgName);
  static std::string LeaveNotifyText(bool owner, const std::vector<std::string>& ownerNames);
  // Drops the organization and its workspaces from App's lists, moves the
  // default on and shows the People page of the default.
  void ForgetOrg(const std::wstring& orgId);
  fire_and_forget ConfirmDeleteOrg(pelora::linux_client::orgs::Org org);
  fire_and_forget ShowRemovePersonDialog(pelora::linux_client::orgs::Person person);
  static std::string RemoveTitle(const std::string& displayName, const std::string& orgName);
  static std::string RemoveSummaryText(const std::string& shortName, bool owner,
                                       const std::vector<std::string>& workspaceNames, const std::string& orgName);
  static std::vector<std::string> RemoveBullets(const std::string& shortName, bool owner,
                                                const std::vector<std::string>& workspaceNames,
                                                const std::string& orgName,
                                                const std::vector<std::pair<std::string, int32_t>>& running);
  static std::string RemoveEmailNote(const std::vector<std::string>& otherOwners, const std::string& shortName);
  // The person's running machines per workspace of the current organization,
  // from the machine lists App has loaded.
  std::vector<std::pair<std::string, int32_t>> RunningMachinesOf(const std::string& sub) const;
  // Invite, workspace access and transfer (org_invite.cpp).
  fire_and_forget ShowInviteDialog();
  fire_and_forget ShowWorkspaceAccessDialog(std::wstring workspaceId);
  static std::string WhoCanUseTitle(const std::string& workspaceName);
  static std::string InviteOnPeopleNote(const std::string& orgName);
  static std::string NameWithYou(const std::string& name, bool you);
  fire_and_forget ShowTransferDialog(pelora::linux_client::orgs::Org org);
  // Who added the organization's card: 0 unknown, 1 the user, 2 `adder`.
  static int32_t CardAddedBy(const std::optional<pelora::linux_client::wsbill::Payer>& org, std::string& adder);
  static std::vector<std::string> TransferConsequenceLines(const std::string& shortName, bool alreadyOwner,
                                                           const std::vector<std::string>& workspaceNames,
                                                           const std::string& orgName, const std::string& cardLine,
                                                           int32_t cardKind, const std::string& cardAdder);
  static std::string TransferEmailNote(const std::string& shortName, const std::vector<std::string>& otherOwners);
  static std::string TransferBody(const std::string& sub);
  pelora::linux_client::orgs::People PeopleReply;  // of the current organization
  // The People page's loads while they run (tests and ui_dump wait for them),
  // the newest load's number (only it draws), and whether the newest
  // workspaces reply read (the member dialog saves only then).
  int32_t PeopleTasks = 0;
  uint64_t PeopleGeneration = 0;
  bool PeopleWorkspacesRead = false;

  // ==== stream (screens/stream/; the media pipeline is stream/) =================
  // -- connect road (screens/stream/connect_road.cpp, pairing_road.cpp, launch_road.cpp,
  // heartbeat_end.cpp)
  // Shows the connecting screen and starts the connect road; an empty machine
  // name means the workspace's own desktop.
  void ShowPairing(const std::wstring& workspaceId, const std::wstring& machine);
  fire_and_forget ConnectToMachine(std::wstring workspaceId, std::wstring machine);
  fire_and_forget RunPairing(std::wstring host, std::wstring workspaceId, std::wstring machine);
  // Hands a pairing PIN to the service, which passes it to the host; the
  // fingerprint is the client certificate's.
  fire_and_forget SendPairingPin(std::wstring workspaceId, std::wstring pin, std::wstring machine,
                                 std::wstring fingerprint);
  fire_and_forget LoadHostApps();
  fire_and_forget LaunchApp(int32_t appId);
  IAsyncAction DoLaunch(int32_t appId, bool relaunch);
  void OnSessionEvent(const pelora::stream::SessionEvent& event);
  std::vector<std::pair<std::wstring, std::wstring>> StreamEventParams() const;
  void TrackStreamEnd(const std::wstring& reason);
  void StartSessionHeartbeat();
  void StopSessionHeartbeat();
  fire_and_forget SendSessionHeartbeat();
  void EndStream();
  fire_and_forget EndServiceSession();
  fire_and_forget CancelHostSession(std::shared_ptr<pelora::linux_client::AsioHostTransport> transport,
                                    std::shared_ptr<pelora::client::ClientIdentity> identity);
  // A failure of the road: in the stream screen's status area while a stream
  // is set up, else in the connecting screen's.
  void ShowRoadFailure(const std::wstring& title, const std::wstring& step, const std::wstring& reason);
  // The controller of a new launch, kept in App::Stream (the caller has ended
  // any previous one): UI events go to `onEvent`, and its reconnects are
  // relaunched through ScheduleRelaunch (App_stream.cpp).
  pelora::stream::StreamController* CreateStreamController(
      std::function<void(const pelora::stream::SessionEvent&)> onEvent);
  // The connection target, kept until the stream ends.
  std::wstring StreamWorkspaceId;
  std::wstring StreamMachineId;  // the machine's name; empty for the workspace itself
  std::wstring StreamHostAddress;
  int32_t StreamAppId = 0;
  std::wstring StreamRegion;
  std::wstring StreamResolution;
  std::shared_ptr<pelora::client::ClientIdentity> StreamIdentity;
  DispatcherQueueTimer MoveTimer{nullptr};
  int64_t MoveWaitStart = 0;  // steady-clock nanoseconds; 0 when no move wait runs
  // Each connect, Back and stream end counts one up; a road task that finds
  // another number after a wait was overtaken and stops before it writes
  // the target or shows anything.
  uint64_t ConnectGeneration = 0;
  // The connecting screen's bar with "Back", and its status area.
  Ref<xaml::Grid> ConnectingBackBar;
  Ref<xaml::StackPanel> ConnectingStatusArea;
  bool SessionActive = false;  // a service session is registered for this stream
  DispatcherQueueTimer HeartbeatTimer{nullptr};
  std::optional<int64_t> StreamStartTime;  // steady-clock nanoseconds of the first connection
  std::wstring StreamStartWorkspaceId;     // the target as it was at the recorded start
  std::wstring StreamStartMachine;
  bool StreamReconnecting = false;

  // -- stream screen
  // The stream screen in the main window: a toolbar ("Disconnect", settings)
  // over a status area the connect road writes into (screens/stream/stream_screen.cpp).
  void ShowStreamScreen();
  // The busy indicator with the caption; the toolbar collapses.
  void ShowStreamStatus(const std::wstring& text);
  // One line of text; the toolbar shows when `showToolbar`.
  void ShowStreamMessage(const std::wstring& text, bool showToolbar);
  Ref<xaml::StackPanel> BuildBusyIndicator(const std::wstring& text);
  // Builds the stream view over the current controller and shows it in the
  // stream window.
  void ShowStreamConnected();
  // Sends the local clipboard's text to the host when it changed.
  void PushClipboardToHost();
  // Types the local clipboard's text on the host.
  fire_and_forget TypeClipboardOnHost();
  // The stream window (screens/stream/stream_window.cpp): its own window, full screen
  // at first; closing it by hand ends the stream, the program closing it
  // does not.
  void EnsureStreamWindow();
  void CloseStreamWindow();
  void ToggleStreamFullScreen();
  void MinimizeStreamWindow();
  // The settings button's flyout (screens/stream/stream_flyout.cpp).
  Ref<xaml::Flyout> BuildStreamSettingsFlyout();
  // The flyout's note: the profile the launch asks the host for.
  static std::wstring StreamProfileNote(const std::wstring& resolution);
  // What is known of the connection, as a title and a selectable card, in
  // the connecting screen's or the stream screen's status area
  // (screens/stream/connection_details.cpp).
  void ShowConnectionDetails(const Ref<xaml::StackPanel>& target, const std::wstring& title, const std::wstring& step,
                             const std::wstring& reason);
  // Appends "label: value" (an empty value shown as a dash) and a line feed.
  static void ConnectionDetailRow(std::wstring& text, const std::wstring& label, const std::wstring& value);
  // The connecting screen's busy indicator; its back bar collapses.
  void ShowConnectingStatus(const std::wstring& text);
  Ref<xaml::StackPanel> StreamToolbar;
  Ref<xaml::StackPanel> StreamStatusArea;
  Ref<xaml::UIElement> StreamFocusTarget;  // the stream view, focused on activation
  // The current stream view's overlays and clipboard bridge, replaced at
  // every ShowStreamConnected and released by EndStream.
  std::unique_ptr<pelora::stream::StatsOverlay> StreamStatsOverlay;
  std::shared_ptr<pelora::stream::CursorOverlay> StreamCursorOverlay;
  std::shared_ptr<pelora::stream::ClipboardSync> StreamClipboard;

  // ==== files sync (screens/files/; the provider is files/) =====================
  // The workspace list's report of a workspace's state (0 running): attaches
  // its files when it is running and not attached yet (screens/files/App_files_attach.cpp).
  void SyncWorkspaceFiles(const std::wstring& id, int32_t state);
  fire_and_forget AttachFilesFlow(std::wstring workspaceId);
  // The running provider of each attached workspace.
  std::map<std::wstring, std::unique_ptr<pelora::winclient::files::FilesProvider>> FilesProviders;
  std::set<std::wstring> FilesAttaching;                 // an attach flow runs for these
  std::map<std::wstring, int32_t> FilesWorkspaceStates;  // the last state reported
  // Stops the workspace's files provider, if one runs, and unregisters its sync root.
  void StopFilesSync(const std::wstring& id);
  // The files roots (screens/files/App_files_roots.cpp).
  void LoadFilesRoots();
  void SaveFilesRoots();
  std::wstring FilesFolderName(const std::wstring& workspaceId) const;
  std::wstring FilesRootNameFor(const std::wstring& workspaceId);

  // ==== command-line bridge (screens/bridge/App_bridge.cpp) =====================
  // Hands the session to `pelora` and has it set up SSH; keeps the outcome below.
  IAsyncAction RunSshSetup();
  // Once at launch: the tunnel change callback and the command-line sign-out.
  void WatchAppTunnels();
  void CloseAllTunnels();
  fire_and_forget OpenAppTunnel(pelora::ssh::KnownApp app, std::wstring workspaceId, std::wstring machine);
  Ref<xaml::ContentDialog> SshSetupDialog(const std::wstring& appName);
  // The SSH access block that ends the SSH keys card.
  Ref<xaml::FrameworkElement> BuildTerminalTail();
  // "Try again" and "Refresh": a set-up run, then the Settings page again.
  void SshSetupPressed();
  uint32_t SshSetupState = 0;  // 0 running, 1 done, 2 no command-line program, 3 failed
  std::wstring SshSetupMessage;
  bool SshSetupRunning = false;
  // The app strip's rows (screens/apps/app_strip.cpp).
  Ref<xaml::Border> AppStripOpen(const std::wstring& workspaceId, const std::wstring& machine,
                                 const pelora::ssh::AppTunnel& tunnel);
  Ref<xaml::Border> AppStripProgress(const std::wstring& workspaceId, const std::wstring& machine,
                                     const pelora::ssh::AppTunnel& tunnel, const std::wstring& title,
                                     const std::wstring& note, bool failed);
  Ref<xaml::Button> AppStripIconButton(const std::wstring& glyph, const std::wstring& toolTip,
                                       std::function<void()> action);
  Ref<xaml::Grid> AppStripLayout();
  Ref<xaml::Border> AppStripRow(const Ref<xaml::UIElement>& content, bool failed);
  // Appends a strip's registration, dropping those whose panel is gone.
  void RegisterAppStrip(const std::wstring& workspaceId, const std::wstring& machine, const Ref<xaml::Panel>& panel);

  // ==== sign-in session (app/App_session.cpp) ===================================
  void CreateAuthSession();
  // What every OrchestratorClient of the screens gets its tokens from; null
  // before launch.
  pelora::orchestrator::ITokenSource* ApiTokenSource() const { return ApiTokens.get(); }
  bool SignedIn() const;
  std::wstring SignedInEmail() const;
  void SignOutSession();

  // ==== services (services.cpp) =================================================
  // Usage analytics, toasts, crash reporting, deep-link delivery.
  void TrackEvent(const std::wstring& name, std::vector<std::pair<std::wstring, std::wstring>> params = {});
  void AttachAnalytics();
  void FlushAnalytics();
  void RegisterToasts();
  void ShowToast(const std::wstring& title, const std::wstring& body);
  void StartCrashReporting();
  void InstallDeepLinkDelivery();

  // What the areas were asked, for the tests (see trace.h).
  AppTrace Trace;

 private:
  void StartRelaunchTimer(int32_t delayMs);
};

}  // namespace PeloraWindows::implementation
