/*
 * Plain value types with the functions that fill them from JSON. Applications is the root record
 * and holds the others by value, with AppOperation serving for the current, listed and last runs
 * alike; AppCatalog stands apart with its own categories and apps. An optional member marks
 * something that was not sent, as distinct from zero or an empty list.
 */
#pragma once
// A workspace's applications (GET /v1/workspaces/{ws}/applications), one
// install or update run, and the application catalog (GET /v1/catalog/apps).
// The readers never fail: a value that is not an object gives the default.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelora::linux_client::apps {

// Filled by position in ParseApplications, so members must keep this order; AppOffer and
// SetupState depend on theirs in the same way.
struct AppRow {
  std::string id;
  std::string name;
  std::string state;
  std::string installed;
  std::string latest;
  int32_t saved_in = 0;
  std::string after;
};

struct AppOffer {
  std::string id;
  std::vector<std::string> with;
  int64_t download_bytes = 0;
};

struct SnapshotApps {
  // Becomes true only for a JSON true. While false, an empty apps list may just mean that nothing
  // usable was sent.
  bool known = false;
  std::vector<std::string> apps;
};

struct AppOperation {
  std::string id;
  std::string verb;
  std::string status;
  std::vector<std::string> apps;
  std::vector<std::string> plan;
  std::string current;
  // Holds only the entries whose JSON value was a number, clamped to 32 bits.
  std::map<std::string, int32_t> results;
  std::vector<std::string> skipped;
  std::optional<int32_t> exit_code;
  int64_t download_bytes = 0;
  bool cancel_requested = false;
  std::string created_at;
  std::string finished_at;
  std::string log_tail;
  bool log_truncated = false;
};

struct SetupState {
  bool apps_installed = false;
  bool snapshot_saved = false;
  bool machine_started = false;
  bool hidden = false;
};

struct Applications {
  std::vector<AppRow> rows;
  std::vector<AppOffer> offers;
  std::vector<std::string> installed;
  std::string probed_at;
  bool probe_failed = false;
  std::optional<AppOperation> operation;
  // Unset when no array was sent, empty when the array had no objects.
  std::optional<std::vector<AppOperation>> operations;
  std::optional<AppOperation> last_operation;
  int32_t current_version = 0;
  // Keyed by the number at the start of the JSON key and therefore sorted by number, not by text.
  std::map<int32_t, SnapshotApps> snapshots;
  std::vector<std::string> unsaved;
  SetupState setup;
  bool capable = false;
};

struct CatalogCategory {
  std::string id;
  std::string name;
};

struct CatalogApp {
  std::string id;
  std::string name;
  std::string category;
  std::string summary;
  std::string description;
  std::string download;
  // The underscore is needed because requires is a keyword from C++20 on.
  std::vector<std::string> requires_;  // JSON "requires"
  bool gpu = false;
  bool launch = false;
  int32_t port = 0;
  std::string homepage;
  std::string logo;
  std::string logo_path;
};

struct AppCatalog {
  std::vector<CatalogCategory> categories;
  std::vector<CatalogApp> apps;
  std::string revision;
};

Applications ParseApplications(const nlohmann::json& v);
AppOperation ParseAppOperation(const nlohmann::json& v);
AppCatalog ParseAppCatalog(const nlohmann::json& v);

}  // namespace pelora::linux_client::apps
