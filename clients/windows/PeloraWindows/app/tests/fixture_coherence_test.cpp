// The pages drawn from the fake's fixture tell one story: a figure that two
// pages show reads the same on both, and a figure one page derives (an
// hourly price times hours, a price per GB times GBs) adds up against the
// figure it comes from, and against the fixture's own facts.
#include <algorithm>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "platform/strings.h"

namespace pelora::ui::testing {
namespace {

using Texts = std::vector<std::wstring>;

// Cents of a "$12", "$12.3" or "$12.34" text; -1 when it is none.
int64_t Cents(const std::wstring& text) {
  std::wsmatch m;
  static const std::wregex money(LR"(^\$(\d+)(?:\.(\d{1,2}))?)");
  if (!std::regex_search(text, m, money)) return -1;
  int64_t cents = std::stoll(m[1].str()) * 100;
  if (m[2].matched) cents += std::stoll(m[2].str()) * (m[2].length() == 1 ? 10 : 1);
  return cents;
}
// The text after the first `label` at or after `from`; empty when none.
std::wstring After(const Texts& texts, const std::wstring& label, size_t from = 0, size_t skip = 1) {
  for (size_t i = from; i < texts.size(); ++i)
    if (texts[i] == label) return i + skip < texts.size() ? texts[i + skip] : std::wstring();
  return {};
}
// The text after the last `label`; empty when none.
std::wstring AfterLast(const Texts& texts, const std::wstring& label) {
  for (size_t i = texts.size(); i-- > 0;)
    if (texts[i] == label) return i + 1 < texts.size() ? texts[i + 1] : std::wstring();
  return {};
}
// The text before the first `label`; empty when none.
std::wstring Before(const Texts& texts, const std::wstring& label) {
  for (size_t i = 1; i < texts.size(); ++i)
    if (texts[i] == label) return texts[i - 1];
  return {};
}
// The first text that ends with `suffix`; empty when none.
std::wstring Ending(const Texts& texts, const std::wstring& suffix) {
  for (const auto& t : texts)
    if (t.size() > suffix.size() && t.ends_with(suffix)) return t;
  return {};
}
// The first text that starts with `prefix`, with the prefix taken off.
std::wstring Following(const Texts& texts, const std::wstring& prefix) {
  for (const auto& t : texts)
    if (t.rfind(prefix, 0) == 0) return t.substr(prefix.size());
  return {};
}
std::string U8(const std::wstring& w) { return pelora::platform::to_utf8(w); }
std::string Joined(const Texts& texts) {
  std::string out;
  for (const auto& t : texts) out += U8(t) + " | ";
  return out;
}
int64_t UnixOf(const std::string& text) {
  std::tm tm{};
  if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return 0;
  return static_cast<int64_t>(::timegm(&tm));
}

struct FixtureCoherence : ScreenFixture {
  void SetUp() override {
    ScreenFixture::SetUp();
    std::ifstream in(pelora::testing::DefaultFixturePath());
    fixture = nlohmann::json::parse(in);
    // The pages count "ago" and "so far" from the moment the fixture describes.
    pump.Clock().set_unix_seconds(UnixOf(fixture.value("now", "")));
    Launch("user-ada");
    SettleStartPage();
    LoadServiceData();
    app->LoadMachines();
    pump.RunUntil([&] { return !app->MachinesFetchBusy; });
  }
  // The shown texts of a page once `shows` is on it and its loads are done.
  Texts Page(Page page, const std::wstring& shows) {
    app->ShowSection(page);
    EXPECT_TRUE(pump.RunUntil([&] {
      return drv::FindByText(app->RootGrid, shows) && app->EnvLoadsRunning == 0 && app->SettingsTasks == 0 &&
             app->BillingTasks == 0 && !app->MachinesFetchBusy;
    })) << "the page shows \""
        << U8(shows) << "\"";
    pump.RunUntilIdle();
    return drv::VisibleTexts(x::Ref<x::UIElement>(app->RootGrid));
  }
  nlohmann::json fixture;
};

TEST_F(FixtureCoherence, EveryPriceDurationAndBalanceAgreesAcrossThePages) {
  const int64_t now = UnixOf(fixture.value("now", ""));
  ASSERT_GT(now, 0);

  // Prices: the new-workspace dialog names the hourly price and the storage price.
  app->ShowCreateWorkstationDialog(L"org-acme", L"Acme Studio");
  ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  pump.RunUntilIdle();
  const Texts dialog = drv::VisibleTexts(x::Ref<x::UIElement>(drv::OpenDialog(Root())));
  const int64_t hourly = Cents(After(dialog, L"Workspace"));
  const int64_t storage = Cents(Before(dialog, L"per GB written"));
  EXPECT_EQ(hourly, fixture["catalog"]["base"].value("hourly_cents", int64_t{-2})) << Joined(dialog);
  ASSERT_GT(storage, 0) << Joined(dialog);
  drv::OpenDialog(Root())->Hide();
  pump.RunUntilIdle();

  // The running job: as long on the Jobs page as on its machine's card, and
  // as long as the clock has run since it started.
  const auto& job = fixture["jobs"]["ws-design"][0];
  const int64_t ran = now - UnixOf(job.value("started_at", ""));
  const std::wstring length = std::to_wstring(ran / 3600) + L"h " + std::to_wstring(ran % 3600 / 60) + L"m";
  const Texts jobs = Page(Page::Jobs, L"python train.py");
  EXPECT_EQ(AfterLast(jobs, L"Running"), length) << Joined(jobs);  // the row's, after the filter chip
  const Texts machines = Page(Page::Machines, L"train");
  EXPECT_EQ(Following(machines, L"Job \u00b7 python train.py \u2014 "), length) << Joined(machines);
  // A paused machine's disk costs its GBs at the storage price each month.
  std::wstring disk;
  for (size_t i = 0; i + 1 < machines.size(); ++i)
    if (machines[i] == L"Disk") disk = machines[i + 1];  // the last card's: the paused one
  const int64_t diskGb = std::wcstoll(disk.c_str(), nullptr, 10);
  EXPECT_GT(diskGb, 0) << Joined(machines);
  const std::wstring kept = Following(machines, L"Its disk is kept as a snapshot");
  const auto at = kept.find(L"keeps billing at ");
  ASSERT_NE(at, std::wstring::npos) << Joined(machines);
  EXPECT_EQ(Cents(kept.substr(at + 17)), diskGb * storage) << U8(kept);

  // ~/shared costs what a machine's disk costs per GB written.
  const Texts files = Page(Page::Files, L"Rate");
  EXPECT_EQ(Cents(After(files, L"Rate")), storage) << Joined(files);
  const double writtenGb = std::wcstod(After(files, L"Written").c_str(), nullptr);
  EXPECT_EQ(Cents(After(files, L"Cost")), static_cast<int64_t>(writtenGb * storage + 0.5)) << Joined(files);

  // Workspace time: its hours at the hourly price. Each machine the Machines
  // page shows has a line of its own, the running one at what its card says
  // it has cost so far; the lines add up to the total and the budget's spend.
  const Texts billing = Page(Page::Billing, L"Usage this period");
  const int64_t hours = std::wcstoll(After(billing, L"Workspace time").c_str(), nullptr, 10);
  const int64_t timeCents = Cents(After(billing, L"Workspace time", 0, 2));
  EXPECT_GT(hours, 0) << Joined(billing);
  EXPECT_EQ(hours * hourly, timeCents) << Joined(billing);
  int64_t total = timeCents;
  for (const auto& m : fixture["machines"]["ws-design"]) {
    const std::wstring name = pelora::platform::to_wide(m["machine"].value("name", ""));
    EXPECT_NE(std::find(machines.begin(), machines.end(), name), machines.end()) << Joined(machines);
    const int64_t line = Cents(After(billing, name, 0, 2));
    EXPECT_GT(line, 0) << "no line for " << U8(name) << ": " << Joined(billing);
    total += line;
    if (m["machine"].value("status", "") != "running") continue;
    int64_t soFar = -1;  // the card's cost so far, the text before its rate
    for (size_t i = 1; i < machines.size(); ++i)
      if (machines[i].rfind(L"so far \u00b7 ", 0) == 0) soFar = Cents(machines[i - 1]);
    EXPECT_EQ(line, soFar) << Joined(machines);
  }
  EXPECT_EQ(Cents(After(billing, L"Estimated total")), total) << Joined(billing);
  EXPECT_EQ(Cents(After(billing, L"Budget for Design", 0, 2)), total) << Joined(billing);
  // What the tiers count as paid is the sum of the top-ups the history lists.
  int64_t toppedUp = 0;
  for (size_t i = 0; i + 3 < billing.size(); ++i)
    if (billing[i] == L"Top-up") toppedUp += Cents(billing[i + 3]);
  const int64_t paid = Cents(Ending(billing, L" paid"));  // under the ladder's current step
  EXPECT_GT(toppedUp, 0) << Joined(billing);
  EXPECT_EQ(paid, toppedUp) << Joined(billing);
  const int64_t toNext = Cents(Ending(billing, L" to Tier 2"));
  EXPECT_EQ(toNext, fixture["orgs"][0]["credit"]["next"].value("need_paid_cents", int64_t{0}) - toppedUp)
      << Joined(billing);

  // One credit balance: the Referrals page's is what comes off the next invoice.
  const Texts referrals = Page(Page::Referrals, L"Credit balance");
  const int64_t balance = Cents(After(referrals, L"Credit balance"));
  EXPECT_GT(balance, 0) << Joined(referrals);
  service->AddFailure(pelora::testing::Failure::Answer(404).On("GET", "/v1/orgs/org-acme/credit"));
  app->SelectedWorkspaceId.clear();
  const Texts invoices = Page(Page::Billing, L"comes off your next invoice");
  EXPECT_EQ(Cents(Before(invoices, L"comes off your next invoice")), balance) << Joined(invoices);

  // The device in use is active now.
  const Texts settings = Page(Page::Settings, L"This device");
  EXPECT_EQ(Before(settings, L"This device"), L"Last active just now") << Joined(settings);
}

}  // namespace
}  // namespace pelora::ui::testing
