// The reader of the credit reply; the history card's row is a credit record
// (orchestrator/credit_records.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "PeloraWindows/orchestrator/credit_records.h"

namespace pelora::orchestrator {
// The credit record of a GET /v1/orgs/{org}/credit body; none for "" or a
// body that is not a JSON object.
std::optional<pelora::linux_client::credit::Credit> ParseCreditReply(const std::wstring& text);
}  // namespace pelora::orchestrator
