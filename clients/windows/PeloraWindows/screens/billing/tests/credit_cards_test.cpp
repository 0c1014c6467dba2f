// The cards of how an organization pays, built on their own: the credit
// card and its auto-recharge strip, the credit balance card, the card
// reminder and the payment method card, with what their buttons open.
#include <mutex>

#include <gtest/gtest.h>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/ui_fixture.h"
#include "platform/launcher.h"

namespace pelora::ui::testing {
namespace {

using pelora::linux_client::credit::Credit;
using pelora::orchestrator::BillingPaymentMethod;

// Builds single cards straight into an empty body, with no page shown and no billing load, so each
// test passes in exactly the data its card should show. Texts then reads the body back in order,
// and Open clicks a button and reports the address it launched. Cards are appended and never
// replaced, so a test that builds several in turn has to clear the body between them.
struct CreditCards : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    // The tests compare exact colors, which belong to the light theme, so the theme is fixed here.
    g_light = true;
    app->BillingBody = x::make<x::StackPanel>();
  }
  x::Ref<x::UIElement> Body() { return app->BillingBody; }
  std::vector<std::wstring> Texts() { return drv::VisibleTexts(Body()); }
  // Clicks the button of the body and returns the address it opened.
  std::string Open(const std::wstring& label) {
    // Forgets earlier launches, so a click that opens nothing cannot return the address of the one
    // before.
    launches.Clear();
    // ASSERT macros cannot be used in a method that returns a value. The missing button is
    // reported as text instead, which then fails the caller's comparison and names the label.
    if (!drv::ClickButton(Body(), label)) return "no button " + pelora::util::ToUtf8(label);
    pump.RunUntilIdle();
    return launches.Last();
  }
  LaunchRecorder launches;
};

// Sets the available amount alone and leaves the rest at its defaults; tests add the auto-recharge
// themselves.
Credit WithAvailable(int64_t cents) {
  Credit c;
  c.available_cents = cents;
  return c;
}

TEST_F(CreditCards, TheAmountIsRedAtZeroOrBelow) {
  struct Case {
    int64_t cents;
    const wchar_t* text;
    bool red;
  };
  // Zero already counts as red, and a negative amount has its sign before the currency: -300 cents
  // reads "-$3.00".
  for (auto c : {Case{1250, L"$12.50", false}, Case{0, L"$0.00", true}, Case{-300, L"-$3.00", true}}) {
    app->BillingBody->Children().Clear();
    app->AppendCreditCard(WithAvailable(c.cents), L"Acme Studio", "your card");
    auto amount = x::as<x::TextBlock>(drv::FindByText(Body(), c.text));
    ASSERT_TRUE(amount) << c.cents;
    EXPECT_EQ(Solid(amount->Foreground()), c.red ? Hex(0xDC2626) : Hex(0x1F1B16)) << c.cents;
    EXPECT_EQ(amount->FontWeight(), x::FontWeights::SemiBold);
  }
}

TEST_F(CreditCards, TheCreditCardReadsInOrderWithTheAutoRechargeStrip) {
  Credit c = WithAvailable(4200);
  // In cents: below 1000 add 2500, which the strip words as "Below $10, we add $25". Whole amounts
  // lose their cents there, while the available credit keeps them as "$42.00".
  c.auto_recharge = pelora::linux_client::credit::AutoRecharge{1000, 2500};
  app->AppendCreditCard(c, L"Acme Studio", "Visa \u2022\u2022\u2022\u2022 4242");
  EXPECT_EQ(Texts(), (std::vector<std::wstring>{
                         L"Credit", L"Add credit", L"$42.00", L"available",
                         L"Acme Studio pays for everything from this credit. At $0, machines pause and keep their "
                         L"disks. It never expires.",
                         L"Auto-recharge is on", L"ON",
                         L"Below $10, we add $25 from Visa \u2022\u2022\u2022\u2022 4242, plus tax. If the bank "
                         L"declines, it turns off and we email you.",
                         L"Change"}));
  // The strip's dot is green while the recharge is on; the stopped and off states in the next test
  // use red or amber.
  auto dot = drv::FindOf<x::Ellipse>(Body());
  ASSERT_TRUE(dot);
  EXPECT_EQ(Solid(dot->Fill()), Hex(0x047857));
}

// The strip's button by the state of the recharge, with and without a
// current organization; "Add credit" opens the billing page of the
// organization current at the time of the click.
TEST_F(CreditCards, EachStripButtonOpensItsPage) {
  // An empty reason stands for a recharge that is simply off, and intent is filled only for the
  // payment to confirm. The accent is the color of the strip's dot.
  struct Case {
    const char* name;
    const char* reason;
    const char* intent;
    std::wstring org;
    const wchar_t* button;
    std::string opens;
    uint32_t accent;
  };
  const Case cases[] = {
      // "Turn on" and "Change" open the billing page of the organization current at the click.
      {"OffTurnOn", "", "", L"org a", L"Turn on", "https://pelora.net/o/org-later/billing", 0xDC2626},
      {"DeclinedChangeCard", "declined", "", L"org a", L"Change card", "https://pelora.net/o/org%20a/billing/card",
       0xDC2626},
      {"NoCardAddCard", "no_card", "", L"org a", L"Add card", "https://pelora.net/o/org%20a/billing/card", 0xDC2626},
      {"NoCardWithoutOrganization", "no_card", "", L"", L"Add card", "https://pelora.net/dashboard/billing", 0xDC2626},
      {"Confirm", "needs_confirmation", "pi 1.\u00e9", L"org a", L"Confirm payment",
       "https://pelora.net/o/org%20a/billing/confirm/pi%201%2E%C3%A9", 0xB45309},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Credit credit;
    // Tests the first character: with an empty reason recharge_stopped stays unset, which gives
    // the "Turn on" button.
    if (*c.reason)
      credit.recharge_stopped = pelora::linux_client::credit::RechargeStopped{c.reason, 1741000000, 2500, c.intent};
    app->CurrentOrgId = c.org;
    app->BillingBody->Children().Clear();
    app->AppendCreditCard(credit, L"Acme Studio", "your card");
    // The organization may change after the card is built: the card buttons keep theirs.
    app->CurrentOrgId = L"org-later";
    EXPECT_EQ(Open(c.button), c.opens);
    EXPECT_EQ(Solid(drv::FindOf<x::Ellipse>(Body())->Fill()), Hex(c.accent));
  }
  // Uses the card left by the last case. It was built for "org a", yet the address follows
  // "org-later", still current here.
  EXPECT_EQ(Open(L"Add credit"), "https://pelora.net/o/org-later/billing");
}

TEST_F(CreditCards, TheInvoiceCreditCardShowsTheBalanceExactly) {
  app->BillingBody->Children().Append(app->InvoiceCreditCard(150));
  EXPECT_EQ(Texts(), (std::vector<std::wstring>{L"Credit", L"$1.50", L"comes off your next invoice",
                                                L"Credit does not raise your spend cap."}));
  // This card only informs, so it has no "Add credit" button as the card of an organization on
  // credit has.
  EXPECT_EQ(drv::FindAllOf<x::Button>(Body()).size(), 0u);
}

TEST_F(CreditCards, TheReminderShowsOnlyWhenSomeoneElsesCardIsNamedAndOpensTheCardPage) {
  // Three calls in this test must add nothing: no payer at all, a payer with no name for the card,
  // and the reader's own card. The body is not cleared between them, so the empty text covers all
  // that came before.
  app->AppendCardReminder(std::nullopt);
  pelora::linux_client::wsbill::Payer org;
  org.id = "org x";
  org.name = "Acme Studio";
  app->AppendCardReminder(org);
  EXPECT_TRUE(Texts().empty());

  org.card_added_by = pelora::linux_client::PersonRef{"user-ada", "Ada Lovelace", "ada@example.com"};
  org.card_added_by_you = true;  // her own card: nothing to replace
  app->AppendCardReminder(org);
  EXPECT_TRUE(Texts().empty());

  org.card_added_by_you = false;
  org.your_customer = true;  // the reminder opens the card page whatever the flag
  // With the list empty, the address can only come from the payer passed in: its id "org x"
  // becomes "org%20x".
  app->OrgList.orgs = {};
  app->AppendCardReminder(org);
  EXPECT_EQ(Texts(), (std::vector<std::wstring>{L"Acme Studio pays with a card Ada Lovelace added. Replace it with "
                                                L"yours, unless Ada means to keep paying.",
                                                L"Replace card"}));
  EXPECT_EQ(Open(L"Replace card"), "https://pelora.net/o/org%20x/billing/card");
  // A banner, not a card.
  EXPECT_EQ(Solid(x::as<x::Border>(app->BillingBody->Children().GetAt(0))->Background()), Hex(0xFEF3C7));
}

// Out of credit, the note under the machines names the machines that paused
// for it: paused at or after the moment the credit ran out, in list order;
// not one paused earlier, one with no pause moment, nor a running one.
TEST_F(CreditCards, TheOutOfCreditNoteNamesOnlyTheMachinesPausedForIt) {
  App::MachineCredit credit;
  credit.orgName = L"Acme Studio";
  credit.credit.available_cents = 0;
  credit.credit.out_of_credit_since = 1741910400;  // 2025-03-14 00:00 UTC
  auto machine = [](const wchar_t* name, const wchar_t* status, const wchar_t* pausedSince) {
    pelora::orchestrator::MachineEntry e;
    e.machine.name = name;
    e.machine.status = status;
    e.machine.paused_since = pausedSince;
    return e;
  };
  App::MachineSlice slice;
  // "train" paused at the very second the credit ran out and counts, while "old" paused one second
  // earlier and does not. "render" paused hours later and counts too.
  slice.machines = {machine(L"train", L"paused", L"2025-03-14T00:00:00Z"),
                    machine(L"old", L"paused", L"2025-03-13T23:59:59Z"),
                    machine(L"eval", L"running", L"2025-03-14T02:00:00Z"), machine(L"blank", L"paused", L""),
                    machine(L"render", L"paused", L"2025-03-14T06:30:00Z")};
  // The advice is the note's second visible text. A note with fewer texts gives an empty string
  // and fails the comparison instead of reading past the end.
  auto advice = [&](const App::MachineSlice& s) {
    auto texts = drv::VisibleTexts(x::Ref<x::UIElement>(app->CreditStripNote(credit, 2, s)));
    return texts.size() > 1 ? texts[1] : L"";
  };
  EXPECT_EQ(advice(slice), L"train and render paused at $0 and kept their disks. Add credit to start them again.");
  // Removes "render", the last in the list, which leaves one name and so checks the singular
  // wording: "its disk" and "start it again".
  slice.machines.pop_back();
  EXPECT_EQ(advice(slice), L"train paused at $0 and kept its disk. Add credit to start it again.");
  // Credit back above nothing: no machine was paused for it.
  credit.credit.available_cents = 100;
  EXPECT_EQ(advice(slice), L"Machines paused at $0 and kept their disks. Add credit to start them again.");
}

// An empty pm means that no card is on file. The texts are the card's whole visible content in
// order, button included, so a line too many fails as well.
struct PaymentCase {
  const char* name;
  std::optional<BillingPaymentMethod> pm;
  std::vector<std::wstring> texts;
};

class PaymentMethodCard : public CreditCards, public ::testing::WithParamInterface<PaymentCase> {};

TEST_P(PaymentMethodCard, ShowsTheCardOnFile) {
  app->BillingBody->Children().Append(app->BuildPaymentMethodCard(GetParam().pm));
  EXPECT_EQ(Texts(), GetParam().texts);
}

BillingPaymentMethod Pm(const wchar_t* brand, const wchar_t* last4, int32_t month, int32_t year,
                        const wchar_t* detail) {
  return BillingPaymentMethod{brand, last4, month, year, detail};
}

// The expiry shows only when there are last digits and a month: month 0 or empty digits hide it
// even with a year set. When both expiry and detail are present they share one line with a dot
// between them, and when neither is, the line is left out. The button reads "Add card" without a
// card and "Manage" with one.
INSTANTIATE_TEST_SUITE_P(
    Cards, PaymentMethodCard,
    ::testing::Values(
        PaymentCase{"NoCard", std::nullopt, {L"Payment method", L"No card on file.", L"Add card"}},
        PaymentCase{"VisaWithExpiry",
                    Pm(L"visa", L"4242", 4, 2027, L""),
                    {L"Payment method", L"VISA", L"Visa ending in 4242", L"Expires 04 / 2027", L"Manage"}},
        PaymentCase{"NoMonthDetailAlone",
                    Pm(L"amex", L"0005", 0, 2027, L"Company card"),
                    {L"Payment method", L"AMEX", L"Amex ending in 0005", L"Company card", L"Manage"}},
        PaymentCase{"ExpiryAndDetail",
                    Pm(L"mastercard", L"4444", 12, 2030, L"Backup"),
                    {L"Payment method", L"MASTERCARD", L"Mastercard ending in 4444", L"Expires 12 / 2030 \u00b7 Backup",
                     L"Manage"}},
        PaymentCase{"NoDigitsDetailOnlyEvenWithExpiry",
                    Pm(L"link", L"", 4, 2027, L"Pays through Link"),
                    {L"Payment method", L"LINK", L"Link", L"Pays through Link", L"Manage"}},
        PaymentCase{
            "NoDigitsNoDetail", Pm(L"visa", L"", 4, 2027, L""), {L"Payment method", L"VISA", L"Visa", L"Manage"}},
        PaymentCase{"NoBrand", Pm(L"", L"1234", 0, 0, L""), {L"Payment method", L" ending in 1234", L"Manage"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CreditCards, ThePaymentMethodButtonLooksTheOrganizationUp) {
  pelora::linux_client::orgs::Org paysOtherwise;
  paysOtherwise.id = "org-c";
  // For such an organization "Manage" opens its billing page and not the "/billing/card" page
  // below it.
  paysOtherwise.your_customer = true;
  app->OrgList.orgs = {paysOtherwise};
  app->CurrentOrgId = L"org-c";
  app->BillingBody->Children().Append(app->BuildPaymentMethodCard(Pm(L"visa", L"4242", 4, 2027, L"")));
  // Changed after the card was built: the button still opens the page of org-c, the organization
  // that was current when the card was made.
  app->CurrentOrgId = L"org-d";
  EXPECT_EQ(Open(L"Manage"), "https://pelora.net/o/org-c/billing");
  // With no current organization there is no id to put in the address, so the button leads to the
  // dashboard's billing page.
  app->CurrentOrgId.clear();
  app->BillingBody->Children().Clear();
  app->BillingBody->Children().Append(app->BuildPaymentMethodCard(std::nullopt));
  EXPECT_EQ(Open(L"Add card"), "https://pelora.net/dashboard/billing");
}

}  // namespace
}  // namespace pelora::ui::testing
