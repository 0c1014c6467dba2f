// pelora_jobs and pelora_job_log.
#include "cli/jobs.h"
#include "cli/machines.h"
#include "cli/mcp/jobs_tools.h"
#include "cli/mcp/output.h"
#include "cli/mcp/tools.h"
#include "cli/spend.h"
#include "cli/ssh_config.h"
#include "cli/text.h"

namespace pelora::cli {

namespace {

// Any status other than these two counts as ended, including one this code does not know by name.
bool finalStatus(const std::string& status) { return status != "running" && status != "queued"; }

// Adds a newline only where text lacks one at its end, so a log that already ends in one gains no
// blank line. Empty text stays empty.
std::string endLine(const std::string& s) { return (!s.empty() && s.back() != '\n') ? s + "\n" : s; }

}  // namespace

std::string jobLogPath(const std::string& jobID) { return "/home/pelora/.pelora/jobs/" + jobID + ".log"; }

// Builds the structured list and the readable text from the same jobs. A failed listing is
// returned as an error, so "has no jobs" is said only when the list really came back empty.
Error mcpRenderJobs(const Context& ctx, const Workstation& ws, McpToolResult& out) {
  std::vector<Job> jobs;
  if (Error e = listJobs(ctx, ws, jobs)) return e;
  const std::string label = mcpWorkspaceName(ws);
  McpJobsOut data;
  data.workspace = label;
  for (const Job& j : jobs) {
    McpJobOut o;
    o.id = j.id;
    o.command = j.command;
    o.machine = j.machineName;
    o.status = j.status;
    o.exit_code = j.exitCode;
    o.running_seconds = j.runningSeconds;
    o.after = j.after;
    data.jobs.push_back(std::move(o));
  }
  if (jobs.empty()) {
    out.text = label + " has no jobs.";
  } else {
    std::string s = label + " has " + std::to_string(jobs.size()) + " job(s):\n";
    for (const Job& j : jobs) {
      s += "  " + j.id + " \u2014 " + shorten(j.command) + " on " + j.machineName + ", " + j.status;
      // Tests whether a code is present, not its value, so a job that ended with 0 still shows
      // "(exit 0)".
      if (j.exitCode) s += " (exit " + std::to_string(*j.exitCode) + ")";
      // Rounds seconds to the nearest minute: 89 gives 1 and 90 gives 2. A job with no running
      // time gets no duration at all.
      if (j.runningSeconds > 0) s += ", " + roughDuration((j.runningSeconds + 30) / 60);
      // The job it comes after matters only while this one is still waiting, so it is left out of
      // the text later; the structured data keeps it in any state.
      if (!j.after.empty() && j.status == "queued") s += ", after " + j.after;
      s += "\n";
    }
    out.text = s;
  }
  out.structured = structured(data);
  return {};
}

std::string mcpJobLogHeader(const Job& job) {
  std::string s = "Job " + job.id + " on " + job.machineName + " is " + job.status;
  if (job.exitCode) s += " (exit " + std::to_string(*job.exitCode) + ")";
  return s + ".\n";
}

// Used when the log was read over SSH just now, so unlike the stored copy it carries no age. The
// command in the truncated case points the reader to the full log.
std::string mcpJobLogFromMachine(const Job& job, const McpRun& run) {
  std::string s = mcpJobLogHeader(job);
  if (run.out.empty()) return s + "\nIt has printed nothing.\n";
  if (run.dropped > 0) {
    s += "\nThe last 64 KB of what it printed, read from the machine (`pelora job logs " + job.id +
         "` reads the whole of it):\n\n";
  } else {
    s += "\nWhat it printed, read from the machine:\n\n";
  }
  return s + endLine(run.out);
}

// Words the copy fetched from the service. The unreachable case is answered before the age is
// worked out, and the rest state the age because the job may have printed more since.
std::string mcpJobLogFromService(const Job& job, const JobLogTail& t) {
  std::string s = mcpJobLogHeader(job);
  if (!t.reachable)
    return s + "\nNothing it printed has reached us, and its machine cannot be reached from here either.\n";
  const std::string age = agePhrase(t.ageSeconds, t.final);
  if (t.tail.empty()) return s + "\nIt had printed nothing " + age + ".\n";
  s += t.truncated ? "\nThe end of what it printed, " + age + " (there is more of it on the machine):\n\n"
                   : "\nWhat it printed, " + age + ":\n\n";
  return s + endLine(t.tail);
}

// Any failure gives nullopt and its reason is dropped, because the caller has another source to
// try. mcpPickMachine refuses a machine that is not running, so such a job goes to the stored copy
// without an ssh attempt.
std::optional<McpBox> mcpJobBox(const Context& ctx, const Job& job, const Workstation& ws) {
  MachineList list;
  if (listMachines(ctx, ws, list)) return std::nullopt;
  McpBox box;
  if (mcpPickMachine(list.machines, job.machineName, ws, box)) return std::nullopt;
  return box;
}

// Tries the sources in order: the machine's own log file, then the service's stored tail, then a
// plain statement that neither was available. It returns no error, since the job is known by now
// and its status is worth reporting even without a log.
void mcpJobLogAnswer(const Context& ctx, const Job& job, const Workstation& ws, McpToolResult& out) {
  McpJobLogOut data;
  data.job = job.id;
  data.status = job.status;
  data.final = finalStatus(job.status);
  if (job.machineName.empty()) {
    out.text = mcpJobLogHeader(job) + "\nIt ran on no machine, so there is nothing to read.\n";
    out.structured = structured(data);
    return;
  }
  if (auto box = mcpJobBox(ctx, job, ws)) {
    McpRun run;
    // An Error is true on failure, so this needs both an ssh run that completed and a tail that
    // exited 0. A missing log file makes tail fail and falls through to the stored copy; data is
    // filled only inside the branch, so nothing of a failed read is left in it.
    if (!mcpSSH(ctx, "tail -c 65537 -- " + shellArg(jobLogPath(job.id)), nullptr, *box, run) && run.exitCode == 0) {
      data.tail = run.out;
      data.truncated = run.dropped > 0;
      data.reachable = true;
      out.text = mcpJobLogFromMachine(job, run);
      out.structured = structured(data);
      return;
    }
  }
  JobLogTail t;
  if (!fetchJobLog(ctx, job.id, ws, t)) {
    data.tail = t.tail;
    data.truncated = t.truncated;
    data.age_seconds = t.ageSeconds;
    // Replaces the value derived from the job's status with the one that came with the stored
    // tail, so that it matches the text beside it.
    data.final = t.final;
    data.reachable = t.reachable;
    out.text = mcpJobLogFromService(job, t);
    out.structured = structured(data);
    return;
  }
  out.text = mcpJobLogHeader(job) +
             "\nIts machine could not be reached and nothing it printed is stored here. `pelora job logs " + job.id +
             "` on a computer that can reach the machine reads the whole log.\n";
  out.structured = structured(data);
}

// The checks that can fail the call are all here: a missing id, an unknown workspace or a job that
// cannot be fetched. After that, trouble reaching the log becomes part of the answer.
Error mcpJobLog(const Context& ctx, const McpArgs& args, McpToolResult& out) {
  if (trimSpace(args.job).empty()) return newError("name the job \u2014 pelora_jobs lists them with their ids");
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  Job job;
  if (Error e = getJob(ctx, args.job, ws, job)) return e;
  mcpJobLogAnswer(ctx, job, ws, out);
  return {};
}

}  // namespace pelora::cli
