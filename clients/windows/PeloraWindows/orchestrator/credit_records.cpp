/*
 * Reads the prepaid credit reply and the machine-limit refusal into records. Each parser first
 * checks the parts it cannot do without and returns nullopt if they fail, then fills in the rest.
 * ParseTier serves the current tier, the next one and the ladder alike. Optional sub-records are
 * set only when a deciding field is present, so callers can test the optional itself.
 */
#include "PeloraWindows/orchestrator/credit_records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "PeloraWindows/orchestrator/detail/json_read.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/field_readers.h"

namespace pelora::linux_client {

using Json = nlohmann::json;

namespace credit {

namespace {
int32_t Narrow32(int64_t v) {
  // Clamps instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
  // negative number.
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}
}  // namespace

Tier ParseTier(const Json& v) {
  Tier t;
  t.level = Narrow32(MemberInt64(v, "level"));
  t.machines_at_once = Narrow32(MemberInt64(v, "machines_at_once"));
  t.credit_per_30_days_cents = MemberInt64(v, "credit_per_30_days_cents");
  t.need_paid_cents = MemberInt64(v, "need_paid_cents");
  t.need_days = Narrow32(MemberInt64(v, "need_days"));
  return t;
}

std::optional<Credit> ParseCredit(std::string_view body) {
  Json doc = ParseReplyBody(body);
  if (!doc.is_object()) return std::nullopt;
  auto avail = doc.find("available_cents");
  auto tier = doc.find("tier");
  // Both lookups are tested before either iterator is dereferenced, since dereferencing end() is
  // invalid.
  if (avail == doc.end() || !avail->is_number()) return std::nullopt;
  if (tier == doc.end() || !tier->is_object()) return std::nullopt;

  Credit c;
  // A fractional number is truncated, so 12.9 is stored as 12.
  c.available_cents = pelora::orchestrator::detail::NumberToInt64(*avail);
  c.credit_cents = MemberInt64(doc, "credit_cents");
  c.drawn_cents = MemberInt64(doc, "drawn_cents");
  const Json& ar = MemberObject(doc, "auto_recharge");
  // The amount alone decides: with amount 0 the optional stays empty and any threshold is ignored.
  if (MemberInt64(ar, "amount_cents") > 0) {
    c.auto_recharge = AutoRecharge{MemberInt64(ar, "threshold_cents"), MemberInt64(ar, "amount_cents")};
  }
  const Json& rs = MemberObject(doc, "recharge_stopped");
  // A non-empty reason is what marks recharging as stopped; the other fields are not consulted.
  if (!MemberText(rs, "reason").empty()) {
    c.recharge_stopped = RechargeStopped{MemberText(rs, "reason"), ParseIso8601(MemberText(rs, "at")),
                                         MemberInt64(rs, "credit_cents"), MemberText(rs, "payment_intent")};
  }
  c.tier = ParseTier(*tier);
  if (auto n = doc.find("next"); n != doc.end() && n->is_object()) c.next = ParseTier(*n);
  for (const Json& el : MemberArray(doc, "ladder")) {
    if (el.is_object()) c.ladder.push_back(ParseTier(el));
  }
  c.paid_cents = MemberInt64(doc, "paid_cents");
  c.first_paid_at = ParseIso8601(MemberText(doc, "first_paid_at"));
  c.added_30_days_cents = MemberInt64(doc, "added_30_days_cents");
  c.room_cents = MemberInt64(doc, "room_cents");
  for (const Json& el : MemberArray(doc, "top_ups")) {
    // A top-up without an id is dropped, not treated as a failure.
    if (!el.is_object() || MemberText(el, "id").empty()) continue;
    c.top_ups.push_back(TopUp{MemberText(el, "id"), MemberInt64(el, "credit_cents"), MemberInt64(el, "total_cents"),
                              MemberText(el, "source"), ParseIso8601(MemberText(el, "created"))});
  }
  // Sorts by descending time, and stability keeps reply order for ties: times 5, 9, 5 become 9,
  // then the first 5, then the second.
  std::stable_sort(c.top_ups.begin(), c.top_ups.end(),
                   [](const TopUp& a, const TopUp& b) { return a.created > b.created; });
  c.out_of_credit_since = ParseIso8601(MemberText(doc, "out_of_credit_since"));
  return c;
}

}  // namespace credit

std::optional<MachineLimit> ParseMachineLimit(int32_t status, std::string_view body) {
  // Any other status is turned away before the body is parsed.
  if (status != 409) return std::nullopt;
  const Json doc = ParseReplyBody(body);
  // Must stay ahead of doc.at("limit") below, which throws when the key is absent.
  if (!pelora::orchestrator::detail::IsMachineLimitDoc(doc)) return std::nullopt;
  MachineLimit m;
  m.limit = static_cast<int32_t>(
      std::clamp<int64_t>(pelora::orchestrator::detail::NumberToInt64(doc.at("limit")), INT32_MIN, INT32_MAX));
  for (const Json& el : MemberArray(doc, "running_machines")) {
    if (!el.is_object()) continue;
    auto name = el.find("name");
    // Only machines with a text name are listed; an empty name still counts as text.
    if (name == el.end() || !name->is_string()) continue;
    m.running_machines.push_back(
        RunningMachine{name->get<std::string>(), MemberText(el, "workspace"), MemberText(el, "workspace_id")});
  }
  // Both limit and paid_cents must be present for a next step to be reported; days is not
  // required.
  if (auto n = doc.find("next");
      n != doc.end() && n->is_object() && n->contains("limit") && n->contains("paid_cents")) {
    m.next = NextLimit{MemberInt(*n, "limit"), MemberInt64(*n, "paid_cents"), MemberInt(*n, "days")};
  }
  return m;
}

}  // namespace pelora::linux_client
