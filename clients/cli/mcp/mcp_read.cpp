// The read-tool dispatch, the workspace of a tool call, and the prices,
// workspaces, machines and spend tools.
#include <ctime>

#include <nlohmann/json.hpp>

#include "cli/clock.h"
#include "cli/machines.h"
#include "cli/mcp/catalog.h"
#include "cli/mcp/mcp.h"
#include "cli/mcp/output.h"
#include "cli/mcp/tools.h"
#include "cli/money.h"
#include "cli/orgs.h"
#include "cli/settings.h"
#include "cli/spend.h"
#include "cli/text.h"
#include "cli/workspace.h"

namespace pelora::cli {

// --- workspace choice ------------------------------------------------------------

std::string mcpWorkspaceName(const Workstation& ws) {
  // The fallback runs from the most readable to the most certain: a workspace with no name shows
  // its slug, and one with neither shows its id. The other texts here use this name, so an unnamed
  // workspace still gets a label.
  if (!ws.name.empty()) return ws.name;
  if (!ws.slug.empty()) return ws.slug;
  return ws.id;
}

// The organization is added only when the caller asks for it and its name is known, so a workspace
// called "render" reads "render in Studio" or plain "render".
std::string mcpWorkspaceLabel(const Workstation& ws, bool withOrg) {
  std::string label = mcpWorkspaceName(ws);
  if (withOrg && ws.org && !ws.org->name.empty()) label += " in " + ws.org->name;
  return label;
}

// Tells whether the list spans organizations, which decides if labels need the organization's
// name. Workspaces without one are passed over: ids of none, A, A, B give true at B, while none,
// A, A give false.
bool mcpSeveralOrgs(const std::vector<Workstation>& list) {
  std::string ref;
  for (const Workstation& ws : list) {
    if (!ws.org) continue;
    if (ref.empty()) {
      ref = ws.org->id;
      continue;
    }
    if (ws.org->id != ref) return true;
  }
  return false;
}

// Turns the caller's optional workspace argument into one workspace. The list is fetched anew on
// each call, and out is written only on success, so a caller must return the error before using
// it.
Error mcpWorkspace(const Context& ctx, const std::string& arg, Workstation& out) {
  std::vector<Workstation> list;
  if (Error e = listWorkstations(ctx, list)) return e;
  // With no argument, a lone workspace is the obvious answer. With several, the call fails and
  // lists the labels, so that the caller picks one instead of this code guessing.
  if (arg.empty()) {
    if (list.empty()) return newError("this account has no workspaces yet");
    if (list.size() == 1) {
      out = list[0];
      return {};
    }
    bool withOrg = mcpSeveralOrgs(list);
    std::vector<std::string> labels;
    for (const Workstation& ws : list) labels.push_back(mcpWorkspaceLabel(ws, withOrg));
    return newError("this account has several workspaces (" + joinStrings(labels, ", ") + ") — name the one you mean");
  }

  // Lower-casing comes before the suffix test, so a host name typed in capitals still loses its
  // suffix. What remains is compared with ids and slugs.
  std::string key = toLowerAscii(trimSpace(arg));
  const std::string suffix = workspaceHostSuffix();
  if (!suffix.empty() && hasSuffix(key, suffix)) key.resize(key.size() - suffix.size());
  // Ids and slugs are tried across the whole list before any name, so a workspace whose slug is
  // "lab" wins over another merely named "lab".
  for (const Workstation& ws : list) {
    // The test for an empty slug matters when the argument was nothing but the host suffix: the
    // key is then empty and would equal the slug of a workspace that has none.
    if (equalFold(ws.id, key) || (!ws.slug.empty() && equalFold(ws.slug, key))) {
      out = ws;
      return {};
    }
  }

  // Names are compared with the argument as typed, not with key, which may have lost its end to
  // the suffix cut above.
  const std::string wanted = trimSpace(arg);
  std::vector<const Workstation*> named;
  for (const Workstation& ws : list) {
    if (equalFold(ws.name, wanted)) named.push_back(&ws);
  }
  if (named.size() == 1) {
    out = *named[0];
    return {};
  }
  // Several workspaces share the name, so none is chosen. Each entry carries its id, which the
  // first loop accepts on the next call.
  if (named.size() > 1) {
    std::vector<std::string> entries;
    for (const Workstation* ws : named) entries.push_back(mcpWorkspaceLabel(*ws, true) + " (id " + ws->id + ")");
    return newError(quote(arg) + " is the name of a workspace in more than one organization: " +
                    joinStrings(entries, ", ") + " — name it by its id");
  }
  return newError("no workspace called " + quote(arg) + " on this account");
}

// --- prices -------------------------------------------------------------------------

std::string renderMCPPrices(const CatalogResponse& catalog) {
  std::string s;
  const std::string rate = hourlyRate(catalog.base);
  // An always-on workspace is charged for every hour it exists, the other kind only while it runs,
  // so the two need different sentences around the same rate.
  if (catalog.workspaceAlwaysOn) {
    s += "The workspace is always on and costs " + rate +
         " an hour for every hour it exists. It has no graphics card and no desktop: it keeps the files, the "
         "environment and the shared folder, and a machine is what runs a GPU or a desktop.\n";
  } else {
    s += "A workspace costs " + rate + " an hour while it runs, and pauses itself when nobody is using it.\n";
  }
  s += "\nMachine sizes, per hour while each one runs:\n";
  for (const CatalogSize& size : catalog.sizes) {
    // Padding keeps the columns aligned for short values. A size that is unavailable stays in the
    // list with a note, so its price can still be quoted.
    s += "  " + padRight(size.id, 10) + " " + padRight(size.vram_label, 8) + " VRAM  " + padRight(size.ram_label, 8) +
         " RAM  " + hourlyRate(size) + (size.available ? "" : "  (unavailable right now)") + "\n";
  }
  s += "\nA disk costs " + moneyFine(catalog.storageCentsPerGBMonth) +
       " per GB a month for what is written on it, and the shared folder " + moneyFine(catalog.sharedCentsPerGBMonth) +
       " per GB.\n";
  s += "Disks grow themselves and there is no size to choose.\n";
  s += "\nEvery figure here comes from the server and changes; never quote one from memory.";
  return s;
}

// --- workspaces ---------------------------------------------------------------------

std::string mcpWorkspaceState(const Workstation& ws) {
  // The stop reason counts only while the status is "paused". A running workspace that still
  // carries the reason "credit" is reported as "running".
  if (ws.status != "paused") return ws.status;
  if (ws.stopReason == "credit") {
    return "stopped by Pelora because the credit ran out; it starts again by itself once a card is added";
  }
  if (ws.stopReason == "subscription") {
    return "stopped by Pelora because the subscription ended; it starts again by itself once one is active";
  }
  return "paused";
}

// Builds the tail of a workspace's line, starting with its own comma so it can be empty. Only the
// role "member" is mentioned: with several organizations it may read ", in Studio, as a member",
// with one just ", as a member".
std::string mcpWorkspaceOrgNote(const Workstation& ws, bool severalOrgs) {
  if (!ws.org) return {};
  std::string s;
  if (severalOrgs && !ws.org->name.empty()) s += ", in " + ws.org->name;
  if (ws.org->role == "member") s += ", as a member";
  return s;
}

std::string renderMCPWorkspaces(const std::vector<Workstation>& list) {
  if (list.empty()) return "This account has no workspaces yet.";
  const bool several = mcpSeveralOrgs(list);
  std::string s = std::to_string(list.size()) + " workspace(s):\n";
  for (const Workstation& ws : list) {
    s += "  " + mcpWorkspaceName(ws) + " — " + mcpWorkspaceState(ws);
    if (!ws.region.empty()) s += ", " + ws.region;
    // The address printed here can be given back as a workspace argument, because mcpWorkspace
    // cuts off this same suffix.
    if (!ws.slug.empty()) s += ", reachable at " + ws.slug + workspaceHostSuffix();
    s += mcpWorkspaceOrgNote(ws, several);
    s += "\n";
  }
  return s;
}

// --- machines ----------------------------------------------------------------------

namespace {

// "HH:MM UTC" of an RFC 3339 time; empty when it cannot be read.
std::string utcClock(const std::string& text) {
  // The result is in UTC whatever offset the text carries: 18:05 at +02:00 comes out as "16:05
  // UTC".
  SystemTime t;
  if (!parseRFC3339(text, t)) return {};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the caller's own tm, where gmtime would use storage shared between calls.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d UTC", tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

std::string renderMCPMachines(const std::vector<MachineView>& machines, int64_t limit, const Workstation& ws) {
  const std::string label = mcpWorkspaceName(ws);
  if (machines.empty()) {
    return label +
           " has no machines attached. The workspace itself has a desktop and a small slice of a graphics card; a "
           "machine is what carries a whole one.";
  }
  std::string s = label + " has " + std::to_string(machines.size()) + " machine(s)";
  // A limit of zero or less adds nothing to the heading; 2 machines with a limit of 4 read "2
  // machine(s) of at most 4".
  if (limit > 0) s += " of at most " + std::to_string(limit);
  s += ":\n";
  for (const MachineView& v : machines) {
    s += "  " + v.machine.name + " — " + v.machine.sizeID + ", " + diskColumn(v.machine.homeUsedGB) + ", " +
         v.machine.status;
    if (v.waitUntil) {
      // If the time cannot be read, the whole clause is dropped, including the words about
      // billing, rather than printed with a gap in it.
      if (std::string clock = utcClock(*v.waitUntil); !clock.empty()) {
        s += ", waiting for a GPU until " + clock + " and billed only once it starts";
      }
    }
    if (v.ssh && !v.ssh->hostname.empty()) s += ", at " + v.ssh->hostname;
    s += "\n";
  }
  return s;
}

// --- spend ----------------------------------------------------------------------------

std::string mcpMonthToDateLine(const SpendView& spend) {
  // The line is left out while spending is under a cap that is set: 4000 of 5000 cents gives
  // nothing, 5000 of 5000 gives the line. Without a cap it is there every time.
  if (spend.capCents > 0 && spend.periodToDateCents < spend.capCents) return {};
  return "This month so far: " + money(spend.periodToDateCents) + ".";
}

std::string renderMCPSpend(const SpendView& spend) {
  std::string s = "Running now: " + money(spend.hourlyCents) + " an hour.\n";
  for (const SpendUnit& u : spend.units) {
    // A unit without a name stands for the workspace, so it gets words in place of an empty label.
    s += "  " + (u.name.empty() ? std::string("the workspace itself") : u.name) + " — " + money(u.hourlyCents) +
         " an hour (" + spendState(u) + ")\n";
  }
  // Both closing lines may be empty, and each is tested first so that no blank line appears in the
  // answer.
  if (std::string line = mcpMonthToDateLine(spend); !line.empty()) s += line + "\n";
  if (std::string line = budgetLine(spend); !line.empty()) s += line + "\n";
  return s;
}

// The organization comes from the argument if it is more than blanks, else from the saved
// preference, else the id stays empty. A named organization that cannot be resolved is an error
// and does not fall back to the preference.
Error mcpSpend(const Context& ctx, const McpArgs& args, McpToolResult& out) {
  std::string orgID, orgName;
  if (!trimSpace(args.organization).empty()) {
    OrgView org;
    if (Error e = mcpOrg(ctx, args.organization, McpOrgMode::Any, org)) return e;
    orgID = org.id;
    orgName = org.name;
  } else if (OrgPreference pref; loadOrgPreference(pref)) {
    orgID = pref.id;
    orgName = pref.name;
  }
  SpendView spend;
  if (Error e = fetchSpend(ctx, orgID, spend)) return e;
  // The heading appears only when an organization's name is known, so the reader can tell whose
  // spending this is.
  out.text = (orgName.empty() ? std::string() : "For " + orgName + ":\n") + renderMCPSpend(spend);
  out.structured = structured(mcpSpendData(spend));
  return {};
}

// --- dispatch --------------------------------------------------------------------------

Error runMCPTool(const Context& ctx, const std::string& name, const McpArgs& args, McpToolResult& out) {
  // Each tool fills out.text for reading and out.structured for programs from the same fetched
  // data, so the two agree. Nothing is filled in before the fetches have succeeded.
  if (name == "pelora_workspaces") {
    std::vector<Workstation> list;
    if (Error e = listWorkstations(ctx, list)) return e;
    out.text = renderMCPWorkspaces(list);
    McpWorkspacesOut data;
    data.workspaces = mcpWorkspacesData(list);
    out.structured = structured(data);
    return {};
  }
  if (name == "pelora_machines") {
    Workstation ws;
    if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
    MachineList machines;
    if (Error e = listMachines(ctx, ws, machines)) return e;
    out.text = renderMCPMachines(machines.machines, machines.limit, ws);
    out.structured = structured(mcpMachinesData(machines.machines, machines.limit, ws));
    return {};
  }
  if (name == "pelora_prices") {
    // Prices are fetched for one workspace, so on an account with several, a call that names none
    // gets the error from mcpWorkspace instead of prices.
    Workstation ws;
    if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
    CatalogResponse catalog;
    if (Error e = fetchCatalog(ctx, ws, catalog)) return e;
    out.text = renderMCPPrices(catalog);
    out.structured = structured(mcpPricesData(catalog));
    return {};
  }
  if (name == "pelora_jobs") {
    Workstation ws;
    if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
    return mcpRenderJobs(ctx, ws, out);
  }
  if (name == "pelora_job_log") return runMCPExecTool(ctx, name, args, out);
  if (name == "pelora_spend") return mcpSpend(ctx, args, out);
  if (name == "pelora_invoices") return mcpInvoices(ctx, args, out);
  if (name == "pelora_topics") return mcpTopicsAnswer(ctx, out);
  if (name == "pelora_explain") return mcpExplainAnswer(ctx, args.topic, out);
  if (name == "pelora_applications") return mcpApplications(ctx, args, out);
  if (name == "pelora_wait") return mcpWait(ctx, args, out);
  if (name == "pelora_organizations") return mcpOrganizations(ctx, out);
  if (name == "pelora_people") return mcpPeople(ctx, args, out);
  // The order matters from here: a name not matched above is tried as an exec tool, and whatever
  // is left, known or not, goes to runMCPWriteTool. A new read tool must therefore be matched
  // before this point.
  if (isMCPExecTool(name)) return runMCPExecTool(ctx, name, args, out);
  return runMCPWriteTool(ctx, name, args, out);
}

}  // namespace pelora::cli
