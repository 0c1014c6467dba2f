// The History card and the invoices card on the Billing page, against the
// fake service: paging by "Load more", the order and chips of the rows, the
// month groups, and document links that open only through the checked
// opener.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/screen_fixture.h"
#include "PeloraWindows/screens/billing/tests/local_zone.h"
#include "platform/strings.h"
#include "platform/ui/render.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;

struct HistoryScreen : ScreenFixture {
  // The owner's organization view of org-acme, loaded.
  void Open() {
    Launch("user-ada");
    SettleStartPage();
    LoadServiceData();
    app->CurrentOrgId = L"org-acme";
    app->SelectedWorkspaceId.clear();
    app->ShowSection(Page::Billing);
    Settle();
  }
  void Settle() {
    ASSERT_TRUE(pump.RunUntil([&] { return app->BillingTasks == 0; }));
    pump.RunUntilIdle();
  }
  Json& Acme(Json& s) {
    for (auto& o : s["orgs"])
      if (o["id"] == "org-acme") return o;
    throw std::runtime_error("no org-acme");
  }
  // Invoices that try every corner of the grouping and the chips: two dollar
  // invoices and a euro one in February (one the same second as a top-up), a
  // free one in January, an unpaid one in December, and an undated dollar
  // draft without a document beside an undated euro one.
  void UseAwkwardInvoices() {
    service->WithState([&](Json& s) {
      Acme(s)["billing_overview"]["invoices"] = Json::parse(R"([
        {"id": "in-1", "number": "ACME-0001", "period_label": 1738368000, "amount_due": 2999, "currency": "usd",
         "status": "paid", "hosted_invoice_url": "https://pelora.invalid/i/in-1", "pdf_url": "https://pelora.invalid/i/in-1.pdf"},
        {"id": "in-2", "number": "ACME-0002", "period_label": 1739232000, "amount_due": 1500, "currency": "usd",
         "status": "open", "hosted_invoice_url": "https://pelora.invalid/i/in-2", "pdf_url": ""},
        {"id": "in-3", "number": "ACME-E001", "period_label": 1738800000, "amount_due": 4200, "currency": "eur",
         "status": "paid", "hosted_invoice_url": "", "pdf_url": "https://pelora.invalid/i/in-3.pdf"},
        {"id": "in-4", "number": "ACME-0000", "period_label": 1736000000, "amount_due": 0, "currency": "usd",
         "status": "void", "hosted_invoice_url": "", "pdf_url": "https://pelora.invalid/i/in-4.pdf"},
        {"id": "in-5", "number": "", "amount_due": 1200, "currency": "usd", "status": "draft",
         "hosted_invoice_url": "", "pdf_url": ""},
        {"id": "in-6", "number": "ACME-E000", "amount_due": 800, "currency": "eur", "status": "uncollectible",
         "hosted_invoice_url": "https://pelora.invalid/i/in-6", "pdf_url": ""},
        {"id": "in-7", "number": "ACME-9999", "period_label": 1733011200, "amount_due": 3100, "currency": "usd",
         "status": "uncollectible", "hosted_invoice_url": "https://pelora.invalid/i/in-7", "pdf_url": ""}])");
    });
  }
  // The shown texts of the body, in order.
  std::vector<std::wstring> Texts() { return drv::VisibleTexts(x::Ref<x::UIElement>(app->BillingBody)); }
  // The "Type" cells of the shown history rows, in order.
  std::vector<std::wstring> Types() {
    std::vector<std::wstring> out;
    for (auto& t : Texts())
      if (t == L"Top-up" || t == L"Invoice") out.push_back(t);
    return out;
  }
  size_t Count(const std::wstring& text) {
    auto texts = Texts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }
  x::Ref<x::ButtonBase> LoadMore() { return drv::FindButton(app->BillingBody, L"Load more"); }
};

struct PagingCase {
  const char* name;
  int entries;
  std::vector<size_t> shown;  // rows shown at first, then after each press while the button is there
};

class HistoryPaging : public HistoryScreen, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(HistoryPaging, FiveAtFirstThenTenMorePerPress) {
  const int n = GetParam().entries;
  service->WithState([&](Json& s) {
    auto& acme = Acme(s);
    acme["billing_overview"]["invoices"] = Json::array();
    Json topUps = Json::array();
    for (int i = 0; i < n; ++i) {
      // Distinct days, so the rows' order is the fake's order.
      char created[32];
      std::snprintf(created, sizeof created, "2025-01-%02dT08:00:00Z", 28 - i);
      topUps.push_back({{"id", "tu-" + std::to_string(i)},
                        {"credit_cents", 100 * (i + 1)},
                        {"total_cents", 100 * (i + 1)},
                        {"source", "card"},
                        {"created", created}});
    }
    acme["credit"]["top_ups"] = topUps;
  });
  Open();
  if (n == 0) {
    EXPECT_EQ(Count(L"Nothing yet."), 1u);
    EXPECT_EQ(Count(L"Date"), 0u);
    EXPECT_FALSE(LoadMore());
    EXPECT_FALSE(drv::FindButton(app->BillingBody, L"Load more"));
    return;
  }
  EXPECT_EQ(Count(L"Date"), 1u);
  const auto& want = GetParam().shown;
  for (size_t step = 0; step < want.size(); ++step) {
    ASSERT_EQ(Types().size(), want[step]) << "after " << step << " presses";
    const bool last = step + 1 == want.size();
    EXPECT_EQ(LoadMore() == nullptr, last) << "after " << step << " presses";
    if (!last) {
      ASSERT_TRUE(drv::Click(LoadMore()));
    }
  }
  // The newest first, as the fake sent them, and each once.
  EXPECT_EQ(Count(L"$1.00"), 1u);
  EXPECT_EQ(Count(pelora::util::FromUtf8(pelora::util::DollarsText(100 * n))), 1u);
}

INSTANTIATE_TEST_SUITE_P(Billing, HistoryPaging,
                         ::testing::Values(PagingCase{"None", 0, {}}, PagingCase{"Three", 3, {3}},
                                           PagingCase{"Five", 5, {5}}, PagingCase{"Six", 6, {5, 6}},
                                           PagingCase{"TwentyThree", 23, {5, 15, 23}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryScreen, RowsAreNewestFirstATopUpBeforeAnInvoiceOfTheSameSecondAndUndatedLast) {
  LocalZone zone(kUtc);
  UseAwkwardInvoices();
  // Top-ups between the invoices, one of them the same second as in-1.
  service->WithState([&](Json& s) {
    Acme(s)["credit"]["top_ups"] = Json::parse(R"([
      {"id": "tu-1", "credit_cents": 2500, "total_cents": 2500, "source": "card", "created": "2025-01-06T08:00:00Z"},
      {"id": "tu-2", "credit_cents": 2500, "total_cents": 2500, "source": "auto", "created": "2025-03-02T08:00:00Z"},
      {"id": "tu-3", "credit_cents": 5000, "total_cents": 5450, "source": "card", "created": "2025-02-01T00:00:00Z"},
      {"id": "tu-4", "credit_cents": 2500, "total_cents": 2500, "source": "auto", "created": "2025-01-20T12:00:00Z"}])");
  });
  Open();
  ASSERT_TRUE(drv::Click(LoadMore()));
  EXPECT_FALSE(LoadMore());
  // tu-2, in-2, in-3, tu-3 and in-1 (both at 2025-02-01 00:00), tu-4, tu-1, in-4, in-7, then in-5 and in-6 undated.
  EXPECT_EQ(Types(), (std::vector<std::wstring>{L"Top-up", L"Invoice", L"Invoice", L"Top-up", L"Invoice", L"Top-up",
                                                L"Top-up", L"Invoice", L"Invoice", L"Invoice", L"Invoice"}));
  std::vector<std::wstring> chips;
  for (auto& t : Texts())
    if (t == L"Paid" || t == L"Open" || t == L"No charge" || t == L"Unpaid" || t == L"Draft" || t == L"Void")
      chips.push_back(t);
  EXPECT_EQ(chips, (std::vector<std::wstring>{L"Paid", L"Open", L"Paid", L"Paid", L"Paid", L"Paid", L"Paid",
                                              L"No charge", L"Unpaid", L"Draft", L"Unpaid"}));
  // History dates are UTC days; an undated row shows none.
  auto texts = Texts();
  const auto tu3 = std::find(texts.begin(), texts.end(), L"1 Feb 2025");
  ASSERT_NE(tu3, texts.end());
  EXPECT_EQ(*(tu3 + 2), L"Added by hand \u00b7 $54.50 with tax");
  // Every row with a document has its button: in-1 to in-4, in-6 and in-7, not in-5 nor the top-ups.
  EXPECT_EQ(Count(L"PDF"), 6u);
}

struct LinkCase {
  const char* name;
  const char* url;
  const char* opened;  // what reaches the browser; none when refused
};

class HistoryLink : public HistoryScreen, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(HistoryLink, APdfButtonOpensOnlyAnHttpsAddress) {
  service->WithState([&](Json& s) {
    auto& acme = Acme(s);
    acme["credit"]["top_ups"] = Json::array();
    acme["billing_overview"]["invoices"] = Json::array({{{"id", "in-x"},
                                                         {"period_label", 1738368000},
                                                         {"amount_due", 100},
                                                         {"currency", "usd"},
                                                         {"status", "paid"},
                                                         {"pdf_url", GetParam().url}}});
  });
  Open();
  ASSERT_TRUE(drv::ClickButton(app->BillingBody, L"PDF"));
  if (GetParam().opened) {
    ASSERT_TRUE(pump.RunUntil([&] { return !Launched().empty(); }));
    EXPECT_EQ(Launched(), (std::vector<std::string>{GetParam().opened}));
  } else {
    const auto opened = Launched();
    EXPECT_TRUE(opened.empty()) << opened.front();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Billing, HistoryLink,
    ::testing::Values(LinkCase{"Https", "https://pay.example.com/i/in-x.pdf", "https://pay.example.com/i/in-x.pdf"},
                      LinkCase{"HttpsCapitals", "HTTPS://Pay.Example.com/i/in-x.pdf",
                               "https://pay.example.com/i/in-x.pdf"},
                      LinkCase{"Http", "http://pay.example.com/i/in-x.pdf", nullptr},
                      LinkCase{"File", "file:///etc/passwd", nullptr},
                      LinkCase{"Script", "javascript:alert(1)", nullptr}, LinkCase{"Relative", "/i/in-x.pdf", nullptr},
                      LinkCase{"NoHost", "https:///in-x.pdf", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Without credit the invoices card lists the months: February's two dollar
// invoices as a group, its euro one apart, January's free one, December's
// unpaid one, then the undated dollar and euro invoices.
TEST_F(HistoryScreen, InvoicesAreGroupedByMonthAndTheirDownloadsGoThroughTheCheckedOpener) {
  LocalZone zone(kUtc);
  UseAwkwardInvoices();
  service->AddFailure(pelora::testing::Failure::Answer(404).On("GET", "/v1/orgs/org-acme/credit"));
  Open();
  std::vector<std::wstring> months;
  for (auto& t : Texts()) {
    const bool monthYear = (t.ends_with(L" 2025") || t.ends_with(L" 2024")) && t.find(L"\u2013") == std::wstring::npos;
    if (monthYear || t == L"\u2014") months.push_back(t);  // not the usage card's period
  }
  // The undated dollar invoice has no document either: a dash in place of its download.
  EXPECT_EQ(months, (std::vector<std::wstring>{L"February 2025", L"February 2025", L"January 2025", L"December 2024",
                                               L"\u2014", L"\u2014", L"\u2014"}));
  EXPECT_EQ(Count(L"\u00b7 2 invoices"), 1u);
  // The group's header shows its total and its most pressing status, and no download.
  EXPECT_EQ(Count(L"$44.99"), 1u);
  EXPECT_EQ(Count(L"Open"), 1u);
  EXPECT_EQ(Count(L"No charge"), 1u);
  EXPECT_EQ(Count(L"42.00 EUR"), 1u);
  EXPECT_EQ(Count(L"ACME-0001"), 0u);  // folded away

  auto header = drv::FindButton(app->BillingBody, L"February 2025");
  ASSERT_TRUE(header);
  auto chevron = drv::FindOf<x::FontIcon>(header);
  EXPECT_EQ(chevron->Glyph(), L"\uE76C");
  ASSERT_TRUE(drv::Click(header));
  EXPECT_EQ(chevron->Glyph(), L"\uE70D");
  EXPECT_EQ(Count(L"ACME-0001"), 1u);
  EXPECT_EQ(Count(L"Feb 11, 2025"), 1u);

  // The downloads of the open group, in order: in-1's PDF, then in-2's hosted page.
  std::vector<x::Ref<x::Button>> downloads;
  for (auto& b : drv::FindAllOf<x::Button>(app->BillingBody, true))
    if (x::ToolTipService::GetToolTipText(b) == L"Download invoice") downloads.push_back(b);
  ASSERT_GE(downloads.size(), 2u);
  // The opener launches off the UI thread: one click at a time keeps the order.
  ASSERT_TRUE(drv::Click(downloads[0]));
  ASSERT_TRUE(pump.RunUntil([&] { return Launched().size() == 1; }));
  ASSERT_TRUE(drv::Click(downloads[1]));
  ASSERT_TRUE(pump.RunUntil([&] { return Launched().size() == 2; }));
  EXPECT_EQ(Launched(),
            (std::vector<std::string>{"https://pelora.invalid/i/in-1.pdf", "https://pelora.invalid/i/in-2"}));

  ASSERT_TRUE(drv::Click(header));
  EXPECT_EQ(chevron->Glyph(), L"\uE76C");
  EXPECT_EQ(Count(L"ACME-0001"), 0u);
}

TEST_F(HistoryScreen, AnInvoiceDownloadOfAnotherSchemeOpensNothing) {
  service->AddFailure(pelora::testing::Failure::Answer(404).On("GET", "/v1/orgs/org-acme/credit"));
  service->WithState([&](Json& s) {
    Acme(s)["billing_overview"]["invoices"] = Json::array({{{"id", "in-x"},
                                                            {"period_label", 1738368000},
                                                            {"amount_due", 100},
                                                            {"currency", "usd"},
                                                            {"status", "paid"},
                                                            {"pdf_url", "file:///etc/passwd"}}});
  });
  Open();
  x::Ref<x::Button> download;
  for (auto& b : drv::FindAllOf<x::Button>(app->BillingBody, true))
    if (x::ToolTipService::GetToolTipText(b) == L"Download invoice") download = b;
  ASSERT_TRUE(download);
  ASSERT_TRUE(drv::Click(download));
  EXPECT_TRUE(Launched().empty());
}

}  // namespace
}  // namespace pelora::ui::testing

namespace pelora::ui::testing {
namespace {

// A row's details at the window's widths: every word of it fits the width it
// has (none is broken apart); at the narrowest window it has a line of its
// own under the other cells, wider it sits beside them in its own column.
class HistoryRowWidths : public HistoryScreen, public ::testing::WithParamInterface<int> {};

TEST_P(HistoryRowWidths, DetailsKeepTheirWordsWholeAndGoBelowTheCellsOnlyWhereTheirColumnIsNarrow) {
  Open();
  app->MainWindow->AppWindow()->Resize({GetParam(), 640});
  Root()->UpdateLayout(x::FontTextMeasurer());
  x::ScopedTextMeasurer fonts(x::FontTextMeasurer());
  int rows = 0;
  for (auto& e : drv::Walk(app->BillingBody, true)) {
    auto details = x::as<x::TextBlock>(e);
    if (!details || details->Text().rfind(L"Auto-recharge \u00b7 ", 0) != 0) continue;
    ++rows;
    auto grid = x::as<x::Grid>(details->Parent());
    ASSERT_TRUE(grid);
    const x::TextStyle style{details->FontFamily(), details->FontSize(), details->FontWeight()};
    std::wistringstream words(details->Text());
    for (std::wstring w; words >> w;)
      EXPECT_LE(x::FontTextMeasurer().Width(w, style), details->ActualWidth() + 0.5)
          << pelora::platform::to_utf8(w) << " is broken apart in " << details->ActualWidth() << " px";
    auto type = drv::FindByText(grid, L"Top-up");
    ASSERT_TRUE(type);
    const double typeBottom = type->OffsetInRoot().Y + x::as<x::FrameworkElement>(type)->ActualHeight();
    const bool below = grid->ActualWidth() - (110 + 70 + 80 + 90 + 52 + 5 * 12) < 120;
    EXPECT_EQ(below, GetParam() == 880);
    if (below) {
      EXPECT_GE(details->OffsetInRoot().Y, typeBottom) << "the details have a line of their own";
      EXPECT_NEAR(details->OffsetInRoot().X, grid->OffsetInRoot().X, 0.5);
    } else {
      EXPECT_LT(details->OffsetInRoot().Y, typeBottom) << "the details sit beside the other cells";
      EXPECT_NEAR(details->OffsetInRoot().X, grid->OffsetInRoot().X + 110 + 70 + 2 * 12, 0.5);
    }
  }
  EXPECT_GT(rows, 0) << "an auto-recharge row is shown";
}

INSTANTIATE_TEST_SUITE_P(Windows, HistoryRowWidths, ::testing::Values(880, 1160, 1440));

}  // namespace
}  // namespace pelora::ui::testing
