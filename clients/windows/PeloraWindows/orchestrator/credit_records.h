#pragma once
// An organization's prepaid credit (GET /v1/orgs/{org}/credit) and the
// machine-limit refusal of a machine start or resume.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace pelora::linux_client {

namespace credit {

struct Tier {
  int32_t level = 0;
  int32_t machines_at_once = 0;
  int64_t credit_per_30_days_cents = 0;
  int64_t need_paid_cents = 0;
  int32_t need_days = 0;
};

struct AutoRecharge {
  int64_t threshold_cents = 0;
  int64_t amount_cents = 0;
};

struct RechargeStopped {
  std::string reason;
  int64_t at = 0;
  int64_t credit_cents = 0;
  std::string payment_intent;
};

struct TopUp {
  std::string id;
  int64_t credit_cents = 0;
  int64_t total_cents = 0;
  std::string source;
  int64_t created = 0;
};

struct Credit {
  int64_t available_cents = 0;
  int64_t credit_cents = 0;
  int64_t drawn_cents = 0;
  std::optional<AutoRecharge> auto_recharge;
  std::optional<RechargeStopped> recharge_stopped;
  Tier tier;
  std::optional<Tier> next;
  std::vector<Tier> ladder;
  int64_t paid_cents = 0;
  int64_t first_paid_at = 0;
  int64_t added_30_days_cents = 0;
  int64_t room_cents = 0;
  std::vector<TopUp> top_ups;  // newest first
  int64_t out_of_credit_since = 0;
};

std::optional<Credit> ParseCredit(std::string_view body);
Tier ParseTier(const nlohmann::json& v);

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

}  // namespace credit

struct RunningMachine {
  std::string name;
  std::string workspace;
  std::string workspace_id;
};

struct NextLimit {
  int32_t limit = 0;
  int64_t paid_cents = 0;
  int32_t days = 0;
};

struct MachineLimit {
  int32_t limit = 0;
  std::vector<RunningMachine> running_machines;
  std::optional<NextLimit> next;
};

// The account's capacity as a refused machine start reports it; the screens
// name it Capacity, the refusal reader MachineLimit.
using Capacity = MachineLimit;

std::optional<MachineLimit> ParseMachineLimit(int32_t status, std::string_view body);

}  // namespace pelora::linux_client
