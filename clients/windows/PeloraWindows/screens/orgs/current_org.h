// The rule that picks the current organization, and the search-box match of
// the apps catalogue. Pure functions; App's organization members use them.
#pragma once

#include <string>
#include <string_view>

#include "PeloraWindows/orchestrator/apps_records.h"
#include "PeloraWindows/orchestrator/orgs_records.h"

namespace pelora::util {

// The first that applies: the saved id while the list holds it; the hint;
// the list's default; the first listed organization; "". Ids in UTF-8.
std::string ResolveCurrentOrg(const std::string& saved, const std::string& hint,
                              const std::vector<pelora::linux_client::orgs::Org>& orgs,
                              const std::string& defaultOrgId);

// The query, trimmed and with A-Z lower-cased, occurs in the entry's name or
// summary (lower-cased the same way); an empty query matches everything.
bool MatchesQuery(const pelora::linux_client::apps::CatalogApp& entry, std::string_view query);

}  // namespace pelora::util
