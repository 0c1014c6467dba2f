// Readers of the workspace, machine, catalog and billing replies (wide
// records): defaults, plain and typed keys, nulls, wrong types and clamping.
#include <gtest/gtest.h>

#include "PeloraWindows/orchestrator/billing_records.h"
#include "PeloraWindows/orchestrator/catalog_records.h"
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/orchestrator/workstation_records.h"

namespace pelora::orchestrator {
namespace {

// Valid JSON that is not an object is treated like an empty body. Provisioning then reads as
// allowed, and the detail reader returns false without touching the caller's record, which the
// preset resolution proves.
TEST(ApiWorkstationReaders, EmptyOrUnreadableBodiesReadAsNothing) {
  for (const wchar_t* body : {L"", L"not json", L"[1,2]", L"5"}) {
    EXPECT_TRUE(ParseWorkstations(body).empty()) << body;
    EXPECT_TRUE(ParseCanProvision(body)) << body;
    EXPECT_TRUE(ParseSizeAvailability(body).empty()) << body;
    WorkstationDetail d;
    d.resolution = L"kept";
    EXPECT_FALSE(ParseWorkstationDetail(body, d)) << body;
    EXPECT_EQ(d.resolution, L"kept");
  }
}

TEST(ApiWorkstationReaders, ListAndElements) {
  EXPECT_TRUE(ParseWorkstations(LR"({"workstations": []})").empty());
  // A readable body with the wrong shape throws, unlike an unreadable one. One bad element fails
  // the whole list, so the valid "a" is not returned on its own.
  EXPECT_THROW(ParseWorkstations(LR"({"workstations": [{"id": "a"}, 5]})"), ReadError);
  EXPECT_THROW(ParseWorkstations(LR"({"workstations": {}})"), ReadError);

  // Fractions are cut off, so 12.9 becomes 12, and 1e12 lies beyond the 32-bit range. The first
  // record has nulls and the second lacks keys; both must end up with the same defaults.
  auto list = ParseWorkstations(
      LR"({"workstations": [{"id": "a", "storage_gb": 12.9, "stop_reason": null,
      "name": null, "org": null}, {"id": "b", "org": {"id": "o1"}, "storage_gb": 1e12, "home_used_gb": -1e12}]})");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].storage_gb, 12);
  EXPECT_EQ(list[0].stop_reason, L"");
  EXPECT_EQ(list[0].name, L"");  // a null plain key reads as absent
  EXPECT_EQ(list[0].stream_quality, L"1080p60");
  EXPECT_EQ(list[0].org_id, L"");
  EXPECT_EQ(list[1].org_id, L"o1");
  EXPECT_EQ(list[1].org_name, L"");
  EXPECT_EQ(list[1].storage_gb, INT32_MAX);  // clamped, not wrapped
  EXPECT_EQ(list[1].home_used_gb, INT32_MIN);
  EXPECT_THROW(ParseWorkstations(LR"({"workstations": [{"name": 5}]})"), ReadError);
}

// A session counts as a hold only if it has a non-empty device_id; held_by alone is not enough.
// The same rule drops m3 from the map, and the null m2 goes too, leaving m1.
TEST(ApiWorkstationReaders, HoldsAndMachineSessions) {
  auto list = ParseWorkstations(
      LR"({"workstations": [
      {"active_session": {"device_id": "", "held_by": "x"},
       "machine_sessions": {"m1": {"device_id": "d1"}, "m2": null, "m3": {"device_id": ""}}},
      {"active_session": {"device_id": "d1"}}]})");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].active_session.has_value());
  ASSERT_EQ(list[0].machine_sessions.size(), 1u);
  EXPECT_EQ(list[0].machine_sessions.at(L"m1").device_id, L"d1");
  ASSERT_TRUE(list[1].active_session.has_value());
  EXPECT_EQ(list[1].active_session->claimed_at, L"");
  EXPECT_EQ(list[1].active_session->held_by, L"");
}

// An almost empty workstation still yields a complete stream profile from defaults, while runtime
// and shared_bytes stay unset so that callers can tell "not reported" from zero.
TEST(ApiWorkstationReaders, Detail) {
  WorkstationDetail d;
  ASSERT_TRUE(ParseWorkstationDetail(LR"({"workstation": {"id": "w"}})", d));
  EXPECT_EQ(d.stream_profile.id, L"1080p60");
  EXPECT_EQ(d.stream_profile.width, 1920);
  EXPECT_EQ(d.stream_profile.bitrate_kbps, 25000);
  EXPECT_FALSE(d.runtime.has_value());
  EXPECT_FALSE(d.shared_bytes.has_value());

  // Defaults are applied per key: a profile that gives only fps keeps the default height.
  WorkstationDetail fps;
  ASSERT_TRUE(ParseWorkstationDetail(LR"({"workstation": {}, "stream_profile": {"fps": 30}})", fps));
  EXPECT_EQ(fps.stream_profile.fps, 30);
  EXPECT_EQ(fps.stream_profile.height, 1080);

  WorkstationDetail shared;
  // 5e9 does not fit in 32 bits, so this count needs the wider type. The empty runtime object is
  // still present, just without ports.
  ASSERT_TRUE(ParseWorkstationDetail(LR"({"workstation": {}, "shared_bytes": 5e9, "runtime": {}})", shared));
  EXPECT_EQ(shared.shared_bytes.value_or(0), 5000000000LL);
  ASSERT_TRUE(shared.runtime.has_value());
  EXPECT_EQ(shared.runtime->phase, L"");
  EXPECT_FALSE(shared.runtime->ports.has_value());
  // A null or a string here reads as absent; this key does not throw on a wrong type.
  for (const wchar_t* body :
       {LR"({"workstation": {}, "shared_bytes": null})", LR"({"workstation": {}, "shared_bytes": "5"})"}) {
    WorkstationDetail none;
    ASSERT_TRUE(ParseWorkstationDetail(body, none));
    EXPECT_FALSE(none.shared_bytes.has_value());
  }

  // A missing workstation is an ordinary false, but one of the wrong type throws.
  WorkstationDetail no_ws;
  EXPECT_FALSE(ParseWorkstationDetail(LR"({"resolution": "x"})", no_ws));
  EXPECT_THROW(ParseWorkstationDetail(LR"({"workstation": 5})", no_ws), ReadError);
}

TEST(ApiWorkstationReaders, RuntimeSshAndPorts) {
  WorkstationDetail d;
  // Only two ports are given, so mic_udp stays 0, and 48010.7 is cut to 48010. The ssh block has a
  // port and a user but is dropped as a whole.
  ASSERT_TRUE(
      ParseWorkstationDetail(LR"({"workstation": {}, "runtime": {"phase": "running",
      "ports": {"https": 47984, "rtsp": 48010.7}, "ssh": {"port": 22, "user": "u"}}})",
                             d));
  ASSERT_TRUE(d.runtime.has_value());
  ASSERT_TRUE(d.runtime->ports.has_value());
  EXPECT_EQ(d.runtime->ports->https, 47984);
  EXPECT_EQ(d.runtime->ports->rtsp, 48010);
  EXPECT_EQ(d.runtime->ports->mic_udp, 0);
  EXPECT_FALSE(d.runtime->ssh.has_value());  // no hostname, no endpoint

  // A hostname alone is enough for an endpoint; port and user are then filled from defaults.
  WorkstationDetail h;
  ASSERT_TRUE(ParseWorkstationDetail(LR"({"workstation": {}, "runtime": {"ssh": {"hostname": "h"}}})", h));
  ASSERT_TRUE(h.runtime->ssh.has_value());
  EXPECT_EQ(h.runtime->ssh->port, 48022);
  EXPECT_EQ(h.runtime->ssh->user, L"pelora");
}

TEST(ApiWorkstationReaders, ProvisionAndSizes) {
  // Only an explicit false blocks provisioning in these cases; a missing or null key allows it.
  EXPECT_FALSE(ParseCanProvision(LR"({"can_provision": false})"));
  EXPECT_TRUE(ParseCanProvision(LR"({})"));
  EXPECT_TRUE(ParseCanProvision(LR"({"can_provision": null})"));
  // A value that is not a boolean is skipped, not read as false, so three keys leave two entries
  // and "s2" is missing from the map.
  auto sizes = ParseSizeAvailability(LR"({"size_availability": {"s1": true, "s2": "no", "s3": false}})");
  EXPECT_EQ(sizes.size(), 2u);
  EXPECT_TRUE(sizes.at(L"s1"));
  EXPECT_FALSE(sizes.at(L"s3"));
}

TEST(ApiMachineReaders, List) {
  MachineList list;
  // The preset limit shows that a failed read leaves the list alone.
  list.limit = 9;
  EXPECT_FALSE(ParseMachines(L"", list));
  EXPECT_EQ(list.limit, 9);

  // Elements that are not objects are dropped without an error, so four elements give two entries.
  // The workstation list throws in the same situation.
  ASSERT_TRUE(ParseMachines(LR"({"machines": [{"machine": {"name": "a"}}, 7, "x", {}], "limit": 3})", list));
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].machine.name, L"a");
  EXPECT_EQ(list.entries[1].machine.name, L"");  // an element without "machine" stays
  EXPECT_EQ(list.limit, 3);
  EXPECT_EQ(list.current_env, 0);

  // A successful read replaces the whole list, so the two earlier entries must not survive a body
  // without "machines".
  ASSERT_TRUE(ParseMachines(LR"({"limit": 2})", list));
  EXPECT_TRUE(list.entries.empty());
  EXPECT_EQ(list.limit, 2);

  // The throw comes from inside an element, so results must not reach the caller's list before the
  // whole body has been read.
  EXPECT_THROW(ParseMachines(LR"({"machines": [{"machine": {"screen_on": "yes"}}]})", list), ReadError);
  EXPECT_EQ(list.limit, 2);  // a failed read leaves the list as it was
}

// Only the exact lower-case words "stale" and "diverged" are recognised; other strings, null and a
// missing key give Unmarked.
TEST(ApiMachineReaders, EnvStateAndWait) {
  struct Case {
    const wchar_t* body;
    EnvState want;
  } cases[] = {{LR"({"env_state": "stale"})", EnvState::Stale},
               {LR"({"env_state": "diverged"})", EnvState::Diverged},
               {LR"({"env_state": "Stale"})", EnvState::Unmarked},
               {LR"({"env_state": "current"})", EnvState::Unmarked},
               {LR"({})", EnvState::Unmarked},
               {LR"({"env_state": null})", EnvState::Unmarked}};
  for (const auto& c : cases) {
    // A fresh entry for each row keeps one row's state from hiding a failure in the next.
    MachineEntry e;
    ParseMachine(c.body, e);
    EXPECT_EQ(e.env_state, c.want) << c.body;
  }
  MachineEntry e;
  // The return value here reflects the machine name: false for an empty one, true for "train"
  // below. The entry is filled in either case.
  EXPECT_FALSE(ParseMachine(LR"({"wait_until": null, "machine": {"name": ""}})", e));
  EXPECT_EQ(e.wait_until, L"");
  EXPECT_TRUE(
      ParseMachine(LR"({"machine": {"name": "train", "active_session": {"device_id": "d"}},
      "ssh": {"hostname": "h"}, "runtime": {"ssh": {"hostname": "r"}}})",
                   e));
  // The entry's own ssh block and the one inside runtime are separate fields and must not
  // overwrite each other.
  EXPECT_EQ(e.ssh->hostname, L"h");
  EXPECT_EQ(e.runtime->ssh->hostname, L"r");
  EXPECT_EQ(e.machine.active_session->device_id, L"d");
  // An unknown word is tolerated as Unmarked, but a number is a wrong type and throws.
  EXPECT_THROW(ParseMachine(LR"({"env_state": 3})", e), ReadError);
}

TEST(ApiMachineReaders, Jobs) {
  // A null exit code stays unset, which keeps it apart from an exit code of 0. The null element is
  // skipped, so "j2" is at index 1.
  auto jobs = ParseJobs(
      LR"({"jobs": [{"id": "j1", "exit_code": null, "running_seconds": 90061.7},
      null, {"id": "j2", "exit_code": 1.0}]})");
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_FALSE(jobs[0].exit_code.has_value());
  EXPECT_EQ(jobs[0].running_seconds, 90061);
  // The fallback of -1 makes an unset exit code fail this check instead of passing by chance.
  EXPECT_EQ(jobs[1].exit_code.value_or(-1), 1);
  EXPECT_TRUE(ParseJobs(L"").empty());
  // A "jobs" value of the wrong type reads as an empty list, where "workstations" would throw.
  EXPECT_TRUE(ParseJobs(LR"({"jobs": {}})").empty());
}

TEST(ApiMachineReaders, EnvironmentVersionsAndSave) {
  EnvVersionList list;
  // Used space keeps its fraction (12.34) while the size is cut to a whole number (12.9 to 12). A
  // description of the wrong type reads as empty here and does not throw.
  ASSERT_TRUE(
      ParseEnvVersions(LR"({"versions": [{"version": 1, "used_gb": 12.34, "size_gb": 12.9},
      {"version": 2, "used_gb": null, "description": 5}], "retention": 5, "current": 2})",
                       list));
  ASSERT_EQ(list.versions.size(), 2u);
  EXPECT_DOUBLE_EQ(list.versions[0].used_gb, 12.34);
  EXPECT_EQ(list.versions[0].size_gb, 12);
  EXPECT_FALSE(list.versions[0].completed);
  EXPECT_DOUBLE_EQ(list.versions[1].used_gb, 0.0);
  EXPECT_EQ(list.versions[1].description, L"");
  EXPECT_EQ(list.current, 2);

  EnvSaveResult r;
  EXPECT_FALSE(ParseEnvSaveResult(L"", r));
  // Version 0 means nothing was saved, so the result is false, yet the note is still filled in for
  // the caller to show.
  EXPECT_FALSE(ParseEnvSaveResult(LR"({"version": 0, "note": "n"})", r));
  EXPECT_EQ(r.note, L"n");
  // The same result object is reused on purpose: the note "n" from the read before must be gone.
  EXPECT_TRUE(ParseEnvSaveResult(LR"({"version": 4})", r));
  EXPECT_EQ(r.note, L"");
  EXPECT_FALSE(ParseEnvSaveResult(L"{}", r));  // the body of a 2xx reply that had none
}

TEST(ApiCatalogReader, DefaultsAndRules) {
  Catalog untouched;
  untouched.min_disk_gb = 1;
  // A catalog needs a "base" object. Without one the reader returns false and leaves the caller's
  // record as it was, even if "sizes" is present.
  for (const wchar_t* body : {L"", L"{", LR"({"sizes": []})", LR"({"base": 5})"}) {
    EXPECT_FALSE(ParseCatalog(body, untouched)) << body;
    EXPECT_EQ(untouched.min_disk_gb, 1);
  }
  Catalog c;
  // An empty base is the smallest body accepted, so the values below are the defaults for every
  // key left out.
  ASSERT_TRUE(ParseCatalog(LR"({"base": {}})", c));
  EXPECT_TRUE(c.sizes.empty());
  EXPECT_DOUBLE_EQ(c.storage_cents_per_gb_month, 15.0);
  EXPECT_DOUBLE_EQ(c.shared_cents_per_gb_month, 11.0);
  EXPECT_EQ(c.shared_ia_days, 14);
  EXPECT_DOUBLE_EQ(c.egress_cents_per_gb, 10.0);
  EXPECT_EQ(c.min_disk_gb, 64);
  EXPECT_EQ(c.stream_quality_default, L"1080p60");
  EXPECT_FALSE(c.workspace_always_on);
  EXPECT_TRUE(c.base.available);
  EXPECT_EQ(c.base.ram_mb, 0);

  ASSERT_TRUE(
      ParseCatalog(LR"({"base": {}, "workspace_always_on": "true", "shared_ia_days": 13.7,
      "storage_cents_per_gb_month": null,
      "sizes": [{"id": "a", "ram_gb": 24}, {"id": "b", "ram_gb": 24, "ram_mb": null}, {"id": "c", "ram_mb": 16000},
                {"id": "d", "hourly_usd": "1.2", "available": null}, 5, {"id": "e", "available": false}],
      "stream_qualities": [{"id": "q1"}, {"id": "q2", "label": "L"}, {"label": "x"}, {"id": ""}, 3]})",
                   c));
  // The string "true" is not a boolean and reads as the default false.
  EXPECT_FALSE(c.workspace_always_on);
  EXPECT_EQ(c.shared_ia_days, 13);
  EXPECT_DOUBLE_EQ(c.storage_cents_per_gb_month, 15.0);
  // Six elements give five sizes, because the bare 5 is dropped; "e" therefore sits at index 4.
  ASSERT_EQ(c.sizes.size(), 5u);
  // Without a usable ram_mb the value comes from ram_gb, 24 * 1024 = 24576, and a null ram_mb
  // counts as missing. An explicit 16000 is taken as it is.
  EXPECT_EQ(c.sizes[0].ram_mb, 24576);
  EXPECT_EQ(c.sizes[1].ram_mb, 24576);
  EXPECT_EQ(c.sizes[2].ram_mb, 16000);
  // A price sent as a string is not converted and reads as 0, and a null "available" keeps the
  // default true.
  EXPECT_DOUBLE_EQ(c.sizes[3].hourly_usd, 0.0);
  EXPECT_TRUE(c.sizes[3].available);
  EXPECT_FALSE(c.sizes[4].available);
  // Qualities without a non-empty id are dropped, leaving two of five. A missing label falls back
  // to the id, and a missing short label to the label, hence "q1" and "L".
  ASSERT_EQ(c.stream_qualities.size(), 2u);
  EXPECT_EQ(c.stream_qualities[0].label, L"q1");
  EXPECT_EQ(c.stream_qualities[0].short_label, L"q1");
  EXPECT_EQ(c.stream_qualities[1].short_label, L"L");

  // Not every key is lenient: a string for min_disk_gb throws, and the preset 7 must survive it.
  Catalog kept;
  kept.min_disk_gb = 7;
  EXPECT_THROW(ParseCatalog(LR"({"base": {}, "min_disk_gb": "big"})", kept), ReadError);
  EXPECT_EQ(kept.min_disk_gb, 7);
}

TEST(ApiBillingReaders, Overview) {
  BillingOverview o;
  o.credit_balance_cents = 5;
  EXPECT_FALSE(ParseBillingOverview(L"", o));
  EXPECT_EQ(o.credit_balance_cents, 5);

  BillingOverview g;
  // Null or wrongly typed sections read as absent, so one bad section does not cost the rest of
  // the overview.
  ASSERT_TRUE(ParseBillingOverview(LR"({"payment_method": null, "usage": 5, "spend_cap": "x", "invoices": {}})", g));
  EXPECT_FALSE(g.payment_method.has_value());
  EXPECT_FALSE(g.usage.has_value());
  EXPECT_FALSE(g.spend_cap.has_value());
  EXPECT_TRUE(g.invoices.empty());

  BillingOverview full;
  ASSERT_TRUE(
      ParseBillingOverview(LR"({"configured": true, "payment_method": {"exp_month": 12.9},
      "usage": {"line_items": [{"amount": -250.7}]}, "invoices": [{"id": "i"}], "spend_cap": {},
      "credit_balance_cents": 100})",
                           full));
  EXPECT_EQ(full.payment_method->exp_month, 12);
  // Cutting goes toward zero, so -250.7 becomes -250 and not -251.
  EXPECT_EQ(full.usage->line_items.at(0).amount, -250);
  EXPECT_EQ(full.invoices.at(0).period_label, 0);
  // An empty spend_cap object is present with zero values, unlike the wrongly typed one above,
  // which is absent.
  ASSERT_TRUE(full.spend_cap.has_value());
  EXPECT_EQ(full.spend_cap->cap_cents, 0);
  EXPECT_FALSE(full.spend_cap->reached);

  BillingOverview bad;
  // Invoices of the wrong type read as empty, but a wrong element inside the array throws.
  EXPECT_THROW(ParseBillingOverview(LR"({"invoices": ["x"]})", bad), ReadError);
}

TEST(ApiBillingReaders, SpendCapReferralsKeysSessions) {
  BillingSpendCap cap;
  // A null cap returns false, which tells the caller there is no cap to show.
  EXPECT_FALSE(ParseSpendCap(LR"({"spend_cap": null})", cap));
  EXPECT_TRUE(ParseSpendCap(LR"({"spend_cap": {"cap_cents": 5000, "reached": true}})", cap));
  EXPECT_EQ(cap.cap_cents, 5000);
  EXPECT_TRUE(cap.reached);

  ReferralsOverview r;
  // The terms give only the rate, so window, minimum boost and yearly maximum come from defaults,
  // and a referral without a state counts as pending.
  ASSERT_TRUE(ParseReferrals(LR"({"terms": {"rate_percent": 20}, "referrals": [{"id": "a"}]})", r));
  EXPECT_EQ(r.rate_percent, 20);
  EXPECT_EQ(r.window_days, 90);
  EXPECT_EQ(r.referrer_min_boost_cents, 5000);
  EXPECT_EQ(r.max_per_year, 5);
  EXPECT_EQ(r.qualified_this_year, 0);
  EXPECT_EQ(r.referrals.at(0).state, L"pending");

  // A missing key list is simply empty, while a wrong type for the list or for a label throws. A
  // null label is accepted and reads as empty.
  EXPECT_TRUE(ParseSshKeys(LR"({})").empty());
  EXPECT_THROW(ParseSshKeys(LR"({"keys": {}})"), ReadError);
  EXPECT_THROW(ParseSshKeys(LR"({"keys": [{"label": 5}]})"), ReadError);
  auto keys = ParseSshKeys(LR"({"keys": [{"id": "k", "label": null}]})");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].label, L"");

  // A session without the "current" flag reads as not current, so only "s" is marked.
  auto sessions = ParseDeviceSessions(LR"({"sessions": [{"id": "s", "current": true}, {"id": "t"}]})");
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].current);
  EXPECT_FALSE(sessions[1].current);
}

}  // namespace
}  // namespace pelora::orchestrator
