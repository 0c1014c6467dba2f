// The rules of the machine screens: poll cadence, change keys, summaries,
// holds, running-job texts, chip and notes, the machine name rule, the
// credit strip, the Files costs and the attach dialog's notice texts.
#include <gtest/gtest.h>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/tests/ui_fixture.h"

namespace {

using pelora::orchestrator::EnvState;
using pelora::orchestrator::Job;
using pelora::orchestrator::MachineEntry;
using pelora::orchestrator::MachineHold;
using pelora::ui::testing::AppFixture;
using PeloraWindows::implementation::App;
namespace x = pelora::platform::xaml;
namespace drv = pelora::platform::xaml::testing;

// The id is derived from the name, so machines with different names have different ids. Without
// waitUntil the entry has no time until which capacity is awaited.
MachineEntry Machine(const std::wstring& name, const std::wstring& status, const std::wstring& waitUntil = L"") {
  MachineEntry e;
  e.machine.id = L"m-" + name;
  e.machine.name = name;
  e.machine.status = status;
  e.wait_until = waitUntil;
  return e;
}

// The id follows the status, so two jobs with different statuses in one slice do not share an id.
Job JobOf(const std::wstring& status) {
  Job j;
  j.id = L"job-" + status;
  j.status = status;
  return j;
}

// A row holds the machines and jobs of one workspace and the interval, in ticks, that they must
// lead to.
struct PollRow {
  const char* name;
  std::vector<MachineEntry> machines;
  std::vector<Job> jobs;
  int32_t ticks;
};

// The test needs the app from AppFixture, which is already a test class, so the parameter comes in
// through WithParamInterface. TestWithParam would bring a second test base.
class MachinePollInterval : public AppFixture, public ::testing::WithParamInterface<PollRow> {};

TEST_P(MachinePollInterval, FollowsWhatIsInMotion) {
  const auto& row = GetParam();
  // A settled workspace stands beside the one under test. Alone it would give 15, so rows
  // expecting 1 or 5 also prove that the busiest slice sets the pace and a quiet one cannot slow
  // it down.
  App::MachineSlice idle;
  idle.machines = {Machine(L"idle", L"running")};
  app->MachineSlices[L"ws-a"] = idle;
  App::MachineSlice slice;
  slice.machines = row.machines;
  slice.jobs = row.jobs;
  app->MachineSlices[L"ws-b"] = slice;
  EXPECT_EQ(app->MachinePollInterval(), row.ticks);
}

// A provisioning machine polls at 1, an unfinished job or a capacity wait with a time at 5, and
// everything else at 15. Job statuses are matched exactly: "failed" is finished, but "Failed" is
// not and keeps the interval at 5.
INSTANTIATE_TEST_SUITE_P(
    Rows, MachinePollInterval,
    ::testing::Values(
        PollRow{"Settled", {Machine(L"a", L"Running"), Machine(L"b", L"paused"), Machine(L"c", L"stopped")}, {}, 15},
        PollRow{"Provisioning", {Machine(L"a", L"provisioning")}, {}, 1},
        PollRow{"CapacityWithWait", {Machine(L"a", L"no_capacity", L"2025-03-14T10:00:00Z")}, {}, 5},
        PollRow{"CapacityWithoutWait", {Machine(L"a", L"no_capacity")}, {}, 15},
        PollRow{"RunningJob", {}, {JobOf(L"running")}, 5},
        PollRow{"CapitalFailedIsUnfinished", {}, {JobOf(L"Failed")}, 5},
        PollRow{"FinishedJobs", {}, {JobOf(L"succeeded"), JobOf(L"failed"), JobOf(L"canceled")}, 15},
        PollRow{"DeletedAndFailedMachinesAreSettled", {Machine(L"a", L"deleted"), Machine(L"b", L"failed")}, {}, 15}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppFixture, MachinePollIntervalWithoutSlicesIsFifteen) { EXPECT_EQ(app->MachinePollInterval(), 15); }

// A row gives the two counts and the whole sentence expected for them.
struct SummaryRow {
  const char* name;
  int32_t running, paused;
  const wchar_t* text;
};
class MachineSummaryText : public ::testing::TestWithParam<SummaryRow> {};
TEST_P(MachineSummaryText, CountsRunningAndPaused) {
  EXPECT_EQ(App::MachineSummaryText(GetParam().running, GetParam().paused), GetParam().text);
}
// The word "machines" goes with the first count that is shown, so the paused part drops it when
// running machines come before it. A count of zero is left out, and two zeros give a text of their
// own.
INSTANTIATE_TEST_SUITE_P(Rows, MachineSummaryText,
                         ::testing::Values(SummaryRow{"Both", 2, 1, L"2 machines running \u00b7 1 paused"},
                                           SummaryRow{"OnePaused", 0, 1, L"1 machine paused"},
                                           SummaryRow{"OneRunning", 1, 0, L"1 machine running"},
                                           SummaryRow{"None", 0, 0, L"no machines"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only exactly 1 is singular. Zero and even a negative count take the plural, and the number is
// printed as it is, without clamping.
TEST(MachineCountText, OneIsSingularEverythingElsePlural) {
  EXPECT_EQ(App::MachineCountText(1), L"1 machine");
  EXPECT_EQ(App::MachineCountText(0), L"0 machines");
  EXPECT_EQ(App::MachineCountText(-2), L"-2 machines");
}

TEST(SessionHoldersKey, SortedPairsOfHeldMachinesOnly) {
  // Builds a running machine with a session. An empty device makes a session that nobody holds,
  // which differs from having no session at all.
  auto held = [](const std::wstring& name, const std::wstring& device, const std::wstring& by) {
    auto e = Machine(name, L"running");
    e.machine.active_session = MachineHold{device, L"", by};
    return e;
  };
  const std::vector<MachineEntry> a = {held(L"b", L"dev-1", L"Ada"), held(L"a", L"dev-1", L"Ada"),
                                       held(L"c", L"", L"x"), Machine(L"d", L"running")};
  // The same four machines in another order. The key must not change with the order of the list,
  // or a mere reordering would look like a change of holders.
  const std::vector<MachineEntry> b = {a[1], a[3], a[0], a[2]};
  // c has a session without a device and d has no session, so neither appears. The others are
  // sorted by machine name, although b comes first in the list.
  EXPECT_EQ(App::SessionHoldersKey(a), L"a=dev-1/Ada,b=dev-1/Ada");
  EXPECT_EQ(App::SessionHoldersKey(a), App::SessionHoldersKey(b));
  // Here a is held by the same person on dev-2 instead of dev-1, and that alone must change the
  // key.
  EXPECT_NE(App::SessionHoldersKey(a), App::SessionHoldersKey({held(L"a", L"dev-2", L"Ada"), a[0]}));
}

// The key stands for what the pages show. A shown value missing from it would let a change go
// unnoticed, and a hidden value in it would signal changes that nobody can see.
TEST(MachinesKey, EqualDataEqualKeysAndEachShownValueCounts) {
  App::MachineSlice slice;
  slice.limit = 2;
  slice.machines = {Machine(L"train", L"running")};
  slice.jobs = {JobOf(L"running")};
  const auto key = App::MachinesKey({{L"ws", slice}});
  EXPECT_EQ(key, App::MachinesKey({{L"ws", slice}}));
  // Each edit works on a fresh copy of the slice, so a differing key is due to that one edit and
  // not to earlier ones.
  auto changed = [&](auto edit) {
    App::MachineSlice s = slice;
    edit(s);
    return App::MachinesKey({{L"ws", s}});
  };
  EXPECT_NE(key, changed([](auto& s) { s.jobs[0].status = L"succeeded"; }));
  EXPECT_NE(key, changed([](auto& s) { s.jobs[0].running_seconds = 61; }));
  EXPECT_NE(key, changed([](auto& s) { s.machines[0].machine.status = L"paused"; }));
  EXPECT_NE(key, changed([](auto& s) { s.error = L"Couldn't read this workspace's machines."; }));
  EXPECT_NE(key, changed([](auto& s) { s.machines[0].machine.active_session = MachineHold{L"d", L"", L""}; }));
  // Values no page shows do not count.
  EXPECT_EQ(key, changed([](auto& s) { s.jobs[0].command = L"other"; }));
  EXPECT_EQ(key, changed([](auto& s) { s.machines[0].machine.created_at = L"2025"; }));
}

// In the rows, kind 0 means nothing stands in the way, 1 that another person holds the machine and
// 2 that the user's own other device does. Title and detail are empty for kind 0.
struct HoldRow {
  const char* name;
  std::optional<MachineHold> session;
  int32_t kind;
  const wchar_t* title;
  const wchar_t* detail;
};
class MachineHoldOf : public ::testing::TestWithParam<HoldRow> {};
// All rows use "dev-here" as this install's id, so only a hold with that device id counts as its
// own.
TEST_P(MachineHoldOf, ComparesWithThisInstallsDeviceId) {
  const auto hold = App::MachineHoldOf(GetParam().session, L"dev-here");
  EXPECT_EQ(hold.kind, GetParam().kind);
  EXPECT_EQ(hold.title, GetParam().title);
  EXPECT_EQ(hold.detail, GetParam().detail);
}
// An empty holder means the user's own account, which gives kind 2 on a foreign device. Any other
// holder text means another person, and only its first word is shown. Three spaces still count as
// a person, but leave no name, hence "someone else". The "another-person" marker in the device
// field has the same effect even with an empty holder.
INSTANTIATE_TEST_SUITE_P(Rows, MachineHoldOf,
                         ::testing::Values(HoldRow{"None", std::nullopt, 0, L"", L""},
                                           HoldRow{"EmptyDevice", MachineHold{L"", L"", L"Bob"}, 0, L"", L""},
                                           HoldRow{"OwnDevice", MachineHold{L"dev-here", L"", L""}, 0, L"", L""},
                                           HoldRow{"OtherDevice", MachineHold{L"dev-laptop", L"", L""}, 2,
                                                   L"In use on your other device", L"Disconnect there first."},
                                           HoldRow{"OtherPerson", MachineHold{L"dev-x", L"", L"Bob Builder"}, 1,
                                                   L"In use by Bob", L"Ask Bob to disconnect first."},
                                           HoldRow{"AnotherPersonMarker", MachineHold{L"another-person", L"", L""}, 1,
                                                   L"In use by someone else", L"Ask them to disconnect first."},
                                           HoldRow{"BlankHeldBy", MachineHold{L"dev-x", L"", L"   "}, 1,
                                                   L"In use by someone else", L"Ask them to disconnect first."}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no id of its own, the install cannot tell whether the hold is its own or another device's,
// so it reports none instead of blocking the user.
TEST(MachineHoldOfDevice, WithoutADeviceIdNoOwnHoldIsAnotherDevice) {
  EXPECT_EQ(App::MachineHoldOf(MachineHold{L"dev-laptop", L"", L""}, L"").kind, 0);
}

// rate is in cents per hour. jobElapsed is separate from elapsed because a job can start later
// than its machine; without it the job text has no duration.
struct JobTextRow {
  const char* name;
  int64_t elapsed;  // seconds since the machine started (negative: in the future)
  int64_t rate;
  const wchar_t* command;
  std::optional<int64_t> jobElapsed;
  const wchar_t* chip;
  const wchar_t* job;
  const wchar_t* cost;
};
class RunningJobText : public ::testing::TestWithParam<JobTextRow> {};
// The function returns nothing and writes into the text blocks of the line, so the test hands it
// three fresh blocks and reads them back.
TEST_P(RunningJobText, CostCountsWholeMinutesFromTheMachinesStart) {
  auto chip = x::make<x::TextBlock>();
  auto job = x::make<x::TextBlock>();
  auto cost = x::make<x::TextBlock>();
  App::RunningJobLine line;
  line.chipText = chip;
  line.jobText = job;
  line.costText = cost;
  // A fixed clock passed in as an argument makes the elapsed times exact, whenever the test runs.
  const int64_t now = 1'700'000'000;
  // A negative elapsed puts the start after now. That must give 0 minutes and no cost, not
  // negative figures.
  line.start = now - GetParam().elapsed;
  line.rate = GetParam().rate;
  line.jobCommand = GetParam().command;
  if (GetParam().jobElapsed) line.jobStart = now - *GetParam().jobElapsed;
  App::RunningJobText(line, now);
  EXPECT_EQ(chip->Text(), GetParam().chip);
  EXPECT_EQ(job->Text(), GetParam().job);
  EXPECT_EQ(cost->Text(), GetParam().cost);
}
// Seconds are dropped before the cost is worked out. 5430 seconds are 90 whole minutes, and 90 *
// 100 / 60 is 150 cents; 59 seconds are 0 minutes and cost nothing. One minute at 50 cents an hour
// is 0.83 cents, which rounds to $0.01. A job 125 seconds old shows 2m, and an empty command reads
// as no running job.
INSTANTIATE_TEST_SUITE_P(
    Rows, RunningJobText,
    ::testing::Values(
        JobTextRow{"NinetyMinutes", 90 * 60 + 30, 100, L"python train.py", 125, L"Running \u00b7 1h 30m",
                   L"Job \u00b7 python train.py \u2014 2m", L"$1.50"},
        JobTextRow{"FiftyNineSeconds", 59, 100, L"", std::nullopt, L"Running \u00b7 0m", L"No running jobs", L"$0.00"},
        JobTextRow{"OneMinuteHalfUp", 60, 50, L"x", std::nullopt, L"Running \u00b7 1m", L"Job \u00b7 x", L"$0.01"},
        JobTextRow{"FutureStart", -300, 100, L"", std::nullopt, L"Running \u00b7 0m", L"No running jobs", L"$0.00"}),
    [](const auto& info) { return std::string(info.param.name); });

// The times are texts as they come in the record, and an empty one means no time is known.
struct ChipRow {
  const char* name;
  const wchar_t* status;
  const wchar_t* reason;
  const wchar_t* runningSince;
  const wchar_t* nextAttempt;
  const wchar_t* label;
};
class MachineStatusLabel : public ::testing::TestWithParam<ChipRow> {};
// Only the label is checked, against a fixed now, so both the countdown and the running time are
// exact.
TEST_P(MachineStatusLabel, FirstMatchingWordWins) {
  const int64_t now = 1'741'946'400;  // 2025-03-14T10:00:00Z
  const auto& r = GetParam();
  EXPECT_EQ(App::MachineStatusLabel(r.status, r.reason, r.runningSince, r.nextAttempt, now), r.label);
}
// The quota reason is checked before the retry time, so that row shows no countdown although it
// has one. 10:02:05 is 125 seconds after now and gives 2:05; a time already past gives "Retrying".
// Running since 08:58 is 62 minutes, shown as 1h 2m. A machine that is still stopping already
// reads "Paused".
INSTANTIATE_TEST_SUITE_P(
    Rows, MachineStatusLabel,
    ::testing::Values(ChipRow{"Quota", L"no_capacity", L"quota", L"", L"2025-03-14T10:02:05Z", L"At our limit"},
                      ChipRow{"Countdown", L"no_capacity", L"", L"", L"2025-03-14T10:02:05Z", L"No GPUs \u00b7 2:05"},
                      ChipRow{"RetryPassed", L"NO_CAPACITY", L"", L"", L"2025-03-14T09:59:00Z",
                              L"No GPUs \u00b7 Retrying\u2026"},
                      ChipRow{"NoRetryTime", L"no_capacity", L"", L"", L"", L"No GPUs"},
                      ChipRow{"Running", L"running", L"", L"2025-03-14T08:58:00Z", L"", L"Running \u00b7 1h 2m"},
                      ChipRow{"RunningNoStart", L"Running", L"", L"", L"", L"Running"},
                      ChipRow{"Stopping", L"stopping", L"", L"", L"", L"Paused"},
                      ChipRow{"Provisioning", L"provisioning", L"", L"", L"", L"Starting"}),
    [](const auto& info) { return std::string(info.param.name); });

// homeGb is the used disk space, and it matters only to the notes that quote a storage price.
struct NoteRow {
  const char* name;
  const wchar_t* status;
  const wchar_t* reason;
  int32_t homeGb;
  const wchar_t* note;
};
class MachineStateNote : public AppFixture, public ::testing::WithParamInterface<NoteRow> {};
TEST_P(MachineStateNote, ByState) {
  auto e = Machine(L"m", GetParam().status);
  e.machine.no_capacity_reason = GetParam().reason;
  e.machine.home_used_gb = GetParam().homeGb;
  // The rate is in cents, so 40 GB at 15 cents come to 600 cents, the $6.00/mo in the paused row.
  // The tests set it themselves because the note takes the price from the app's catalog.
  app->Catalog.storage_cents_per_gb_month = 15.0;
  EXPECT_EQ(app->MachineStateNote(e), GetParam().note);
}
// A negative disk size counts as 0, so the note never quotes a negative price. With no capacity
// the reason picks between two texts: the quota one speaks of the limit on running machines, the
// other of this size. A running machine needs no note and gets an empty one.
INSTANTIATE_TEST_SUITE_P(
    Rows, MachineStateNote,
    ::testing::Values(
        NoteRow{"PausedStorage", L"Paused", L"", 40,
                L"Its disk is kept as a snapshot and comes back with it, so what is installed here is still here "
                L"tomorrow. What is on it keeps billing at $6.00/mo; deleting the machine is what ends that."},
        NoteRow{"NegativeDiskIsZero", L"stopped", L"", -5,
                L"Its disk is kept as a snapshot and comes back with it, so what is installed here is still here "
                L"tomorrow. What is on it keeps billing at $0.00/mo; deleting the machine is what ends that."},
        NoteRow{"Quota", L"no_capacity", L"quota", 0,
                L"Pelora is at its limit for machines running at once. Nothing was started and nothing was "
                L"charged. A smaller size may fit, and pausing a machine frees room."},
        NoteRow{"NoSize", L"no_capacity", L"", 0,
                L"There was no machine of this size free. Nothing was started and nothing was charged \u2014 try "
                L"again, or attach a different size."},
        NoteRow{"Running", L"running", L"", 0, L""},
        NoteRow{"Provisioning", L"provisioning", L"", 0,
                L"Getting ready \u00b7 driver loading, Shared mounting, environment mounting."}),
    [](const auto& info) { return std::string(info.param.name); });

// The state of the entry picks the text, not a comparison of the two numbers. A version number of
// 0 means unknown and prints as "v?", for the machine's own version as well as for the current
// one.
TEST(VersionNote, StaleDivergedAndUnknownVersions) {
  auto e = Machine(L"m", L"running");
  e.machine.env_version = 0;
  e.env_state = EnvState::Stale;
  EXPECT_EQ(App::VersionNote(e, 3),
            L"This machine runs v?; v3 is current. A machine keeps the version it started with \u2014 attach a new "
            L"one to run the newest.");
  e.machine.env_version = 2;
  e.env_state = EnvState::Diverged;
  EXPECT_EQ(App::VersionNote(e, 0),
            L"This machine runs v2, and it was promoted from here. The workspace has published v? since, so this "
            L"machine's own layer is no longer what other machines clone. It keeps running v2; a new machine gets "
            L"the current one.");
  // The versions 2 and 3 still differ here, but without a mark there is no note.
  e.env_state = EnvState::Unmarked;
  EXPECT_EQ(App::VersionNote(e, 3), L"");
}

TEST(CapacityWait, OnlyAReadableTimeMakesANoteOrAWait) {
  EXPECT_EQ(App::CapacityWaitNote(L""), L"");
  // Only the fixed beginning is compared. The time that follows is left out of the check.
  EXPECT_NE(App::CapacityWaitNote(L"2025-03-14T10:00:00Z").find(L"Pelora keeps trying until "), std::wstring::npos);
  EXPECT_TRUE(App::WaitingForCapacity(Machine(L"m", L"no_capacity", L"2025-03-14T10:00:00Z")));
  EXPECT_FALSE(App::WaitingForCapacity(Machine(L"m", L"no_capacity")));
  // A wait needs both the no_capacity status and a time: a running machine with a leftover wait
  // time is not waiting.
  EXPECT_FALSE(App::WaitingForCapacity(Machine(L"m", L"running", L"2025-03-14T10:00:00Z")));
  // A quota refusal has no retry deadline even when a readable time comes with it. This is why its
  // chip shows no countdown.
  EXPECT_FALSE(App::RetryDeadline(L"no_capacity", L"quota", L"2025-03-14T10:00:00Z").has_value());
}

// The text is a std::wstring because the length rows build theirs by repeating one letter.
struct NameRow {
  const char* name;
  std::wstring text;
  bool allowed;
};
class MachineNameRule : public ::testing::TestWithParam<NameRow> {};
TEST_P(MachineNameRule, LowercaseDigitsAndInnerHyphens) {
  EXPECT_EQ(App::MachineNameAllowed(GetParam().text), GetParam().allowed);
}
// Thirty characters are allowed and 31 are not. A hyphen may stand only between other characters,
// and letters outside a to z are refused, as are capitals, which are not lowered first.
INSTANTIATE_TEST_SUITE_P(
    Rows, MachineNameRule,
    ::testing::Values(NameRow{"ThirtyUnits", std::wstring(30, L'a'), true},
                      NameRow{"ThirtyOneUnits", std::wstring(31, L'a'), false}, NameRow{"GpuBox2", L"gpu-box-2", true},
                      NameRow{"OneLetter", L"a", true}, NameRow{"Empty", L"", false},
                      NameRow{"Capitals", L"Gpu", false}, NameRow{"Space", L"gpu box", false},
                      NameRow{"Underscore", L"gpu_box", false}, NameRow{"LeadingHyphen", L"-gpu", false},
                      NameRow{"TrailingHyphen", L"gpu-", false}, NameRow{"NonAscii", L"gp\u00fc", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty autoThreshold means that automatic recharge is off. In the rows, kind 0 shows no
// warning, 1 is low credit and 2 is credit that is used up or refused.
struct CreditRow {
  const char* name;
  int64_t available;
  std::optional<int64_t> autoThreshold;
  bool refused;
  int32_t kind;
};
class CreditStripKind : public ::testing::TestWithParam<CreditRow> {};
TEST_P(CreditStripKind, ThresholdAndRefusal) {
  App::MachineCredit credit;
  credit.credit.available_cents = GetParam().available;
  // With automatic recharge set, its threshold takes the place of the usual 500 cents. The second
  // value, 2500, is the same for all rows and has no part in the expected kinds.
  if (GetParam().autoThreshold)
    credit.credit.auto_recharge = pelora::linux_client::credit::AutoRecharge{*GetParam().autoThreshold, 2500};
  EXPECT_EQ(App::CreditStripKind(credit, GetParam().refused), GetParam().kind);
}
// Low means strictly below the threshold: 499 warns and 500 does not, and with recharge at 1000
// the same holds for 999 and 1000. Zero or less gives 2 whatever the threshold, and so does a
// refusal, even with 100000 cents available.
INSTANTIATE_TEST_SUITE_P(Rows, CreditStripKind,
                         ::testing::Values(CreditRow{"JustBelow", 499, std::nullopt, false, 1},
                                           CreditRow{"AtThreshold", 500, std::nullopt, false, 0},
                                           CreditRow{"Empty", 0, std::nullopt, false, 2},
                                           CreditRow{"Negative", -10, std::nullopt, false, 2},
                                           CreditRow{"RefusedWithPlenty", 100000, std::nullopt, true, 2},
                                           CreditRow{"AutoRechargeThreshold", 999, 1000, false, 1},
                                           CreditRow{"AboveAutoRechargeThreshold", 1000, 1000, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The deleted machine still takes up a place: two entries fill a limit of 2, and only a limit of 3
// leaves room. A slice whose limit was never set does not restrict attaching.
TEST(CanAttachMore, CountsEveryListedMachine) {
  App::MachineSlice s;
  s.machines = {Machine(L"a", L"running"), Machine(L"b", L"deleted")};
  EXPECT_TRUE(App::CanAttachMore(s));  // no limit
  s.limit = 2;
  EXPECT_FALSE(App::CanAttachMore(s));
  s.limit = 3;
  EXPECT_TRUE(App::CanAttachMore(s));
}

TEST(AttachNoticeTexts, AppsMissingFromAVersion) {
  pelora::linux_client::apps::Applications apps;
  apps.installed = {"blender", "comfyui", "jupyterlab"};
  // A snapshot entry says first whether its apps are known and then lists them. Version 2 is known
  // to hold one app of the three; version 3 has an entry, but its content is not known.
  apps.snapshots[2] = {true, {"blender"}};
  apps.snapshots[3] = {false, {}};
  EXPECT_EQ(App::AppsNotInVersion(apps, 2), (std::vector<std::string>{"comfyui", "jupyterlab"}));
  // An empty result means nothing to warn about, and that includes not knowing. A version without
  // an entry, or with an unknown one, must not report every installed app as missing.
  EXPECT_TRUE(App::AppsNotInVersion(apps, 0).empty());
  EXPECT_TRUE(App::AppsNotInVersion(apps, 3).empty());  // not known
  EXPECT_TRUE(App::AppsNotInVersion(apps, 4).empty());  // no entry
  EXPECT_EQ(App::NotInVersionText({"ComfyUI"}, 2), "ComfyUI is not in v2");
  EXPECT_EQ(App::NotInVersionText({"ComfyUI", "JupyterLab"}, 2), "ComfyUI and JupyterLab are not in v2");
  EXPECT_EQ(App::UnsavedAppsNote(1, 2),
            "You installed it after saving v2. A machine starts from a snapshot, so save the workspace first or "
            "this one won\u2019t have it.");
  // A position of 0 means that the text begins with these words. Any count other than 1, even 0,
  // takes the plural.
  EXPECT_EQ(App::UnsavedAppsNote(0, 2).find("You installed them"), 0u);
}

// 07:00 to the fixed now of 10:00 is 3 hours. The text is empty when the version is not in the
// list, or when its time cannot be read, so no page shows a made-up age.
TEST(PromotedText, AgeOfTheVersionOrNothing) {
  pelora::orchestrator::EnvVersion v;
  v.version = 2;
  v.created_at = L"2025-03-14T07:00:00Z";
  EXPECT_EQ(App::PromotedText({v}, 2, 1'741'946'400), L"Promoted 3 h ago");
  EXPECT_EQ(App::PromotedText({v}, 3, 1'741'946'400), L"");
  v.created_at = L"soon";
  EXPECT_EQ(App::PromotedText({v}, 2, 1'741'946'400), L"");
}

// rate is in cents per GB-month. Absent bytes mean that the size is not known, which is not the
// same as 0 bytes.
struct FilesRow {
  const char* name;
  double rate;
  std::optional<int64_t> bytes;
  const wchar_t* written;
  const wchar_t* cost;
  const wchar_t* rateText;
};
class FilesCardFigures : public AppFixture, public ::testing::WithParamInterface<FilesRow> {};
TEST_P(FilesCardFigures, WrittenCostAndRateRoundHalfUp) {
  app->Catalog.shared_cents_per_gb_month = GetParam().rate;
  pelora::orchestrator::Workstation ws;
  ws.id = L"ws";
  ws.status = L"running";
  // For the unknown row no entry is made at all. Storing 0 instead would make the card say "Empty"
  // and $0.00 rather than show dashes.
  if (GetParam().bytes) app->SharedBytes[L"ws"] = *GetParam().bytes;
  const auto texts = drv::VisibleTexts(app->BuildFilesCard(ws));
  // The first six visible texts are the three pairs of label and value, in this order. What the
  // card shows after them is not compared, but a new text placed before or among them breaks every
  // row.
  const std::vector<std::wstring> head(texts.begin(), texts.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::wstring>{L"Written", GetParam().written, L"Cost", GetParam().cost, L"Rate",
                                             GetParam().rateText}));
}
// 5 GB at 11 cents are 55 cents. At one GB, 11.4 rounds down to $0.11 and 11.5 up to $0.12, and
// the cost and the rate agree in both rows. The rate is shown even while the size is unknown.
INSTANTIATE_TEST_SUITE_P(
    Rows, FilesCardFigures,
    ::testing::Values(FilesRow{"Unknown", 11.0, std::nullopt, L"\u2014", L"\u2014", L"$0.11 per GB-month"},
                      FilesRow{"Empty", 11.0, 0, L"Empty", L"$0.00", L"$0.11 per GB-month"},
                      FilesRow{"FiveGb", 11.0, 5LL << 30, L"5.0 GB", L"$0.55", L"$0.11 per GB-month"},
                      FilesRow{"RateDown", 11.4, 1LL << 30, L"1.0 GB", L"$0.11", L"$0.11 per GB-month"},
                      FilesRow{"RateUp", 11.5, 1LL << 30, L"1.0 GB", L"$0.12", L"$0.12 per GB-month"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Both faces of the button are children of one grid, the starting face first. The test takes them
// by position, so swapping them in the grid breaks it.
TEST_F(AppFixture, StartingButtonTurnsIntoCancelUnderThePointerWithoutChangingSize) {
  auto b = app->StartingButton();
  auto grid = x::as<x::Grid>(b->Content());
  // A failed cast must end the test here, since the next lines use the grid.
  ASSERT_TRUE(grid);
  auto starting = x::as<x::UIElement>(grid->Children().GetAt(0));
  auto cancel = x::as<x::UIElement>(grid->Children().GetAt(1));
  EXPECT_EQ(drv::AllText(starting), L"Starting");
  EXPECT_FALSE(cancel->IsVisible());
  EXPECT_EQ(x::ToolTipService::GetToolTipText(b), L"Cancel the start");
  // Raising the event by hand stands in for a real pointer, so no window or mouse is needed.
  b->PointerEntered.Raise(b, {});
  EXPECT_TRUE(cancel->IsVisible());
  EXPECT_NE(drv::AllText(cancel).find(L"Cancel"), std::wstring::npos);
  // The starting face is made transparent, not hidden. A hidden element takes no room in the
  // layout, and the button could change its size under the pointer.
  EXPECT_DOUBLE_EQ(starting->Opacity(), 0);
  EXPECT_TRUE(starting->IsVisible()) << "it keeps its place";
  // Leaving must restore both faces, or the button would go on offering the cancel after the
  // pointer has gone.
  b->PointerExited.Raise(b, {});
  EXPECT_FALSE(cancel->IsVisible());
  EXPECT_DOUBLE_EQ(starting->Opacity(), 1);
}

}  // namespace
