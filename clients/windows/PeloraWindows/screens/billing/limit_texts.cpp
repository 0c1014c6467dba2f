// How many machines the organization may run at once and what to pause, the
// credit note under a machine slice, and the tier lines of the credit card.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/strings.h"

namespace PeloraWindows::implementation {

using pelora::util::DollarsShortText;

namespace {
// Turns capacity and credit figures into ready English sentences, with amounts in cents worded by
// the money helpers. Each function depends on its arguments alone and keeps nothing between calls.
// Plural underlies the counts: its word forms bring their own leading space, and a full stop where
// one is wanted, so 1 with " day." gives "1 day." and 0 takes the plural.
std::string Plural(int64_t n, const char* one, const char* many) { return std::to_string(n) + (n == 1 ? one : many); }
}  // namespace

std::string App::AtOnceText(uint32_t count) { return Plural(count, " machine", " machines") + " at once"; }

std::string App::MachinesAtOnceText(const pelora::linux_client::Capacity& capacity) {
  return "Your organization can run " + Plural(capacity.limit, " machine", " machines") + " at a time";
}

// Returns a phrase that fits after "Pause ": "a machine" when none is listed, the bare name for
// one, and "one of" before several, since pausing one is enough.
std::string App::LimitMachineNames(const pelora::linux_client::Capacity& capacity, const std::string& workspaceId) {
  std::vector<std::string> names;
  for (const auto& m : capacity.running_machines) {
    // The workspace is named just when both ids are known, they differ and there is a name to
    // show; with an empty workspaceId the machines go by name alone.
    const bool elsewhere =
        !workspaceId.empty() && !m.workspace_id.empty() && m.workspace_id != workspaceId && !m.workspace.empty();
    names.push_back(elsewhere ? m.name + " in " + m.workspace : m.name);
  }
  if (names.empty()) return "a machine";
  if (names.size() == 1) return names.front();
  return "one of " + pelora::util::JoinAnd(names);
}

std::string App::MachineLimitText(const pelora::linux_client::Capacity& capacity, bool resume,
                                  const std::string& workspaceId) {
  const std::string names = LimitMachineNames(capacity, workspaceId);
  // A machine waiting to resume gets the short instruction, without the outlook on a larger limit.
  if (resume) return "Pause " + names + ", then resume this one.";
  std::string text = "Pause " + names + " first.";
  if (capacity.next) {
    text += " The limit grows to " + std::to_string(capacity.next->limit) + " after " +
            pelora::util::PriceText(capacity.next->paid_cents) + " in payments";
    // A next step with no waiting time ends the sentence after the payment; with 7 days it goes on
    // "and 7 days."
    if (capacity.next->days < 1)
      text += ".";
    else
      text += " and " + Plural(capacity.next->days, " day.", " days.");
  }
  return text;
}

std::string App::OutOfCreditText(const std::string& orgName) {
  return (orgName.empty() ? "This organization" : orgName) +
         " is out of credit. Add credit and the workspace starts again.";
}

// Strip 1 is credit running low and 2 is credit used up; other values give an empty string, here
// and in CreditStripAdvice.
std::string App::CreditStripHeadline(int32_t strip, const MachineCredit& credit, const std::string& orgName) {
  if (strip == 1)
    return orgName + " has " + pelora::util::DollarsText(credit.credit.available_cents) + " of credit left";
  if (strip == 2) return orgName + " is out of credit";
  return {};
}

std::string App::CreditStripAdvice(int32_t strip, const MachineCredit& credit,
                                   const std::vector<std::string>& pausedNames) {
  if (strip == 1) {
    // A recharge setting with an amount of 0 counts as off, so the advice still suggests turning
    // it on.
    const bool autoOn = credit.credit.auto_recharge && credit.credit.auto_recharge->amount_cents > 0;
    return autoOn ? "Machines pause at $0 and keep their disks. Add credit in Billing."
                  : "Machines pause at $0 and keep their disks. Add credit, or turn on auto-recharge in Billing.";
  }
  if (strip == 2) {
    if (pausedNames.empty()) return "Machines paused at $0 and kept their disks. Add credit to start them again.";
    if (pausedNames.size() == 1)
      return pausedNames.front() + " paused at $0 and kept its disk. Add credit to start it again.";
    return pelora::util::JoinAnd(pausedNames) + " paused at $0 and kept their disks. Add credit to start them again.";
  }
  return {};
}

// Names what is still missing, money, days or both. With 5000 cents needed and 3000 paid, 7 days
// needed and the first payment 216000 seconds ago, 2000 cents and 5 days remain.
std::string App::TierProgressText(const pelora::linux_client::credit::Credit& credit,
                                  const pelora::linux_client::credit::Tier& next, int64_t now) {
  const std::string tier = "Tier " + std::to_string(next.level);
  if (credit.tier.level == 0) return "Your first top-up opens " + tier;
  const int64_t money = std::max<int64_t>(0, next.need_paid_cents - credit.paid_cents);
  int64_t counted = 0;
  // Whole days of 86400 seconds, rounded down: 216000 seconds is 2.5 days and counts as 2. A
  // missing first payment, or one later than now, counts as no days.
  if (credit.first_paid_at > 0 && credit.first_paid_at <= now) counted = (now - credit.first_paid_at) / 86400;
  const int64_t days = std::max<int64_t>(0, next.need_days - counted);
  std::string s;
  if (money > 0) s = DollarsShortText(money);
  if (days > 0) {
    if (!s.empty()) s += " and ";
    s += Plural(days, " day", " days");
  }
  // An empty text means that both conditions are met.
  return s.empty() ? tier + " opens today" : s + " to " + tier;
}

std::string App::TierUnlockText(const pelora::linux_client::credit::Tier& tier) {
  return "Unlocks " + DollarsShortText(tier.credit_per_30_days_cents) + " per month and " +
         AtOnceText(static_cast<uint32_t>(tier.machines_at_once)) + ". Credit we gave you doesn't count.";
}

std::string App::TierLineText(const pelora::linux_client::credit::Tier& tier) {
  return DollarsShortText(tier.credit_per_30_days_cents) + " per month \u00B7 " +
         AtOnceText(static_cast<uint32_t>(tier.machines_at_once));
}

}  // namespace PeloraWindows::implementation
