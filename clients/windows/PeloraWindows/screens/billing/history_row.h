// One row of the credit history card and the reader of the credit reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "PeloraWindows/orchestrator/credit_records.h"

namespace pelora::linux_client::credit {

// A top-up or an invoice; texts UTF-8.
struct HistoryRow {
  std::string id;
  int64_t at = 0;  // the history is ordered by it
  std::string kind;
  std::string details;
  std::string status;
  int64_t charged_cents = 0;
  int64_t amount_cents = 0;
  std::string currency = "usd";
  std::string url;  // the invoice document; empty for a top-up
  bool operator==(const HistoryRow&) const = default;
};

}  // namespace pelora::linux_client::credit

namespace pelora::orchestrator {
// The credit record of a GET /v1/orgs/{org}/credit body; none for "" or a
// body that is not a JSON object.
std::optional<pelora::linux_client::credit::Credit> ParseCreditReply(const std::wstring& text);
}  // namespace pelora::orchestrator
