// Field readers and the UTF-8 records: credit, machine limit, workspace
// billing, applications and organizations.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/orchestrator/apps_records.h"
#include "PeloraWindows/orchestrator/credit_records.h"
#include "PeloraWindows/orchestrator/field_readers.h"
#include "PeloraWindows/orchestrator/orgs_records.h"
#include "PeloraWindows/orchestrator/wsbill_records.h"

namespace pelora::linux_client {
namespace {

using Json = nlohmann::json;

// Each reader accepts one JSON kind and otherwise gives its neutral value: the text "12" and the
// value true both read as 0, and the number 1 is not a true bool.
TEST(ApiFieldReaders, KindsAreNeverMixed) {
  Json v = Json::parse(R"({"f": 12.9, "n": -12.9, "t": "12", "b": true, "one": 1, "null": null,
      "list": ["a", 1, null, "b"], "s": "x", "big": 1e300, "small": -1e300, "u": 18446744073709551615})");
  // Fractions are cut toward zero. Rounding would give 13 and -13, and rounding down would also
  // give -13 for the second.
  EXPECT_EQ(MemberInt64(v, "f"), 12);
  EXPECT_EQ(MemberInt64(v, "n"), -12);
  EXPECT_EQ(MemberInt64(v, "t"), 0);
  EXPECT_EQ(MemberInt64(v, "b"), 0);
  EXPECT_FALSE(MemberBool(v, "one"));
  EXPECT_FALSE(MemberBool(v, "t"));
  EXPECT_FALSE(MemberBool(v, "null"));
  EXPECT_TRUE(MemberBool(v, "b"));
  // Entries that are not text are skipped, so four entries leave two. A lone text such as "x" does
  // not become a list of one.
  EXPECT_EQ(MemberTextList(v, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(MemberTextList(v, "s").empty());
  // Out of range: clamped, never an undefined conversion.
  EXPECT_EQ(MemberInt(v, "big"), INT32_MAX);
  EXPECT_EQ(MemberInt(v, "small"), INT32_MIN);
  EXPECT_EQ(MemberInt64(v, "big"), INT64_MAX);
  // 18446744073709551615 is the largest unsigned 64-bit number. A plain cast would turn it into
  // -1, so unsigned values need their own upper clamp.
  EXPECT_EQ(MemberInt64(v, "u"), INT64_MAX);
  // A reply can be valid JSON without being an object, or not JSON at all. The readers must cope
  // with both without throwing, so callers need no check before reading.
  for (const Json& other : {Json::array({1, 2}), ParseReplyBody("not json")}) {
    EXPECT_EQ(MemberText(other, "s"), "");
    EXPECT_EQ(MemberInt64(other, "f"), 0);
    EXPECT_TRUE(MemberObject(other, "x").is_object());
    EXPECT_TRUE(MemberArray(other, "x").is_array());
    // MemberObject gives an object even when the member is missing, which is what lets nested
    // reads be chained.
    EXPECT_EQ(MemberText(MemberObject(other, "x"), "y"), "");
  }
}

// The two parsers differ on purpose in one point: the narrow one ignores a zone offset and
// ParseIso8601 applies it. Text that can't be read gives 0 rather than an error.
TEST(ApiFieldReaders, Timestamps) {
  const int64_t t = 1741944413;  // 2025-03-14T09:26:53Z
  EXPECT_EQ(ParseTimestampNarrow("2025-03-14T09:26:53Z"), t);
  EXPECT_EQ(ParseTimestampNarrow("2025-03-14T09:26:53+02:00"), t);  // offset not applied
  EXPECT_EQ(ParseTimestampNarrow("2025-03-14"), 0);
  EXPECT_EQ(ParseTimestampNarrow("soon"), 0);
  // A clock at +02:00 is two hours ahead, so the offset is subtracted: 09:26:53 becomes 07:26:53
  // UTC. At -05:00 it becomes 14:26:53 UTC.
  EXPECT_EQ(ParseIso8601("2025-03-14T09:26:53+02:00"), t - 7200);
  EXPECT_EQ(ParseIso8601("2025-03-14T09:26:53-05:00"), t + 5 * 3600);
  EXPECT_EQ(ParseIso8601("2025-03-14T09:26:53"), t);
  // An offset without its colon is not applied, yet the time is still accepted and read as UTC.
  EXPECT_EQ(ParseIso8601("2025-03-14T09:26:53+0200"), t);
  EXPECT_EQ(ParseIso8601(""), 0);
}

// Only a numeric available_cents and a tier object are demanded here. Members missing from the
// reply become unset, empty or 0 and do not fail the parse.
TEST(ApiCreditReader, RequiredMembersAndDefaults) {
  auto c = credit::ParseCredit(R"({"available_cents": 500, "tier": {}})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->tier.level, 0);
  EXPECT_FALSE(c->next.has_value());
  EXPECT_FALSE(c->auto_recharge.has_value());
  EXPECT_FALSE(c->recharge_stopped.has_value());
  EXPECT_TRUE(c->top_ups.empty());
  EXPECT_EQ(c->first_paid_at, 0);
  // A balance of the wrong kind refuses the whole reply. Read through MemberInt64 it would turn
  // into 0 and look like a real empty balance.
  EXPECT_FALSE(credit::ParseCredit(R"({"available_cents": "500", "tier": {}})").has_value());
  EXPECT_FALSE(credit::ParseCredit(R"({"available_cents": 500})").has_value());
  EXPECT_FALSE(credit::ParseCredit("nope").has_value());
}

TEST(ApiCreditReader, RechargesTopUpsAndLadder) {
  auto none = credit::ParseCredit(
      R"({"available_cents": 1, "tier": {}, "auto_recharge": {"threshold_cents": 1000, "amount_cents": 0},
      "recharge_stopped": {"reason": ""}})");
  EXPECT_FALSE(none->auto_recharge.has_value());
  EXPECT_FALSE(none->recharge_stopped.has_value());
  auto c = credit::ParseCredit(R"({"available_cents": 1, "tier": {},
      "auto_recharge": {"threshold_cents": 1000, "amount_cents": 2500},
      "recharge_stopped": {"reason": "card_declined"},
      "ladder": [{"level": 1}, 5, {"level": 2}],
      "top_ups": [{"id": "jan", "created": "2025-01-10T00:00:00Z"}, {"id": "mar", "created": "2025-03-10T00:00:00Z"},
                  {"created": "2025-04-01T00:00:00Z"}, {"id": "mar2", "created": "2025-03-10T00:00:00Z"}]})");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->auto_recharge->threshold_cents, 1000);
  EXPECT_EQ(c->auto_recharge->amount_cents, 2500);
  // The reason alone is enough for a stop to be kept; a missing payment_intent does not discard
  // it.
  EXPECT_EQ(c->recharge_stopped->payment_intent, "");
  EXPECT_EQ(c->ladder.size(), 2u);
  // The April top-up has no id and is dropped although it is the newest, so four entries leave
  // three. mar and mar2 share a time, so the sort has to be stable to keep them in this order.
  ASSERT_EQ(c->top_ups.size(), 3u);
  EXPECT_EQ(c->top_ups[0].id, "mar");  // newest first, equal times in reply order
  EXPECT_EQ(c->top_ups[1].id, "mar2");
  EXPECT_EQ(c->top_ups[2].id, "jan");
}

// A body counts as a machine-limit refusal only with status 409 and a whole-number limit; the same
// code under 402 gives nothing.
TEST(ApiMachineLimitReader, RefusalBodies) {
  auto m = ParseMachineLimit(409, R"({"code": "machine_limit", "limit": 2,
      "running_machines": [{"name": "a", "workspace": "W"}, {"workspace": "no name"}],
      "next": {"limit": 4, "paid_cents": 5000}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->limit, 2);
  // The second machine has no name and is dropped.
  ASSERT_EQ(m->running_machines.size(), 1u);
  EXPECT_EQ(m->running_machines[0].workspace_id, "");
  ASSERT_TRUE(m->next.has_value());
  EXPECT_EQ(m->next->limit, 4);
  EXPECT_EQ(m->next->paid_cents, 5000);
  EXPECT_EQ(m->next->days, 0);
  EXPECT_FALSE(ParseMachineLimit(402, R"({"code": "machine_limit", "limit": 2})").has_value());
  // 2.5 is refused here, not cut to 2 as MemberInt64 would do.
  EXPECT_FALSE(ParseMachineLimit(409, R"({"code": "machine_limit", "limit": 2.5})").has_value());
  // An offer needs paid_cents as well as limit, so this one is left out. Missing days are
  // tolerated: the earlier offer has none and reads 0.
  auto no_next = ParseMachineLimit(409, R"({"code": "machine_limit", "limit": 1, "next": {"limit": 4}})");
  EXPECT_FALSE(no_next->next.has_value());
}

// ParseBilling fills the caller's record. Input that is not an object returns false and leaves the
// record as it was, while an object replaces what was there.
TEST(ApiWorkspaceBillingReader, BillingAndPayer) {
  wsbill::Billing b;
  b.workspace = "kept";
  EXPECT_FALSE(wsbill::ParseBilling(Json::array(), b));
  EXPECT_EQ(b.workspace, "kept");
  // A payer is planted first so that the empty object shows old values being cleared, not merged
  // with the new reply.
  b.payer = wsbill::BillingPayer{};
  ASSERT_TRUE(wsbill::ParseBilling(Json::object(), b));
  EXPECT_EQ(b.workspace, "");
  EXPECT_FALSE(b.payer.has_value());

  ASSERT_TRUE(wsbill::ParseBilling(Json::parse(R"({"lines": [{"label": "a"}, 5],
      "budget": {"warned_at": "2025-03-14T09:26:53Z", "reached_at": "later"},
      "payer": {"card": "visa", "details": {"name": "N"}},
      "invoices": [{"paid_at": 1741944413.9, "period_start": "2025-01-01"}]})"),
                                   b));
  // Billing lines keep their count: the bare 5 becomes a blank line, where the credit ladder would
  // drop it.
  ASSERT_EQ(b.lines.size(), 2u);
  EXPECT_EQ(b.lines[1].label, "");
  EXPECT_EQ(b.budget_warned_at, 1741944413);
  EXPECT_EQ(b.budget_reached_at, 0);
  ASSERT_TRUE(b.payer.has_value());
  // A card of the wrong kind is left unset without losing the payer or its details.
  EXPECT_FALSE(b.payer->card.has_value());
  EXPECT_EQ(b.payer->details.name, "N");
  EXPECT_EQ(b.payer->details.city, "");
  // paid_at comes as a number of seconds and loses its fraction, while the budget times come as
  // text. A date without a time gives 0.
  EXPECT_EQ(b.invoices[0].paid_at, 1741944413);
  EXPECT_EQ(b.invoices[0].period_start, 0);

  // The payer is read from the "org" member; a reply without it, such as the one with just
  // "configured", gives no payer.
  auto p =
      wsbill::ParsePayer(Json::parse(R"({"org": {"id": "o", "card_added_by": {"sub": "s", "name": "n", "email": "e"},
      "card_added_by_you": true}})"));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->card_added_by->email, "e");
  EXPECT_TRUE(p->card_added_by_you);
  EXPECT_FALSE(p->card_holder.has_value());
  EXPECT_FALSE(wsbill::ParsePayer(Json::parse(R"({"configured": true})")).has_value());
}

TEST(ApiApplicationsReader, RowsOperationsAndSnapshots) {
  using namespace apps;
  auto a = ParseApplications(Json::parse(R"({"rows": [{"name": "no id"}, {"id": ""}, 5, {"id": "ok"}],
      "operations": [], "snapshots": {"3": {"known": true, "apps": ["x", 1]}, "12": "text", "abc": {}, " 7": {}},
      "setup": 5})"));
  ASSERT_EQ(a.rows.size(), 1u);
  // An empty list and no list are different answers: [] is present with no operations, while an
  // object or a missing member leaves the field unset.
  ASSERT_TRUE(a.operations.has_value());
  EXPECT_TRUE(a.operations->empty());
  std::vector<int32_t> keys;
  for (const auto& [k, v] : a.snapshots) keys.push_back(k);
  // Keys are texts turned into numbers. "abc" is dropped, " 7" is accepted despite its space, and
  // the order is numeric; as texts, "12" would come before "3".
  EXPECT_EQ(keys, (std::vector<int32_t>{3, 7, 12}));
  EXPECT_TRUE(a.snapshots.at(3).known);
  EXPECT_EQ(a.snapshots.at(3).apps, (std::vector<std::string>{"x"}));
  // A snapshot with a wrong value keeps its key and gets defaults, so it reads as not known.
  EXPECT_FALSE(a.snapshots.at(12).known);
  EXPECT_FALSE(a.setup.hidden);
  EXPECT_FALSE(ParseApplications(Json::parse(R"({"operations": {}})")).operations.has_value());
  EXPECT_FALSE(ParseApplications(Json::object()).operations.has_value());

  auto op = ParseAppOperation(Json::parse(R"({"results": {"a": 0, "b": 1.9, "c": "x"}, "exit_code": null})"));
  // Results that are not numbers are skipped, and 1.9 is cut to 1.
  EXPECT_EQ(op.results.size(), 2u);
  EXPECT_EQ(op.results.at("b"), 1);
  EXPECT_FALSE(op.exit_code.has_value());
  // Exit code 0 must stay distinct from no exit code; the fallback of -1 would show if it were
  // lost.
  EXPECT_EQ(ParseAppOperation(Json::parse(R"({"exit_code": 0})")).exit_code.value_or(-1), 0);

  auto cat = ParseAppCatalog(Json::parse(R"({"apps": {"x": 1}, "categories": [{"id": "c"}]})"));
  // Each member is read on its own, so an "apps" of the wrong kind does not cost the categories.
  EXPECT_TRUE(cat.apps.empty());
  EXPECT_EQ(cat.categories.size(), 1u);
  auto cat2 = ParseAppCatalog(Json::parse(R"({"apps": [{"id": "a", "gpu": "true"}]})"));
  EXPECT_EQ(cat2.apps.at(0).port, 0);
  EXPECT_FALSE(cat2.apps.at(0).gpu);
}

TEST(ApiOrganizationReaders, OrgsPeopleAndBodies) {
  using namespace orgs;
  OrgList list;
  ASSERT_TRUE(ParseOrgList(Json::parse(R"({"orgs": [{"name": "no id"}, {"id": 5}, {"id": "o1", "workspaces": 3,
      "people": 5.0, "created_at": "when"}], "default_org_id": "o1"})"),
                           list));
  // An organization needs a text id; the numeric 5 does not count as one.
  ASSERT_EQ(list.orgs.size(), 1u);
  EXPECT_EQ(list.orgs[0].workspaces, 3);
  EXPECT_EQ(list.orgs[0].people, 5);
  EXPECT_EQ(list.orgs[0].created_at, 0);

  OrgList kept;
  kept.default_org_id = "k";
  // Even a 201 with a readable body is refused, and each failed call leaves the caller's list
  // untouched.
  EXPECT_FALSE(pelora::orchestrator::ParseOrgs(LR"({"orgs": []})", 201, kept));
  EXPECT_FALSE(pelora::orchestrator::ParseOrgs(LR"({"orgs": []})", 404, kept));
  EXPECT_FALSE(pelora::orchestrator::ParseOrgs(L"", 200, kept));
  EXPECT_FALSE(pelora::orchestrator::ParseOrgs(L"nope", 200, kept));
  EXPECT_EQ(kept.default_org_id, "k");
  EXPECT_TRUE(pelora::orchestrator::ParseOrgs(LR"({"orgs": []})", 200, kept));

  People p;
  ASSERT_TRUE(ParsePeople(Json::parse(R"({"people": [{"added_at": "2025-03-14T09:26:53Z"},
      {"added_at": "2025-03-14T09:26:53+02:00"}, {"added_at": "2025-03-14"}, 5],
      "invitations": [{"id": "a", "state": "pending"}, {"id": "b"}, {"id": "c", "state": "accepted"}, {"id": "d", "invited_by": "x"}]})"),
                          p));
  // The bare 5 stays as a blank person, so the count matches the reply.
  ASSERT_EQ(p.people.size(), 4u);
  EXPECT_EQ(p.people[0].added_at, 1741944413);
  // added_at ignores the offset, as ParseTimestampNarrow does, so both texts give the same second.
  EXPECT_EQ(p.people[1].added_at, 1741944413);
  EXPECT_EQ(p.people[2].added_at, 0);
  // An accepted invitation is left out, while one without a state is kept: a, b and d remain.
  // Index 2 is therefore d, whose invited_by is text and not an object.
  ASSERT_EQ(p.invitations.size(), 3u);
  EXPECT_EQ(p.invitations[2].invited_by.sub, "");

  auto wp = ReadWorkspacePeople(Json::parse(R"([{"sub": "s", "has_access": true}, 3])"));
  ASSERT_EQ(wp.size(), 2u);
  EXPECT_TRUE(wp[0].has_access);
  EXPECT_FALSE(wp[1].you);

  EXPECT_EQ(pelora::orchestrator::MakeNameBody("a\"b\\c \xC3\xA9"), "{\"name\":\"a\\\"b\\\\c \xC3\xA9\"}");
}

}  // namespace
}  // namespace pelora::linux_client
