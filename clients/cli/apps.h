// Applications from the service's catalog on a workspace: records,
// endpoints and the `apps` command.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/workspace.h"

namespace pelora::cli {

// Gives the `apps` command its records and the calls that fill them. Each record has a decodeJson
// overload that reads it from a JSON value, and each endpoint call hands its record back through
// the trailing `out` while the returned Error tests true on failure. Members carry defaults, so a
// fresh record reads as empty.
struct AppCategory {
  std::string id, name;
};
struct AppCatalogApp {
  std::string id, name, category, summary, download;
  // The trailing underscore is needed because `requires` is a keyword from C++20 on.
  std::vector<std::string> requires_;
};
struct AppCatalog {
  std::vector<AppCategory> categories;
  std::vector<AppCatalogApp> apps;
  std::string revision;
  // The catalog name of an id, or the id itself.
  std::string name(const std::string& id) const;
};
struct AppRow {
  std::string id, name, state, installed, latest;
  int64_t savedIn = 0;
  std::string after;
};
struct AppOperation {
  std::string id, verb, status;
  std::vector<std::string> apps, plan;
  std::string current;
  std::map<std::string, int64_t> results;
  std::vector<std::string> skipped;
  // Optional so that an exit code of 0 stays distinct from having none.
  std::optional<int64_t> exitCode;
  int64_t downloadBytes = 0;
  bool cancelRequested = false;
  std::string createdAt;
  std::optional<std::string> finishedAt;
  std::string logTail;
  bool logTruncated = false;
  // An exact match on two words: a default record's empty status, or any other word, is not
  // active. cancelRequested plays no part, so a "running" operation with it set still counts as
  // active.
  bool active() const { return status == "queued" || status == "running"; }
};
struct AppSnapshot {
  bool known = false;
  std::vector<std::string> apps;
};
struct AppSetup {
  bool appsInstalled = false, snapshotSaved = false, machineStarted = false;
};
struct ApplicationsView {
  std::vector<AppRow> rows;
  std::vector<std::string> installed;
  bool probeFailed = false;
  std::optional<AppOperation> operation;
  std::vector<AppOperation> operations;
  std::optional<AppOperation> lastOperation;
  int64_t currentVersion = 0;
  // String keys iterate in text order: "10" comes before "9".
  std::map<std::string, AppSnapshot> snapshots;
  std::vector<std::string> unsaved;
  AppSetup setup;
  bool capable = false;
};
// The type of `out` picks the overload, so a new record needs its own here before it can be
// decoded.
Error decodeJson(const json::Value& v, AppCategory& out);
Error decodeJson(const json::Value& v, AppCatalogApp& out);
Error decodeJson(const json::Value& v, AppCatalog& out);
Error decodeJson(const json::Value& v, AppRow& out);
Error decodeJson(const json::Value& v, AppOperation& out);
Error decodeJson(const json::Value& v, AppSnapshot& out);
Error decodeJson(const json::Value& v, AppSetup& out);
Error decodeJson(const json::Value& v, ApplicationsView& out);

Error fetchAppCatalog(const Context& ctx, const std::string& region, AppCatalog& out);
Error listApplications(const Context& ctx, const Workstation& ws, ApplicationsView& out);
// `verb` and `requestID` are both strings, so swapping them still compiles.
Error startAppOperation(const Context& ctx, const std::string& verb, const std::vector<std::string>& apps,
                        const std::string& requestID, const Workstation& ws, AppOperation& out);
Error getAppOperation(const Context& ctx, const std::string& opID, const Workstation& ws, AppOperation& out);
Error cancelAppOperation(const Context& ctx, const std::string& opID, const Workstation& ws, AppOperation& out);

std::string appStateLabel(const AppCatalog* catalog, const AppRow& row);

// The `apps` usage text (no line break at the end).
const std::string& appsUsage();

}  // namespace pelora::cli
