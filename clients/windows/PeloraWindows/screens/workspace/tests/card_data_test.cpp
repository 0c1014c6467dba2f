// The workspace card record and the texts and queries of the workspace
// screens, from the examples of their rules.
#include "PeloraWindows/screens/workspace/card_data.h"

#include <gtest/gtest.h>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/ui_fixture.h"

namespace pelora::ui::testing {
namespace {

using pelora::orchestrator::Catalog;
using pelora::orchestrator::SizeOption;
using pelora::orchestrator::StreamQuality;
using pelora::orchestrator::Workstation;

// Sets the price in cents only. hourly_usd keeps its default, so a price taken from one of these
// options comes from hourly_cents.
SizeOption Size(const wchar_t* id, int32_t vramMb, const wchar_t* gpu, int32_t ramGb, int32_t cents) {
  SizeOption s;
  s.id = id;
  s.vram_mb = vramMb;
  s.gpu = gpu;
  s.ram_gb = ramGb;
  s.hourly_cents = cents;
  return s;
}

// The label and short label are derived from the id, so an expected text such as "1440p60 short"
// shows both which option was picked and which of its fields was read.
StreamQuality Quality(const wchar_t* id, int32_t cents) {
  StreamQuality q;
  q.id = id;
  q.label = std::wstring(id) + L" label";
  q.short_label = std::wstring(id) + L" short";
  q.bitrate_label = L"40 Mbit/s";
  q.price_cents_per_stream_hour = cents;
  return q;
}

// The catalog the card tests share. The base size stands outside the sizes list, so a lookup has
// to treat the two separately, and the VRAM amounts sit on both sides of the points where rounding
// to GB changes.
Catalog TestCatalog() {
  Catalog c;
  c.base = Size(L"base", 16384, L"L4", 32, 90);
  // The remainder gives each size its own price: 106, 101, 100, 102 and 103 cents in list order,
  // none of them equal to the 90 of the base.
  for (int32_t mb : {24576, 512, 511, 1535, 1536}) c.sizes.push_back(Size(L"", mb, L"A", 8, 100 + mb % 7));
  // The ids follow from the VRAM amount, as in "s24576", and the size cases below look them up by
  // that form. Two sizes with the same amount would get the same id.
  for (size_t i = 0; i < c.sizes.size(); ++i) c.sizes[i].id = L"s" + std::to_wstring(c.sizes[i].vram_mb);
  c.stream_qualities = {Quality(L"1440p60", 10), Quality(L"4k60", 25)};
  // The default is deliberately the second option. A fallback to the default and a fallback to the
  // first option then give different results.
  c.stream_quality_default = L"4k60";
  return c;
}

// One row: the size id on the workstation, then what the card must show for it. sizeId and
// wantSize differ only where the id is empty and the base stands in.
struct SizeCase {
  const char* name;
  std::wstring sizeId;
  std::wstring wantSize;
  int32_t vramGb;
  std::wstring gpu;
  int32_t ramGb;
};

class CardSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CardSizes, TheSizeComesFromTheBaseOrTheListAndVramRoundsToTheNearestGb) {
  const auto& c = GetParam();
  Workstation ws;
  ws.size_id = c.sizeId;
  auto card = MakeCardData(ws, TestCatalog());
  EXPECT_EQ(card.sizeId, c.wantSize);
  EXPECT_EQ(card.vramGb, c.vramGb);
  EXPECT_EQ(card.gpu, c.gpu);
  EXPECT_EQ(card.ramGb, c.ramGb);
  EXPECT_EQ(card.baseHourlyCents, 90);  // whether or not the size is known
  // An empty GPU marks the row with the unknown size. Its own price must be 0 while the base price
  // is still filled in.
  if (c.gpu.empty()) {
    EXPECT_EQ(card.hourlyCents, 0);
  }
}

// Rounding adds half a GB: 511 MB is just under half and gives 0, 512 gives 1, 1535 gives 1 and
// 1536 gives 2. An unknown id is kept on the card, with zero and empty figures. The row names
// become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Card, CardSizes,
                         ::testing::Values(SizeCase{"EmptyIsTheBase", L"", L"base", 16, L"L4", 32},
                                           SizeCase{"Vram24576", L"s24576", L"s24576", 24, L"A", 8},
                                           SizeCase{"Vram512", L"s512", L"s512", 1, L"A", 8},
                                           SizeCase{"Vram511", L"s511", L"s511", 0, L"A", 8},
                                           SizeCase{"Vram1535", L"s1535", L"s1535", 1, L"A", 8},
                                           SizeCase{"Vram1536", L"s1536", L"s1536", 2, L"A", 8},
                                           SizeCase{"UnknownSize", L"gone", L"gone", 0, L"", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// streamQuality keeps the word the workstation asked for, while the quality fields describe the
// option really used. The two differ when the word is not in the catalog.
TEST(Card, StreamQualityFallsBackToTheFirstOptionThenToTheBuiltInOne) {
  Workstation ws;
  ws.stream_quality = L"4k60";
  auto card = MakeCardData(ws, TestCatalog());
  EXPECT_EQ(card.qualityId, L"4k60");
  EXPECT_EQ(card.qualityCentsPerHour, 25);
  ws.stream_quality = L"720p30";  // not listed: the first option
  card = MakeCardData(ws, TestCatalog());
  EXPECT_EQ(card.streamQuality, L"720p30");
  EXPECT_EQ(card.qualityId, L"1440p60");
  EXPECT_EQ(card.qualityShortLabel, L"1440p60 short");
  ws.stream_quality.clear();  // empty: the catalog's default
  EXPECT_EQ(MakeCardData(ws, TestCatalog()).streamQuality, L"4k60");
  // The default still names 4k60 here, but with no options to look in, the card has to use the
  // built-in quality, which costs 0.
  Catalog none = TestCatalog();
  none.stream_qualities.clear();
  card = MakeCardData(ws, none);
  EXPECT_EQ(card.qualityId, L"1080p60");
  EXPECT_EQ(card.qualityLabel, L"1080p60");
  EXPECT_EQ(card.qualityShortLabel, L"1080p");
  EXPECT_EQ(card.qualityBitrateLabel, L"25 Mbit/s");
  EXPECT_EQ(card.qualityCentsPerHour, 0);
}

TEST(Card, RecordFieldsAndTheActiveSessionAreCopied) {
  Workstation ws;
  ws.id = L"ws-1";
  ws.slug = L"studio-x1";
  ws.status = L"Running";
  // 2048 GB divided by 1024 is shown as "2 TB", whereas storage_gb is passed on as a plain number.
  ws.home_used_gb = 2048;
  ws.storage_gb = 4096;
  ws.running_since = L"2026-01-01T10:00:00Z";
  auto card = MakeCardData(ws, TestCatalog());
  EXPECT_EQ(card.statusKind, kRunning);
  EXPECT_EQ(card.homeUsedText, L"2 TB");
  EXPECT_EQ(card.storageGb, 4096);
  EXPECT_EQ(card.runningSince, L"2026-01-01T10:00:00Z");
  EXPECT_EQ(card.sessionDeviceId, L"");
  EXPECT_EQ(WorkspaceTitle(card), L"Workspace");
  // The hold's values are the device id, the time of the claim and the holder. The card takes over
  // the first two.
  ws.active_session = pelora::orchestrator::MachineHold{L"dev-1", L"2026-01-01T11:00:00Z", L"ada"};
  ws.name = L"Studio";
  card = MakeCardData(ws, TestCatalog());
  EXPECT_EQ(card.sessionDeviceId, L"dev-1");
  EXPECT_EQ(card.sessionClaimedAt, L"2026-01-01T11:00:00Z");
  EXPECT_EQ(WorkspaceTitle(card), L"Studio");
  // The test sets no resolution, and the expected value is not that of the catalog's default
  // quality, 4k60.
  EXPECT_EQ(card.resolution, L"1440p");
}

// Case is ignored for statuses, and a word that is unknown or empty counts as starting. A new
// status word would therefore show as starting until it gets a mapping.
TEST(Card, StatusWordsMapInAnyCase) {
  const std::pair<const wchar_t*, StatusKind> cases[] = {
      {L"running", kRunning},    {L"Running", kRunning},   {L"PAUSED", kPaused},    {L"pending_payment", kPaymentDue},
      {L"No_Capacity", kNoGpus}, {L"deleting", kDeleting}, {L"DELETED", kDeleting}, {L"provisioning", kStarting},
      {L"unknown", kStarting},   {L"", kStarting}};
  for (auto [word, kind] : cases) EXPECT_EQ(StatusKindOf(word), kind) << pelora::util::ToUtf8(word);
  EXPECT_TRUE(IsStoppedKind(kPaused));
  EXPECT_TRUE(IsStoppedKind(kNoGpus));
  EXPECT_FALSE(IsStoppedKind(kRunning));
  EXPECT_FALSE(IsStoppedKind(kDeleting));
  EXPECT_EQ(StageLabel(L"gpus_busy"), L"Waiting for GPUs");
  EXPECT_EQ(StageLabel(L"Booting"), L"Starting");  // exact words only
}

// 2.4999 dollars is 249.99 cents, not a whole number, so three decimals are used and it rounds to
// 2.500. In floating point 0.29 * 100 falls slightly short of 29, so the whole-cent check needs a
// tolerance to give "$0.29/hr".
TEST(Card, HourlyPriceShowsAThirdDecimalOnlyForFractionsOfACent) {
  const std::pair<double, const wchar_t*> cases[] = {
      {1.5, L"$1.50/hr"}, {0.125, L"$0.125/hr"}, {0, L"$0.00/hr"}, {0.29, L"$0.29/hr"}, {2.4999, L"$2.500/hr"}};
  for (auto [usd, text] : cases) EXPECT_EQ(HourlyPriceText(usd), text) << usd;
  SizeOption s;
  s.hourly_cents = 129;
  EXPECT_DOUBLE_EQ(HourlyUsd(s), 1.29);
  // Once hourly_usd is set it wins over hourly_cents: the result is 1.285, not the 1.29 from the
  // cents.
  s.hourly_usd = 1.285;
  EXPECT_DOUBLE_EQ(HourlyUsd(s), 1.285);
}

using WorkspaceTexts = AppFixture;

// Below 1 GB the text is in whole MB, from 1 GB it has one decimal and from 10 GB none. The
// unrounded size picks the form: 9.96 GB is under 10 and so reads "10.0 GB". A single byte shows
// as 1 MB, not 0, and 10.5 rounds up to 11, where rounding to even would give 10.
TEST_F(WorkspaceTexts, SharedStorageText) {
  constexpr int64_t MiB = 1 << 20, GiB = int64_t{1} << 30;
  const std::pair<int64_t, const wchar_t*> cases[] = {{0, L"Empty"},
                                                      {1, L"1 MB"},
                                                      {MiB + MiB / 2, L"2 MB"},
                                                      {GiB - 1, L"1024 MB"},
                                                      {GiB, L"1.0 GB"},
                                                      {static_cast<int64_t>(9.96 * GiB), L"10.0 GB"},
                                                      {10 * GiB, L"10 GB"},
                                                      {static_cast<int64_t>(10.5 * GiB), L"11 GB"}};
  EXPECT_EQ(app->SharedStorageText(L"ws-1"), L"\u2014");  // no entry
  for (auto [bytes, text] : cases) {
    app->SharedBytes[L"ws-1"] = bytes;
    EXPECT_EQ(app->SharedStorageText(L"ws-1"), text) << bytes;
  }
}

TEST_F(WorkspaceTexts, OwnerTestChoicesAndSessionsKey) {
  Workstation owned, member, unknown;
  owned.id = L"a";
  owned.org_role = L"owner";
  member.id = L"b";
  member.org_role = L"member";
  unknown.id = L"c";
  app->Workspaces = {owned, member, unknown};
  EXPECT_TRUE(app->IsWorkspaceOwner(L"a"));
  EXPECT_FALSE(app->IsWorkspaceOwner(L"b"));
  // Only a known role other than owner denies ownership, so a missing role or record counts as
  // owner.
  EXPECT_TRUE(app->IsWorkspaceOwner(L"c"));        // no role
  EXPECT_TRUE(app->IsWorkspaceOwner(L"missing"));  // not listed

  app->Catalog = TestCatalog();
  // A second size with 512 MB must not add a second choice. The choices keep the list's order, and
  // the base's 16384 is not among them.
  app->Catalog.sizes.push_back(Size(L"again", 512, L"B", 16, 7));
  EXPECT_EQ(app->VramChoices(), (std::vector<int32_t>{24576, 512, 511, 1535, 1536}));

  Workstation ws;
  EXPECT_EQ(App::MachineSessionsKey(ws), L"");
  // zeta is added before alpha but must come after it in the key, so equal sessions give equal
  // keys whatever order they arrived in.
  ws.machine_sessions[L"zeta"] = {L"dev-2", L"", L"bob"};
  ws.machine_sessions[L"alpha"] = {L"dev-1", L"", L"ada"};
  ws.machine_sessions[L"idle"] = {L"", L"", L"eve"};  // no device: not held
  EXPECT_EQ(App::MachineSessionsKey(ws), L"alpha=dev-1/ada,zeta=dev-2/bob");
}

TEST_F(WorkspaceTexts, CapacityGateAndSentences) {
  auto button = x::make<x::Button>();
  app->CanProvision = false;
  app->ApplyCapacityGate(button);
  EXPECT_FALSE(button->IsEnabled());
  EXPECT_EQ(x::ToolTipService::GetToolTipText(button), L"All resources are busy right now");
  // The same button goes through the gate again, which must undo both the disabling and the
  // tooltip, not merely skip them.
  app->CanProvision = true;
  app->ApplyCapacityGate(button);
  EXPECT_TRUE(button->IsEnabled());
  EXPECT_EQ(x::ToolTipService::GetToolTipText(button), L"");
  EXPECT_EQ(App::AccessRemovedText("Acme"),
            "An owner of Acme took it away. Anything you started there keeps running, and the owners can see it. "
            "Your other workspaces are in the switcher.");
  EXPECT_EQ(App::OnlyWorkspaceText("Acme"),
            "This is the only workspace in Acme. The organization can live without one, and a new workspace gets a "
            "new address.");
  Workstation ws;
  // A record without a name gets the same fallback word as the card's title.
  EXPECT_EQ(App::WorkspaceName(ws), L"Workspace");
}

}  // namespace
}  // namespace pelora::ui::testing
