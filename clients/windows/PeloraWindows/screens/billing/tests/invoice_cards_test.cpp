// Invoices: the grouping by local month and currency with the month's
// status, the invoice chips, and the texts and history rows of a
// workspace's invoices.
#include <mutex>

#include <gtest/gtest.h>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/ui_fixture.h"
#include "PeloraWindows/screens/billing/tests/local_zone.h"
#include "platform/launcher.h"

namespace pelora::ui::testing {
namespace {

using pelora::linux_client::wsbill::WorkspaceInvoice;
using pelora::orchestrator::BillingInvoice;

// The January and February times lie days away from a month's edge, so no time zone moves them
// into another month. Only kMar1At0030 changes month with the zone.
constexpr int64_t kFeb10 = 1739145600;       // 2025-02-10 00:00 UTC
constexpr int64_t kFeb20 = 1740009600;       // 2025-02-20 00:00 UTC
constexpr int64_t kMar1At0030 = 1740789000;  // 2025-03-01 00:30 UTC
constexpr int64_t kJan5 = 1736035200;        // 2025-01-05 00:00 UTC

BillingInvoice Inv(const wchar_t* id, int64_t at, int64_t cents, const wchar_t* currency = L"usd",
                   const wchar_t* status = L"paid") {
  BillingInvoice i;
  i.id = id;
  i.period_label = at;
  i.amount_due = cents;
  i.currency = currency;
  i.status = status;
  return i;
}

std::vector<std::wstring> Ids(const App::BillingInvoiceMonth& m) {
  std::vector<std::wstring> out;
  for (const auto& i : m.invoices) out.push_back(i.id);
  return out;
}

TEST(GroupInvoicesByMonth, NoInvoicesNoGroups) { EXPECT_TRUE(App::GroupInvoicesByMonth({}).empty()); }

// c joins a although b came between them, because the currency is part of the key: 1000 + 250 =
// 1250. Invoices keep their input order inside a group, while latest is the newest time among
// them, here c's.
TEST(GroupInvoicesByMonth, TwoCurrenciesOfOneMonthAreTwoGroupsInTheOrderTheyCame) {
  LocalZone zone(kUtc);
  const auto groups = App::GroupInvoicesByMonth(
      {Inv(L"a", kFeb10, 1000), Inv(L"b", kFeb20, 500, L"eur"), Inv(L"c", kFeb20, 250), Inv(L"d", kJan5, 99)});
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(Ids(groups[0]), (std::vector<std::wstring>{L"a", L"c"}));
  EXPECT_EQ(groups[0].currency, L"usd");
  EXPECT_EQ(groups[0].total, 1250);
  EXPECT_EQ(groups[0].latest, kFeb20);
  EXPECT_EQ(Ids(groups[1]), (std::vector<std::wstring>{L"b"}));
  EXPECT_EQ(groups[1].currency, L"eur");
  // Both groups carry the same month text, so the month alone doesn't identify a group.
  EXPECT_EQ(App::MonthYearLocalText(groups[0].latest), App::MonthYearLocalText(groups[1].latest));
  EXPECT_EQ(Ids(groups[2]), (std::vector<std::wstring>{L"d"}));  // the older month after
}

// A time of 0 or below means undated, so e1 at -3 counts as well. The dated groups come first,
// newest month first, though u1 leads the input and j comes before f.
TEST(GroupInvoicesByMonth, UndatedInvoicesFormOneGroupPerCurrencyAfterEveryDatedOne) {
  LocalZone zone(kUtc);
  const auto groups = App::GroupInvoicesByMonth(
      {Inv(L"u1", 0, 100), Inv(L"j", kJan5, 5), Inv(L"e1", -3, 7, L"eur"), Inv(L"u2", 0, 200), Inv(L"f", kFeb10, 9)});
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(Ids(groups[0]), (std::vector<std::wstring>{L"f"}));
  EXPECT_EQ(Ids(groups[1]), (std::vector<std::wstring>{L"j"}));
  EXPECT_EQ(Ids(groups[2]), (std::vector<std::wstring>{L"u1", L"u2"}));
  EXPECT_FALSE(groups[2].dated);
  EXPECT_EQ(groups[2].latest, 0);
  EXPECT_EQ(groups[2].total, 300);
  // An undated group has no month to name and shows a dash instead of January 1970.
  EXPECT_EQ(App::MonthYearLocalText(groups[2].latest), L"\u2014");
  EXPECT_EQ(Ids(groups[3]), (std::vector<std::wstring>{L"e1"}));
}

TEST(GroupInvoicesByMonth, AMonthIsCutInLocalTime) {
  const std::vector<BillingInvoice> invoices{Inv(L"mar", kMar1At0030, 1), Inv(L"feb", kFeb10, 2)};
  {
    // The inner block ends this zone before the next one is set up; the same invoices are then
    // grouped again.
    LocalZone zone(kUtc);
    const auto groups = App::GroupInvoicesByMonth(invoices);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(App::MonthYearLocalText(groups[0].latest), L"March 2025");
  }
  LocalZone zone(kWestOfUtc);  // 00:30 UTC on the 1st is still February here
  const auto groups = App::GroupInvoicesByMonth(invoices);
  // Both times now fall in February, so two groups become one, labelled from the March 1 UTC time
  // as read locally.
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(Ids(groups[0]), (std::vector<std::wstring>{L"mar", L"feb"}));
  EXPECT_EQ(App::MonthYearLocalText(groups[0].latest), L"February 2025");
}

struct PrecedenceCase {
  const char* name;
  std::vector<std::wstring> statuses;  // of one month's invoices, in order
  std::wstring shown;
};

class MonthStatus : public ::testing::TestWithParam<PrecedenceCase> {};

// The invoices share one instant and one currency, so they form a single group in whatever zone
// the test runs, and only the status rule is tried.
TEST_P(MonthStatus, TheMostPressingStatusStands) {
  std::vector<BillingInvoice> invoices;
  for (const auto& s : GetParam().statuses) invoices.push_back(Inv(L"i", kFeb10, 100, L"usd", s.c_str()));
  const auto groups = App::GroupInvoicesByMonth(invoices);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].status, GetParam().shown);
}

// An unknown status outranks the known ones, so it isn't hidden behind a familiar label; an empty
// one counts as unknown. Below that, uncollectible beats open, open and draft each beat paid, and
// paid beats void. Matching is by exact case, so "Open" is unknown and wins over "open".
INSTANTIATE_TEST_SUITE_P(
    GroupInvoicesByMonth, MonthStatus,
    ::testing::Values(PrecedenceCase{"OpenOverPaid", {L"paid", L"open"}, L"open"},
                      PrecedenceCase{"UnpaidOverOpen", {L"open", L"uncollectible"}, L"uncollectible"},
                      PrecedenceCase{"DraftOverPaid", {L"paid", L"draft"}, L"draft"},
                      PrecedenceCase{"PaidOverVoid", {L"void", L"paid"}, L"paid"},
                      PrecedenceCase{"UnknownOverAll", {L"uncollectible", L"refunded"}, L"refunded"},
                      PrecedenceCase{"EmptyCountsAsUnknown", {L"open", L""}, L""},
                      PrecedenceCase{"TiesKeepTheFirst", {L"weird", L"odd"}, L"weird"},
                      PrecedenceCase{"CaseMatters", {L"open", L"Open"}, L"Open"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GroupThousandsWide, CommaEveryThreeDigitsFromTheRight) {
  const std::pair<int64_t, const wchar_t*> cases[] = {
      {0, L"0"}, {999, L"999"}, {1000, L"1,000"}, {123456, L"123,456"}, {1234567, L"1,234,567"}};
  for (auto [n, text] : cases) EXPECT_EQ(App::GroupThousandsWide(n), text) << n;
}

// The total and the workspace's part differ, so a text or row that takes the wrong one fails:
// $123.45 against $40.00.
WorkspaceInvoice WsInv(const char* number, const char* status, int64_t paidAt) {
  WorkspaceInvoice i;
  i.id = "wi-1";
  i.number = number;
  i.total_cents = 12345;
  i.part_cents = 4000;
  i.currency = "usd";
  i.status = status;
  i.paid_at = paidAt;
  return i;
}

// Empty parts are left out together with their dot. The paid time is 2025-03-03 00:00 UTC and no
// zone is set here, so the day must be read in UTC to hold on a machine west of it.
TEST(WorkspaceInvoiceSummary, PartsByNumberAmountAndStatus) {
  const std::string all = "$123.45 in all";
  const std::string dot = " \u00b7 ";
  EXPECT_EQ(App::WorkspaceInvoiceSummary(WsInv("INV-7", "paid", 1740960000)),
            "INV-7" + dot + all + dot + "paid 3 March");
  EXPECT_EQ(App::WorkspaceInvoiceSummary(WsInv("", "paid", 0)), all + dot + "paid");
  EXPECT_EQ(App::WorkspaceInvoiceSummary(WsInv("", "open", 0)), all + dot + "open");
  // A paid time of 5 is ignored because the status isn't paid; the date belongs to "paid" alone.
  EXPECT_EQ(App::WorkspaceInvoiceSummary(WsInv("", "uncollectible", 5)), all + dot + "unpaid");
  EXPECT_EQ(App::WorkspaceInvoiceSummary(WsInv("", "", 0)), all);
  EXPECT_EQ(App::WorkspacePartHeading("Design"), "Design's part of each");
}

TEST(WorkspaceInvoiceRow, PlacedWhenPaidElseAtItsPeriodAndLinksToTheDocument) {
  auto inv = WsInv("INV-7", "paid", 1740960000);
  inv.period_start = 1738368000;  // 2025-02-01
  inv.hosted_invoice_url = "https://pay.example/i";
  auto row = App::WorkspaceInvoiceRow(inv, "Design");
  // The row is placed by its paid time in March, while its details name the month of its period,
  // February.
  EXPECT_EQ(row.at, 1740960000);
  EXPECT_EQ(row.kind, "Invoice");
  EXPECT_EQ(row.details, "February 2025 \u00b7 INV-7 \u00b7 Design\u2019s part of $123.45");
  // The charge is the whole invoice and the amount only the workspace's part of it.
  EXPECT_EQ(row.charged_cents, 12345);
  EXPECT_EQ(row.amount_cents, 4000);
  EXPECT_EQ(row.url, "https://pay.example/i");
  // With both links set, the PDF is preferred to the hosted page. Clearing paid_at makes the row
  // fall back to period_start, and an empty currency becomes usd.
  inv.pdf_url = "https://pay.example/i.pdf";
  inv.paid_at = 0;
  inv.currency = "";
  inv.number = "";
  row = App::WorkspaceInvoiceRow(inv, "Design");
  EXPECT_EQ(row.at, 1738368000);
  EXPECT_EQ(row.url, "https://pay.example/i.pdf");
  EXPECT_EQ(row.currency, "usd");
  inv.period_start = 0;
  row = App::WorkspaceInvoiceRow(inv, "Design");
  EXPECT_EQ(row.at, 0);  // with neither time it goes after every dated row
  EXPECT_EQ(row.details, "Design\u2019s part of $123.45");
}

// One status and amount with what both chips must show for it; tone is compared for the history
// chip only.
struct ChipCase {
  const char* name;
  std::string status;
  int64_t cents;
  const char* historyLabel;
  int32_t tone;
  const wchar_t* invoiceLabel;
};

class Chips : public AppFixture, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(Chips, HistoryAndInvoiceChipsReadTheStatusAlike) {
  const auto& c = GetParam();
  pelora::linux_client::credit::HistoryRow row;
  row.status = c.status;
  row.charged_cents = c.cents;
  EXPECT_EQ(App::HistoryStatus(row), (App::HistoryStatusView{c.historyLabel, c.tone}));
  auto chip = app->InvoiceStatusChip(pelora::util::FromUtf8(c.status), c.cents);
  EXPECT_EQ(drv::AllText(chip), c.invoiceLabel);
}

// A zero amount turns paid and void into "No charge", but an open invoice stays "Open". Statuses
// that aren't known, "Paid" with a capital among them, read as "Draft", unlike in the month
// groups, where they keep their own text.
INSTANTIATE_TEST_SUITE_P(Billing, Chips,
                         ::testing::Values(ChipCase{"PaidFree", "paid", 0, "No charge", 3, L"No charge"},
                                           ChipCase{"VoidFree", "void", 0, "No charge", 3, L"No charge"},
                                           ChipCase{"Paid", "paid", 100, "Paid", 0, L"Paid"},
                                           ChipCase{"OpenFree", "open", 0, "Open", 1, L"Open"},
                                           ChipCase{"Unpaid", "uncollectible", 100, "Unpaid", 2, L"Unpaid"},
                                           ChipCase{"Void", "void", 100, "Void", 3, L"Void"},
                                           ChipCase{"Draft", "draft", 100, "Draft", 3, L"Draft"},
                                           ChipCase{"Empty", "", 100, "Draft", 3, L"Draft"},
                                           ChipCase{"Unknown", "refunded", 100, "Draft", 3, L"Draft"},
                                           ChipCase{"CaseMatters", "Paid", 100, "Draft", 3, L"Draft"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The two chips share their labels but not their colours, so one can't stand in for the other.
TEST_F(AppFixture, OpenIsAmberInTheHistoryAndBlueOnAnInvoice) {
  pelora::linux_client::credit::HistoryRow row;
  row.status = "open";
  auto history = drv::FindOf<x::TextBlock>(app->HistoryStatusChip(App::HistoryStatus(row)));
  auto invoice = drv::FindOf<x::TextBlock>(app->InvoiceStatusChip(L"open", 100));
  ASSERT_TRUE(history && invoice);
  EXPECT_EQ(Solid(history->Foreground()), Pick(0xB45309, 0xE3A821));
  EXPECT_EQ(Solid(invoice->Foreground()), Pick(0x1D4ED8, 0x60A5FA));
}

struct WorkspaceInvoices : AppFixture {
  // Runs the queued UI work before reading the list, so a launch that a click has queued there
  // isn't missed.
  std::vector<std::string> Launched() {
    pump.RunUntilIdle();
    return launches.All();
  }
  LaunchRecorder launches;
};

TEST_F(WorkspaceInvoices, EachInvoiceShowsTheWorkspacePartAndItsDocumentOpensOnlyWhenHttps) {
  pelora::linux_client::wsbill::Billing billing;
  billing.workspace = "Design";
  auto paid = WsInv("INV-7", "paid", 1740960000);
  paid.period_start = 1738368000;  // 2025-02-01
  paid.hosted_invoice_url = "https://pay.example/i/7";
  // Its address isn't https, but the row still gets a PDF button: the refusal comes at the click,
  // not when the card is built.
  auto undated = WsInv("", "open", 0);
  undated.pdf_url = "file:///etc/passwd";
  auto bare = WsInv("INV-9", "draft", 0);
  bare.period_start = 1735689600;  // 2025-01-01
  billing.invoices = {paid, undated, bare};
  auto card = app->BuildWorkspaceInvoicesCard(billing);
  // Rows keep the order of the input, undated one included, and aren't sorted by month. The first
  // has only a hosted page, yet its button also says "PDF"; the last has no document and so no
  // button.
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(card)),
            (std::vector<std::wstring>{L"Invoices", L"Design's part of each", L"February 2025",
                                       L"INV-7 \u00b7 $123.45 in all \u00b7 paid 3 March", L"$40.00", L"PDF",
                                       L"Undated", L"$123.45 in all \u00b7 open", L"$40.00", L"PDF", L"January 2025",
                                       L"INV-9 \u00b7 $123.45 in all \u00b7 draft", L"$40.00"}));
  auto buttons = drv::FindAllOf<x::Button>(card, true);
  ASSERT_EQ(buttons.size(), 2u);
  ASSERT_TRUE(drv::Click(buttons[0]));
  // Wait for the first launch before the second click, so the final list can hold only the first
  // address if the second is refused.
  ASSERT_TRUE(pump.RunUntil([&] { return !Launched().empty(); }));
  ASSERT_TRUE(drv::Click(buttons[1]));  // not https: nothing opens
  EXPECT_EQ(Launched(), (std::vector<std::string>{"https://pay.example/i/7"}));

  // With no invoices the card keeps both headings and adds a line saying so.
  billing.invoices.clear();
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->BuildWorkspaceInvoicesCard(billing))),
            (std::vector<std::wstring>{L"Invoices", L"Design's part of each", L"No invoices yet."}));
}

// The "Load more" handler keeps the rows but not the controls: the card, its
// button and the rows not yet shown go together once the page drops the card.
TEST_F(AppFixture, AHistoryCardIsFreedWithItsLoadMoreHandler) {
  // Twelve rows are more than the card shows at first, so there is a "Load more" button whose
  // handler holds the rest.
  std::vector<pelora::linux_client::credit::HistoryRow> rows(12);
  x::Weak<x::Border> card;
  x::Weak<x::ButtonBase> more;
  {
    // The strong references live only in this block. If the handler held the card or the button,
    // that cycle would keep them alive after it.
    auto built = app->BuildHistoryCard(rows);
    card = built;
    more = drv::FindButton(built, L"Load more");
    // Shows that the weak reference was set; a button never found would count as expired below and
    // prove nothing.
    ASSERT_TRUE(more.lock());
  }
  EXPECT_TRUE(card.expired());
  EXPECT_TRUE(more.expired());
}

}  // namespace
}  // namespace pelora::ui::testing
