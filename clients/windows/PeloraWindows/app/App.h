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

#include "PeloraWindows/app/App_stubs.h"
#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/app/shell.h"
#include "PeloraWindows/orchestrator/apps_records.h"
#include "PeloraWindows/orchestrator/billing_records.h"
#include "PeloraWindows/orchestrator/catalog_records.h"
#include "PeloraWindows/orchestrator/credit_records.h"
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/orchestrator/orgs_records.h"
#include "PeloraWindows/orchestrator/token_source.h"
#include "PeloraWindows/orchestrator/workstation_records.h"
#include "PeloraWindows/orchestrator/wsbill_records.h"
#include "PeloraWindows/screens/billing/history_row.h"
#include "PeloraWindows/screens/workspace/card_data.h"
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
}  // namespace pelora::stream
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
  // 0 sign-in screen, 1 shell; 2 neither: the start, the connecting screen or
  // the stream screen.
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

  // ==== workspace screens (screens/workspace/) =================================
  // Card data and texts (card_data.cpp).
  static std::wstring WorkspaceName(const pelora::orchestrator::Workstation& ws);
  std::wstring SharedStorageText(const std::wstring& workspaceId) const;
  bool IsWorkspaceOwner(const std::wstring& workspaceId) const;
  void ApplyCapacityGate(const Ref<xaml::Control>& control);
  std::vector<int32_t> VramChoices() const;
  static std::wstring MachineSessionsKey(const pelora::orchestrator::Workstation& ws);
  static std::string AccessRemovedText(const std::string& orgName);
  static std::string OnlyWorkspaceText(const std::string& orgName);
  // Pages, watches and actions (stand-ins in App_stubs_workspaces.cpp).
  const pelora::orchestrator::Workstation* FindWorkstation(const std::wstring& id) const;
  void ClearWatchers();
  void BuildWorkstationPage(bool snapshots);
  void BuildFilesPage();
  Ref<xaml::UIElement> BuildWorkspaceSwitch();
  Ref<xaml::UIElement> BuildWorkstationActions(const pelora::ui::CardData& card);
  // Clears the transient state of the shown workspace before another
  // workspace, organization or page is shown.
  void ResetWorkspaceState();
  // A disabled button with a spinner and the label, primary or secondary colours.
  Ref<xaml::Button> BusyButton(const std::wstring& label, bool primary);
  IAsyncAction Relaunch();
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
  Ref<xaml::Panel> EnvSaveSlot;  // in the panel header, column 1
  bool SidebarRebuildBusy = false;
  bool SidebarRefreshPending = false;
  std::vector<std::shared_ptr<pelora::orchestrator::WorkstationWatcher>> Watchers;  // in start order
  std::shared_ptr<pelora::orchestrator::WorkstationsListWatcher> ListWatcher;
  std::shared_ptr<pelora::orchestrator::WorkstationsListWatcher> SessionsWatcher;
  std::map<std::wstring, pelora::ui::WorkstationAction> PendingActions;
  std::atomic<int32_t> PayersSupport{0};  // 0 unknown, 1 supported, -1 not
  std::map<std::wstring, bool> CapacityByRegion;
  std::map<std::wstring, bool> SizeAvailability;
  Ref<xaml::StackPanel> ContentPanel;             // body of the Workspace and Snapshots pages
  Ref<xaml::StackPanel> PageContent;              // body of the Machines, Jobs and Files pages
  Ref<xaml::Control> CapacityNotice;              // the control ApplyCapacityGate enables
  std::map<std::wstring, int64_t> SharedBytes;    // bytes written to ~/shared
  std::map<std::wstring, std::wstring> SshHosts;  // workspace id -> SSH host name

  // ==== machines (screens/workspace/; stand-ins in App_stubs_workspaces.cpp) ====
  void BuildMachinesPage();
  // Resets the machine data after a workspace list load.
  void LoadMachines();
  fire_and_forget FetchMachines(bool force);
  // action: 0 pause, 1 resume, 2 delete, 3 cancel the job named by target.
  fire_and_forget RunMachineAction(std::wstring workspaceId, std::wstring target, int32_t action);
  fire_and_forget ShowAttachMachineDialog(std::wstring workspaceId, int32_t version);
  // The 1-second timer of the card and machine time labels.
  void EnsureSessionTimer();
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
  std::map<std::wstring, MachineSlice> MachineSlices;
  struct MachineCredit {
    pelora::linux_client::credit::Credit credit;
    std::wstring orgId;
    std::wstring orgName;
  };
  std::map<std::wstring, MachineCredit> MachineCredits;  // by workspace id, owned organizations only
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

  // ==== apps, environments and jobs (screens/apps/; stand-ins in App_stubs_apps.cpp)
  void LoadApps(std::function<void()> done);
  void BuildJobsPage();
  void RefreshAppStrips();
  void BuildAppsSection();
  void RenderApplications();
  void BeginAppsPoll();
  void AppendLoading();
  fire_and_forget LoadEnvironment();
  void FillAppStrip(const std::wstring& workspaceId, const std::wstring& machine, const Ref<xaml::Panel>& panel);
  // Display names of app ids: the catalog's, then the rows', then the id.
  static std::vector<std::string> AppNames(const pelora::linux_client::apps::AppCatalog& catalog,
                                           const std::vector<pelora::linux_client::apps::AppRow>& rows,
                                           const std::vector<std::string>& ids);
  Ref<xaml::StackPanel> AppsHost;  // the page appends this; it holds AppsSection
  Ref<xaml::StackPanel> AppsSection;
  std::chrono::steady_clock::time_point AppsPollDeadline{};
  std::map<std::wstring, pelora::linux_client::apps::Applications> AppsByWorkspace;
  struct EnvSaveNote {
    std::wstring text;
    bool failed = false;
  };
  std::map<std::wstring, EnvSaveNote> EnvSaveNotes;
  std::set<std::wstring> EnvSaving;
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
  std::vector<EnvEntry> EnvEntries;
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
  Ref<xaml::Grid> SettingsSection(const std::wstring& title, const std::wstring& description,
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
  bool JobEmailSaving = false;  // one save at a time: the rows wait for it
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
  void RenderBilling(const pelora::orchestrator::BillingOverview& overview,
                     const std::optional<pelora::linux_client::credit::Credit>& credit, const std::wstring& orgName);
  void RenderMemberBilling(const std::optional<pelora::linux_client::wsbill::Billing>& billing,
                           const std::wstring& workspaceName, const std::wstring& orgName);
  void RenderWorkspaceBilling(const pelora::linux_client::wsbill::Billing& billing, const std::wstring& orgName,
                              const std::optional<pelora::linux_client::credit::Credit>& credit);
  Ref<xaml::Border> BuildUsageCard(const std::optional<pelora::orchestrator::BillingUsage>& usage,
                                   const std::wstring& periodText);
  Ref<xaml::Border> BuildPaymentMethodCard(const std::optional<pelora::orchestrator::BillingPaymentMethod>& pm);
  Ref<xaml::Border> BuildInvoicesCard(const std::vector<pelora::orchestrator::BillingInvoice>& invoices);
  Ref<xaml::Border> BuildHistoryCard(std::vector<pelora::linux_client::credit::HistoryRow> rows);
  bool BillingLoadStale(uint64_t generation, const std::wstring& orgId) const;
  uint64_t BillingGeneration = 0;  // the newest load; older ones drop their result
  int BillingTasks = 0;            // loads under way; tests and ui_dump wait for them
  // Still stand-ins (App_stubs_billing.cpp).
  void BuildReferralsPage();
  void NoteSpendCapState(const std::wstring& replyText);
  // mode: 0 change the cap, 1 cap reached, 2 workspace creation refused.
  fire_and_forget ShowSpendCapDialog(pelora::orchestrator::BillingSpendCap state, int32_t mode,
                                     std::function<void()> retry);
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
  // Pages and dialogs (stand-ins in App_stubs_orgs.cpp).
  void BuildPeoplePage();
  fire_and_forget ShowWorkspaceAccessDialog(std::wstring workspaceId);
  fire_and_forget ShowCreateOrgDialog();
  pelora::linux_client::orgs::People PeopleReply;  // of the current organization

  // ==== stream (stream/; stand-ins in App_stubs_stream.cpp) =====================
  // Shows the connecting screen and starts the connect road; an empty machine
  // name means the workspace's own desktop.
  void ShowPairing(const std::wstring& workspaceId, const std::wstring& machine);
  fire_and_forget ConnectToMachine(std::wstring workspaceId, std::wstring machine);
  IAsyncAction DoLaunch(int32_t appId, bool relaunch);
  void ShowStreamStatus(const std::wstring& text);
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
  DispatcherQueueTimer MoveTimer{nullptr};
  int64_t MoveWaitStart = 0;  // steady-clock nanoseconds; 0 when no move wait runs

  // ==== files sync (files/; stand-ins in App_stubs_files.cpp) ===================
  void SyncWorkspaceFiles(const std::wstring& id, int32_t state);
  // The files roots (files/App_files_roots.cpp).
  void LoadFilesRoots();
  void SaveFilesRoots();
  std::wstring FilesFolderName(const std::wstring& workspaceId) const;
  std::wstring FilesRootNameFor(const std::wstring& workspaceId);

  // ==== command-line bridge (ssh/; stand-ins in App_stubs_services.cpp) =========
  IAsyncAction RunSshSetup();
  void WatchAppTunnels();
  void CloseAllTunnels();
  fire_and_forget OpenAppTunnel(pelora::ssh::KnownApp app, std::wstring workspaceId, std::wstring machine);
  Ref<xaml::FrameworkElement> BuildTerminalTail();

  // ==== sign-in session (app/App_session.cpp) ===================================
  void CreateAuthSession();
  // What every OrchestratorClient of the screens gets its tokens from; null
  // before launch.
  pelora::orchestrator::ITokenSource* ApiTokenSource() const { return ApiTokens.get(); }
  bool SignedIn() const;
  std::wstring SignedInEmail() const;
  void SignOutSession();

  // ==== services (App_stubs_services.cpp) =======================================
  // Usage analytics, toasts, crash reporting, deep-link delivery.
  void TrackEvent(const std::wstring& name, std::vector<std::pair<std::wstring, std::wstring>> params = {});
  void AttachAnalytics();
  void FlushAnalytics();
  void RegisterToasts();
  void ShowToast(const std::wstring& title, const std::wstring& body);
  void StartCrashReporting();
  void InstallDeepLinkDelivery();

  // What the stand-ins were asked (see App_stubs.h).
  AppStubState Stubs;

 private:
  void StartRelaunchTimer(int32_t delayMs);
};

}  // namespace PeloraWindows::implementation
