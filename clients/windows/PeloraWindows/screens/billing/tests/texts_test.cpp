// The payment, card, machine-limit, credit and tier sentences, from the
// examples of their rules.
#include <gtest/gtest.h>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/dates.h"

namespace PeloraWindows::implementation {

// GoogleTest looks this up through the namespace of its argument, so it stands outside the unnamed
// namespace below. A failed row comparison then prints label|value|note instead of raw bytes.
void PrintTo(const App::BilledToRow& r, std::ostream* os) { *os << r.label << "|" << r.value << "|" << r.note; }

namespace {

using pelora::linux_client::Capacity;
using pelora::linux_client::PersonRef;
using pelora::linux_client::RunningMachine;
using pelora::linux_client::credit::Credit;
using pelora::linux_client::credit::Tier;
using pelora::linux_client::wsbill::BillingPayer;
using pelora::linux_client::wsbill::PaymentCard;

// The lookup is case-sensitive and hands an unknown code back unchanged: "visa" becomes "Visa",
// but "VISA" and "Amex" stay as they came. An empty code has nothing to show, so it reads "Card".
TEST(PaymentTexts, CardBrandNameIsAnExactTable) {
  const std::pair<const char*, const char*> cases[] = {{"visa", "Visa"},
                                                       {"mastercard", "Mastercard"},
                                                       {"amex", "American Express"},
                                                       {"", "Card"},
                                                       {"discover", "Discover"},
                                                       {"VISA", "VISA"},
                                                       {"Amex", "Amex"},
                                                       {"1card", "1card"}};
  for (auto [code, label] : cases) EXPECT_EQ(App::CardBrandName(code), label) << code;
}

struct BilledToCase {
  const char* name;
  std::optional<PaymentCard> card;
  std::string email;
  // In cents, as it is copied into credit_cents: 123456 shows as $1,234.56.
  int64_t credit;
  bool runsOnCredit;
  std::vector<App::BilledToRow> want;
};

class BilledTo : public ::testing::TestWithParam<BilledToCase> {};

// Comparing whole vectors checks the number and order of the rows as well as their text, so an
// extra or missing row fails too.
TEST_P(BilledTo, RowsFollowTheCardTheEmailAndTheCredit) {
  const auto& c = GetParam();
  BillingPayer payer;
  payer.card = c.card;
  payer.details.email = c.email;
  payer.credit_cents = c.credit;
  EXPECT_EQ(App::BilledToRows(payer, c.runsOnCredit), c.want);
}

// The expected value when the last four digits are known. When they are empty, the brand stands
// alone.
const char* kBullets = "Visa \u2022\u2022\u2022\u2022 4242";

// An empty email and a zero credit leave their rows out, while "Pays with" stays even without a
// card. The third PaymentCard field becomes the note only when the last four digits are missing,
// so "x" never shows but "Bank transfer" does. In OnCredit the 500 cents give no Credit row, and
// the other two rows gain notes instead. The lambda turns each name into part of the test's name,
// so a new case needs a unique one made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    PaymentTexts, BilledTo,
    ::testing::Values(
        BilledToCase{"NoCard", std::nullopt, "", 0, false, {{"Pays with", "No card yet", ""}}},
        BilledToCase{"CardWithLast4", PaymentCard{"visa", "4242", "x"}, "", 0, false, {{"Pays with", kBullets, ""}}},
        BilledToCase{"CardWithoutLast4",
                     PaymentCard{"visa", "", "Bank transfer"},
                     "",
                     0,
                     false,
                     {{"Pays with", "Visa", "Bank transfer"}}},
        BilledToCase{"OnCredit",
                     PaymentCard{"visa", "4242", ""},
                     "bills@acme.test",
                     500,
                     true,
                     {{"Pays with", kBullets, "Charged for top-ups and auto-recharge"},
                      {"Invoices go to", "bills@acme.test", "Top-up receipts and the monthly invoice"}}},
        BilledToCase{"CreditRow",
                     std::nullopt,
                     "bills@acme.test",
                     123456,
                     false,
                     {{"Pays with", "No card yet", ""},
                      {"Invoices go to", "bills@acme.test", ""},
                      {"Credit", "$1,234.56", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The list of workspaces includes the one on screen, which is filtered out by its id. With nothing
// left after that, the sentence is empty.
TEST(PaymentTexts, WhoPaysNamesTheOtherWorkspaces) {
  BillingPayer payer;
  payer.label = "Acme";
  payer.workspaces = {{"w1", "Design"}};
  EXPECT_EQ(App::WhoPaysText(payer, "w1"), "");  // only the shown one
  // A workspace without a name is called "Workspace", so the sentence never has a gap. One other
  // workspace makes two in total, hence "Both"; from two others on it says "All".
  payer.workspaces.push_back({"w2", ""});
  EXPECT_EQ(App::WhoPaysText(payer, "w1"),
            "Acme also pays for Workspace. Both are on Acme's monthly invoice, each in a section with its own "
            "subtotal.");
  payer.workspaces.push_back({"w3", "Render"});
  EXPECT_EQ(App::WhoPaysText(payer, "w1"),
            "Acme also pays for Workspace and Render. All are on Acme's monthly invoice, each in a section with its "
            "own subtotal.");
  // An empty id matches no workspace, so nothing is filtered out and all three are named.
  EXPECT_EQ(App::WhoPaysText(payer, ""),
            "Acme also pays for Design, Workspace and Render. All are on Acme's monthly invoice, each in a section "
            "with its own subtotal.");
}

// The first mention uses the full name and the second just its first word: "Ada Lovelace", then
// "Ada".
TEST(PaymentTexts, CardReminderNamesWhoAddedTheCard) {
  EXPECT_EQ(App::CardReminderText("Acme", PersonRef{"s", "Ada Lovelace", "ada@x.test"}),
            "Acme pays with a card Ada Lovelace added. Replace it with yours, unless Ada means to keep paying.");
  EXPECT_EQ(App::CardReminderText("Acme", PersonRef{"s", "", "grace@x.test"}),
            "Acme pays with a card grace@x.test added. Replace it with yours, unless grace means to keep paying.");
  // With neither name nor email the sentence turns to "someone" and "they", and the verb changes
  // with it, from "means" to "mean".
  EXPECT_EQ(App::CardReminderText("Acme", PersonRef{"s", "", ""}),
            "Acme pays with a card someone added. Replace it with yours, unless they mean to keep paying.");
}

TEST(PaymentTexts, FixedSentences) {
  EXPECT_EQ(App::CreditPaysText("Acme"),
            "Acme pays for everything from this credit. At $0, machines pause and keep their disks. It never expires.");
  EXPECT_EQ(App::WaitingForCardText("Studio"), "Studio is waiting for a card");
  EXPECT_EQ(App::WaitingForCardText(""), "This workspace is waiting for a card");
  EXPECT_EQ(App::MachinesNeedCardText("Studio"),
            "Machines start once Studio has a card. You pay nothing until one runs.");
  EXPECT_EQ(App::MachinesNeedCardText(""),
            "Machines start once this workspace has a card. You pay nothing until one runs.");
  EXPECT_EQ(App::InvoiceSectionText("Acme"), "It gets a section of its own on Acme's monthly invoice.");
  EXPECT_EQ(App::InvoiceSectionText(""), "It gets a section of its own on 's monthly invoice.");
}

// Both values are in cents: a threshold of 1000 reads "$10" and an amount of 2550 reads "$25.50".
Credit WithRecharge(int64_t threshold, int64_t amount) {
  Credit c;
  c.auto_recharge = pelora::linux_client::credit::AutoRecharge{threshold, amount};
  return c;
}

// Builds a recharge of 2500 cents that stopped on 3 March 2026. The day count times 86400 gives
// the seconds at the start of that day, which the texts show as "3 March". The intent is the
// payment id that the confirm button needs.
Credit Stopped(const char* reason, const char* intent) {
  Credit c;
  c.recharge_stopped = pelora::linux_client::credit::RechargeStopped{
      reason, pelora::util::DaysFromCivil(2026, 3, 3) * 86400, 2500, intent};
  return c;
}

// The view's state is 0 when on, 1 when off and 2 when a charge waits for confirmation. Its action
// tells the button what to do: 0 goes with turning on or changing, 1 with the card and 2 with
// confirming the payment.
TEST(PaymentTexts, AutoRechargeView) {
  auto on = App::AutoRechargeText(WithRecharge(1000, 2550), "Visa \u2022\u2022\u2022\u2022 4242");
  EXPECT_EQ(on.state, 0);
  EXPECT_EQ(on.title, "Auto-recharge is on");
  EXPECT_EQ(on.body,
            "Below $10, we add $25.50 from Visa \u2022\u2022\u2022\u2022 4242, plus tax. If the bank declines, it "
            "turns off and we email you.");
  EXPECT_EQ(on.badge, "ON");
  EXPECT_EQ(on.button, "Change");
  EXPECT_EQ(on.action, 0);

  struct Case {
    const char* name;
    Credit credit;
    int32_t state;
    std::string title, body, button;
    int32_t action;
    std::string payment;
  };
  // Three cases below share this plain "off" wording: a zero amount, a confirmation without a
  // payment id and an unknown reason. It is where a case with nothing more exact to say ends up.
  const std::string offTitle = "Auto-recharge is off";
  const std::string offBody = "At $0, machines pause and keep their disks. Turn it on to keep the credit topped up.";
  // A threshold alone does not turn auto-recharge on, as the amount must be above zero too.
  // "needs_confirmation" needs an intent as well, since without one there is no payment to
  // confirm. Reasons are matched exactly, so "Declined" with a capital counts as unknown.
  const Case cases[] = {
      {"AmountZeroIsOff", WithRecharge(1000, 0), 1, offTitle, offBody, "Turn on", 0, ""},
      {"Declined", Stopped("declined", ""), 1, "Your bank declined $25 on 3 March",
       "Auto-recharge is off. Machines keep running until the credit reaches $0.", "Change card", 1, ""},
      {"NeedsConfirmation", Stopped("needs_confirmation", "pi_9"), 2, "Your bank wants you to confirm $25",
       "The charge of 3 March is waiting. Auto-recharge is off until you confirm it.", "Confirm payment", 2, "pi_9"},
      {"NeedsConfirmationWithoutIntent", Stopped("needs_confirmation", ""), 1, offTitle, offBody, "Turn on", 0, ""},
      {"NoCard", Stopped("no_card", ""), 1, "Auto-recharge found no card",
       "Add a card, then turn auto-recharge on again.", "Add card", 1, ""},
      {"OtherReason", Stopped("Declined", ""), 1, offTitle, offBody, "Turn on", 0, ""},
  };
  // The card text "your card" is passed in each time but appears in none of the expected bodies;
  // the card is named just when auto-recharge is on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = App::AutoRechargeText(c.credit, "your card");
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.title, c.title);
    EXPECT_EQ(v.body, c.body);
    // The badge stays "OFF" in state 2 as well, because a charge that waits for confirmation
    // leaves auto-recharge off until then.
    EXPECT_EQ(v.badge, "OFF");
    EXPECT_EQ(v.button, c.button);
    EXPECT_EQ(v.action, c.action);
    EXPECT_EQ(v.payment_id, c.payment);
  }
}

// The limit of 2 shows in none of the sentences built from this; they use the running machines and
// the next limit.
Capacity Running(std::vector<RunningMachine> machines, std::optional<pelora::linux_client::NextLimit> next = {}) {
  Capacity c;
  c.limit = 2;
  c.running_machines = std::move(machines);
  c.next = next;
  return c;
}

TEST(LimitTexts, AtOnceAndMachinesAtOnce) {
  EXPECT_EQ(App::AtOnceText(1), "1 machine at once");
  // Zero takes the plural, so the singular must be chosen by comparing with exactly 1, not with
  // "up to 1".
  EXPECT_EQ(App::AtOnceText(0), "0 machines at once");
  EXPECT_EQ(App::AtOnceText(3), "3 machines at once");
  Capacity c;
  c.limit = 1;
  EXPECT_EQ(App::MachinesAtOnceText(c), "Your organization can run 1 machine at a time");
  c.limit = 0;
  EXPECT_EQ(App::MachinesAtOnceText(c), "Your organization can run 0 machines at a time");
}

TEST(LimitTexts, MachineNamesAndTheLimitNote) {
  // The fields are machine name, workspace name and workspace id. The last two machines each lack
  // one of the workspace fields.
  const RunningMachine here{"gpu-a", "Studio", "w1"}, there{"gpu-b", "Render", "w2"}, noName{"gpu-c", "", "w3"},
      noId{"gpu-d", "Lab", ""};
  // "in Render" is added when a machine runs in a workspace other than the given one, and then
  // only if both its name and id are known. So gpu-a (same workspace), gpu-c (no name) and gpu-d
  // (no id) stay bare. An empty list gives "a machine", and two or more start with "one of".
  EXPECT_EQ(App::LimitMachineNames(Running({}), "w1"), "a machine");
  EXPECT_EQ(App::LimitMachineNames(Running({there}), "w1"), "gpu-b in Render");
  EXPECT_EQ(App::LimitMachineNames(Running({here, there}), "w1"), "one of gpu-a and gpu-b in Render");
  EXPECT_EQ(App::LimitMachineNames(Running({here, noName, noId}), "w1"), "one of gpu-a, gpu-c and gpu-d");
  // With no current workspace id there is nothing to compare against, so even a machine with full
  // workspace data stays bare.
  EXPECT_EQ(App::LimitMachineNames(Running({there}), ""), "gpu-b");

  // The flag tells whether the user is resuming a machine: true ends with "then resume this one",
  // false with "first".
  EXPECT_EQ(App::MachineLimitText(Running({}), false, "w1"), "Pause a machine first.");
  EXPECT_EQ(App::MachineLimitText(Running({there}), true, "w1"), "Pause gpu-b in Render, then resume this one.");
  // Zero days drop the day part altogether, and one day takes the singular. The 50000 cents used
  // below give the "$500".
  const std::pair<int32_t, const char*> next[] = {{0, "after $500 in payments."},
                                                  {1, "after $500 in payments and 1 day."},
                                                  {3, "after $500 in payments and 3 days."}};
  for (auto [days, tail] : next)
    EXPECT_EQ(App::MachineLimitText(Running({here}, pelora::linux_client::NextLimit{4, 50000, days}), false, "w1"),
              std::string("Pause gpu-a first. The limit grows to 4 ") + tail);
  // Cents appear only when they are not zero: 50050 reads "$500.50", while 50000 above reads
  // "$500".
  EXPECT_EQ(App::MachineLimitText(Running({}, pelora::linux_client::NextLimit{4, 50050, 0}), false, ""),
            "Pause a machine first. The limit grows to 4 after $500.50 in payments.");
}

// The first argument is the strip's level: 1 warns that credit is low, 2 says it has run out, and
// 0 or 3 give an empty text.
TEST(LimitTexts, CreditStripAndOutOfCredit) {
  App::MachineCredit credit;
  // The minus sign goes before the dollar sign, so -250 cents reads "-$2.50".
  credit.credit.available_cents = -250;
  EXPECT_EQ(App::CreditStripHeadline(1, credit, "Acme"), "Acme has -$2.50 of credit left");
  credit.credit.available_cents = 123456;
  EXPECT_EQ(App::CreditStripHeadline(1, credit, "Acme"), "Acme has $1,234.56 of credit left");
  // The level decides, not the amount: the credit still holds $1,234.56 here, yet level 2 says
  // "out of credit".
  EXPECT_EQ(App::CreditStripHeadline(2, credit, "Acme"), "Acme is out of credit");
  EXPECT_EQ(App::CreditStripHeadline(0, credit, "Acme"), "");
  EXPECT_EQ(App::CreditStripAdvice(1, credit, {}),
            "Machines pause at $0 and keep their disks. Add credit, or turn on auto-recharge in Billing.");
  // Once auto-recharge is set, the advice stops suggesting it.
  credit.credit.auto_recharge = pelora::linux_client::credit::AutoRecharge{500, 2000};
  EXPECT_EQ(App::CreditStripAdvice(1, credit, {}), "Machines pause at $0 and keep their disks. Add credit in Billing.");
  EXPECT_EQ(App::CreditStripAdvice(2, credit, {}),
            "Machines paused at $0 and kept their disks. Add credit to start them again.");
  // One named machine switches the whole sentence to the singular, with "its disk" and "start it".
  // No names at all fall back to "Machines" and the plural.
  EXPECT_EQ(App::CreditStripAdvice(2, credit, {"gpu-a"}),
            "gpu-a paused at $0 and kept its disk. Add credit to start it again.");
  EXPECT_EQ(App::CreditStripAdvice(2, credit, {"gpu-a", "gpu-b", "gpu-c"}),
            "gpu-a, gpu-b and gpu-c paused at $0 and kept their disks. Add credit to start them again.");
  EXPECT_EQ(App::CreditStripAdvice(3, credit, {"gpu-a"}), "");
  EXPECT_EQ(App::OutOfCreditText("Acme"), "Acme is out of credit. Add credit and the workspace starts again.");
  EXPECT_EQ(App::OutOfCreditText(""), "This organization is out of credit. Add credit and the workspace starts again.");
}

TEST(LimitTexts, TierTexts) {
  const int64_t now = 1'800'000'000;
  Tier next;
  next.level = 2;
  next.machines_at_once = 3;
  next.credit_per_30_days_cents = 50000;
  next.need_paid_cents = 20000;
  next.need_days = 5;
  Credit credit;
  // The credit still has its default tier here, which asks for a first top-up and names no sums or
  // days. Setting level 1 next brings in the amounts that are missing.
  EXPECT_EQ(App::TierProgressText(credit, next, now), "Your first top-up opens Tier 2");
  credit.tier.level = 1;
  struct Case {
    const char* name;
    int64_t paid;
    int64_t firstPaidAt;
    std::string want;
  };
  // The tier needs $200 and 5 days since the first payment. MoneyAndOneDay has paid $100 four days
  // ago, so $100 and 1 day remain. A first payment time of 0 means none yet and counts as zero
  // days, not as days since 1970. A future time counts as zero as well. In PartDaysDropped, one
  // second short of five days still counts as four, so 1 day remains.
  const Case cases[] = {
      {"MoneyAndOneDay", 10000, now - 4 * 86400, "$100 and 1 day to Tier 2"},
      {"OnlyDays", 20000, 0, "5 days to Tier 2"},
      {"CentsShown", 4950, now - 5 * 86400, "$150.50 to Tier 2"},
      {"BothMet", 30000, now - 9 * 86400, "Tier 2 opens today"},
      {"FirstPaidInTheFutureCountsZero", 20000, now + 86400, "5 days to Tier 2"},
      {"PartDaysDropped", 20000, now - (4 * 86400 + 86399), "1 day to Tier 2"},
  };
  for (const auto& c : cases) {
    // One credit object serves all cases, so both fields are set anew each time; the level stays
    // 1.
    credit.paid_cents = c.paid;
    credit.first_paid_at = c.firstPaidAt;
    EXPECT_EQ(App::TierProgressText(credit, next, now), c.want) << c.name;
  }
  EXPECT_EQ(App::TierUnlockText(next),
            "Unlocks $500 per month and 3 machines at once. Credit we gave you doesn't count.");
  // Changing the same tier now cannot affect the unlock sentence checked above. One machine tests
  // the singular, and 2550 cents test that cents are shown.
  next.machines_at_once = 1;
  next.credit_per_30_days_cents = 2550;
  EXPECT_EQ(App::TierLineText(next), "$25.50 per month \u00B7 1 machine at once");
}

}  // namespace
}  // namespace PeloraWindows::implementation
