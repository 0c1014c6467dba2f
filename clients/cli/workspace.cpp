/*
 * Finds the workspace a command is about, makes the service calls for it, and runs `list`, `pause`
 * and `resume`. The pause and resume commands go through workspaceArg, which resolves a given name
 * or takes the only workspace in scope; the chosen record then supplies the id, region and status
 * for what follows. Account-wide calls go to apiBase(), calls on one workspace to the base of its
 * region. An Error tests true on failure, so `if (Error e = ...) return e` passes it up. Decisions
 * rest on the status read with the list, not on a fresh one.
 */
#include "cli/workspace.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "cli/api.h"
#include "cli/auth.h"
#include "cli/commands.h"
#include "cli/machines.h"
#include "cli/orgs.h"
#include "cli/settings.h"
#include "cli/table.h"
#include "cli/text.h"
#include "cli/url.h"

namespace pelora::cli {

// --- records ------------------------------------------------------------------

Error decodeJson(const json::Value& v, WorkspaceOrg& o) {
  // Each decoder here names its fields in a chain and asks the reader for the error once at the
  // end, so a new field needs no check of its own.
  json::ObjectReader r(v);
  r.field("id", o.id).field("name", o.name).field("role", o.role);
  return r.error();
}

Error decodeJson(const json::Value& v, Workstation& w) {
  json::ObjectReader r(v);
  r.field("id", w.id).field("name", w.name).field("size_id", w.sizeID).field("status", w.status);
  r.field("slug", w.slug).field("region", w.region).field("stop_reason", w.stopReason);
  r.field("storage_gb", w.storageGB)
      .field("home_used_gb", w.homeUsedGB)
      .field("home_filesystem_gb", w.homeFilesystemGB);
  r.field("home_usage_at", w.homeUsageAt).field("org", w.org);
  return r.error();
}

Error decodeJson(const json::Value& v, SSHAccess& s) {
  json::ObjectReader r(v);
  r.field("hostname", s.hostname).field("port", s.port).field("user", s.user).field("host_key", s.hostKey);
  return r.error();
}

Error decodeJson(const json::Value& v, RuntimeStatus& s) {
  json::ObjectReader r(v);
  r.field("phase", s.phase).field("stage", s.stage).field("node_ip", s.nodeIP).field("ssh", s.ssh);
  return r.error();
}

Error decodeJson(const json::Value& v, WorkstationView& w) {
  json::ObjectReader r(v);
  // Only the workstation is required. The runtime may be absent, so listCommand tests it, and the
  // ssh part inside it, before reading a host name.
  r.required("workstation", w.workstation).field("runtime", w.runtime);
  return r.error();
}

Error decodeJson(const json::Value& v, AccountSSHKey& k) {
  json::ObjectReader r(v);
  r.field("id", k.id).field("label", k.label).field("public_key", k.publicKey);
  return r.error();
}

namespace {

// The list is a required key, so a reply without it counts as an error and not as an account with
// no workspaces.
struct WorkstationList {
  std::vector<Workstation> workstations;
};
Error decodeJson(const json::Value& v, WorkstationList& l) {
  json::ObjectReader r(v);
  r.required("workstations", l.workstations);
  return r.error();
}
struct ShowReply {
  Workstation workstation;
};
// The record is not a required key here, so an absent one passes the decoder; showWorkspace
// catches that by its empty id.
Error decodeJson(const json::Value& v, ShowReply& s) {
  json::ObjectReader r(v);
  r.field("workstation", s.workstation);
  return r.error();
}
struct KeyList {
  std::vector<AccountSSHKey> keys;
};
Error decodeJson(const json::Value& v, KeyList& l) {
  json::ObjectReader r(v);
  r.required("keys", l.keys);
  return r.error();
}
struct SettingReply {
  std::string setting;
};
Error decodeJson(const json::Value& v, SettingReply& s) {
  json::ObjectReader r(v);
  r.field("setting", s.setting);
  return r.error();
}

}  // namespace

// --- endpoints ------------------------------------------------------------------

std::string workspacePath(const char* collection, const Workstation& ws, const std::string& tail) {
  // Only the id is escaped. The collection and tail go in as they are, so a tail brings its own
  // slash: "workspaces", id "a/b" and "/pause" give /v1/workspaces/a%2Fb/pause. Both "workspaces"
  // and "workstations" are used with the same id, depending on the call.
  return std::string("/v1/") + collection + "/" + pathEscape(ws.id) + tail;
}

std::string regionBase(const Workstation& ws) { return apiBaseFor(ws.region); }

Error listWorkstations(const Context& ctx, std::vector<Workstation>& out) {
  WorkstationList l;
  // Decoding into a local keeps out unchanged when the call fails.
  if (Error e = callBody(ctx, "GET", apiBase(), "/v1/workstations", nullptr, into(l))) return e;
  out = std::move(l.workstations);
  return {};
}

Error createWorkstation(const Context& ctx, const std::string& name, const std::string& orgID, Workstation& out) {
  json::Ordered body = json::Ordered::object();
  // A name of blanks only is left out of the body instead of being sent empty, and "  box " is
  // sent as "box". With no organization either, the body is an empty object.
  if (std::string n = trimSpace(name); !n.empty()) body["name"] = n;
  if (!orgID.empty()) body["org_id"] = orgID;
  return callBody(ctx, "POST", apiBase(), "/v1/workspaces", &body, into(out));
}

Error renameWorkstation(const Context& ctx, const std::string& name, const Workstation& ws) {
  json::Ordered body = {{"name", name}};
  return callBody(ctx, "PATCH", regionBase(ws), workspacePath("workspaces", ws), &body, nullptr);
}

Error deleteWorkstation(const Context& ctx, const Workstation& ws) {
  return callSlow(ctx, "DELETE", regionBase(ws), workspacePath("workspaces", ws), nullptr);
}

Error getWorkstation(const Context& ctx, const Workstation& ws, WorkstationView& out) {
  return callBody(ctx, "GET", regionBase(ws), workspacePath("workstations", ws), nullptr, into(out));
}

Error showWorkspace(const Context& ctx, const Workstation& ws, Workstation& out) {
  ShowReply s;
  if (Error e = callBody(ctx, "GET", regionBase(ws), workspacePath("workspaces", ws), nullptr, into(s))) return e;
  if (s.workstation.id.empty()) return newError("the workspace did not come back");
  out = std::move(s.workstation);
  return {};
}

Error wake(const Context& ctx, const Workstation& ws) {
  return callBody(ctx, "POST", regionBase(ws), workspacePath("workstations", ws, "/wake"), nullptr, nullptr);
}

Error pauseWorkspace(const Context& ctx, const Workstation& ws) {
  return callSlow(ctx, "POST", regionBase(ws), workspacePath("workspaces", ws, "/pause"), nullptr);
}

Error listSSHKeys(const Context& ctx, std::vector<AccountSSHKey>& out) {
  KeyList l;
  if (Error e = callBody(ctx, "GET", apiBase(), "/v1/account/ssh-keys", nullptr, into(l))) return e;
  out = std::move(l.keys);
  return {};
}

Error addSSHKey(const Context& ctx, const std::string& label, const std::string& publicKey) {
  json::Ordered body = {{"label", label}, {"public_key", publicKey}};
  return callBody(ctx, "POST", apiBase(), "/v1/account/ssh-keys", &body, nullptr);
}

Error jobEmailSetting(const Context& ctx, std::string& out) {
  SettingReply s;
  if (Error e = callBody(ctx, "GET", apiBase(), "/v1/account/job-emails", nullptr, into(s))) return e;
  out = s.setting;
  return {};
}

Error setJobEmailSetting(const Context& ctx, const std::string& setting) {
  json::Ordered body = {{"setting", setting}};
  return callBody(ctx, "PUT", apiBase(), "/v1/account/job-emails", &body, nullptr);
}

// --- names ------------------------------------------------------------------------

namespace {

// Maps a capital to its small letter, one code point to one, for Latin, Greek and Cyrillic ranges;
// other characters come back unchanged and so match only themselves.
char32_t foldRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // 0xD7 is the multiplication sign, which sits among the capitals and has no small form. 0xC9
  // becomes 0xE9.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek capitals
  // Capital sigma folds to 0x3C3 as well, so all three sigmas compare equal.
  if (c == 0x3C2) return 0x3C3;                               // final sigma
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  // This block lies 80 below its small letters, not 32: 0x401 becomes 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // The excluded code points do not follow the pair rule: the dotted and dotless i, two small
  // letters without a partner, and the long s, which is folded below.
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Latin Extended-A pairs: even upper, odd lower (with a shift after 0x138).
    bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // 0x100 is even and becomes 0x101; in the shifted ranges the odd one is the capital, so 0x139
    // becomes 0x13A.
    if (shifted ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
  }
  if (c == 0x17F) return 's';
  return c;
}

}  // namespace

// Each side advances by the byte length of its own character, because equal letters can differ in
// size: "s" takes one byte and the long s two. Comparing the sizes first would therefore reject
// valid matches.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 0, lb = 0;
    char32_t ca = decodeRune(a, i, la), cb = decodeRune(b, j, lb);
    if (foldRune(ca) != foldRune(cb)) return false;
    i += la;
    j += lb;
  }
  // Both sides must be used up, or "box" would equal "box2".
  return i == a.size() && j == b.size();
}

// A label is one line wherever it goes, an error's text included: a line
// break in a name must not add a line of its own to a message.
std::string displayName(const Workstation& ws) { return serviceLine(ws.name.empty() ? ws.id : ws.name); }
// Unlike displayName, this tries the slug before it falls back to the id.
std::string fullLabel(const Workstation& ws) {
  if (!ws.name.empty()) return serviceLine(ws.name);
  return serviceLine(ws.slug.empty() ? ws.id : ws.slug);
}

// The id has to equal the argument exactly, while the slug is compared in lower case and only up
// to the first dot, so "MyBox.example" finds the slug "mybox". The result points into list, so it
// is valid only while that vector lives unchanged.
const Workstation* matchWorkspace(const std::vector<Workstation>& list, const std::string& arg) {
  std::string norm = toLowerAscii(trimSpace(arg));
  std::string slug = norm.substr(0, norm.find('.'));
  for (const auto& w : list) {
    // An empty slug is passed over; otherwise an empty argument, or one starting with a dot, would
    // match a workspace that has none.
    if (w.id == arg || (!w.slug.empty() && w.slug == slug)) return &w;
  }
  return nullptr;
}

// Returns all matches because names can repeat; resolve decides what more than one means.
std::vector<Workstation> namedWorkspaces(const std::vector<Workstation>& list, const std::string& arg) {
  std::string want = trimSpace(arg);
  std::vector<Workstation> out;
  for (const auto& w : list) {
    if (equalFold(w.name, want)) out.push_back(w);
  }
  return out;
}

// Searches by id or slug first and by name second, within the scope and then, if that allows a
// fallback, over the whole list. A slug therefore wins over another workspace's equal name.
Error resolve(const Context& ctx, const std::string& arg, Workstation& out) {
  std::vector<Workstation> all;
  if (Error e = listWorkstations(ctx, all)) return e;
  WorkspaceScope scope = scopeWorkspaces(all);
  if (const Workstation* w = matchWorkspace(scope.workspaces, arg)) {
    out = *w;
    return {};
  }
  std::vector<Workstation> named = namedWorkspaces(scope.workspaces, arg);
  // The wider search runs only when the scope gave nothing, so a match in scope is not made
  // ambiguous by a namesake outside it.
  if (named.empty() && scope.fallback) {
    if (const Workstation* w = matchWorkspace(all, arg)) {
      out = *w;
      return {};
    }
    named = namedWorkspaces(all, arg);
  }
  if (named.size() == 1) {
    out = named[0];
    return {};
  }
  // Refuses to choose, as the caller may be about to pause the result. The message pairs each name
  // with its organization, as in "box in A, box in B".
  if (named.size() > 1) {
    std::vector<std::string> parts;
    for (const auto& w : named) {
      std::string p = displayName(w);
      if (w.org && !w.org->name.empty()) p += " in " + serviceLine(w.org->name);
      parts.push_back(p);
    }
    return newError(quote(arg) + " names a workspace in more than one organization (" + joinStrings(parts, ", ") +
                    ") — add --org <organization>, or use its id");
  }
  if (!scope.orgFlagText.empty()) {
    return newError("no workspace called " + quote(arg) + " in " + serviceLine(scope.orgFlagText) +
                    " — `pelora list` shows what you have");
  }
  return newError("no workspace called " + quote(arg) +
                  " — run `pelora ssh config` to refresh your ssh config, or `pelora list` to see what you have");
}

Error workspaceAfterName(const Context& ctx, const std::vector<std::string>& words, Workstation& out) {
  // Drops the command's own word. With no words, begin() + 1 would pass the end, so the range
  // starts at end() and is empty.
  std::vector<std::string> after(words.empty() ? words.end() : words.begin() + 1, words.end()), rest;
  return workspaceArg(ctx, after, rest, out);
}

Error workspaceArg(const Context& ctx, const std::vector<std::string>& words, std::vector<std::string>& rest,
                   Workstation& out) {
  // Clears out first, so a failure leaves an empty record and not an earlier workspace.
  out = Workstation();
  // Only the first word can name the workspace. {"box", "-f"} resolves box and leaves {"-f"};
  // {"-f", "box"} leaves both words in rest and falls through to the only workspace in scope.
  if (!words.empty() && !hasPrefix(words[0], "-")) {
    // rest must be a different vector from words, since a vector may not be assigned from its own
    // range.
    rest.assign(words.begin() + 1, words.end());
    Workstation w;
    if (Error e = resolve(ctx, words[0], w)) return e;
    out = std::move(w);
    return {};
  }
  rest = words;
  std::vector<Workstation> all;
  if (Error e = listWorkstations(ctx, all)) return e;
  WorkspaceScope scope = scopeWorkspaces(all);
  // A workspace is taken unasked only when it is the single one in scope; none or several is an
  // error.
  if (scope.workspaces.size() == 1) {
    out = scope.workspaces[0];
    return {};
  }
  if (scope.workspaces.empty()) {
    if (!scope.orgFlagText.empty())
      return newError("no workspace in " + serviceLine(scope.orgFlagText) + " that you can use");
    return newError("no workspaces yet — create one at " + dashboardAddress());
  }
  if (!scope.label.empty())
    return newError("several workspaces in " + serviceLine(scope.label) + " — name the one you mean");
  return newError("several workspaces — name the one you mean");
}

// --- website pages and stop reasons -------------------------------------------------

std::string dashboardAddress() { return websiteOrigin() + "/dashboard"; }
std::string billingPageAddress() { return websiteOrigin() + "/dashboard/billing"; }
std::string orgBillingPage(const std::string& orgID) {
  return websiteOrigin() + "/o/" + pathEscape(orgID) + "/billing";
}

// The label is inserted as given, so pass one already made a single line, as displayName does. Any
// reason other than the two tested gets the general wording.
Error workspaceStoppedError(const std::string& label, const std::string& reason) {
  const std::string b = billingPageAddress();
  if (reason == "credit") {
    return newError(label + " is stopped: the credit ran out and there is no card to charge. Add a card at " + b +
                    " and it starts again by itself");
  }
  if (reason == "subscription") {
    return newError(
        label + " is stopped: the subscription ended. It starts again by itself once billing is set up again at " + b);
  }
  return newError(
      label +
      " is stopped because the account cannot be charged, and it starts again by itself once that is fixed at " + b);
}

// --- running machines ------------------------------------------------------------------

std::vector<std::string> runningMachineNames(const Context& ctx, const Workstation& ws) {
  MachineList list;
  std::vector<std::string> names;
  // A failed listing gives the same empty result as no machines. That suits reportRunningMachines,
  // which is a reminder after the command's work and must not turn its success into an error.
  if (listMachines(ctx, ws, list)) return names;
  for (const auto& m : list.machines) {
    // A machine still being provisioned counts as running.
    if (m.machine.status == "running" || m.machine.status == "provisioning") names.push_back(m.machine.name);
  }
  return names;
}

// Writes to standard error, which keeps the reminder out of the command's standard output.
void reportRunningMachines(const Context& ctx, const Workstation& ws) {
  std::vector<std::string> names = runningMachineNames(ctx, ws);
  if (names.empty()) return;
  if (names.size() == 1) {
    const std::string name = errText(names[0]);
    std::cerr << "\n"
              << name << " is still running and still billing. Pausing the workspace does not stop a machine:\n"
              << "  pelora machine pause " << name << "\n";
    return;
  }
  std::cerr << "\nStill running and still billing: " << errText(joinStrings(names, ", ")) << ".\n"
            << "Pausing the workspace does not stop a machine — `pelora machine pause <name>` does.\n";
}

// --- polling -------------------------------------------------------------------------------

std::chrono::milliseconds pollInterval(std::chrono::milliseconds normal) {
  std::string v = envValue("PELORA_TEST_POLL_MS");
  // strtol reads an empty string as 0 and ends on the terminator, which would pass the test below
  // and poll without a pause.
  if (!v.empty()) {
    char* end = nullptr;
    long ms = std::strtol(v.c_str(), &end, 10);
    // The whole value has to be a number of at least zero: "250" gives 250 ms, while "250ms" stops
    // at "m" and "-5" is negative, so both keep the normal interval.
    if (end && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return normal;
}

// Tells a polling loop whether to try again. Being signed out or definitely refused by the token
// endpoint ends it. Of the service's replies, 503, 408 and 429 may pass, while 404 will not. An
// error of any other kind counts as temporary.
bool pollMayRecover(const Error& e) {
  if (isError(e, errNotSignedIn())) return false;
  if (const auto* t = errorAs<TokenEndpointError>(e); t && t->definiteRefusal()) return false;
  if (const auto* api = errorAs<ApiError>(e)) return api->status >= 500 || api->status == 408 || api->status == 429;
  return true;
}

// --- list, pause, resume ------------------------------------------------------------------------

namespace {

// How many details requests `list` has out at once.
constexpr size_t kDetailsAtOnce = 4;

Error listCommand(const Context& ctx, const std::vector<std::string>&) {
  std::vector<Workstation> all;
  if (Error e = listWorkstations(ctx, all)) return e;
  std::vector<Workstation> shown = all;
  // Without the organization flag the list covers every organization; the scope is applied only
  // when the flag is given.
  if (!orgFlag().empty()) shown = scopeWorkspaces(all).workspaces;
  if (shown.empty()) {
    if (!orgFlag().empty())
      std::cerr << "No workspace in " << errText(orgFlag()) << " that you can use.\n";
    else
      std::cerr << "No workspaces yet. Create one at " << dashboardAddress() << "\n";
    return {};
  }
  // Each workspace's SSH host name is in its details: asked a few at once
  // (each asker keeps its connection), not one after another.
  std::vector<std::string> hosts(shown.size(), "—");
  // Shared by the askers: next++ hands each index to one thread, so each slot of hosts has a
  // single writer and needs no lock. The counter may run past the size, which is how an asker
  // learns that it is finished.
  std::atomic<size_t> next{0};
  auto ask = [&] {
    for (size_t i; (i = next++) < shown.size() && !ctx.done();) {
      WorkstationView view;
      // A failed request leaves the dash in place, so one unreachable workspace does not spoil the
      // table.
      if (!getWorkstation(ctx, shown[i], view) && view.runtime && view.runtime->ssh &&
          !view.runtime->ssh->hostname.empty()) {
        hosts[i] = view.runtime->ssh->hostname;
      }
    }
  };
  {
    std::vector<std::thread> askers;
    // Counts from 1 because this thread asks too: ten workspaces start three extra threads, one
    // starts none.
    for (size_t n = 1; n < std::min(shown.size(), kDetailsAtOnce); ++n) {
      // A thread that cannot start throws. The exception must not leave this block, since
      // destroying the askers already running without a join would end the program.
      try {
        askers.emplace_back(ask);
      } catch (const std::system_error&) {
        break;  // fewer at once; this thread asks the rest
      }
    }
    ask();
    // The askers hold references to hosts, next and ctx, so they are joined before the results are
    // read or the function returns.
    for (std::thread& a : askers) a.join();
  }
  // After an interruption the askers stop early with slots unfilled, so the error is returned in
  // place of a partial table.
  if (Error e = ctx.err()) return e;
  TableWriter t(std::cout);
  t << "NAME\tORG\tSTATUS\tSIZE\tSSH\n";
  for (size_t i = 0; i < shown.size(); ++i) {
    const Workstation& w = shown[i];
    std::string org = "—";
    if (w.org && !w.org->name.empty()) org = w.org->name + (w.org->role == "member" ? " (member)" : "");
    std::string status = w.status;
    // A stop reason separates a workspace the service stopped from one merely paused: "stopped
    // (credit)" against "paused". resumeCommand draws the same line.
    if (w.status == "paused" && !w.stopReason.empty()) status = "stopped (" + w.stopReason + ")";
    t.row({displayName(w), org, status, w.sizeID, hosts[i]});
  }
  t.flush();
  return {};
}

Error pauseCommand(const Context& ctx, const std::vector<std::string>& words) {
  std::vector<std::string> rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, words, rest, ws)) return e;
  const std::string label = displayName(ws);
  if (ws.status == "deleted") return newError(label + " has been deleted");
  if (ws.status == "pending_payment") {
    return newError(label + " has never started — it is waiting for payment, which is finished at " +
                    dashboardAddress());
  }
  if (ws.status == "paused") {
    std::cout << outText(label) << " is already paused.\n";
    // Flushed first because the report makes a request and then writes to standard error; the
    // answer appears before that wait and ahead of the reminder.
    std::cout.flush();
    reportRunningMachines(ctx, ws);
    return {};
  }
  if (Error e = pauseWorkspace(ctx, ws)) return e;
  // ws still holds the status from before the pause, which is what tells a workspace that was
  // waiting for a GPU from one that ran.
  if (ws.status == "no_capacity") {
    std::cout << outText(label)
              << " has stopped waiting for a GPU. Its disk is kept; `pelora resume` starts the wait again.\n";
  } else {
    std::cout << outText(label) << " is paused. Its disk is kept, so what is installed on it is there tomorrow.\n";
  }
  std::cout.flush();
  reportRunningMachines(ctx, ws);
  return {};
}

Error resumeCommand(const Context& ctx, const std::vector<std::string>& words) {
  std::vector<std::string> rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, words, rest, ws)) return e;
  const std::string label = displayName(ws);
  if (ws.status == "deleted") return newError(label + " has been deleted");
  if (ws.status == "running") {
    std::cout << outText(label) << " is already running.\n";
    return {};
  }
  if (ws.status == "provisioning") {
    std::cout << outText(label) << " is already starting. `pelora list` says when it is up.\n";
    return {};
  }
  if (ws.status == "pending_payment") {
    return newError(label + " is waiting for payment — finish it at " + dashboardAddress());
  }
  // Comes after the status checks and before the wake: a workspace with a stop reason gets an
  // explanation, and no wake is sent for it.
  if (!ws.stopReason.empty()) return workspaceStoppedErrorFor(ctx, label, ws.stopReason, ws);
  // Success means the request was accepted, not that the workspace is up; nothing here waits for
  // it, so the message points to `pelora list`.
  if (Error e = wake(ctx, ws)) return e;
  std::cout << outText(label)
            << " is starting, and bills from the minute it runs. It takes a couple of minutes; `pelora list` says when "
               "it is up.\n";
  return {};
}

// These objects register their commands from their constructors when the program starts, so the
// commands need no call from elsewhere in this code.
const CommandRegistration kList("list", listCommand);
const CommandRegistration kPause("pause", pauseCommand);
const CommandRegistration kResume("resume", resumeCommand);

}  // namespace

}  // namespace pelora::cli
