// Machines attached to a workspace and the price catalog of its region: the
// records, the service calls, and the disk report shared by `disk` and
// `machine disk`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/clock.h"
#include "cli/workspace.h"

namespace pelora::cli {

struct Machine {
  std::string id, name, sizeID, status;
  int64_t storageGB = 0, homeUsedGB = 0, homeFilesystemGB = 0;
  std::optional<std::string> homeUsageAt;
  int64_t envVersion = 0;
  bool screenOn = false;
  std::string noCapacityReason;
  std::optional<std::string> nextAttemptAt;
};
struct MachineView {
  Machine machine;
  std::optional<RuntimeStatus> runtime;
  std::optional<SSHAccess> ssh;
  std::string envState;
  std::optional<std::string> waitUntil;
};
struct MachineList {
  std::vector<MachineView> machines;
  int64_t limit = 0;
};
struct CatalogSize {
  std::string id, gpu, vram_label, ram_label;
  int64_t hourly_cents = 0;
  double hourly_usd = 0;
  bool available = false;
};
struct CatalogResponse {
  CatalogSize base;
  std::vector<CatalogSize> sizes;
  int64_t minDiskGB = 0;
  double storageCentsPerGBMonth = 0, sharedCentsPerGBMonth = 0;
  bool workspaceAlwaysOn = false;
};

Error decodeJson(const json::Value& v, Machine& out);
Error decodeJson(const json::Value& v, MachineView& out);
Error decodeJson(const json::Value& v, MachineList& out);
Error decodeJson(const json::Value& v, CatalogSize& out);
Error decodeJson(const json::Value& v, CatalogResponse& out);

Error listMachines(const Context& ctx, const Workstation& ws, MachineList& out);
Error attachMachine(const Context& ctx, const std::string& name, const std::string& size, const Workstation& ws,
                    MachineView& out);
// action "pause" (180 s) or "resume" (20 s).
Error machineAction(const Context& ctx, const std::string& name, const std::string& action, const Workstation& ws);
Error deleteMachine(const Context& ctx, const std::string& name, const Workstation& ws);
Error fetchCatalog(const Context& ctx, const Workstation& ws, CatalogResponse& out);

// The machine whose name equals name exactly; none when the list fails.
std::optional<MachineView> machineNamed(const Context& ctx, const std::string& name, const Workstation& ws);

void printDiskUsage(const std::string& label, int64_t usedGB, int64_t volumeGB, int64_t storageGB, bool measured,
                    const CatalogResponse& catalog);

// " (next try in N min)", or empty without a time.
std::string nextTryIn(const std::optional<SystemTime>& next, SystemTime now);

// Parses a whole number of GB the way --disk takes it.
bool parseWholeNumber(const std::string& s, int64_t& out);

}  // namespace pelora::cli
