// Saved environment versions of a workspace: records, endpoints and `env`.
#pragma once

#include <string>
#include <vector>

#include "cli/workspace.h"

namespace pelora::cli {

struct EnvVersion {
  int64_t version = 0;
  std::string snapshotID;
  int64_t sizeGB = 0, usedGB = 0;
  std::string description, createdAt;
  bool completed = false;
};
struct EnvListResponse {
  std::vector<EnvVersion> versions;
  int64_t retention = 0, current = 0;
};
// A version number sent either bare or as {"version": N}.
struct EnvPromotedVersion {
  int64_t value = 0;
};
struct EnvPromoteResponse {
  EnvPromotedVersion version;
  std::string note, description;
};
Error decodeJson(const json::Value& v, EnvVersion& out);
Error decodeJson(const json::Value& v, EnvListResponse& out);
Error decodeJson(const json::Value& v, EnvPromotedVersion& out);
Error decodeJson(const json::Value& v, EnvPromoteResponse& out);

Error listEnvs(const Context& ctx, const Workstation& ws, EnvListResponse& out);
Error promoteEnv(const Context& ctx, const std::string& description, const Workstation& ws, EnvPromoteResponse& out);
Error describeEnv(const Context& ctx, int64_t version, const std::string& description, const Workstation& ws,
                  EnvVersion& out);
// The `env` usage text (no line break at the end).
const std::string& envUsage();
Error parseEnvVersion(const std::string& text, int64_t& out);

}  // namespace pelora::cli
