// The billing details dialog: its request body, its messages, and the dialog
// against the fake service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;

TEST(BillingDetailsBody, SortedCompactAndUtf8) {
  pelora::linux_client::wsbill::BillingDetails d;
  d.name = "Caf\xc3\xa9 M\xc3\xbcller";
  d.country = "DE";
  d.tax_type = "eu_vat";
  EXPECT_EQ(App::BillingDetailsBody(d),
            "{\"address\":{\"city\":\"\",\"country\":\"DE\",\"line1\":\"\",\"postal_code\":\"\"},\"email\":\"\","
            "\"name\":\"Caf\xc3\xa9 M\xc3\xbcller\",\"tax_id\":\"\",\"tax_type\":\"eu_vat\"}");
  // tax_type is the exception among the empty fields: its key is dropped, not sent as "".
  d.tax_type.clear();
  EXPECT_EQ(Json::parse(App::BillingDetailsBody(d)).count("tax_type"), 0u);
}

// On a 400 a known code wins over the "error" text, which is otherwise shown with a capital first
// letter. A non-string error, a body that isn't JSON, or another status gives an empty string
// instead of throwing.
TEST(BillingDetailsSaveError, OnlyA400SaysWhy) {
  EXPECT_EQ(App::BillingDetailsSaveError(400, R"({"code":"tax_id_country","error":"x"})"),
            "Pick the country the tax ID belongs to");
  EXPECT_EQ(App::BillingDetailsSaveError(400, R"({"error":"postal code is missing"})"), "Postal code is missing");
  EXPECT_EQ(App::BillingDetailsSaveError(400, R"({"error":7})"), "");
  EXPECT_EQ(App::BillingDetailsSaveError(400, "not json"), "");
  EXPECT_EQ(App::BillingDetailsSaveError(500, R"({"error":"boom"})"), "");
}

TEST(BillingCountries, TheFullTableFoundWithoutCase) {
  EXPECT_EQ(App::BillingCountries().size(), 250u);
  const int32_t de = App::BillingCountryIndex("de");
  // A failed lookup gives -1, so stop here before it is used as an index into the table.
  ASSERT_GE(de, 0);
  EXPECT_STREQ(App::BillingCountries()[de].name, "Germany");
  EXPECT_EQ(App::BillingCountryIndex("XX"), -1);
  EXPECT_EQ(App::BillingCountryIndex(""), -1);
  EXPECT_STREQ(App::BillingCountries()[App::BillingCountryIndex("CI")].name, "C\xc3\xb4te d\xe2\x80\x99Ivoire");
}

struct DetailsScreen : ScreenFixture {
  pelora::linux_client::wsbill::BillingPayer Payer(const std::string& country) {
    pelora::linux_client::wsbill::BillingPayer p;
    p.id = "payer-acme";
    p.label = "Acme Studio";
    p.details.name = "Acme Studio";
    p.details.email = "billing@example.com";
    p.details.country = country;
    p.details.tax_id = "DE123";
    p.details.tax_type = "eu_vat";
    return p;
  }
  // Requests made while starting up are cleared, so Puts() counts only what the dialog sends. A
  // failed ASSERT in here leaves this helper, not the calling test.
  void Open(const std::string& country) {
    Launch("user-ada");
    SettleStartPage();
    service->ClearRequests();
    app->ShowBillingDetailsDialog(Payer(country));
    ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  }
  x::Ref<x::ComboBox> Country() { return drv::FindOf<x::ComboBox>(drv::OpenDialog(Root())); }
  // Matches the exact path, so the id must stay the one Payer() sets. Each call returns a new
  // snapshot; wait on a fresh call, not on a kept result.
  std::vector<pelora::testing::Request> Puts() {
    std::vector<pelora::testing::Request> out;
    for (const auto& r : service->Requests())
      if (r.method == "PUT" && r.path == "/v1/payers/payer-acme/details") out.push_back(r);
    return out;
  }
};

TEST_F(DetailsScreen, AStoredCountryIsPreselectedAndARefusalSaysWhyInTheSameDialog) {
  // Times(1) spends the refusal on the first PUT, so the second save below succeeds.
  service->AddFailure(
      pelora::testing::Failure::Answer(400, R"({"code":"tax_id_country","error":"tax id country mismatch"})")
          .On("PUT", "/v1/payers/")
          .Times(1));
  Open("DE");
  // The box has one entry ahead of the countries, hence the + 1 on each table index.
  EXPECT_EQ(Country()->SelectedIndex(), App::BillingCountryIndex("DE") + 1);
  EXPECT_NE(drv::Dump(Root(), true).find(L"Billing details \u00b7 Acme Studio"), std::wstring::npos);
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save details"));
  ASSERT_TRUE(pump.RunUntil(
      [&] { return drv::FindByText(drv::OpenDialog(Root()), L"Pick the country the tax ID belongs to") != nullptr; }));
  const auto sent = Json::parse(Puts().at(0).body);
  EXPECT_EQ(sent["address"]["country"], "DE");
  EXPECT_EQ(sent["tax_type"], "eu_vat");
  EXPECT_EQ(sent["name"], "Acme Studio");
  // Answered again without a second Open(): the refusal must have left the dialog up with its
  // fields.
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save details"));
  ASSERT_TRUE(pump.RunUntil([&] { return Puts().size() == 2; }));
  // The PUT is recorded before the dialog has handled the answer, so let the queue drain before
  // checking that it closed.
  pump.RunUntilIdle();
  EXPECT_FALSE(drv::OpenDialog(Root()));
}

struct CountryCase {
  const char* name;
  const char* stored;
  bool germany;        // "Germany" is preselected
  const char* picked;  // a country the user picks, or ""
  const char* sent;
};
struct CountryChoice : DetailsScreen, ::testing::WithParamInterface<CountryCase> {};
// Each case opens the dialog on a stored country, may pick another, saves, and reads the country
// from the single PUT.
TEST_P(CountryChoice, SendsWhatIsStoredOrPicked) {
  const auto& c = GetParam();
  Open(c.stored);
  EXPECT_EQ(Country()->SelectedIndex() == App::BillingCountryIndex("DE") + 1, c.germany);
  // An empty pick leaves the box untouched, which is how the cases check what an unedited save
  // sends.
  if (*c.picked) {
    ASSERT_TRUE(Country()->PerformSelect(App::BillingCountryIndex(c.picked) + 1));
  }
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save details"));
  ASSERT_TRUE(pump.RunUntil([&] { return Puts().size() == 1; }));
  EXPECT_EQ(Json::parse(Puts()[0].body)["address"]["country"], c.sent);
}
// A stored "de" is found and goes out as the table's "DE". "XX" is not in the table, yet it
// survives a save unless the user picks something: with "FR" picked, "FR" is sent.
INSTANTIATE_TEST_SUITE_P(, CountryChoice,
                         ::testing::Values(CountryCase{"Exact", "DE", true, "", "DE"},
                                           CountryCase{"LowerCase", "de", true, "", "DE"},
                                           CountryCase{"UnknownKept", "XX", false, "", "XX"},
                                           CountryCase{"UnknownReplaced", "XX", false, "FR", "FR"},
                                           CountryCase{"None", "", false, "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelora::ui::testing
