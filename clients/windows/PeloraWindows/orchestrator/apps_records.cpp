/*
 * Turns decoded JSON into plain application, operation and catalog records. ParseApplications is
 * the widest reader: it walks rows, offers, snapshots and setup, and passes each operation object
 * to ParseAppOperation, while ParseAppCatalog works on a separate document. Reading is lenient, so
 * a list entry or number of the wrong type is skipped or replaced by a default rather than
 * reported. No state is kept between calls, and the results own their data.
 */
#include "PeloraWindows/orchestrator/apps_records.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "PeloraWindows/orchestrator/detail/json_read.h"
#include "PeloraWindows/orchestrator/field_readers.h"

namespace pelora::linux_client::apps {

using Json = nlohmann::json;
using pelora::orchestrator::detail::ClampToInt32;
using pelora::orchestrator::detail::ClampToInt64;

namespace {

// Gives 0 when v is not an object, the key is missing or the value is not a number. The object
// test is repeated because it must fail before the iterator is dereferenced.
int64_t AnyNumber64(const Json& v, const char* key) {
  auto it = v.is_object() ? v.find(key) : v.end();
  if (!v.is_object() || it == v.end() || !it->is_number()) return 0;
  return pelora::orchestrator::detail::NumberToInt64(*it);
}

// Decimal prefix of a key: leading white space, an optional sign, digits.
std::optional<int32_t> KeyNumber(const std::string& key) {
  // Text after the digits is ignored, so "12abc" gives 12, while "abc", "-" and an empty key give
  // no number.
  size_t i = 0;
  while (i < key.size() && std::isspace(static_cast<unsigned char>(key[i]))) ++i;
  bool neg = false;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) neg = key[i++] == '-';
  size_t start = i;
  int64_t n = 0;
  while (i < key.size() && std::isdigit(static_cast<unsigned char>(key[i]))) {
    n = n * 10 + (key[i] - '0');
    // Checking after every digit keeps n small enough that the next multiplication by 10 cannot
    // overflow 64 bits. The extra 1 lets the magnitude of INT32_MIN through: "-2147483648" is
    // accepted, while "2147483648" passes here and is refused by the range check after the sign is
    // applied.
    if (n > int64_t{INT32_MAX} + 1) return std::nullopt;
    ++i;
  }
  if (i == start) return std::nullopt;
  if (neg) n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

}  // namespace

AppOperation ParseAppOperation(const Json& v) {
  AppOperation op;
  if (!v.is_object()) return op;
  op.id = MemberText(v, "id");
  op.verb = MemberText(v, "verb");
  op.status = MemberText(v, "status");
  op.apps = MemberTextList(v, "apps");
  op.plan = MemberTextList(v, "plan");
  op.current = MemberText(v, "current");
  // Begin and end come from separate calls, so MemberObject has to return a reference to the same
  // object each time; iterators of two copies could not be compared.
  for (auto it = MemberObject(v, "results").begin(); it != MemberObject(v, "results").end(); ++it) {
    // An entry that is not a number is left out instead of being stored as 0, so it cannot be
    // mistaken for a result of 0.
    if (it.value().is_number()) op.results[it.key()] = ClampToInt32(it.value().get<double>());
  }
  op.skipped = MemberTextList(v, "skipped");
  // Stays empty unless a number was sent, which keeps a missing exit code apart from exit code 0.
  if (auto e = v.find("exit_code"); e != v.end() && e->is_number()) op.exit_code = ClampToInt32(e->get<double>());
  op.download_bytes = AnyNumber64(v, "download_bytes");
  op.cancel_requested = MemberBool(v, "cancel_requested");
  op.created_at = MemberText(v, "created_at");
  op.finished_at = MemberText(v, "finished_at");
  op.log_tail = MemberText(v, "log_tail");
  op.log_truncated = MemberBool(v, "log_truncated");
  return op;
}

Applications ParseApplications(const Json& v) {
  Applications a;
  if (!v.is_object()) return a;
  for (const Json& el : MemberArray(v, "rows")) {
    // Entries whose id reads as empty are dropped, so every row kept has an id.
    if (!el.is_object() || MemberText(el, "id").empty()) continue;
    // The values are matched to the members of AppRow by position. Most are strings, so a changed
    // member order would still compile and put text in the wrong field.
    a.rows.push_back(AppRow{MemberText(el, "id"), MemberText(el, "name"), MemberText(el, "state"),
                            MemberText(el, "installed"), MemberText(el, "latest"), MemberInt(el, "saved_in"),
                            MemberText(el, "after")});
  }
  for (const Json& el : MemberArray(v, "offers")) {
    if (!el.is_object() || MemberText(el, "id").empty()) continue;
    a.offers.push_back(AppOffer{MemberText(el, "id"), MemberTextList(el, "with"), AnyNumber64(el, "download_bytes")});
  }
  a.installed = MemberTextList(v, "installed");
  a.probed_at = MemberText(v, "probed_at");
  a.probe_failed = MemberBool(v, "probe_failed");
  // Without the object test, a JSON null would become a blank but present operation, because
  // ParseAppOperation returns a default for it.
  if (auto o = v.find("operation"); o != v.end() && o->is_object()) a.operation = ParseAppOperation(*o);
  // An empty array gives a present, empty list; a missing or wrongly typed value leaves the
  // optional unset.
  if (auto o = v.find("operations"); o != v.end() && o->is_array()) {
    std::vector<AppOperation> ops;
    for (const Json& el : *o) {
      if (el.is_object()) ops.push_back(ParseAppOperation(el));
    }
    a.operations = std::move(ops);
  }
  if (auto o = v.find("last_operation"); o != v.end() && o->is_object()) a.last_operation = ParseAppOperation(*o);
  a.current_version = MemberInt(v, "current_version");
  const Json& snaps = MemberObject(v, "snapshots");
  for (auto it = snaps.begin(); it != snaps.end(); ++it) {
    auto num = KeyNumber(it.key());
    // A key without a usable 32-bit number is skipped together with its value.
    if (!num) continue;
    SnapshotApps s;
    const Json& val = it.value();
    // A value that is not an object still gets an entry, with known false and no apps.
    if (val.is_object()) {
      auto k = val.find("known");
      // The type is tested before get, which throws on a value that is not a boolean.
      s.known = k != val.end() && k->is_boolean() && k->get<bool>();
      s.apps = MemberTextList(val, "apps");
    }
    // Keys such as "7" and "07" give the same number; the one visited later replaces the earlier.
    a.snapshots[*num] = std::move(s);
  }
  a.unsaved = MemberTextList(v, "unsaved");
  const Json& setup = MemberObject(v, "setup");
  // Four booleans matched by position, so the order here must follow SetupState.
  a.setup = SetupState{MemberBool(setup, "apps_installed"), MemberBool(setup, "snapshot_saved"),
                       MemberBool(setup, "machine_started"), MemberBool(setup, "hidden")};
  a.capable = MemberBool(v, "capable");
  return a;
}

AppCatalog ParseAppCatalog(const Json& v) {
  AppCatalog c;
  if (!v.is_object()) return c;
  for (const Json& el : MemberArray(v, "categories")) {
    // Unlike the rows and offers above, categories and catalog apps are kept even when their id is
    // empty.
    if (el.is_object()) c.categories.push_back(CatalogCategory{MemberText(el, "id"), MemberText(el, "name")});
  }
  for (const Json& el : MemberArray(v, "apps")) {
    if (!el.is_object()) continue;
    CatalogApp app;
    app.id = MemberText(el, "id");
    app.name = MemberText(el, "name");
    app.category = MemberText(el, "category");
    app.summary = MemberText(el, "summary");
    app.description = MemberText(el, "description");
    app.download = MemberText(el, "download");
    app.requires_ = MemberTextList(el, "requires");
    app.gpu = MemberBool(el, "gpu");
    app.launch = MemberBool(el, "launch");
    app.port = MemberInt(el, "port");
    app.homepage = MemberText(el, "homepage");
    app.logo = MemberText(el, "logo");
    app.logo_path = MemberText(el, "logo_path");
    c.apps.push_back(std::move(app));
  }
  c.revision = MemberText(v, "revision");
  return c;
}

}  // namespace pelora::linux_client::apps
