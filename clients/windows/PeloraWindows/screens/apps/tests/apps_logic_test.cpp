// The rules of the apps, environment and jobs screens that need no screen:
// columns, chips and filters, names, version numbers, badges, size lines,
// the checklist, the operation to cancel, request ids, block reasons, the
// retention footer and the job texts.
#include "PeloraWindows/screens/apps/apps_logic.h"

#include <set>

#include <gtest/gtest.h>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/tests/ui_fixture.h"

namespace {

namespace apps = pelora::linux_client::apps;
using pelora::orchestrator::EnvVersion;
using pelora::orchestrator::Job;
using PeloraWindows::implementation::App;

// Fills in the four fields that the chips, the search and the name lookup are tested with.
// Everything else keeps its default, so a test that needs a download size sets it on its own copy
// of the entry.
apps::CatalogApp CApp(std::string id, std::string name, std::string category, std::string summary) {
  apps::CatalogApp a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.category = std::move(category);
  a.summary = std::move(summary);
  return a;
}

// The two defaulted arguments each matter to one state: savedIn supplies the version in a "saved"
// badge, and after supplies the app that a "queued" row waits for. Leaving them out means no
// version and no app to wait for.
apps::AppRow Row(std::string id, std::string name, std::string state, int32_t savedIn = 0, std::string after = {}) {
  apps::AppRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.state = std::move(state);
  r.saved_in = savedIn;
  r.after = std::move(after);
  return r;
}

// The order is part of the data: the filter cases expect results in this order, and tests pick
// entries by index, ComfyUI at 1 and Blender at 2. Audio has no app on purpose, so the chips test
// can see an unused category being left out.
apps::AppCatalog Catalog() {
  apps::AppCatalog c;
  c.categories = {{"ai", "AI"}, {"3d", "3D"}, {"audio", "Audio"}};
  // The name of the fourth app starts with a two-byte UTF-8 letter. The hex escape ends at the "t"
  // because that is no hex digit; a name going on with a letter from a to f would need the literal
  // split there.
  c.apps = {CApp("jupyterlab", "JupyterLab", "ai", "Notebooks in the browser"),
            CApp("comfyui", "ComfyUI", "ai", "Node-based image generation"),
            CApp("blender", "Blender", "3d", "3D creation suite"), CApp("etude", "\xC3\x89tude", "3d", "Sketch pad")};
  return c;
}

// Each row covers one step of the name lookup. Blender has a different name here than in the
// catalog, so a result shows which source was used; python has a row but no catalog entry;
// nameless has a row with an empty name. The installed list holds two ids of which one is in the
// catalog, so the chip counts 2 while the installed filter gives one card.
apps::Applications Record() {
  apps::Applications a;
  a.rows = {Row("blender", "Blender (row)", "installed"), Row("python", "Python", "installed"),
            Row("nameless", "", "queued")};
  a.installed = {"blender", "python"};
  a.current_version = 3;
  a.capable = true;
  return a;
}

// An operation is tied to apps in two ways: current is the app it works on, and plan lists the ids
// it covers. Tests about failed operations leave current empty, so a match there has to come from
// the plan.
apps::AppOperation Op(std::string id, std::string status, std::string current, std::vector<std::string> plan) {
  apps::AppOperation op;
  op.id = std::move(id);
  op.status = std::move(status);
  op.current = std::move(current);
  op.plan = std::move(plan);
  return op;
}

// A version with completed false is a snapshot still being taken. Its number is already used up
// for numbering, but it is not listed among the completed versions.
EnvVersion V(int32_t n, bool completed) {
  EnvVersion v;
  v.version = n;
  v.completed = completed;
  return v;
}

// ---- columns, chips, search, empty texts ------------------------------------------------

TEST(AppsList, ColumnsFollowTheWidth) {
  // The limits belong to the wider layout: 539.9 gives one column and 540 gives two, 839.9 gives
  // two and 840 gives three. A width of zero or less means there is no usable width yet and counts
  // as three columns.
  const std::vector<std::pair<double, int32_t>> cases = {{0, 3},     {-5, 3},  {539.9, 1}, {540, 2},
                                                         {839.9, 2}, {840, 3}, {1200, 3}};
  for (const auto& [width, columns] : cases) EXPECT_EQ(App::AppColumns(width), columns) << width;
}

TEST(AppsList, ChipsNameTheInstalledCountAndOnlyUsedCategories) {
  auto chips = App::AppFilterChips(Catalog(), Record());
  std::vector<std::string> labels;
  for (const auto& c : chips) labels.push_back(c.label);
  // The order is All, Installed, then the categories as the catalog lists them. The 2 is the
  // length of the record's installed list and includes python, which has no catalog entry. Audio
  // is missing because no app uses it.
  EXPECT_EQ(labels, (std::vector<std::string>{"All", "Installed \xC2\xB7 2", "AI", "3D"}));
  EXPECT_EQ(chips[3].kind, 2);
  // The chip carries the category id, not its label. The filter compares it exactly, so handing
  // over "3D" instead of "3d" would match nothing.
  EXPECT_EQ(chips[3].category, "3d");
  // With nothing installed the count is dropped altogether instead of reading as zero.
  EXPECT_EQ(App::AppFilterChips(Catalog(), {})[1].label, "Installed");
}

// One run of the filter. A kind of 0 keeps every app, 1 the installed ones and 2 those of the
// given category. The name becomes part of the test's name, so it has to be unique and made of
// letters, digits and underscores.
struct FilterCase {
  const char* name;
  std::string search;
  int32_t kind;
  std::string category;
  std::vector<std::string> ids;
};

class FilterApps : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterApps, KeepsCatalogOrder) {
  const auto& c = GetParam();
  // The filter hands back pointers to apps, so the catalog is held in a local that outlives the
  // loop. Passing Catalog() straight into the call could leave the pointers aimed at a destroyed
  // temporary.
  const auto catalog = Catalog();
  std::vector<std::string> ids;
  for (const auto* a : App::FilterCatalogApps(catalog, Record(), c.search, c.kind, c.category)) ids.push_back(a->id);
  // Comparing whole vectors checks the order as well as the content, so a filter that sorted its
  // results would fail here.
  EXPECT_EQ(ids, c.ids);
}

// The search is trimmed and ignores case for ASCII letters, so "  JUPYTER \t" finds JupyterLab,
// while a lower case accented letter does not find its upper case form. The summary is searched
// too. Category and search must both match: "sketch" within "3d" leaves etude and drops blender.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterApps,
    ::testing::Values(FilterCase{"everything", "", 0, "", {"jupyterlab", "comfyui", "blender", "etude"}},
                      FilterCase{"upper_case_with_spaces", "  JUPYTER \t", 0, "", {"jupyterlab"}},
                      FilterCase{"summary_only", "image generation", 0, "", {"comfyui"}},
                      FilterCase{"non_ascii_exact", "\xC3\x89tude", 0, "", {"etude"}},
                      FilterCase{"non_ascii_other_case", "\xC3\xA9tude", 0, "", {}},
                      FilterCase{"installed", "", 1, "", {"blender"}},
                      FilterCase{"category", "", 2, "3d", {"blender", "etude"}},
                      FilterCase{"category_and_search", "sketch", 2, "3d", {"etude"}},
                      FilterCase{"category_exact", "", 2, "3D", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppsList, EmptyTexts) {
  EXPECT_EQ(App::EmptyAppsText(""), "Nothing is installed on this workspace yet.");
  // A search of nothing but white space counts as no search, line breaks included, so it must not
  // be quoted back as a search without matches.
  EXPECT_EQ(App::EmptyAppsText(" \r\n"), "Nothing is installed on this workspace yet.");
  EXPECT_EQ(App::EmptyAppsText("  zzz "), "No apps match \xE2\x80\x9Czzz\xE2\x80\x9D.");
}

// ---- names and unsaved texts -----------------------------------------------------------------

TEST(AppsNames, CatalogFirstThenRowsThenTheId) {
  const auto rows = Record().rows;
  // Each id stops at a different step: blender takes the catalog's name over the row's "Blender
  // (row)", python takes its row's name, nameless skips its empty row name and falls back to the
  // id, and ghost is known nowhere and shows its id.
  EXPECT_EQ(App::AppNames(Catalog(), rows, {"blender", "python", "nameless", "ghost"}),
            (std::vector<std::string>{"Blender", "Python", "nameless", "ghost"}));
  auto catalog = Catalog();
  catalog.apps[2].name = "";  // a catalog entry wins even with an empty name
  // This differs from a row, where an empty name falls through to the id. Finding the catalog
  // entry ends the lookup, whatever its name holds.
  EXPECT_EQ(App::AppName(catalog, rows, "blender"), "");
}

TEST(AppsNotice, UnsavedAppsText) {
  auto a = Record();
  EXPECT_EQ(App::UnsavedAppsText(Catalog(), a), "");
  a.unsaved = {"comfyui"};
  // A single app takes the singular wording, "is" and "has it". The version comes from the
  // record's current_version of 3.
  EXPECT_EQ(App::UnsavedAppsText(Catalog(), a),
            "ComfyUI is not in v3. Save the workspace so the next machine you start has it.");
  // Three ids check the joining, with a comma, then "and" before the last, together with the
  // plural wording. They also take their names from three sources: the catalog, a row and the bare
  // id.
  a.unsaved = {"comfyui", "python", "ghost"};
  EXPECT_EQ(App::UnsavedAppsText(Catalog(), a),
            "ComfyUI, Python and ghost are not in v3. Save the workspace so the next machine you start has them.");
  // Without a current version there is no snapshot the apps could be missing from, so the notice
  // stays empty although three apps are still listed as unsaved.
  a.current_version = 0;
  EXPECT_EQ(App::UnsavedAppsText(Catalog(), a), "");
}

// ---- badges, size lines, failed operations ----------------------------------------------------

struct BadgeCase {
  const char* name;
  apps::AppRow row;
  // After the text and the tone come two flags. In the cases below the first is set just for
  // installing and the second just for failed, so a new state has to decide on both.
  apps::StateBadge badge;
};

class Badge : public ::testing::TestWithParam<BadgeCase> {};

TEST_P(Badge, FollowsTheRowState) {
  EXPECT_EQ(apps::AppStateBadge(Catalog(), Record(), GetParam().row), GetParam().badge);
}

// A queued row names the app it waits for through the catalog and falls back to that app's id;
// with nothing to wait for it reads "Waiting to start". States are matched exactly, so "Installed"
// with a capital is not the installed state and ends up as "Unknown".
INSTANTIATE_TEST_SUITE_P(
    Cases, Badge,
    ::testing::Values(
        BadgeCase{"saved", Row("a", "", "saved", 3), {"In v3", apps::StateTone::Saved, false, false}},
        BadgeCase{"installing", Row("a", "", "installing"), {"Installing", apps::StateTone::Busy, true, false}},
        BadgeCase{"queued_after_catalog_app",
                  Row("a", "", "queued", 0, "comfyui"),
                  {"Next \xC2\xB7 after ComfyUI", apps::StateTone::Neutral, false, false}},
        BadgeCase{"queued_after_unknown",
                  Row("a", "", "queued", 0, "ghost"),
                  {"Next \xC2\xB7 after ghost", apps::StateTone::Neutral, false, false}},
        BadgeCase{"queued", Row("a", "", "queued"), {"Waiting to start", apps::StateTone::Neutral, false, false}},
        BadgeCase{
            "unsaved", Row("a", "", "unsaved"), {"Not in a snapshot yet", apps::StateTone::Unsaved, false, false}},
        BadgeCase{"update", Row("a", "", "update"), {"Update available", apps::StateTone::Busy, false, false}},
        BadgeCase{"failed", Row("a", "", "failed"), {"Failed", apps::StateTone::Failed, false, true}},
        BadgeCase{"installed", Row("a", "", "installed"), {"Installed", apps::StateTone::Neutral, false, false}},
        BadgeCase{"other", Row("a", "", "Installed"), {"Unknown", apps::StateTone::Neutral, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppCard, SizeLine) {
  const auto catalog = Catalog();
  apps::CatalogApp app = catalog.apps[1];
  app.download = "2 GB";
  EXPECT_EQ(apps::AppSizeText(catalog, app, nullptr), "~2 GB");
  app.download.clear();
  EXPECT_EQ(apps::AppSizeText(catalog, app, nullptr), "");
  apps::AppOffer offer;
  offer.id = "comfyui";
  app.download = "2 GB";
  // Once there is an offer, its byte count decides. An offer without bytes gives no size line, and
  // the catalog's own "2 GB" is not used in its place.
  EXPECT_EQ(apps::AppSizeText(catalog, app, &offer), "");
  // The unit is decimal: 1,450,000,000 / 1,000,000,000 = 1.45, shown as 1.5 with the half rounded
  // up. Dividing by 1024 three times would give about 1.35 and show 1.4. Printing 1.45 as a double
  // with one decimal can also give 1.4, because the stored value lies slightly below it.
  offer.download_bytes = 1'450'000'000;
  EXPECT_EQ(apps::AppSizeText(catalog, app, &offer), "~1.5 GB");
  offer.with = {"jupyterlab", "python"};
  // The companion apps are named through the catalog alone. No rows are passed in, so python
  // appears as its id here, although the record in other tests has a name for it.
  EXPECT_EQ(apps::AppSizeText(catalog, app, &offer), "~1.5 GB with JupyterLab and python");
}

TEST(AppCard, FailedOperationLooksAtTheLastOperationFirst) {
  auto a = Record();
  EXPECT_EQ(apps::FailedOperationFor(a, "comfyui"), "");
  a.operation = Op("op-head", "failed", "", {"comfyui"});
  EXPECT_EQ(apps::FailedOperationFor(a, "comfyui"), "op-head");
  // Both operations now cover comfyui and both failed, so the result shows which one is looked at
  // first. The app is second in this plan, so its position does not matter.
  a.last_operation = Op("op-last", "failed", "", {"blender", "comfyui"});
  EXPECT_EQ(apps::FailedOperationFor(a, "comfyui"), "op-last");
  // A last operation that did not fail is passed over, and the search goes on to the operation
  // field instead of ending without a result.
  a.last_operation->status = "succeeded";
  EXPECT_EQ(apps::FailedOperationFor(a, "comfyui"), "op-head");
  EXPECT_EQ(apps::FailedOperationFor(a, "jupyterlab"), "");
  EXPECT_EQ(apps::FindRow(a, "python")->name, "Python");
  // Rows are found by id with exact case. "Python" is that row's name, not its id, so the result
  // is null, and callers must check for that before using the pointer.
  EXPECT_EQ(apps::FindRow(a, "Python"), nullptr);
}

// ---- active operations and the operation to cancel ------------------------------------------

TEST(AppOperations, ActiveOperations) {
  auto a = Record();
  EXPECT_FALSE(apps::HasActiveOperation(a));
  a.operation = Op("op-1", "succeeded", "", {});
  EXPECT_FALSE(apps::HasActiveOperation(a));
  // Queued counts as active although no work has begun; a succeeded operation still present in the
  // record does not.
  a.operation->status = "queued";
  EXPECT_TRUE(apps::HasActiveOperation(a));
  a.operations = std::vector<apps::AppOperation>{};  // present and empty wins over the single one
  EXPECT_FALSE(apps::HasActiveOperation(a));
  EXPECT_TRUE(apps::ActiveOperations(a).empty());
}

TEST(AppOperations, OperationToCancelNeverPicksAnotherAppsOperation) {
  auto a = Record();
  EXPECT_EQ(App::OperationToCancel(a, "comfyui"), "");
  // The order is chosen to catch a first-match search. For comfyui, op-plan comes earlier and has
  // the app in its plan, but op-current is working on it, so a match on current beats an earlier
  // match on the plan alone.
  a.operations = std::vector<apps::AppOperation>{Op("op-other", "running", "blender", {"blender"}),
                                                 Op("op-plan", "queued", "python", {"python", "comfyui"}),
                                                 Op("op-current", "running", "comfyui", {"comfyui"})};
  EXPECT_EQ(App::OperationToCancel(a, "comfyui"), "op-current");
  EXPECT_EQ(App::OperationToCancel(a, "python"), "op-plan");
  // Only another app's operations run: nothing is cancelled.
  EXPECT_EQ(App::OperationToCancel(a, "jupyterlab"), "");
}

TEST(AppOperations, RequestIdsAreFreshLowerCaseHex) {
  std::set<std::wstring> seen;
  for (int i = 0; i < 2; ++i) {
    const std::wstring id = App::NewRequestId();
    // Thirty-two hex digits are 128 bits. A size mismatch ends the test at once, so the digit
    // check below runs on ids of the right length.
    ASSERT_EQ(id.size(), 32u);
    for (wchar_t c : id) EXPECT_TRUE((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f')) << static_cast<int>(c);
    seen.insert(id);
  }
  // A set drops duplicates, so two entries prove that the two ids differ.
  EXPECT_EQ(seen.size(), 2u);
}

// ---- checklist ------------------------------------------------------------------------------------

TEST(GetStarted, ChecklistFollowsTheSetup) {
  apps::Applications fresh;
  // The second argument is the next version number and the third the number being saved, with 0
  // for no save. A next number of 0 still gives the label "Save as v1", so the label does not go
  // below 1.
  auto c = apps::BuildChecklist(fresh, 0, 0);
  EXPECT_TRUE(c.visible);
  EXPECT_EQ(c.steps[0].state, apps::StepState::Current);
  EXPECT_EQ(c.steps[1].state, apps::StepState::Later);
  EXPECT_EQ(c.steps[1].action, "Save as v1");
  EXPECT_TRUE(c.steps[1].dimmed);
  EXPECT_FALSE(c.steps[1].primary);
  EXPECT_EQ(c.steps[2].state, apps::StepState::Later);
  EXPECT_TRUE(c.steps[2].dimmed);

  // A running operation outranks the finished flag: the first step shows Working although
  // apps_installed is already true.
  auto installing = fresh;
  installing.setup.apps_installed = true;
  installing.operation = Op("op", "running", "comfyui", {"comfyui"});
  EXPECT_EQ(apps::BuildChecklist(installing, 1, 0).steps[0].state, apps::StepState::Working);

  auto installed = fresh;
  installed.setup.apps_installed = true;
  c = apps::BuildChecklist(installed, 4, 0);
  EXPECT_EQ(c.steps[0].state, apps::StepState::Done);
  EXPECT_EQ(c.steps[1].state, apps::StepState::Current);
  EXPECT_EQ(c.steps[1].action, "Save as v4");
  EXPECT_TRUE(c.steps[1].primary);

  // A third argument other than 0 means that version is being saved. The second step then takes
  // its number from there, and its action is empty, which leaves nothing to press for a second
  // save.
  c = apps::BuildChecklist(installed, 2, 2);
  EXPECT_EQ(c.steps[1].state, apps::StepState::Working);
  EXPECT_EQ(c.steps[1].body, "Saving v2. It takes about three minutes, and machines start from it once it is done.");
  EXPECT_EQ(c.steps[1].action, "");

  auto saved = installed;
  saved.setup.snapshot_saved = true;
  saved.current_version = 1;
  // One unsaved app is enough to reopen the save step although snapshot_saved is true, and the
  // machine step goes back to Later, since a new machine would start without that app.
  saved.unsaved = {"comfyui"};  // installed after the snapshot
  c = apps::BuildChecklist(saved, 2, 0);
  EXPECT_EQ(c.steps[1].state, apps::StepState::Current);
  EXPECT_EQ(c.steps[2].state, apps::StepState::Later);
  saved.unsaved.clear();
  c = apps::BuildChecklist(saved, 2, 0);
  EXPECT_EQ(c.steps[1].state, apps::StepState::Done);
  EXPECT_EQ(c.steps[2].state, apps::StepState::Current);
  EXPECT_TRUE(c.steps[2].primary);
  // The snapshot_saved flag does not finish the step by itself. There must also be a current
  // version, otherwise saving is the current step again.
  saved.current_version = 0;
  EXPECT_EQ(apps::BuildChecklist(saved, 1, 0).steps[1].state, apps::StepState::Current);

  // Two reasons for not showing the list are kept apart. Hidden by choice sets hiddenByUser, so
  // the screen can offer a way back; once a machine was started the setup is over, and the flag is
  // false even though hidden is still set.
  auto hidden = fresh;
  hidden.setup.hidden = true;
  c = apps::BuildChecklist(hidden, 1, 0);
  EXPECT_FALSE(c.visible);
  EXPECT_TRUE(c.hiddenByUser);
  hidden.setup.machine_started = true;
  c = apps::BuildChecklist(hidden, 1, 0);
  EXPECT_FALSE(c.visible);
  EXPECT_FALSE(c.hiddenByUser);
}

// ---- version numbers and saving -------------------------------------------------------------------

struct AppState : pelora::ui::testing::KitFixture {
  // The base fixture is set up before the app object is made. Every test gets a new object and
  // fills its maps and lists directly, so no state carries over and no service is involved.
  void SetUp() override {
    KitFixture::SetUp();
    app = pelora::platform::xaml::make<App>();
  }
  pelora::platform::xaml::Ref<App> app;
  // The id is fixed to ws-1, the same key the tests use for the apps record and the saving set, so
  // the lookups meet.
  App::EnvEntry Entry(std::vector<EnvVersion> versions, std::wstring status = L"running") {
    App::EnvEntry e;
    e.workspace_id = L"ws-1";
    e.status = std::move(status);
    e.versions = std::move(versions);
    return e;
  }
};

TEST_F(AppState, NextAndSavingVersionNumbers) {
  // With neither an apps record nor an environment entry, numbering starts at 1, and a saving
  // number of 0 stands for no save under way.
  EXPECT_EQ(app->NextVersionNumber(L"ws-1"), 1);
  EXPECT_EQ(app->SavingVersionNumber(L"ws-1"), 0);
  apps::Applications a;
  a.current_version = 6;
  app->AppsByWorkspace[L"ws-1"] = a;
  EXPECT_EQ(app->NextVersionNumber(L"ws-1"), 7);
  // The environment entry takes precedence over the apps record, whose 6 would have given 7. The
  // unfinished version 4 counts as used, so the next number is 4 + 1 = 5, while 4 itself is the
  // one being saved.
  app->EnvEntries = {Entry({V(1, true), V(3, true), V(4, false)})};
  EXPECT_EQ(app->NextVersionNumber(L"ws-1"), 5);
  EXPECT_EQ(app->SavingVersionNumber(L"ws-1"), 4);
  app->EnvEntries = {Entry({V(1, true), V(3, true)})};
  EXPECT_EQ(app->SavingVersionNumber(L"ws-1"), 0);
  // The save is marked here but the entry does not list an unfinished version yet. The number is
  // then predicted as the highest plus one, 3 + 1 = 4.
  app->EnvSaving.insert(L"ws-1");
  EXPECT_EQ(app->SavingVersionNumber(L"ws-1"), 4);
  // An entry that is present but empty still wins over the apps record, so the result is 1 and not
  // 7.
  app->EnvEntries = {Entry({})};
  EXPECT_EQ(app->NextVersionNumber(L"ws-1"), 1);
}

TEST_F(AppState, InstallBlockedTextByCapabilityAndStatus) {
  // Nothing is known about the workspace yet, and that alone does not block an install.
  EXPECT_EQ(app->InstallBlockedText(L"ws-1"), L"");
  apps::Applications a;
  a.capable = false;
  app->AppsByWorkspace[L"ws-1"] = a;
  pelora::orchestrator::Workstation w;
  w.id = L"ws-1";
  w.status = L"Paused";
  app->Workspaces = {w};
  // Both reasons apply here, paused and not capable. The one about not running is given first,
  // since the advice about a restart makes sense for a running workspace.
  EXPECT_EQ(app->InstallBlockedText(L"ws-1"),
            L"Your workspace is not running, so nothing can be installed on it right now.");
  // The status is compared without regard to case, so "RUNNING" counts as running.
  app->Workspaces[0].status = L"RUNNING";
  EXPECT_TRUE(app->WorkspaceRunning(L"ws-1"));
  EXPECT_FALSE(app->WorkspaceRunning(L"ws-2"));
  EXPECT_EQ(app->InstallBlockedText(L"ws-1"),
            L"Your workspace runs an older system image. It can install apps from here after its next restart.");
  app->AppsByWorkspace[L"ws-1"].capable = true;
  EXPECT_EQ(app->InstallBlockedText(L"ws-1"), L"");
}

TEST_F(AppState, SaveBlockReasonAndLabel) {
  struct Case {
    const wchar_t* status;
    std::vector<EnvVersion> versions;
    bool saving;
    const wchar_t* reason;
    const wchar_t* label;
  };
  // A snapshot under way outranks a workspace that is not running, and its own number goes into
  // the label: v5, not v6. An empty status counts as not running. In the last row the reason stays
  // empty because it is worked out from the entry alone, while the label also gets the saving flag
  // and predicts 2 + 1 = 3.
  const Case cases[] = {
      {L"running", {}, false, L"", L"Save as v1"},
      {L"Running", {V(1, true), V(2, true), V(3, true), V(4, true)}, false, L"", L"Save as v5"},
      {L"paused", {V(1, true)}, false, L"Start your workspace before saving its environment.", L"Save as v2"},
      {L"", {}, false, L"Start your workspace before saving its environment.", L"Save as v1"},
      {L"paused", {V(1, true), V(5, false)}, false, L"A snapshot is already being taken.", L"Saving v5\u2026"},
      {L"running", {V(2, true)}, true, L"", L"Saving v3\u2026"},
  };
  for (const auto& c : cases) {
    const auto e = Entry(c.versions, c.status);
    EXPECT_EQ(App::EnvSaveBlockReason(e), c.reason) << c.label;
    EXPECT_EQ(App::EnvSaveLabel(e, c.saving), c.label);
  }
}

TEST(Environment, CompletedVersionsHighestFirst) {
  App::EnvEntry e;
  // The highest number belongs to an unfinished version, so the list has to drop it as well as
  // sort the rest.
  e.versions = {V(2, true), V(5, true), V(3, true), V(6, false)};
  std::vector<int32_t> numbers;
  for (const auto& v : App::CompletedVersions(e)) numbers.push_back(v.version);
  EXPECT_EQ(numbers, (std::vector<int32_t>{5, 3, 2}));
}

TEST(Environment, MachinesOnVersionAndLimit) {
  App::EnvEntry e;
  e.current = 3;
  e.machines.resize(2);
  e.machines[0].machine.env_version = 3;
  e.machines[1].machine.env_version = 2;
  EXPECT_EQ(App::MachinesOnVersion(e), 1);
  e.current = 0;
  EXPECT_EQ(App::MachinesOnVersion(e), 0);
  // Two machines against a limit of 2 means reached, so the limit is the number allowed. A limit
  // of 0 means none is known; without that exception 2 >= 0 would block every workspace.
  e.machine_limit = 2;
  EXPECT_TRUE(App::MachineLimitReached(e));
  e.machine_limit = 3;
  EXPECT_FALSE(App::MachineLimitReached(e));
  e.machine_limit = 0;
  EXPECT_FALSE(App::MachineLimitReached(e));
}

TEST(Environment, RetentionFooter) {
  EXPECT_EQ(App::RetentionFooterText(3, 5, 1),
            L"Up to 5 versions are kept. The oldest goes when you save one past that.");
  // The arguments are the number of versions kept, the retention and the oldest version. At 5 of 5
  // the next save drops one, so the text names it; at 3 of 5 there is still room. Being over the
  // retention, 6 of 5, reads the same as being at it.
  EXPECT_EQ(App::RetentionFooterText(5, 5, 1), L"5 versions are kept. Saving another drops v1.");
  EXPECT_EQ(App::RetentionFooterText(6, 5, 2), L"5 versions are kept. Saving another drops v2.");
  // A reply without a retention claims nothing.
  EXPECT_EQ(App::RetentionFooterText(3, 0, 1), L"");
  EXPECT_EQ(App::RetentionFooterText(3, -1, 1), L"");
}

// ---- jobs ----------------------------------------------------------------------------------------

TEST(Jobs, StatusLabel) {
  struct Case {
    const wchar_t* status;
    // Optional, so that an exit code of 0 can be told from no exit code at all.
    std::optional<int32_t> exit;
    const wchar_t* reason;
    const wchar_t* label;
  };
  // For a failed job the exit code wins over the reason, even when it is 0: "oom" is left out. The
  // reason shows when there is no code, and the bare word when there is neither. A status the
  // label does not know is shown as it came.
  const Case cases[] = {
      {L"queued", {}, L"", L"Queued"},
      {L"running", {}, L"", L"Running"},
      {L"succeeded", 0, L"", L"Finished"},
      {L"canceled", {}, L"", L"Canceled"},
      {L"failed", 0, L"oom", L"Failed \u00B7 exit 0"},
      {L"failed", -1, L"", L"Failed \u00B7 exit -1"},
      {L"failed", {}, L"", L"Failed"},
      {L"failed", {}, L"machine lost", L"Failed \u00B7 machine lost"},
      {L"stalled", {}, L"", L"stalled"},
  };
  for (const auto& c : cases) {
    Job j;
    j.status = c.status;
    j.exit_code = c.exit;
    j.reason = c.reason;
    EXPECT_EQ(App::JobStatusLabel(j), c.label);
  }
}

TEST(Jobs, LengthText) {
  // Lengths are cut, not rounded: 3599 is 59 minutes and 59 seconds and shows 59m, and 7384 is 2 x
  // 3600 + 3 x 60 + 4 and shows 2h 3m. Zero and negative lengths show a dash, and a full hour
  // keeps its "0m".
  const std::vector<std::pair<int64_t, std::wstring>> cases = {
      {0, L"\u2014"}, {-3, L"\u2014"}, {59, L"59s"}, {60, L"1m"}, {3599, L"59m"}, {3600, L"1h 0m"}, {7384, L"2h 3m"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(App::JobLengthText(seconds), text) << seconds;
}

}  // namespace
