// Jobs: commands the service runs on a workspace's machines. Records,
// endpoints, `run` and `job`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/workspace.h"

namespace pelora::cli {

struct Job {
  std::string id, machineID, machineName, command, after, status;
  std::optional<int64_t> exitCode;
  std::string reason;
  int64_t runningSeconds = 0;
  bool done() const { return status == "succeeded" || status == "failed" || status == "canceled"; }
};
struct JobLogTail {
  std::string tail;
  bool truncated = false;
  int64_t ageSeconds = 0;
  bool final = false, reachable = false;
};
Error decodeJson(const json::Value& v, Job& out);
Error decodeJson(const json::Value& v, JobLogTail& out);

Error submitJob(const Context& ctx, const std::string& machine, const std::string& command, const std::string& input,
                const Workstation& ws, const std::string& after, Job& out);
Error getJob(const Context& ctx, const std::string& job, const Workstation& ws, Job& out);
Error listJobs(const Context& ctx, const Workstation& ws, std::vector<Job>& out);
Error cancelJob(const Context& ctx, const std::string& job, const Workstation& ws);
Error fetchJobLog(const Context& ctx, const std::string& job, const Workstation& ws, JobLogTail& out);

struct RunArgs {
  std::string command, machine, size, name;
  int64_t disk = 0;
  bool detach = false;
  std::string workspace, after;
};
Error parseRunArgs(const std::vector<std::string>& words, RunArgs& out);

// 0s, 45s, 1m30s, 2m0s, 1h0m5s.
std::string jobDuration(int64_t seconds);
// "which is all of it — the job has ended", "as of 5 minutes ago", ...
std::string agePhrase(int64_t ageSeconds, bool final);
// The remote command that prints a job's log ("tail -n +1 [-f] '<path>'").
std::string jobLogCommand(const std::string& jobID, bool follow);

}  // namespace pelora::cli
