// The twenty write tools: the entry and dispatch, the confirmations, and the
// workspace, machine, job and environment tools.
#include <map>

#include "cli/api.h"
#include "cli/envs.h"
#include "cli/jobs.h"
#include "cli/machines.h"
#include "cli/mcp/apps_tools.h"
#include "cli/mcp/budget.h"
#include "cli/mcp/people.h"
#include "cli/mcp/tools.h"
#include "cli/mcp/write.h"
#include "cli/money.h"
#include "cli/orgs.h"
#include "cli/settings.h"
#include "cli/spend.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {

namespace {

// Runs the tools that change something on the account: a tool's name picks a handler from a table,
// and the handler turns the assistant's arguments into service requests and a message to pass on.
// The handlers in this file share one order: resolve the workspace or organization, make the
// change, then fill the result record. Any failure returns at once as an Error, and the record is
// then dropped. The two deletions also refuse until the confirm argument names what is to go. The
// functions after the handlers hold the shared checks, the price quote and the longer wordings.
std::string checkoutAddress(const Workstation& ws) { return dashboardAddress() + "/checkout/" + ws.id; }

using WriteTool = Error (*)(const Context&, const McpArgs&, McpCommandResult&);

// The status the service gives the new workspace decides the wording: pending_payment means
// nothing runs until checkout, so the message carries the checkout address and no price.
Error createWorkspaceTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  OrgView org;
  if (Error e = mcpOrg(ctx, args.organization, McpOrgMode::Owned, org)) return e;
  Workstation ws;
  if (Error e = createWorkstation(ctx, args.name, org.id, ws)) return e;
  const std::string label = mcpWorkspaceName(ws);
  std::string text;
  if (ws.status == "pending_payment") {
    text = label + " exists and is not running: nothing has started and nothing is billing yet.\n" +
           "Payment is set up in a browser, at " + checkoutAddress(ws) +
           " \u2014 opening it is the whole of it for an account that already pays.\n";
  } else {
    text = label + " is starting. It takes about a minute.\n";
    CatalogResponse catalog;
    // An Error tests true on failure, so the price is added only when the catalogue arrives. A
    // failed fetch is not returned: the workspace already exists by now, and an error here would
    // read as if creating it had failed.
    if (!fetchCatalog(ctx, ws, catalog)) {
      text += "It bills " + hourlyRate(catalog.base) +
              " an hour while it runs, and it pauses itself when nobody is using it. Machines attached to it bill "
              "separately, while they run.\n";
    }
  }
  out.workspace = label;
  out.organization = org.name;
  out.state = ws.status;
  out.message = text;
  return {};
}

Error renameWorkspaceTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  // Trimmed before the test, so a name of spaces alone is refused without any request, and the
  // trimmed form is what gets stored and reported.
  const std::string name = trimSpace(args.name);
  if (name.empty()) return newError("say what to call it");
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  if (Error e = renameWorkstation(ctx, name, ws)) return e;
  out.workspace = name;
  out.state = ws.status;
  out.message = mcpRenamedWorkspace(mcpWorkspaceName(ws), name, ws.slug);
  return {};
}

Error deleteWorkspaceTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  // The label is needed before the deletion: it is the text that confirm has to match, and it
  // names the workspace in the final message.
  const std::string label = mcpWorkspaceName(ws);
  if (Error e = mcpConfirmedWorkspace(label, args.confirm)) return e;
  if (Error e = deleteWorkstation(ctx, ws)) return e;
  out.workspace = label;
  out.state = "deleted";
  out.message = label +
                " is gone: its desktop, its disk, every machine that was attached to it and its shared folder. Its "
                "address does not come back.\n";
  return {};
}

Error pauseWorkspaceTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  if (Error e = mcpNotUnderThePaywall(ws)) return e;
  const std::string label = mcpWorkspaceName(ws);
  // A workspace that is already paused gets no second pause request, but its machines are still
  // looked up below, because they run and bill independently of it.
  const bool already = ws.status == "paused";
  if (!already) {
    if (Error e = pauseWorkspace(ctx, ws)) return e;
  }
  const std::vector<std::string> running = runningMachineNames(ctx, ws);
  out.workspace = label;
  out.state = "paused";
  out.message = already ? mcpWorkspaceAlreadyPaused(label, running) : mcpPausedWorkspace(label, running);
  return {};
}

// Three cases are told apart in order: already running sends nothing, a recorded stop reason
// becomes an error that explains it, and only a workspace with neither is woken. The running test
// comes first, so a stop reason does not matter for a workspace that is up.
Error resumeWorkspaceTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  if (Error e = mcpNotUnderThePaywall(ws)) return e;
  const std::string label = mcpWorkspaceName(ws);
  if (ws.status == "running") {
    out.message = label + " is already running, so nothing was started and nothing new is being charged.\n";
  } else {
    if (!ws.stopReason.empty()) return workspaceStoppedErrorFor(ctx, label, ws.stopReason, ws);
    if (Error e = wake(ctx, ws)) return e;
    out.message = label + " is starting, and bills from the minute it runs. It takes a couple of minutes to come up.\n";
  }
  out.workspace = label;
  out.state = "running";
  return {};
}

// The message and the quote use the machine record filled in by attachMachine, not the arguments,
// so the name, size and disk reported are those of the machine that was made.
Error attachMachineTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  MachineView m;
  if (Error e = attachMachine(ctx, args.name, args.size, ws, m)) return e;
  const std::string label = mcpWorkspaceName(ws);
  out.workspace = label;
  out.machine = m.machine.name;
  out.state = "provisioning";
  out.message = m.machine.name + " is starting on " + m.machine.sizeID + " in " + label +
                ". It takes a couple of minutes to come up.\n" +
                mcpQuote(ctx, m.machine.sizeID, m.machine.storageGB, ws);
  return {};
}

Error pauseMachineTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  Workstation ws;
  // This settles the workspace and that a machine was named, not that the machine exists; an
  // unknown name is left for machineAction to deal with.
  if (Error e = mcpMachineTarget(ctx, args, ws)) return e;
  if (Error e = machineAction(ctx, args.machine, "pause", ws)) return e;
  out.workspace = mcpWorkspaceName(ws);
  out.machine = args.machine;
  out.state = "paused";
  out.message = args.machine +
                " is paused. What is installed on it is kept, and its disk still bills \u2014 deleting the machine is "
                "what ends that.\n";
  return {};
}

Error resumeMachineTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  Workstation ws;
  if (Error e = mcpMachineTarget(ctx, args, ws)) return e;
  if (Error e = machineAction(ctx, args.machine, "resume", ws)) return e;
  std::string text = args.machine + " is starting again. It takes a couple of minutes.\n";
  // The quote is an extra: when the machine can't be found again after the resume, the message
  // goes out without a price and the call still succeeds.
  if (auto m = machineNamed(ctx, args.machine, ws)) text += mcpQuote(ctx, m->machine.sizeID, m->machine.homeUsedGB, ws);
  out.workspace = mcpWorkspaceName(ws);
  out.machine = args.machine;
  out.state = "provisioning";
  out.message = text;
  return {};
}

Error deleteMachineTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  // The confirmation compares two arguments, so it can run before any request. With no machine
  // named it lets the call through, and mcpMachineTarget then answers with the names to choose
  // from.
  if (Error e = mcpConfirmed(args)) return e;
  Workstation ws;
  if (Error e = mcpMachineTarget(ctx, args, ws)) return e;
  if (Error e = deleteMachine(ctx, args.machine, ws)) return e;
  out.workspace = mcpWorkspaceName(ws);
  out.machine = args.machine;
  out.state = "deleted";
  out.message = args.machine + " is gone, and so is its disk. Anything in the shared folder is untouched.\n";
  return {};
}

Error submitJobTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  Workstation ws;
  if (Error e = mcpMachineTarget(ctx, args, ws)) return e;
  Job job;
  if (Error e = submitJob(ctx, args.machine, args.command, args.stdin_, ws, trimSpace(args.after), job)) return e;
  // The message takes the predecessor from the returned job, not from the argument, so it
  // describes the dependency as the service recorded it.
  std::string text = mcpSubmittedJob(job.id, job.status, args.machine, job.after);
  // A job can be submitted to a machine that is not running, and the caller would otherwise expect
  // it to start. The note is left out when the machine is running or can't be looked up.
  if (auto m = machineNamed(ctx, args.machine, ws); m && m->machine.status != "running") {
    text += args.machine + " is " + m->machine.status +
            ", so nothing is running it yet: it waits until the machine is resumed, which is pelora_resume_machine "
            "and bills from the minute it runs.\n";
  }
  out.workspace = mcpWorkspaceName(ws);
  out.machine = args.machine;
  out.job = job.id;
  out.state = job.status;
  out.message = text;
  return {};
}

Error cancelJobTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  Workstation ws;
  // Only the workspace is resolved, since the job id alone picks the job and no machine argument
  // is needed.
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  if (Error e = cancelJob(ctx, args.job, ws)) return e;
  out.workspace = mcpWorkspaceName(ws);
  out.job = args.job;
  out.state = "cancelled";
  out.message = "Job " + args.job +
                " is cancelled. The machine it was on is still running \u2014 pause it if nothing else needs it.\n";
  return {};
}

Error promoteEnvironmentTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  EnvPromoteResponse r;
  if (Error e = promoteEnv(ctx, args.description, ws, r)) return e;
  const std::string label = mcpWorkspaceName(ws);
  out.workspace = label;
  // The version number and description come from the response, so the message gives what was
  // recorded. No state is set for this tool.
  out.message = mcpPromotedEnv(label, r.version.value, r.description);
  return {};
}

Error describeEnvironmentTool(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  // Refuses 0 and negative versions before any request. An empty description is not refused: it
  // goes through, and the message then says the version has none.
  if (args.version < 1) return newError("say which environment version to describe, by its number");
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  EnvVersion v;
  if (Error e = describeEnv(ctx, args.version, args.description, ws, v)) return e;
  const std::string label = mcpWorkspaceName(ws);
  out.workspace = label;
  out.message = mcpDescribedEnv(label, v.version, v.description);
  return {};
}

// The table is built on the first call and shared after that. Its keys are the full tool names,
// matched exactly, and every handler must have the WriteTool signature, including the seven that
// come from the included headers. A write tool without an entry here is answered with "no such
// tool".
const std::map<std::string, WriteTool>& writeTools() {
  static const std::map<std::string, WriteTool> tools = {
      {"pelora_create_workspace", createWorkspaceTool},
      {"pelora_rename_workspace", renameWorkspaceTool},
      {"pelora_delete_workspace", deleteWorkspaceTool},
      {"pelora_pause_workspace", pauseWorkspaceTool},
      {"pelora_resume_workspace", resumeWorkspaceTool},
      {"pelora_attach_machine", attachMachineTool},
      {"pelora_pause_machine", pauseMachineTool},
      {"pelora_resume_machine", resumeMachineTool},
      {"pelora_delete_machine", deleteMachineTool},
      {"pelora_submit_job", submitJobTool},
      {"pelora_cancel_job", cancelJobTool},
      {"pelora_promote_environment", promoteEnvironmentTool},
      {"pelora_describe_environment", describeEnvironmentTool},
      {"pelora_install_applications", mcpInstallApplications},
      {"pelora_set_budget", mcpSetBudget},
      {"pelora_invite", mcpInvite},
      {"pelora_remove_person", mcpRemovePerson},
      {"pelora_set_role", mcpSetRole},
      {"pelora_set_workspace_access", mcpSetWorkspaceAccess},
      {"pelora_transfer_ownership", mcpTransferOwnership},
  };
  return tools;
}

}  // namespace

Error dispatchMCPWrite(const Context& ctx, const std::string& name, const McpArgs& args, McpCommandResult& out) {
  auto it = writeTools().find(name);
  if (it == writeTools().end()) return newError("no such tool: " + name);
  return it->second(ctx, args, out);
}

// Turns a handler's record into the tool's answer, once as plain text and once as structured data.
// Handlers need not set the action, as it is derived here from the name: pelora_pause_machine
// gives pause_machine. On failure out is left untouched.
Error runMCPWriteTool(const Context& ctx, const std::string& name, const McpArgs& args, McpToolResult& out) {
  McpCommandResult record;
  if (Error e = dispatchMCPWrite(ctx, name, args, record)) return e;
  record.action = mcpActionWord(name);
  out.text = record.message;
  out.structured = structured(record);
  return {};
}

// Fills out with the workspace and succeeds only if the call names a machine. Without a name it
// always returns an error, even when just one machine is attached, so no machine is ever picked on
// the caller's behalf. The error lists the candidates, as in "name the machine: lab has a, b", so
// the next call can be right.
Error mcpMachineTarget(const Context& ctx, const McpArgs& args, Workstation& out) {
  if (Error e = mcpWorkspace(ctx, args.workspace, out)) return e;
  if (!args.machine.empty()) return {};
  const std::string label = mcpWorkspaceName(out);
  MachineList list;
  if (listMachines(ctx, out, list) || list.machines.empty()) return newError(label + " has no machines attached");
  std::vector<std::string> names;
  for (const MachineView& m : list.machines) names.push_back(m.machine.name);
  return newError("name the machine: " + label + " has " + joinStrings(names, ", "));
}

// Gives a price as text, or an empty string when there is none to give; it never fails, so callers
// can append it to a message about a change already made. The full estimate is tried first.
std::string mcpQuote(const Context& ctx, const std::string& size, int64_t diskGB, const Workstation& ws) {
  if (size.empty()) return {};
  EstimateView est;
  Error e = fetchEstimate(ctx, size, diskGB, ws.org ? ws.org->id : std::string(), est);
  if (!e) return renderEstimate(est) + "\n";
  const ApiError* api = errorAs<ApiError>(e);
  // Only a refusal with status 403 falls back to the plain rate from the catalogue. Any other
  // failure, or one that is not an ApiError, gives no price at all.
  if (api == nullptr || api->status != 403) return {};
  CatalogResponse catalog;
  if (fetchCatalog(ctx, ws, catalog)) return {};
  return rateLine(catalog, size);
}

// Called before pausing or resuming, since a workspace waiting for payment has nothing to pause or
// wake. The error carries the checkout address, so the customer has a way forward.
Error mcpNotUnderThePaywall(const Workstation& ws) {
  if (ws.status != "pending_payment") return {};
  return newError(mcpWorkspaceName(ws) +
                  " has never started: it is waiting for payment, which is finished in a browser at " +
                  checkoutAddress(ws));
}

// Letter case and surrounding spaces in confirm are forgiven: " LAB " confirms lab. An empty
// confirm fails against any label with text in it, and the error spells out the loss and the exact
// value to send back.
Error mcpConfirmedWorkspace(const std::string& label, const std::string& confirm) {
  if (equalFold(trimSpace(confirm), label)) return {};
  return newError("deleting " + label +
                  " ends its desktop, its disk, every machine attached to it and its shared folder, and its address "
                  "never comes back. Ask the customer, then call again with confirm: " +
                  quote(label));
}

// Stricter than the workspace check: spaces around confirm are dropped, but letter case counts, so
// GPU1 does not confirm gpu1. An empty machine name passes, so the caller must reject that case
// itself, as deleteMachineTool does through mcpMachineTarget.
Error mcpConfirmed(const McpArgs& args) {
  if (args.machine.empty() || trimSpace(args.confirm) == args.machine) return {};
  return newError("deleting " + args.machine +
                  " ends its disk and everything on it that was never saved to the workspace's environment. The "
                  "shared folder is untouched. Ask the customer, then call again with confirm: " +
                  quote(args.machine));
}

// The slug is passed separately because the address is built from it and not from the display
// name. With an empty slug the sentence about the address is left out.
std::string mcpRenamedWorkspace(const std::string& oldLabel, const std::string& newName, const std::string& slug) {
  std::string s = oldLabel + " is called " + newName + " now.";
  if (!slug.empty()) s += " Its address is still " + slug + workspaceHostSuffix() + " \u2014 a rename never moves it.";
  return s + "\n";
}

// The verb is part of the result so that it agrees with the count: a gives "a is", a and b give "a
// and b are", and a, b, c give "a, b and c are". The list must not be empty, because the last
// branch takes the final element; mcpMachinesLeftRunning checks that first.
std::string mcpMachineList(const std::vector<std::string>& names) {
  if (names.size() == 1) return names[0] + " is";
  if (names.size() == 2) return names[0] + " and " + names[1] + " are";
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return joinStrings(head, ", ") + " and " + names.back() + " are";
}

// Shared ending for both pause messages. The first argument has to be a finished line with its own
// line break, since the next sentence is joined straight on.
std::string mcpMachinesLeftRunning(const std::string& first, const std::vector<std::string>& running) {
  if (running.empty()) return first + "No machine of it is running, so it costs its disks and nothing else.\n";
  return first + "Its machines were not touched: " + mcpMachineList(running) +
         " still running and still billing. Stopping one is pelora_pause_machine.\n";
}

std::string mcpPausedWorkspace(const std::string& label, const std::vector<std::string>& running) {
  return mcpMachinesLeftRunning(label + " is paused. Its disk is kept, so what is installed on it is there tomorrow.\n",
                                running);
}

std::string mcpWorkspaceAlreadyPaused(const std::string& label, const std::vector<std::string>& running) {
  return mcpMachinesLeftRunning(label + " is already paused.\n", running);
}

// Worded as still in progress because the snapshot may not be finished when the call returns,
// which is also why only machines attached after it finishes are said to use the new version.
std::string mcpPromotedEnv(const std::string& label, int64_t version, const std::string& description) {
  std::string s = "Saving what is installed on " + label + " as environment v" + std::to_string(version) +
                  ". Machines attached after the snapshot finishes start from it; ones already running keep the "
                  "version they started with.\n";
  if (!description.empty()) s += "It is saved with the description: " + description + "\n";
  return s;
}

std::string mcpDescribedEnv(const std::string& label, int64_t version, const std::string& description) {
  const std::string v = "Environment v" + std::to_string(version) + " of " + label;
  if (description.empty()) return v + " has no description now.\n";
  return v + " is described as: " + description + "\n";
}

// Every sentence is for the assistant to act on, so the job id is repeated as the value to pass in
// after for a follow-up step. The text ends with a line break, which lets submitJobTool add its
// note about a machine that is not running.
std::string mcpSubmittedJob(const std::string& id, const std::string& status, const std::string& machine,
                            const std::string& after) {
  std::string s = "Job " + id + " is " + status + " on " + machine + ".";
  if (!after.empty()) {
    s += " It starts only once job " + after + " succeeds, and ends without running if that one does not.";
  }
  s += " It runs whether or not this conversation does, and nothing brings this conversation back when it ends, so "
       "do not promise to check on it later. ";
  s += "If the next step depends on its result, submit that step now with after: " + id +
       ", or wait for it here with pelora_wait. The customer is emailed when it ends, as their notification setting "
       "allows; pelora_job_log says what it has printed.\n";
  return s;
}

}  // namespace pelora::cli
