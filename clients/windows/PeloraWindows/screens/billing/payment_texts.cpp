// Who pays, with which card, and what happens when a card or the credit runs
// out: the sentences of the billing cards and of the workspace notes.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"

namespace PeloraWindows::implementation {

using pelora::util::DollarsShortText;
using pelora::util::LongDateText;

// Three brand codes get their full names. Any other code is shown as it came with its first letter
// raised, so "discover" becomes "Discover". The match is exact and in lower case, and "Visa"
// passes through unchanged.
std::string App::CardBrandName(const std::string& brand) {
  if (brand == "visa") return "Visa";
  if (brand == "mastercard") return "Mastercard";
  if (brand == "amex") return "American Express";
  // This has to come before the out[0] access below, which needs at least one character.
  if (brand.empty()) return "Card";
  std::string out = brand;
  // Only ASCII a to z is shifted, so a first byte that is a digit, a capital or part of a UTF-8
  // sequence stays as it is.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Builds the label, value and hint rows in display order. The first row is present in every case;
// the invoice address and the credit follow only when there is something to show. runsOnCredit
// changes the hints and suppresses the credit row.
std::vector<App::BilledToRow> App::BilledToRows(const pelora::linux_client::wsbill::BillingPayer& payer,
                                                bool runsOnCredit) {
  std::vector<BilledToRow> rows;
  if (!payer.card) {
    rows.push_back({"Pays with", "No card yet", ""});
  } else if (payer.card->last4.empty()) {
    // With no last four digits the brand stands alone, without the dots, and the hint column
    // carries the card's own detail instead of the top-up text.
    rows.push_back({"Pays with", CardBrandName(payer.card->brand), payer.card->detail});
  } else {
    rows.push_back({"Pays with", CardBrandName(payer.card->brand) + " \u2022\u2022\u2022\u2022 " + payer.card->last4,
                    runsOnCredit ? "Charged for top-ups and auto-recharge" : ""});
  }
  if (!payer.details.email.empty())
    rows.push_back(
        {"Invoices go to", payer.details.email, runsOnCredit ? "Top-up receipts and the monthly invoice" : ""});
  // A payer on invoices sees leftover credit here. Zero or negative credit adds no row.
  if (!runsOnCredit && payer.credit_cents > 0)
    rows.push_back({"Credit", pelora::util::AmountText(payer.credit_cents, "usd"), ""});
  return rows;
}

// Names the payer's other workspaces, leaving out the one with workspaceId. Returns an empty
// string when there are no others.
std::string App::WhoPaysText(const pelora::linux_client::wsbill::BillingPayer& payer, const std::string& workspaceId) {
  std::vector<std::string> names;
  for (const auto& w : payer.workspaces)
    if (w.id != workspaceId) names.push_back(w.name.empty() ? "Workspace" : w.name);
  if (names.empty()) return {};
  // names leaves out the current workspace, so one name means two workspaces in all and reads
  // "Both"; two or more names read "All".
  return payer.label + " also pays for " + pelora::util::JoinAnd(names) + ". " + (names.size() == 1 ? "Both" : "All") +
         " are on " + payer.label + "'s monthly invoice, each in a section with its own subtotal.";
}

// The person is named by name, then email, then "someone". The second half uses ShortName, and
// when that gives nothing the verb changes with the subject: "they mean" instead of "<name>
// means".
std::string App::CardReminderText(const std::string& orgName, const pelora::linux_client::PersonRef& addedBy) {
  const std::string who = !addedBy.name.empty() ? addedBy.name : !addedBy.email.empty() ? addedBy.email : "someone";
  const std::string shortName = ShortName(addedBy.name, addedBy.email);
  const std::string first = shortName.empty() ? "they mean" : shortName + " means";
  return orgName + " pays with a card " + who + " added. Replace it with yours, unless " + first + " to keep paying.";
}

std::string App::CreditPaysText(const std::string& orgName) {
  return orgName +
         " pays for everything from this credit. At $0, machines pause and keep their disks. It never expires.";
}

// Fills one view from the credit record. state is 0 when on, 1 when off and 2 when a payment waits
// for confirmation. action goes with the button text: 0 for the recharge settings, 1 for the card,
// 2 for confirming the payment.
App::AutoRechargeView App::AutoRechargeText(const pelora::linux_client::credit::Credit& credit,
                                            const std::string& cardText) {
  AutoRechargeView v;
  // A record with an amount of zero counts as off, so both the optional and the amount are tested.
  if (credit.auto_recharge && credit.auto_recharge->amount_cents > 0) {
    v.state = 0;
    v.title = "Auto-recharge is on";
    v.body = "Below " + DollarsShortText(credit.auto_recharge->threshold_cents) + ", we add " +
             DollarsShortText(credit.auto_recharge->amount_cents) + " from " + cardText +
             ", plus tax. If the bank declines, it turns off and we email you.";
    v.badge = "ON";
    v.button = "Change";
    v.action = 0;
    return v;
  }
  // The plain "off" view is filled in first, and the stop reasons below overwrite only what
  // differs. A reason that matches no branch therefore still gives a complete view.
  v.state = 1;
  v.title = "Auto-recharge is off";
  v.body = "At $0, machines pause and keep their disks. Turn it on to keep the credit topped up.";
  v.badge = "OFF";
  v.button = "Turn on";
  v.action = 0;
  if (!credit.recharge_stopped) return v;
  const auto& stopped = *credit.recharge_stopped;
  if (stopped.reason == "declined") {
    v.title = "Your bank declined " + DollarsShortText(stopped.credit_cents) + " on " + LongDateText(stopped.at);
    v.body = "Auto-recharge is off. Machines keep running until the credit reaches $0.";
    v.button = "Change card";
    v.action = 1;
  } else if (stopped.reason == "needs_confirmation" && !stopped.payment_intent.empty()) {
    // This branch needs a payment_intent, because payment_id is what the confirm action has to
    // name. Without one, the view stays the plain "off" one with "Turn on".
    v.state = 2;
    v.title = "Your bank wants you to confirm " + DollarsShortText(stopped.credit_cents);
    v.body = "The charge of " + LongDateText(stopped.at) + " is waiting. Auto-recharge is off until you confirm it.";
    v.button = "Confirm payment";
    v.action = 2;
    v.payment_id = stopped.payment_intent;
  } else if (stopped.reason == "no_card") {
    v.title = "Auto-recharge found no card";
    v.body = "Add a card, then turn auto-recharge on again.";
    v.button = "Add card";
    v.action = 1;
  }
  return v;
}

std::string App::WaitingForCardText(const std::string& workspaceName) {
  return (workspaceName.empty() ? "This workspace" : workspaceName) + " is waiting for a card";
}

std::string App::MachinesNeedCardText(const std::string& workspaceName) {
  return "Machines start once " + (workspaceName.empty() ? std::string("this workspace") : workspaceName) +
         " has a card. You pay nothing until one runs.";
}

std::string App::InvoiceSectionText(const std::string& orgName) {
  return "It gets a section of its own on " + orgName + "'s monthly invoice.";
}

}  // namespace PeloraWindows::implementation
