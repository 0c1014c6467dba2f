// Request bodies of the People page's actions.
#pragma once

#include <string>
#include <string_view>

namespace pelora::orchestrator {

// {"role":"member"} for a current "owner", else {"role":"owner"}.
std::string MakeRoleBody(std::string_view currentRole);

}  // namespace pelora::orchestrator
