// pelora_wait: the kinds, their checks and texts, and the loop.
#include <algorithm>
#include <cmath>

#include "cli/app_words.h"
#include "cli/apps.h"
#include "cli/envs.h"
#include "cli/jobs.h"
#include "cli/machines.h"
#include "cli/mcp/catalog.h"
#include "cli/mcp/output.h"
#include "cli/mcp/tools.h"
#include "cli/mcp/wait.h"
#include "cli/mcp/write.h"
#include "cli/spend.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {

namespace {

// The same 45 stands in mcpWaitSeconds and in the text of kKeepWaiting, so the three must change
// together.
constexpr auto kLongestWait = std::chrono::seconds(45);

// Added by mcpWaitLoop to an answer that is not done, so it follows a status text that already
// ends in a newline.
const char kKeepWaiting[] =
    "To keep waiting, call pelora_wait again; each call waits up to 45 seconds. Nothing brings this conversation "
    "back later, so do not promise to check on it afterwards \u2014 for something that takes longer than a few "
    "minutes, queue the next step with after and tell the customer they are emailed when a job ends.\n";

double secondsOf(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Supplies the real time, sleep and progress report to mcpWaitLoop, which reaches them only
// through this struct and so can run on other clocks.
McpWaitClock mcpRealWaitClock(const Context& ctx) {
  McpWaitClock c;
  c.now = [] { return std::chrono::steady_clock::now(); };
  // The result of waitFor is turned round because the loop goes on when sleep returns true and
  // stops when it returns false.
  c.sleep = [](const Context& ctx, std::chrono::steady_clock::duration d) { return !ctx.waitFor(d); };
  c.interval = pollInterval(std::chrono::seconds(2));
  // The context is captured by value, since this function object outlives the call that builds it.
  c.progress = [ctx](double progress, double total, const std::string& message) {
    mcpReportProgress(ctx, progress, total, message);
  };
  return c;
}

// Values from 1 to 45 are taken as given and everything else becomes 45, so 0, -3 and 60 all mean
// the longest wait, not an immediate return.
std::chrono::seconds mcpWaitSeconds(int64_t seconds) {
  if (seconds >= 1 && seconds <= 45) return std::chrono::seconds(seconds);
  return kLongestWait;
}

// Runs the check until it reports done, the time is up or the sleep is cut short. The last two are
// no errors: they answer with the latest text and done as false.
Error mcpWaitLoop(const Context& ctx, const std::string& kind, std::chrono::steady_clock::duration duration,
                  const McpWaitCheck& check, const McpWaitClock& clock, McpToolResult& out) {
  const auto start = clock.now();
  const auto deadline = start + duration;
  std::string text;
  bool done = false;
  for (;;) {
    // The check comes before the deadline test, so there is at least one, and one more after the
    // final sleep. An error from it ends the wait at once, with no retry and out left untouched.
    if (Error e = check(ctx, done, text)) return e;
    if (done) break;
    const auto now = clock.now();
    if (now >= deadline) break;
    // Progress is reported only when another sleep follows. The status texts end in a newline for
    // the final answer, which is trimmed off here.
    if (clock.progress) clock.progress(secondsOf(now - start), secondsOf(duration), trimSpace(text));
    // The sleep is cut to the time left: with a 2 second interval and 45 seconds in all, the sleep
    // begun at 44 lasts 1 second.
    if (!clock.sleep(ctx, std::min<std::chrono::steady_clock::duration>(clock.interval, deadline - now))) break;
  }
  McpWaitOut data;
  data.for_ = kind;
  data.done = done;
  // Rounds to the nearest whole second, so 44.4 becomes 44 and 2.5 becomes 3.
  data.waited_seconds = static_cast<int64_t>(std::floor(secondsOf(clock.now() - start) + 0.5));
  data.message = done ? text : text + kKeepWaiting;
  out.text = data.message;
  out.structured = structured(data);
  return {};
}

// Seconds are rounded to the nearest minute before they are put in words: 89 gives (89 + 30) / 60
// = 1 and 90 gives 2.
std::string mcpWaitDuration(int64_t runningSeconds) {
  if (runningSeconds < 60) return "under a minute";
  return roughDuration((runningSeconds + 30) / 60);
}

// Sets the text on every path and returns true when waiting longer is pointless, which is not the
// same as success. A status not named in the branches below is treated as queued.
bool mcpWaitJobText(const std::string& id, const std::string& machine, const std::string& status,
                    const std::string& reason, const std::string& after, std::optional<int64_t> exitCode,
                    int64_t runningSeconds, const std::string& machineStatus, std::string& text) {
  if (status == "failed") {
    // With an exit code, the program ran and ended by itself, so the reader is sent to its log.
    // Without one, the reason is all there is to tell, with a stock phrase if that is empty too.
    if (exitCode) {
      text = "Job " + id + " exited " + std::to_string(*exitCode) + " on " + machine + " after " +
             mcpWaitDuration(runningSeconds) + ". pelora_job_log has what it printed.\n";
    } else {
      text = "Job " + id + " on " + machine +
             " failed without exiting on its own: " + (reason.empty() ? std::string("it did not finish") : reason) +
             ".\n";
    }
    return true;
  }
  if (status == "running") {
    text = "Job " + id + " is still running on " + machine + ", " + mcpWaitDuration(runningSeconds) + " so far.\n";
    return false;
  }
  if (status == "canceled") {
    text = "Job " + id + " was cancelled.\n";
    return true;
  }
  if (status == "succeeded") {
    text = "Job " + id + " finished on " + machine + " after " + mcpWaitDuration(runningSeconds) +
           ". pelora_job_log has what it printed.\n";
    return true;
  }
  // A queued job on a machine that is neither running nor starting will not move by itself, so the
  // wait ends and says what to do. An empty machine status means it is not known, and the wait
  // goes on.
  if (!machineStatus.empty() && machineStatus != "running" && machineStatus != "provisioning") {
    text = "Job " + id + " is queued on " + machine + ", which is " + machineStatus +
           ", so it does not start until the machine is resumed with pelora_resume_machine.\n";
    return true;
  }
  if (!after.empty()) {
    text = "Job " + id + " is queued on " + machine + " and starts once job " + after + " succeeds.\n";
  } else {
    text = "Job " + id + " is queued on " + machine + " and has not started yet.\n";
  }
  return false;
}

// Only "provisioning" keeps the wait going. Any other status, even one not listed here, ends it
// and is quoted as it came, so an unfamiliar status cannot use up the whole wait.
bool mcpWaitMachineText(const std::string& name, const std::string& status, std::string& text) {
  if (status == "running") {
    text = name + " is running.\n";
  } else if (status == "no_capacity") {
    text = name + " could not start: there is no capacity for its size right now.\n";
  } else if (status == "provisioning") {
    text = name + " is still starting.\n";
    return false;
  } else {
    text = name + " is " + status + ".\n";
  }
  return true;
}

// Decisions rest on status, while state is the longer wording from mcpWorkspaceState. A workspace
// paused for lack of credit thus ends the wait with the explanation, not just "paused".
bool mcpWaitWorkspaceText(const std::string& label, const std::string& status, const std::string& state,
                          std::string& text) {
  if (status == "running") {
    text = label + " is running.\n";
  } else if (status == "provisioning") {
    text = label + " is still starting.\n";
    return false;
  } else if (status == "pending_payment") {
    text = label + " has never started: it is waiting for payment, which is finished in a browser.\n";
  } else {
    text = label + " is " + state + ".\n";
  }
  return true;
}

// The catalog may be null, in which case the current application is shown by its raw id.
std::string mcpWaitAppsStill(const std::string& label, const std::string& verb, const std::vector<std::string>& plan,
                             const std::string& current, const AppCatalog* catalog) {
  std::string s =
      "Still " + toLowerAscii(appVerbWords(verb).participle) + " " + appPlanLine(plan, catalog) + " on " + label;
  if (!current.empty()) s += ", on " + (catalog ? catalog->name(current) : current) + " now";
  return s + ".\n";
}

// Sorts a copy, newest first, so the order of the list does not matter. Versions 3 (completed) and
// 5 (not completed) give 5 and false; an empty list gives 0 and false.
void mcpNewestSnapshot(const std::vector<EnvVersion>& versions, int64_t& version, bool& completed) {
  std::vector<EnvVersion> sorted = versions;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const EnvVersion& a, const EnvVersion& b) { return a.version > b.version; });
  version = sorted.empty() ? 0 : sorted.front().version;
  completed = !sorted.empty() && sorted.front().completed;
}

bool mcpWaitSnapshotText(const std::string& label, int64_t version, bool completed, std::string& text) {
  // Version 0 is how mcpNewestSnapshot reports an empty list. Nothing is on its way then, so the
  // wait ends.
  if (version == 0) {
    text = label + " has no saved snapshot, and none is being saved.\n";
    return true;
  }
  if (completed) {
    text = "Snapshot v" + std::to_string(version) + " of " + label +
           " is saved. Machines attached from now on start from it.\n";
    return true;
  }
  text = "Snapshot v" + std::to_string(version) + " of " + label + " is still being saved.\n";
  return false;
}

// Resolves the target once, then builds a check that fetches its state afresh on every turn of
// mcpWaitLoop. A bad argument therefore fails before any waiting starts.
Error mcpWait(const Context& ctx, const McpArgs& args, McpToolResult& out) {
  const auto duration = mcpWaitSeconds(args.seconds);
  const std::string& kind = args.for_;
  McpWaitCheck check;
  Workstation ws;
  if (kind == "job") {
    if (args.job.empty()) return newError("say which job to wait for, by the id pelora_jobs lists");
    if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
    check = [ws, args](const Context& c, bool& done, std::string& text) -> Error {
      Job job;
      if (Error e = getJob(c, args.job, ws, job)) return e;
      std::string machineStatus;
      // The machine is looked up only for a queued job, the one case here where its status changes
      // the text. If it is not found, the status stays empty and the wait continues.
      if (job.status == "queued") {
        if (auto m = machineNamed(c, job.machineName, ws)) machineStatus = m->machine.status;
      }
      done = mcpWaitJobText(job.id, job.machineName, job.status, job.reason, job.after, job.exitCode,
                            job.runningSeconds, machineStatus, text);
      return {};
    };
  } else if (kind == "machine") {
    if (Error e = mcpMachineTarget(ctx, args, ws)) return e;
    check = [ws, args](const Context& c, bool& done, std::string& text) -> Error {
      MachineList list;
      if (Error e = listMachines(c, ws, list)) return e;
      for (const MachineView& m : list.machines) {
        // The name must match exactly, letter case included, unlike a workspace's name in
        // mcpWorkspace.
        if (m.machine.name == args.machine) {
          done = mcpWaitMachineText(args.machine, m.machine.status, text);
          return {};
        }
      }
      // This also ends a wait already under way if the machine disappears from the list between
      // two checks.
      return newError(mcpWorkspaceName(ws) + " has no machine called " + args.machine);
    };
  } else if (kind == "workspace") {
    if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
    check = [ws](const Context& c, bool& done, std::string& text) -> Error {
      WorkstationView fresh;
      if (Error e = getWorkstation(c, ws, fresh)) return e;
      // The label comes from the workspace resolved at the start, but status and state come from
      // the fresh reading; using ws for them would repeat the old state until the deadline.
      done = mcpWaitWorkspaceText(mcpWorkspaceName(ws), fresh.workstation.status, mcpWorkspaceState(fresh.workstation),
                                  text);
      return {};
    };
  } else if (kind == "snapshot") {
    if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
    check = [ws](const Context& c, bool& done, std::string& text) -> Error {
      EnvListResponse envs;
      if (Error e = listEnvs(c, ws, envs)) return e;
      int64_t version = 0;
      bool completed = false;
      mcpNewestSnapshot(envs.versions, version, completed);
      done = mcpWaitSnapshotText(mcpWorkspaceName(ws), version, completed, text);
      return {};
    };
  } else if (kind == "applications") {
    if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
    // Fetched once, outside the check, and shared by pointer so that copies of the check do not
    // copy the catalog.
    auto catalog = std::make_shared<AppCatalog>();
    // An Error counts as true when it holds a failure, hence the negation. A failed fetch does not
    // stop the wait; it only costs the readable names.
    const bool haveCatalog = !fetchAppCatalog(ctx, ws.region, *catalog);
    check = [ws, args, catalog, haveCatalog](const Context& c, bool& done, std::string& text) -> Error {
      ApplicationsView apps;
      if (Error e = listApplications(c, ws, apps)) return e;
      if (!apps.operations.empty()) {
        // Only the first operation is described, but the wait is done only once the list of
        // operations is empty.
        const AppOperation& op = apps.operations.front();
        done = false;
        text =
            mcpWaitAppsStill(mcpWorkspaceName(ws), op.verb, op.plan, op.current, haveCatalog ? catalog.get() : nullptr);
        return {};
      }
      // With nothing left to do, the answer is the full applications text. Only the text is kept,
      // because mcpWaitLoop builds the structured part itself.
      McpToolResult full;
      if (Error e = mcpApplications(c, args, full)) return e;
      done = true;
      text = full.text;
      return {};
    };
  } else {
    return newError("say what to wait for: one of " + joinStrings(mcpWaitKinds(), ", "));
  }
  return mcpWaitLoop(ctx, kind, duration, check, mcpRealWaitClock(ctx), out);
}

}  // namespace pelora::cli
