// Request bodies of the People page's actions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelora::orchestrator {

// {"role":"member"} for a current "owner", else {"role":"owner"}.
std::string MakeRoleBody(std::string_view currentRole);
// {"workspace_ids":[...]} in the given order.
std::string MakeWorkspaceIdsBody(const std::vector<std::string>& ids);
// {"email":...,"role":...,"workspace_ids":[...]}, the ids left out for an owner.
std::string MakeInviteBody(const std::string& email, const std::string& role, const std::vector<std::string>& ids);
// {"subs":[...]} in the given order.
std::string MakeSubsBody(const std::vector<std::string>& subs);

}  // namespace pelora::orchestrator
