/*
 * Checks the text made from money amounts, counts and sizes, mostly with tables that pair an input
 * with its exact expected string. Money goes in as int64_t cents; the ui function gives wide text,
 * the util money functions narrow UTF-8. Tables run through EXPECT_EQ, so a failing row names its
 * input and the later rows still run.
 */
#include "PeloraWindows/app/money.h"

#include <gtest/gtest.h>

using namespace pelora;

namespace {

// In these rows only lower-case usd and an empty code get the dollar sign; USD and eur follow the
// number in capitals. The magnitude of INT64_MIN does not fit in int64_t, so a plain negation
// would overflow on the last row.
TEST(Money, MoneyTextTable) {
  struct Case {
    int64_t cents;
    const wchar_t* code;
    const wchar_t* want;
  } cases[] = {
      {5, L"usd", L"$0.05"},
      {-5, L"usd", L"-$0.05"},
      {5, L"", L"$0.05"},
      {5, L"USD", L"0.05 USD"},
      {-1234567, L"usd", L"-$12,345.67"},
      {123456, L"eur", L"1,234.56 EUR"},
      {-150, L"eur", L"-1.50 EUR"},
      {100000000, L"usd", L"$1,000,000.00"},
      {INT64_MIN, L"usd", L"-$92,233,720,368,547,758.08"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::MoneyText(c.cents, c.code), c.want) << c.cents << " " << c.code;
}

TEST(Money, NarrowMoneyTextsTable) {
  struct Case {
    const char* fn;
    int64_t cents;
    const char* code;
    // UTF-8 bytes. The euro and pound literals are split because a hex escape takes in every hex
    // digit after it: unsplit, the last euro byte would swallow the 1 of 1.50.
    std::string want;
  } cases[] = {
      {"amount", -1234567, "usd", "-$12,345.67"},
      {"amount", -150, "eur",
       "-\xE2\x82\xAC"
       "1.50"},
      {"amount", 250000, "chf", "CHF 2,500.00"},
      {"amount", 250000, "gbp",
       "\xC2\xA3"
       "2,500.00"},
      {"amount", 100, "", "$1.00"},
      {"amount", 100, "USD", "$1.00"},
      {"amount", 100, "Usd", "USD 1.00"},
      {"dollars", -5, "", "-$0.05"},
      {"dollars", 123456789, "", "$1,234,567.89"},
      {"short", 120000, "", "$1,200"},
      {"short", 120050, "", "$1,200.50"},
      {"short", -100, "", "-$1"},
      {"price", 99, "", "$0.99"},
      {"price", 100000, "", "$1,000"},
      {"price", 305, "", "$3.05"},
      {"price", 350, "", "$3.50"},
      {"price", 300, "", "$3"},
  };
  for (const auto& c : cases) {
    // A name that matches none of the three falls through to PriceText.
    std::string got = std::string(c.fn) == "amount"    ? util::AmountText(c.cents, c.code)
                      : std::string(c.fn) == "dollars" ? util::DollarsText(c.cents)
                      : std::string(c.fn) == "short"   ? util::DollarsShortText(c.cents)
                                                       : util::PriceText(c.cents);
    EXPECT_EQ(got, c.want) << c.fn << " " << c.cents;
  }
}

TEST(Money, NumbersAndDigits) {
  EXPECT_EQ(util::GroupThousands(999), "999");
  EXPECT_EQ(util::GroupThousands(1000), "1,000");
  EXPECT_EQ(util::GroupThousands(0), "0");
  EXPECT_EQ(util::GroupThousands(1234567), "1,234,567");
  EXPECT_EQ(util::GroupThousands(123456), "123,456");
  EXPECT_EQ(util::TwoDigits(5), L"05");
  EXPECT_EQ(util::TwoDigits(12), L"12");
  EXPECT_EQ(util::TwoDigits(123), L"123");
}

TEST(Money, SizeTextsTable) {
  EXPECT_EQ(util::StorageSizeText(1023), L"1023 GB");
  EXPECT_EQ(util::StorageSizeText(1024), L"1 TB");
  // 1536 / 1024 is 1.5: the fraction is dropped, not rounded.
  EXPECT_EQ(util::StorageSizeText(1536), L"1 TB");
  EXPECT_EQ(util::DiskSizeText(2048), L"2 TB");
  struct G {
    double gb;
    const wchar_t* want;
  } gbs[] = {{3.0, L"3 GB"}, {2.5, L"2.5 GB"}, {9.96, L"10.0 GB"}, {10.4, L"10 GB"}, {0, L""}, {-1, L""}};
  // 9.96 is below 10 and keeps its decimal although it rounds to 10.0; 10.4 shows none.
  for (const auto& g : gbs) EXPECT_EQ(util::GbText(g.gb), g.want) << g.gb;
  struct D {
    int64_t bytes;
    const char* want;
  } ds[] = {{0, "0 MB"},          {999600000, "1000 MB"}, {1000000000, "1 GB"}, {1250000000, "1.3 GB"},
            {2040000000, "2 GB"}, {1499999, "1 MB"},      {1500000, "2 MB"}};
  // The unit is chosen before rounding: 999,600,000 bytes is under 1 GB, so 999.6 becomes 1000 MB.
  for (const auto& d : ds) EXPECT_EQ(util::DownloadSizeText(d.bytes), d.want) << d.bytes;
}

}  // namespace
