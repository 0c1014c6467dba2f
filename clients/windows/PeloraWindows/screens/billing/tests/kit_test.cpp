// The billing card kit's texts and the history order.
#include <gtest/gtest.h>

#include "PeloraWindows/app/App.h"

namespace PeloraWindows::implementation {
namespace {

using pelora::linux_client::credit::HistoryRow;

// Checks the texts the billing screen shows and the order of its history, by passing plain values
// to static helpers of App and comparing what comes back. Card labels run as a table of named
// cases through one parameterized test. The other tests cover money, dates, the sorting of history
// rows and the rows made from top-ups. Nothing here opens a window or calls the service.
struct CardLabelCase {
  const char* name;
  const char* brand;
  const char* last4;
  const char* label;
};

class CardLabelTest : public ::testing::TestWithParam<CardLabelCase> {};

TEST_P(CardLabelTest, NamesTheCard) { EXPECT_EQ(App::CardLabel(GetParam().brand, GetParam().last4), GetParam().label); }

// The brand matches as a whole word in either case: "AMEX" becomes "American Express", while
// "amexx" only gets a capital. Without digits the brand is dropped too, and without a brand the
// label starts with "Card".
INSTANTIATE_TEST_SUITE_P(
    Cards, CardLabelTest,
    ::testing::Values(CardLabelCase{"NoDigits", "visa", "", "your card"},
                      CardLabelCase{"AmexCapitals", "AMEX", "0005", "American Express \u2022\u2022\u2022\u2022 0005"},
                      CardLabelCase{"NoBrand", "", "1234", "Card \u2022\u2022\u2022\u2022 1234"},
                      CardLabelCase{"Visa", "visa", "4242", "Visa \u2022\u2022\u2022\u2022 4242"},
                      CardLabelCase{"AmexLonger", "amexx", "1", "Amexx \u2022\u2022\u2022\u2022 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WholeDollarsText, ShortWhenWholeElseExact) {
  EXPECT_EQ(App::WholeDollarsText(0), L"$0");
  EXPECT_EQ(App::WholeDollarsText(500), L"$5");
  EXPECT_EQ(App::WholeDollarsText(100000), L"$1,000");
  EXPECT_EQ(App::WholeDollarsText(1200000), L"$12,000");
  // One cent over $1,000 brings the cents back; 100000 leaves them out.
  EXPECT_EQ(App::WholeDollarsText(100001), L"$1,000.01");
  EXPECT_EQ(App::WholeDollarsText(5), L"$0.05");
}

TEST(DateShortText, NoTimeIsADash) {
  EXPECT_EQ(App::DateShortText(0), L"\u2014");
  EXPECT_EQ(App::DateShortText(-1), L"\u2014");
}

TEST(SortHistoryRows, NewestFirstTopUpBeforeInvoiceAtEqualTimeUndatedLast) {
  auto row = [](const char* id, int64_t at) {
    HistoryRow r;
    r.id = id;
    r.at = at;
    return r;
  };
  // The two rows at 100 differ only in id and are expected in the order given here. The row at -5
  // counts as undated and goes last.
  std::vector<HistoryRow> rows{row("topup", 100), row("old", 50), row("undated", -5), row("invoice", 100),
                               row("new", 200)};
  App::SortHistoryRows(rows);
  std::vector<std::string> ids;
  for (auto& r : rows) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "topup", "invoice", "old", "undated"}));
}

TEST(TopUpRows, SayHowTheyCameAndLeaveOutTheCard) {
  pelora::linux_client::credit::Credit c;
  c.top_ups.push_back({"tu-1", 5000, 5450, "card", 10});
  c.top_ups.push_back({"tu-2", 2500, 2500, "auto", 20});
  // Rows come back in the order of top_ups, here the older first. The details name the amount
  // charged, 5450 as $54.50, not the 5000 of credit added.
  const auto rows = App::TopUpRows(c, "Visa \u2022\u2022\u2022\u2022 4242");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].details, "Added by hand \u00b7 $54.50 with tax");
  EXPECT_EQ(rows[0].amount_cents, 5000);
  EXPECT_EQ(rows[0].charged_cents, 5450);
  EXPECT_EQ(rows[1].details, "Auto-recharge \u00b7 $25.00 with tax");
  EXPECT_EQ(rows[1].kind, "Top-up");
  EXPECT_EQ(rows[1].status, "paid");
}

}  // namespace
}  // namespace PeloraWindows::implementation
