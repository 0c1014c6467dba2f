// pelora_jobs and pelora_job_log: the workspace's jobs, and what one job has
// printed, read live from its running machine over SSH or else from the
// service's stored copy, always saying which and how old.
#pragma once

#include <optional>
#include <string>

#include "cli/context.h"
#include "cli/mcp/exec.h"
#include "cli/mcp/mcp.h"

namespace pelora::cli {

struct Job;
struct JobLogTail;

// The log file of a job on its machine.
std::string jobLogPath(const std::string& jobID);
std::string mcpJobLogHeader(const Job& job);
std::string mcpJobLogFromMachine(const Job& job, const McpRun& run);
std::string mcpJobLogFromService(const Job& job, const JobLogTail& tail);
// The job's machine when it is running; none otherwise.
std::optional<McpBox> mcpJobBox(const Context& ctx, const Job& job, const Workstation& ws);
// Never fails: a weaker answer when the machine and the stored copy fail.
void mcpJobLogAnswer(const Context& ctx, const Job& job, const Workstation& ws, McpToolResult& out);
// The pelora_job_log tool.
Error mcpJobLog(const Context& ctx, const McpArgs& args, McpToolResult& out);

}  // namespace pelora::cli
