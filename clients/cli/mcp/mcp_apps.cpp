// pelora_applications and pelora_install_applications.
#include "cli/app_words.h"
#include "cli/apps.h"
#include "cli/mcp/apps_tools.h"
#include "cli/mcp/tools.h"
#include "cli/text.h"

namespace pelora::cli {

namespace {

// Returns a fragment that opens with its own comma, so callers append it straight after the plan
// and add the closing punctuation themselves. A removal downloads nothing and gets an empty
// string, which leaves the sentence intact.
std::string sizeClause(const AppOperation& op) {
  if (op.verb == "remove") return {};
  return ", about " + appDownloadSize(op.downloadBytes) + " to download";
}

// Looks at the last operation before the one in view, so when both have failed the last one is
// reported. The pointer refers to an operation held by the view: it must not outlive the view, and
// null means neither has failed.
const AppOperation* failedOperation(const ApplicationsView& v) {
  if (v.lastOperation && v.lastOperation->status == "failed") return &*v.lastOperation;
  if (v.operation && v.operation->status == "failed") return &*v.operation;
  return nullptr;
}

}  // namespace

// Turns a row's state word into the phrase shown after the application's name. The catalog may be
// null; it is needed only to turn the id in row.after into a name, and the id is printed without
// it.
std::string mcpAppState(const AppCatalog* catalog, const AppRow& row) {
  const std::string& s = row.state;
  if (s == "saved") return "in snapshot v" + std::to_string(row.savedIn);
  if (s == "failed") return "failed";
  if (s == "queued")
    return row.after.empty() ? "waiting to start" : "next, after " + (catalog ? catalog->name(row.after) : row.after);
  // Both details are optional. With latest "2.1" and savedIn 3 the phrase is "an update is
  // available (2.1), in snapshot v3"; with latest empty and savedIn 0 it stops after "available".
  if (s == "update") {
    std::string t = "an update is available";
    if (!row.latest.empty()) t += " (" + row.latest + ")";
    if (row.savedIn >= 1) t += ", in snapshot v" + std::to_string(row.savedIn);
    return t;
  }
  if (s == "unknown")
    return "unknown \u2014 the workspace has not answered since it changed, which is not the same as not installed";
  if (s == "unsaved") return "installed, and not in a snapshot yet";
  if (s == "installed") return "installed";
  if (s == "installing") return "installing now";
  // A state that matches none of the words above is passed through unchanged, so it still shows up
  // in the answer.
  return s;
}

// The structured twin of the rendered text. It carries the raw state words and application ids
// rather than the phrases of mcpAppState, so a program can compare them.
McpApplicationsOut mcpApplicationsData(const std::string& label, const ApplicationsView& view) {
  McpApplicationsOut d;
  d.workspace = label;
  for (const AppRow& r : view.rows) d.applications.push_back({r.id, r.name, r.state});
  d.unsaved = view.unsaved;
  d.current_version = view.currentVersion;
  if (view.operation) {
    // For example, the verb "install" with apps "comfyui" and "pytorch" and status "running" gives
    // "install comfyui, pytorch: running". Without an operation the field keeps its default.
    d.operation = view.operation->verb + " " + joinStrings(view.operation->apps, ", ") + ": " + view.operation->status;
  }
  return d;
}

// Builds the answer paragraph by paragraph, each one ending in a newline and left out when its
// condition does not hold. failedTail is used only when failedOperation finds a failure. A null
// catalog drops the closing list of ids and shows the current application by its id.
std::string renderMCPApplications(const std::string& label, const ApplicationsView& view, const AppCatalog* catalog,
                                  const std::string& failedTail) {
  std::string s;
  if (view.rows.empty()) {
    s += "Nothing from the Pelora catalog is installed on " + label + " yet.\n";
  } else {
    s += "Applications on " + label + ":\n";
    for (const AppRow& r : view.rows) {
      s += "  " + r.name + (r.installed.empty() ? "" : " " + r.installed) + " \u2014 " + mcpAppState(catalog, r) + "\n";
    }
  }
  // A failed status matches none of these branches on purpose of the layout: failures are written
  // further down, where the end of the output can follow.
  if (view.operation) {
    const AppOperation& op = *view.operation;
    const AppVerbWords w = appVerbWords(op.verb);
    const std::string plan = appPlanLine(op.plan, catalog);
    if (op.status == "running") {
      s += w.participle + " now: " + plan + sizeClause(op) + ".";
      if (!op.current.empty()) s += " It is on " + (catalog ? catalog->name(op.current) : op.current) + ".";
      if (op.cancelRequested) s += " Stopping it has been asked for.";
      s += "\n";
    } else if (op.status == "queued") {
      s += w.participle + " " + plan + sizeClause(op) + ", as soon as the workspace picks it up.\n";
    } else if (op.status == "cancelled") {
      s += "The last " + w.noun + ", of " + plan + ", was cancelled.\n";
    } else if (op.status == "succeeded") {
      s += "The last " + w.noun + ", of " + plan + ", finished.\n";
    }
  }
  // Counting starts at 1 because the first entry is taken to be the operation described above.
  // With no entries or one, nothing is added.
  for (size_t i = 1; i < view.operations.size(); ++i) {
    s += "Queued after it: " + appPlanLine(view.operations[i].plan, catalog) + sizeClause(view.operations[i]) + ".\n";
  }
  if (const AppOperation* f = failedOperation(view)) {
    s += "The last " + appVerbWords(f->verb).noun + ", of " + appPlanLine(f->plan, catalog) + ", failed.\n";
    // Works on a copy so that trailing newlines can be dropped before the length is measured. A
    // log of nothing but newlines then counts as empty and gets no heading.
    std::string tail = failedTail;
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    if (!tail.empty()) {
      // Keeps the end of the output, where a failure usually shows. A tail of 5000 bytes is cut to
      // its last 2000, with an ellipsis in front to mark the cut.
      if (tail.size() > 2000) tail = "\u2026" + tail.substr(tail.size() - 2000);
      s += "The end of its output:\n" + tail + "\n";
    }
  }
  if (!view.unsaved.empty()) {
    const std::string names = joinAppNames(appNames(view.unsaved, catalog));
    // Version 0 or below means there is no snapshot to compare with, so the advice speaks of the
    // first save instead of naming what the current version lacks.
    if (view.currentVersion > 0) {
      s += names + " " + appIsAre(view.unsaved.size()) + " not in v" + std::to_string(view.currentVersion) +
           ". A machine starts from a snapshot, so save the workspace with pelora_promote_environment or the next "
           "machine will not have " +
           appItThem(view.unsaved.size()) + ".\n";
    } else {
      s += "Nothing is saved yet. A machine starts from a snapshot, so save the workspace with "
           "pelora_promote_environment before starting one.\n";
    }
  }
  // The whole line disappears once a machine has been started, which is why its third step can be
  // the fixed words "not yet".
  if (!view.setup.machineStarted) {
    s += std::string("Getting started: install apps \u2014 ") + (view.setup.appsInstalled ? "done" : "not yet") +
         "; save a snapshot \u2014 " + (view.setup.snapshotSaved ? "done" : "not yet") +
         "; start a machine from it \u2014 not yet.\n";
  }
  if (!view.capable) {
    s += "Nothing can be installed on it right now: the workspace is not running, or its system image predates "
         "installing from Pelora and gets the new one when it restarts.\n";
  }
  if (catalog && !catalog->apps.empty()) {
    std::vector<std::string> entries;
    for (const AppCatalogApp& a : catalog->apps) {
      // An entry reads like "ComfyUI (comfyui, ~4 GB)", or "ComfyUI (comfyui)" when the catalog
      // gives no download size. The id stays visible because the install tool takes ids, not
      // names.
      entries.push_back(a.download.empty() ? a.name + " (" + a.id + ")"
                                           : a.name + " (" + a.id + ", ~" + a.download + ")");
    }
    s += "The catalog, by the ids pelora_install_applications takes: " + joinStrings(entries, ", ") + ".\n";
  }
  return s;
}

// Resolves the workspace first, since the listing needs it and the catalog is fetched for its
// region. A failure in any of these three steps ends the call. The text and the structured data
// are then made from the same view, so they agree.
Error mcpApplications(const Context& ctx, const McpArgs& args, McpToolResult& out) {
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  ApplicationsView view;
  if (Error e = listApplications(ctx, ws, view)) return e;
  AppCatalog catalog;
  if (Error e = fetchAppCatalog(ctx, ws.region, catalog)) return e;
  std::string tail;
  if (const AppOperation* f = failedOperation(view)) {
    AppOperation again;
    // The log is fetched separately and its failure is ignored: the answer still says that the
    // operation failed, just without the end of its output.
    if (!getAppOperation(ctx, f->id, ws, again)) tail = again.logTail;
  }
  const std::string label = mcpWorkspaceName(ws);
  out.text = renderMCPApplications(label, view, &catalog, tail);
  out.structured = structured(mcpApplicationsData(label, view));
  return {};
}

// Words the reply for an operation that has just been accepted, not finished, so each ending
// points to pelora_applications for progress. The endings differ in what happens to snapshots: a
// removal leaves saved ones alone, while an install or update reaches new machines only after a
// save.
std::string mcpPlannedAppOperation(const std::string& label, const AppOperation& op, const AppCatalog* catalog) {
  const AppVerbWords w = appVerbWords(op.verb);
  const std::string plan = appPlanLine(op.plan, catalog);
  // Counts the plan rather than the ids the caller named, so "it" or "them" agrees with the list
  // printed in the same sentence.
  const std::string itThem = appItThem(op.plan.size());
  if (op.verb == "remove") {
    return w.participle + " " + plan + " from " + label +
           ". pelora_applications says when it is done; a snapshot already saved keeps " + itThem +
           " until the workspace is saved again.\n";
  }
  std::string s = w.participle + " " + plan + " on " + label + ", about " + appDownloadSize(op.downloadBytes) +
                  " to download. It takes a few minutes and carries on whether or not this conversation does; "
                  "pelora_applications says where it is.\n";
  if (op.verb == "update") {
    return s +
           "A machine starts from a snapshot, so once it finishes save the workspace with "
           "pelora_promote_environment, or machines started afterwards keep the old version.\n";
  }
  return s +
         "A machine starts from a snapshot, so once it finishes save the workspace with "
         "pelora_promote_environment, or machines started afterwards will not have " +
         itThem + ".\n";
}

Error mcpInstallApplications(const Context& ctx, const McpArgs& args, McpCommandResult& out) {
  // Checked before any request is made, so an empty list never starts an operation.
  if (args.apps.empty()) return newError("name at least one application, by the ids pelora_applications lists");
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  const std::string verb = args.verb.empty() ? "install" : args.verb;
  AppOperation op;
  // Each call makes a new request id, so calling the tool twice makes two separate requests.
  if (Error e = startAppOperation(ctx, verb, args.apps, newAppRequestID(), ws, op)) return e;
  AppCatalog catalog;
  // The operation has already started here, so a failed catalog fetch must not become an error:
  // the caller would take the install as refused. The message falls back to working without a
  // catalog.
  const bool haveCatalog = !fetchAppCatalog(ctx, ws.region, catalog);
  const std::string label = mcpWorkspaceName(ws);
  out.workspace = label;
  out.state = op.status;
  out.message = mcpPlannedAppOperation(label, op, haveCatalog ? &catalog : nullptr);
  return {};
}

}  // namespace pelora::cli
