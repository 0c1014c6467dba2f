/*
 * Implements the `pelora apps` commands: it parses the words, picks a workspace, calls the
 * applications endpoints and prints the result. appsCommand sends a subcommand to its handler, and
 * most handlers settle the workspace first because its region and path decide where the request
 * goes. An install, update or removal is started with one request and then polled by
 * followOperation, which lets ProgressPrinter report the changes and reportOutcome word the end.
 * The catalog mostly serves to turn ids into names, so where it cannot be fetched those commands
 * go on with the bare ids. Tables and logs go to standard output and remarks to standard error, so
 * piped output stays free of remarks.
 */
#include "cli/apps.h"

#include <ctime>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/app_words.h"
#include "cli/clock.h"
#include "cli/commands.h"
#include "cli/table.h"
#include "cli/text.h"
#include "cli/url.h"

namespace pelora::cli {

Error decodeJson(const json::Value& v, AppCategory& c) {
  json::ObjectReader r(v);
  r.field("id", c.id).field("name", c.name);
  return r.error();
}
// The member is requires_ because `requires` is a keyword since C++20; the JSON field has no
// underscore.
Error decodeJson(const json::Value& v, AppCatalogApp& a) {
  json::ObjectReader r(v);
  r.field("id", a.id).field("name", a.name).field("category", a.category).field("summary", a.summary);
  r.field("download", a.download).field("requires", a.requires_);
  return r.error();
}
Error decodeJson(const json::Value& v, AppCatalog& c) {
  json::ObjectReader r(v);
  r.field("categories", c.categories).field("apps", c.apps).field("revision", c.revision);
  return r.error();
}
// An id that is not listed comes back unchanged, so callers can print the result without checking
// for a miss.
std::string AppCatalog::name(const std::string& id) const {
  for (const auto& a : apps) {
    if (a.id == id) return a.name;
  }
  return id;
}
Error decodeJson(const json::Value& v, AppRow& a) {
  json::ObjectReader r(v);
  r.field("id", a.id).field("name", a.name).field("state", a.state).field("installed", a.installed);
  r.field("latest", a.latest).field("saved_in", a.savedIn).field("after", a.after);
  return r.error();
}
// results maps an application id to its exit code, and exit_code may be absent for the operation
// as a whole; reportOutcome words its error differently in that case.
Error decodeJson(const json::Value& v, AppOperation& o) {
  json::ObjectReader r(v);
  r.field("id", o.id).field("verb", o.verb).field("status", o.status).field("apps", o.apps).field("plan", o.plan);
  r.field("current", o.current).field("results", o.results).field("skipped", o.skipped).field("exit_code", o.exitCode);
  r.field("download_bytes", o.downloadBytes).field("cancel_requested", o.cancelRequested);
  r.field("created_at", o.createdAt).field("finished_at", o.finishedAt).field("log_tail", o.logTail);
  r.field("log_truncated", o.logTruncated);
  return r.error();
}
Error decodeJson(const json::Value& v, AppSnapshot& s) {
  json::ObjectReader r(v);
  r.field("known", s.known).field("apps", s.apps);
  return r.error();
}
Error decodeJson(const json::Value& v, AppSetup& s) {
  json::ObjectReader r(v);
  r.field("apps_installed", s.appsInstalled)
      .field("snapshot_saved", s.snapshotSaved)
      .field("machine_started", s.machineStarted);
  return r.error();
}
// operation may be absent, so the commands below test it before reading through it.
Error decodeJson(const json::Value& v, ApplicationsView& a) {
  json::ObjectReader r(v);
  r.field("rows", a.rows).field("installed", a.installed).field("probe_failed", a.probeFailed);
  r.field("operation", a.operation).field("operations", a.operations).field("last_operation", a.lastOperation);
  r.field("current_version", a.currentVersion).field("snapshots", a.snapshots).field("unsaved", a.unsaved);
  r.field("setup", a.setup).field("capable", a.capable);
  return r.error();
}

// An empty region means that no workspace was chosen, and the general base is used.
Error fetchAppCatalog(const Context& ctx, const std::string& region, AppCatalog& out) {
  return callBody(ctx, "GET", region.empty() ? apiBase() : apiBaseFor(region), "/v1/catalog/apps", nullptr, into(out));
}

Error listApplications(const Context& ctx, const Workstation& ws, ApplicationsView& out) {
  return callBody(ctx, "GET", regionBase(ws), workspacePath("workspaces", ws, "/applications"), nullptr, into(out));
}

// requestID is made by the caller and is part of the body. If callBody has to repeat the request
// after a token refresh, the same body goes out again with the same id.
Error startAppOperation(const Context& ctx, const std::string& verb, const std::vector<std::string>& apps,
                        const std::string& requestID, const Workstation& ws, AppOperation& out) {
  json::Ordered list = json::Ordered::array();
  for (const auto& a : apps) list.push_back(a);
  json::Ordered body = {{"verb", verb}, {"apps", list}, {"request_id", requestID}};
  return callBody(ctx, "POST", regionBase(ws), workspacePath("workspaces", ws, "/applications/operations"), &body,
                  into(out));
}

Error getAppOperation(const Context& ctx, const std::string& opID, const Workstation& ws, AppOperation& out) {
  // The id becomes one segment of the path, so it is escaped; a "/" inside it would otherwise
  // address something else.
  return callBody(ctx, "GET", regionBase(ws),
                  workspacePath("workspaces", ws, "/applications/operations/" + pathEscape(opID)), nullptr, into(out));
}

// The reply is the operation as it stands after the request. It may still be active, and
// appsCancel uses that to tell a stop that was asked for from one already done.
Error cancelAppOperation(const Context& ctx, const std::string& opID, const Workstation& ws, AppOperation& out) {
  return callBody(ctx, "DELETE", regionBase(ws),
                  workspacePath("workspaces", ws, "/applications/operations/" + pathEscape(opID)), nullptr, into(out));
}

// Turns the state word of a row into the text of the STATE column. "saved" with savedIn 3 gives
// "In v3", and "queued" names the application it waits for when there is one. A state not listed
// here is shown as the service sent it.
std::string appStateLabel(const AppCatalog* catalog, const AppRow& row) {
  const std::string& s = row.state;
  if (s == "saved") return "In v" + std::to_string(row.savedIn);
  if (s == "failed") return "Failed";
  if (s == "queued")
    return row.after.empty() ? "Waiting to start" : "Next · after " + (catalog ? catalog->name(row.after) : row.after);
  if (s == "update") return "Update available";
  if (s == "unknown") return "Unknown";
  if (s == "unsaved") return "Not in a snapshot yet";
  if (s == "installed") return "Installed";
  if (s == "installing") return "Installing";
  return s;
}

const std::string& appsUsage() {
  static const std::string u =
      "usage: pelora apps <list|catalog|install|update|remove|cancel|log> …\n"
      "  pelora apps [workspace]                     what is installed on the workspace\n"
      "  pelora apps catalog                         what there is to install, by id\n"
      "  pelora apps install <id>... [--workspace ws]\n"
      "  pelora apps update <id>... [--workspace ws]\n"
      "  pelora apps remove <id>... [--workspace ws]\n"
      "  pelora apps cancel [workspace]              stop the install that is running\n"
      "  pelora apps log [workspace]                 the end of the latest install's output";
  return u;
}

namespace {

// haveWorkspace is kept apart from the name so that an empty name given on the command line still
// counts as given.
struct AppsFlags {
  std::string workspace;
  bool haveWorkspace = false;
  std::vector<std::string> positional;
};

// Splits the words into the workspace flag and the rest, in any order. When the flag is repeated
// the last one wins. What the positional words mean is left to the caller: ids for an install, a
// workspace name for a listing.
Error parseAppsFlags(const std::vector<std::string>& words, AppsFlags& f) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (a == "--workspace" || a == "-w") {
      if (i + 1 >= words.size()) return newError("--workspace needs the workspace's name");
      // The increment also consumes the value, so it is not read again as a positional word, even
      // when it starts with "-".
      f.workspace = words[++i];
      f.haveWorkspace = true;
    } else if (hasPrefix(a, "--workspace=")) {
      // 12 is the length of "--workspace=". Nothing after the equals sign gives an empty name,
      // which is still passed on to resolve.
      f.workspace = a.substr(12);
      f.haveWorkspace = true;
    } else if (hasPrefix(a, "-")) {
      // This test comes after the known flags and catches any other word with a leading dash, so
      // such a word cannot be taken for an id or a name.
      return newMultilineError("unknown flag " + quote(a) + "\n" + appsUsage());
    } else {
      f.positional.push_back(a);
    }
  }
  return {};
}

// Used where positional words are not workspace names. Without the flag, workspaceArg is given no
// words and has to settle the workspace by itself.
Error chooseWorkspace(const Context& ctx, const AppsFlags& f, Workstation& ws) {
  if (f.haveWorkspace) return resolve(ctx, f.workspace, ws);
  std::vector<std::string> rest;
  return workspaceArg(ctx, {}, rest, ws);
}

// For subcommands whose one possible argument is a workspace. The name may be given as a word or
// with the flag, but not both, and two words are refused with the usage text.
Error workspaceOnly(const Context& ctx, const std::vector<std::string>& words, Workstation& ws) {
  AppsFlags f;
  if (Error e = parseAppsFlags(words, f)) return e;
  if (f.positional.size() > 1 || (f.haveWorkspace && !f.positional.empty())) return newMultilineError(appsUsage());
  if (!f.positional.empty()) return resolve(ctx, f.positional[0], ws);
  return chooseWorkspace(ctx, f, ws);
}

std::string planLine(const AppOperation& op, const AppCatalog* cat) { return appPlanLine(op.plan, cat); }

Error appsList(const Context& ctx, const std::vector<std::string>& words) {
  Workstation ws;
  if (Error e = workspaceOnly(ctx, words, ws)) return e;
  ApplicationsView v;
  if (Error e = listApplications(ctx, ws, v)) return e;
  AppCatalog catalog;
  // fetchAppCatalog returns an error, so a true result means failure and leaves cat null. The
  // listing then shows ids in its remarks instead of failing.
  const AppCatalog* cat = fetchAppCatalog(ctx, ws.region, catalog) ? nullptr : &catalog;
  const std::string label = errText(displayName(ws));
  // An operation can exist before any row does, for example during a first install, so both must
  // be missing before this says that nothing is there.
  if (v.rows.empty() && !v.operation) {
    std::cerr << "Nothing from the catalog is installed on " << label
              << " yet. `pelora apps catalog` lists what there is; `pelora apps install comfyui` installs one.\n";
    return {};
  }
  bool unknown = false;
  if (!v.rows.empty()) {
    TableWriter t(std::cout);
    t << "NAME\tSTATE\tVERSION\n";
    for (const auto& r : v.rows) {
      std::string ver = r.installed;
      // Both versions are shown only when they are known to differ, as in "1.2 → 1.3"; otherwise
      // the installed one stands alone, or "-" when it is empty.
      if (r.state == "update" && !r.latest.empty() && r.latest != r.installed) ver = r.installed + " → " + r.latest;
      if (ver.empty()) ver = "-";
      t.row({r.name, appStateLabel(cat, r), ver});
      if (r.state == "unknown") unknown = true;
    }
    t.flush();
    // The remarks below go to standard error; flushing first keeps the table above them on a
    // terminal.
    std::cout.flush();
  }
  if (unknown)
    std::cerr
        << "\nUnknown: the workspace did not answer, so this is not known yet. It is not the same as not installed.\n";
  if (v.probeFailed) std::cerr << "\nThe workspace could not list its applications the last time it was asked.\n";
  if (v.operation) {
    // Only the four statuses tested below add a remark, so a finished operation that succeeded is
    // passed over in silence.
    const AppOperation& op = *v.operation;
    AppVerbWords w = appVerbWords(op.verb);
    const std::string plan = errText(planLine(op, cat));
    if (op.status == "failed") {
      std::cerr << "\nThe last " << w.noun << " of " << plan << " failed. `pelora apps log` has its output.\n";
    } else if (op.status == "queued") {
      std::cerr << "\n"
                << w.participle << " " << plan
                << " waits for the workspace to pick it up. `pelora apps cancel` stops it.\n";
    } else if (op.status == "running") {
      std::cerr << "\n" << w.participle << " " << plan;
      if (!op.current.empty()) std::cerr << ", now on " << errText(cat ? cat->name(op.current) : op.current);
      std::cerr << ". `pelora apps cancel` stops it.\n";
      if (op.cancelRequested)
        std::cerr << "Stopping it has been asked for; the workspace ends it at its next report.\n";
    } else if (op.status == "cancelled") {
      std::cerr << "\nThe last " << w.noun << " of " << plan << " was cancelled.\n";
    }
  }
  if (!v.unsaved.empty()) {
    // Snapshot versions count from 1 here: zero means that nothing has been saved, and then no
    // version can be named.
    if (v.currentVersion > 0) {
      std::cerr << "\n"
                << errText(joinAppNames(appNames(v.unsaved, cat))) << " " << appIsAre(v.unsaved.size()) << " not in v"
                << v.currentVersion << ". Save the workspace so the next machine you start has "
                << appItThem(v.unsaved.size()) << ": `pelora env promote`.\n";
    } else {
      std::cerr << "\nNothing is saved yet. A machine starts from a snapshot, so save the workspace before you start "
                   "one: `pelora env promote`.\n";
    }
  }
  if (!v.capable) {
    std::cerr << "\nThis workspace cannot take an install right now: it is not running, or its system image predates "
                 "installing from here and gets the new one when it restarts.\n";
  }
  return {};
}

// The workspace matters here only for its region. A positional name is preferred to the flag, and
// with neither the catalog comes from the general base without resolving a workspace.
Error appsCatalog(const Context& ctx, const std::vector<std::string>& words) {
  AppsFlags f;
  if (Error e = parseAppsFlags(words, f)) return e;
  std::string region;
  if (!f.positional.empty() || f.haveWorkspace) {
    Workstation ws;
    if (Error e = resolve(ctx, !f.positional.empty() ? f.positional[0] : f.workspace, ws)) return e;
    region = ws.region;
  }
  AppCatalog cat;
  if (Error e = fetchAppCatalog(ctx, region, cat)) return e;
  TableWriter t(std::cout);
  bool first = true;
  for (const auto& c : cat.categories) {
    if (!first) t << "\n";
    first = false;
    std::string upper = c.name;
    for (auto& ch : upper) {
      // Only ASCII letters are changed, by the distance of 32 between the cases. The bytes of a
      // multi-byte UTF-8 character lie outside this range and stay intact.
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    t.row({upper});
    for (const auto& a : cat.apps) {
      // The outer loop sets the order of the groups, and within a group the applications keep the
      // order of the catalog. One whose category is not among the listed ones does not appear.
      if (a.category != c.id) continue;
      t.row({"  " + a.id, a.name, a.download.empty() ? std::string("-") : "~" + a.download, a.summary});
    }
  }
  t.flush();
  std::cout.flush();
  std::cerr << "\nThey install on the workspace: `pelora apps install <id>…`. What an application needs is installed "
               "first, without being named.\n";
  return {};
}

// Prints what changed in one state of a followed operation.
struct ProgressPrinter {
  const AppCatalog* cat;
  std::string label;
  bool waitingShown = false;
  // announced and finished hold the ids already reported. Polling brings the whole operation again
  // each time, and without these sets the same lines would be printed at every poll.
  std::set<std::string> announced = {};
  std::set<std::string> finished = {};

  // Compares one state of the operation with what was already said and prints the difference, in
  // the order of the plan. It can be called with the same state again without printing anything
  // new.
  void print(const AppOperation& op) {
    AppVerbWords w = appVerbWords(op.verb);
    if (op.status == "queued" && !waitingShown) {
      std::cerr << "Waiting for " << label << " to pick it up…\n";
      waitingShown = true;
    }
    for (const auto& id : op.plan) {
      if (finished.count(id)) continue;
      const std::string name = errText(cat ? cat->name(id) : id);
      auto res = op.results.find(id);
      // A result also counts as a start: an application that began and ended between two polls was
      // never seen as current, yet it still gets its "Installing" line before its "installed"
      // line.
      bool started = res != op.results.end() || op.current == id;
      if (started && !announced.count(id)) {
        announced.insert(id);
        std::cerr << w.participle << " " << name << "…\n";
      }
      if (res != op.results.end()) {
        finished.insert(id);
        if (res->second == 0)
          std::cerr << name << " " << w.past << ".\n";
        else
          std::cerr << name << " failed (exit " << res->second << ").\n";
      } else if (std::find(op.skipped.begin(), op.skipped.end(), id) != op.skipped.end()) {
        // A skipped application is closed without a start line, unless one was printed earlier.
        finished.insert(id);
        std::cerr << name << " skipped.\n";
      }
    }
  }
};

// Expects an operation that is no longer active. Success gives an empty error; cancellation and
// failure give an error, so the command ends as failed. Any status other than "cancelled" and
// "succeeded" is worded as a failure.
Error reportOutcome(const AppOperation& op, const AppCatalog* cat, const std::string& label) {
  AppVerbWords w = appVerbWords(op.verb);
  if (op.status == "cancelled") return newError("the " + w.noun + " was cancelled");
  std::vector<std::string> names = appNames(op.plan, cat);
  const std::string done = errText(joinAppNames(names));
  if (op.status == "succeeded") {
    if (op.verb == "remove") {
      std::cerr << "Done. " << done << " " << appIsAre(names.size()) << " " << w.past << " from " << label << ".\n";
    } else {
      std::cerr << "Done. " << done << " " << appIsAre(names.size()) << " " << w.past << " on " << label
                << ". A machine starts from a snapshot, so save the workspace to give the next one "
                << appItThem(names.size()) << ": `pelora env promote`.\n";
    }
    return {};
  }
  // Trailing line breaks are removed because the print below adds its own; a tail of nothing but
  // line breaks is then left out altogether.
  std::string tail = op.logTail;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  if (!tail.empty()) {
    std::cerr << "\nThe end of its output:\n" << terminalSafe(tail, stderrIsTerminal()) << "\n";
  }
  // The code is optional: it is named only when the service sent one, and a code of 0 would still
  // be named.
  if (op.exitCode) {
    return newError("the " + w.noun + " failed (exit " + std::to_string(*op.exitCode) +
                    "). `pelora apps log` prints the output again");
  }
  return newError("the " + w.noun + " failed. `pelora apps log` prints the output again");
}

// Polls until the operation is no longer active, printing each change, then reports the outcome.
// op is taken by value because each good poll replaces it. An operation that has already ended
// skips the loop and is reported at once.
Error followOperation(const Context& ctx, AppOperation op, const Workstation& ws, const AppCatalog* cat) {
  const std::string label = errText(displayName(ws));
  ProgressPrinter p{cat, label};
  p.print(op);
  const auto interval = pollInterval(std::chrono::seconds(3));
  while (op.active()) {
    // A true result means that the context ended during the wait, as with Ctrl-C. No cancel
    // request is sent, so the operation goes on, and leaving it this way is not an error.
    if (ctx.waitFor(interval)) {
      std::cerr << "\nStopped following. The " << appVerbWords(op.verb).noun << " carries on on " << label
                << ": `pelora apps` shows where it is, `pelora apps cancel` stops it.\n";
      return {};
    }
    AppOperation next;
    if (Error e = getAppOperation(ctx, op.id, ws, next)) {
      // The context ended while the request was under way, so its error is not worth showing.
      // Going round again lets the wait above notice the end and print the farewell.
      if (ctx.done()) continue;
      // A failure that may pass is printed and the last known state is kept for the next poll;
      // there is no limit on the number of tries here. Other failures end the following.
      if (!pollMayRecover(e)) return e;
      std::cerr << "pelora: " << errText(e.text()) << "\n";
      continue;
    }
    op = std::move(next);
    p.print(op);
  }
  return reportOutcome(op, cat, label);
}

// Runs install, update and remove, which differ in the verb sent and in the wording. The
// positional words are ids and go to the service as typed; an unknown id is for the service to
// refuse.
Error appsOperation(const Context& ctx, const std::string& verb, const std::vector<std::string>& words) {
  AppsFlags f;
  if (Error e = parseAppsFlags(words, f)) return e;
  if (f.positional.empty()) {
    return newError("name what to " + verb + ", by the ids `pelora apps catalog` lists — for example: pelora apps " +
                    verb + " comfyui");
  }
  Workstation ws;
  // Positional words are ids in this command, so a workspace can be named only with the flag.
  if (Error e = chooseWorkspace(ctx, f, ws)) return e;
  AppCatalog catalog;
  const AppCatalog* cat = fetchAppCatalog(ctx, ws.region, catalog) ? nullptr : &catalog;
  AppOperation op;
  // From here on the operation returned by the service is used: its verb picks the words, and its
  // plan, which may hold more than the ids typed, is what gets printed and followed.
  if (Error e = startAppOperation(ctx, verb, f.positional, newAppRequestID(), ws, op)) return e;
  AppVerbWords w = appVerbWords(op.verb);
  const std::string prep = op.verb == "remove" ? "from" : "on";
  std::cerr << w.participle << " " << errText(planLine(op, cat)) << " " << prep << " " << errText(displayName(ws));
  if (op.verb != "remove") std::cerr << " · about " << appDownloadSize(op.downloadBytes) << " to download";
  std::cerr << ".\n";
  if (op.verb != "remove") std::cerr << "It takes a few minutes. Ctrl-C stops following, not the install.\n";
  return followOperation(ctx, op, ws, cat);
}

Error appsCancel(const Context& ctx, const std::vector<std::string>& words) {
  Workstation ws;
  if (Error e = workspaceOnly(ctx, words, ws)) return e;
  ApplicationsView v;
  // The cancel request needs the operation's id, which the user never types, so it is taken from
  // the listing.
  if (Error e = listApplications(ctx, ws, v)) return e;
  const std::string label = errText(displayName(ws));
  if (!v.operation || !v.operation->active()) {
    std::cerr << "Nothing is installing on " << label << ".\n";
    return {};
  }
  AppOperation op;
  if (Error e = cancelAppOperation(ctx, v.operation->id, ws, op)) return e;
  AppVerbWords w = appVerbWords(op.verb);
  // The listing may be out of date by now, so the wording follows the reply to the cancel request:
  // still active means that the workspace has yet to stop, otherwise the operation ended without
  // having started.
  if (op.active()) {
    std::cerr << "Asked " << label << " to stop the " << w.noun
              << ". It ends when the workspace reports it has stopped; `pelora apps` shows when.\n";
  } else {
    std::cerr << "Cancelled. The " << w.noun << " had not started, so nothing changed on " << label << ".\n";
  }
  return {};
}

Error appsLog(const Context& ctx, const std::vector<std::string>& words) {
  Workstation ws;
  if (Error e = workspaceOnly(ctx, words, ws)) return e;
  ApplicationsView v;
  if (Error e = listApplications(ctx, ws, v)) return e;
  if (!v.operation) {
    std::cerr << "Nothing has been installed on " << errText(displayName(ws)) << " from here yet.\n";
    return {};
  }
  AppOperation op;
  // The listing supplies the id; the operation is then read on its own, and the status and output
  // printed below come from that newer reply.
  if (Error e = getAppOperation(ctx, v.operation->id, ws, op)) return e;
  AppCatalog catalog;
  const AppCatalog* cat = fetchAppCatalog(ctx, ws.region, catalog) ? nullptr : &catalog;
  std::cerr << "The " << appVerbWords(op.verb).noun << " of " << errText(planLine(op, cat)) << ", started "
            << errText(localTime(op.createdAt)) << ": " << errText(op.status) << ".\n";
  if (op.logTail.empty()) {
    std::cerr << "The workspace has sent no output for it yet.\n";
    return {};
  }
  if (op.logTruncated) std::cerr << "Only the end of the output is kept; this is it.\n";
  // The heading goes to standard error and the log to standard output; flushing here keeps the
  // heading first when both reach the same terminal.
  std::cerr.flush();
  std::string tail = terminalSafe(op.logTail, stdoutIsTerminal());
  std::cout << tail;
  // Ends the output with exactly one added line break when it lacks one, so that the shell prompt
  // starts on its own line.
  if (tail.empty() || tail.back() != '\n') std::cout << "\n";
  return {};
}

// The first word is compared with the known subcommands. A word that matches none is taken as a
// workspace name, so `pelora apps box` lists the workspace "box". A workspace called "log" needs
// the longer form `pelora apps list log`.
Error appsCommand(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return appsList(ctx, words);
  const std::string& sub = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "list") return appsList(ctx, rest);
  if (sub == "catalog") return appsCatalog(ctx, rest);
  if (sub == "install" || sub == "update" || sub == "remove") return appsOperation(ctx, sub, rest);
  if (sub == "cancel") return appsCancel(ctx, rest);
  if (sub == "log" || sub == "logs") return appsLog(ctx, rest);
  if (sub == "help" || sub == "-h" || sub == "--help") {
    std::cerr << appsUsage() << "\n";
    return {};
  }
  // The full words are passed, not rest, because the first one is an argument here and not a
  // subcommand.
  return appsList(ctx, words);
}

// Built during static initialisation, this object ties the word "apps" to appsCommand.
const CommandRegistration kApps("apps", appsCommand);

}  // namespace

}  // namespace pelora::cli
