/*
 * Turns the service's spend and estimate figures into the `spend` report and into sentences about
 * prices and budgets. The fetch functions fill SpendView or EstimateView through the decoders, and
 * the text functions read those structs without further calls. The command first settles which
 * organization is meant, then spendFor prints the table to standard output and the sentences
 * around it to standard error, so a pipe receives just the table. estimateNote and rateNote answer
 * a failed call with an empty string instead of an error.
 */
#include "cli/spend.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/billing.h"
#include "cli/commands.h"
#include "cli/money.h"
#include "cli/orgs.h"
#include "cli/table.h"
#include "cli/text.h"
#include "cli/url.h"

namespace pelora::cli {

// The reader is asked for its error once, after the last field, so the caller has to look at the
// returned Error before using u.
Error decodeJson(const json::Value& v, SpendUnit& u) {
  json::ObjectReader r(v);
  r.field("kind", u.kind).field("name", u.name).field("size_id", u.sizeID).field("running", u.running);
  r.field("status", u.status).field("compute_hourly_cents", u.computeHourlyCents);
  r.field("storage_hourly_cents", u.storageHourlyCents).field("hourly_cents", u.hourlyCents);
  return r.error();
}

// The units array goes through the SpendUnit decoder above, one element at a time. Amounts are
// whole cents.
Error decodeJson(const json::Value& v, SpendView& s) {
  json::ObjectReader r(v);
  r.field("hourly_cents", s.hourlyCents).field("daily_cents", s.dailyCents).field("units", s.units);
  r.field("period_spent_cents", s.periodSpentCents).field("period_open_cents", s.periodOpenCents);
  r.field("period_to_date_cents", s.periodToDateCents).field("cap_cents", s.capCents).field("cap_fixed", s.capFixed);
  r.field("runway_minutes", s.runwayMinutes).field("shared_included", s.sharedIncluded);
  return r.error();
}

Error decodeJson(const json::Value& v, EstimateView& e) {
  json::ObjectReader r(v);
  r.field("size_id", e.sizeID).field("storage_gb", e.storageGB).field("hourly_cents", e.hourlyCents);
  r.field("daily_cents", e.dailyCents).field("current_hourly_cents", e.currentHourlyCents);
  r.field("total_hourly_cents", e.totalHourlyCents).field("total_daily_cents", e.totalDailyCents);
  r.field("period_to_date_cents", e.periodToDateCents).field("cap_cents", e.capCents).field("cap_fixed", e.capFixed);
  r.field("runway_minutes", e.runwayMinutes);
  return r.error();
}

// An empty orgID leaves the parameter out altogether, so the service picks the organization. A
// given one is escaped because it becomes part of the query string.
Error fetchSpend(const Context& ctx, const std::string& orgID, SpendView& out) {
  std::string path = "/v1/spend";
  if (!orgID.empty()) path += "?org=" + queryEscape(orgID);
  return callBody(ctx, "GET", apiBase(), path, nullptr, into(out));
}

// The size parameter is sent in any case, so the later ones can be joined with "&". A diskGB of 0
// or less means the caller has no disk size to give, and the parameter is left out.
Error fetchEstimate(const Context& ctx, const std::string& size, int64_t diskGB, const std::string& orgID,
                    EstimateView& out) {
  std::string path = "/v1/spend/estimate?size=" + queryEscape(size);
  if (diskGB >= 1) path += "&disk=" + std::to_string(diskGB);
  if (!orgID.empty()) path += "&org=" + queryEscape(orgID);
  return callBody(ctx, "GET", apiBase(), path, nullptr, into(out));
}

// The amount is sent as given, without a range check here. budgetLine reads a cap of 0 or less as
// no budget.
Error setSpendCap(const Context& ctx, int64_t cents, const std::string& orgID) {
  std::string path = "/v1/billing/spend-cap";
  if (!orgID.empty()) path += "?org=" + queryEscape(orgID);
  json::Ordered body = {{"cap_cents", cents}};
  return callBody(ctx, "PUT", apiBase(), path, &body, nullptr);
}

// The service's status decides first. For an empty or unknown status the running flag does, so the
// STATE column is never blank.
std::string spendState(const SpendUnit& u) {
  if (u.status == "paused" || u.status == "running") return u.status;
  if (u.status == "no_capacity") return "no capacity";
  if (u.status == "provisioning") return "starting";
  return u.running ? "running" : "paused";
}

// Rounds to the nearest unit by adding half of it before the division: 90 gives (90 + 30) / 60 = 2
// hours, 2879 gives 48 hours, 2880 gives (2880 + 720) / 1440 = 2 days. The limits keep hours and
// days at two or more, so neither needs a singular form.
std::string roughDuration(int64_t m) {
  if (m < 90) return std::to_string(m) + " minutes";
  if (m > 2879) return std::to_string((m + 720) / 1440) + " days";
  return std::to_string((m + 30) / 60) + " hours";
}

// The order of the cases matters: no cap first, then fixed credit, then an ordinary budget. A
// total equal to the cap counts as used up: 5000 of 5000 cents gives "is spent" for credit and
// "Past your" for a budget.
std::string budgetLine(const SpendView& s) {
  if (s.capCents <= 0) return "No budget set. `pelora` will not stop anything, and nothing else will either.";
  if (s.capFixed && s.periodToDateCents < s.capCents) {
    return money(s.periodToDateCents) + " of " + money(s.capCents) +
           " credit used. The workspace and every machine stop when it runs out.";
  }
  if (s.capFixed) {
    return "Your " + money(s.capCents) +
           " credit is spent. The workspace and every machine are stopped until a payment method is added.";
  }
  // Has to come before the next case, which would otherwise say "about 0 minutes left" when
  // nothing uses up the budget.
  if (s.periodToDateCents < s.capCents && s.runwayMinutes < 1) {
    return money(s.periodToDateCents) + " of your " + money(s.capCents) + " budget. Nothing is running.";
  }
  if (s.periodToDateCents < s.capCents) {
    return money(s.periodToDateCents) + " of your " + money(s.capCents) + " budget — about " +
           roughDuration(s.runwayMinutes) + " left at this rate. Nothing stops when you reach it.";
  }
  return "Past your " + money(s.capCents) + " budget. Nothing stops — the budget tells you where you are.";
}

// Empty when there is no cap, which makes renderEstimate leave the line out.
std::string estimateBudgetLine(const EstimateView& e) {
  if (e.capCents <= 0) return "";
  if (e.capFixed && e.periodToDateCents < e.capCents) {
    return money(e.periodToDateCents) + " of " + money(e.capCents) +
           " credit used. The workspace and every machine stop when it runs out.";
  }
  if (e.capFixed) return "Your " + money(e.capCents) + " credit is spent. This machine will not start.";
  // A runway under one minute means past the budget here. budgetLine compares the total with the
  // cap first and reads the same value as nothing running.
  if (e.runwayMinutes < 1) {
    return "Past your " + money(e.capCents) + " budget. Nothing stops — the budget tells you where you are.";
  }
  return "About " + roughDuration(e.runwayMinutes) + " of your " + money(e.capCents) +
         " budget left at that rate. Nothing stops when you reach it.";
}

// Gives two to four lines joined by newlines, with none at the end.
std::string renderEstimate(const EstimateView& e) {
  std::vector<std::string> lines = {
      serviceLine(e.sizeID) + " with a " + diskSize(e.storageGB) + " disk: " + money(e.hourlyCents) + " an hour, " +
          money(e.dailyCents) + " a day.",
      "Billed by the minute, with no minimum: delete it after two minutes and it costs two minutes."};
  // When nothing else costs money the total would only repeat the first line, so it is left out.
  if (e.currentHourlyCents > 0) {
    lines.push_back("That makes everything you run " + money(e.totalHourlyCents) + " an hour, " +
                    money(e.totalDailyCents) + " a day.");
  }
  if (std::string b = estimateBudgetLine(e); !b.empty()) lines.push_back(b);
  return joinStrings(lines, "\n");
}

// The sentence ends in a newline, unlike those of estimateNote and rateNote. A size the catalog
// lacks gives an empty string.
std::string rateLine(const CatalogResponse& catalog, const std::string& size) {
  for (const auto& s : catalog.sizes) {
    if (s.id == size) {
      return serviceLine(size) + " costs " + money(s.hourly_cents) +
             " an hour while it runs, billed by the minute to the organization.\n";
    }
  }
  return "";
}

// Tries the full estimate first. When the service refuses it with 403, the plain hourly price from
// the catalog takes its place; other failures give an empty string.
std::string estimateNote(const Context& ctx, const std::string& size, int64_t diskGB, const Workstation& ws) {
  EstimateView est;
  Error e = fetchEstimate(ctx, size, diskGB, ws.org ? ws.org->id : std::string(), est);
  if (!e) return renderEstimate(est);
  auto* api = errorAs<ApiError>(e);
  if (!api || api->status != 403) return "";
  CatalogResponse cat;
  if (fetchCatalog(ctx, ws, cat)) return "";
  std::string line = rateLine(cat, size);
  // Drops rateLine's newline, so both ways of answering end alike.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// Looks the machine up by name among the organization's units; the first match decides.
std::string rateNote(const Context& ctx, const std::string& machine, const Workstation& ws) {
  SpendView s;
  if (fetchSpend(ctx, ws.org ? ws.org->id : std::string(), s)) return "";
  for (const auto& u : s.units) {
    if (u.name != machine) continue;
    const std::string name = serviceLine(machine);
    // Equal rates mean that nothing else adds to the total, so the daily total is this machine's
    // own. With 12 of 30 cents an hour, the sentence below names both figures.
    if (u.hourlyCents == s.hourlyCents) {
      return name + " costs " + money(u.hourlyCents) + " an hour, " + money(s.dailyCents) + " a day.";
    }
    return name + " costs " + money(u.hourlyCents) + " an hour; you are running " + money(s.hourlyCents) +
           " an hour in total, " + money(s.dailyCents) + " a day.";
  }
  return "";
}

namespace {

// The workspace billing to show beside the report, when there is one.
Error spendBilling(const Context& ctx, const std::vector<std::string>& words, std::optional<WorkspaceBilling>& bill,
                   Workstation& ws) {
  // A workspace the user named must resolve, and failing that ends the command. Without a name the
  // billing is an extra, and trouble in finding it is passed over.
  if (words.size() == 1) {
    if (Error e = resolve(ctx, words[0], ws)) return e;
  } else {
    std::vector<Workstation> all;
    if (listWorkstations(ctx, all)) return {};
    WorkspaceScope scope = scopeWorkspaces(all);
    // With several workspaces in scope, or none, no single one could stand for the report, so bill
    // stays empty.
    if (scope.workspaces.size() != 1) return {};
    ws = scope.workspaces[0];
  }
  WorkspaceBilling b;
  // A failed fetch leaves bill empty too, and spendFor falls back on the organization's budget
  // line.
  if (!fetchWorkspaceBilling(ctx, ws, b)) bill = std::move(b);
  return {};
}

// Prints the report for one organization. words is passed on to spendBilling, which resolves the
// workspace again for its own billing.
Error spendFor(const Context& ctx, const std::vector<std::string>& words, const std::string& orgID) {
  SpendView s;
  if (Error e = fetchSpend(ctx, orgID, s)) {
    // A bare refusal would not tell a member what to do, so 403 is replaced by a pointer to the
    // command that shows a workspace's lines.
    if (auto* api = errorAs<ApiError>(e); api && api->status == 403) {
      return newError(
          "only an owner of this organization sees what it spends — `pelora invoices <workspace>` shows a workspace's "
          "own lines");
    }
    return e;
  }
  // Leaves before the billing lookup and the table, which would have a heading and no rows.
  if (s.units.empty()) {
    std::cerr << "Nothing running and nothing kept. You are spending nothing.\n";
    return {};
  }
  std::optional<WorkspaceBilling> bill;
  Workstation ws;
  if (Error e = spendBilling(ctx, words, bill, ws)) return e;
  TableWriter t(std::cout);
  t << "WHAT\tSIZE\tSTATE\tCOMPUTE\tDISK\tPER HOUR\n";
  for (const auto& u : s.units) {
    t.row({u.name.empty() ? std::string("your workspace") : u.name, u.sizeID, spendState(u),
           money(u.computeHourlyCents), money(u.storageHourlyCents), money(u.hourlyCents)});
  }
  t.flush();
  // Pushes the table out before the first sentence goes to standard error; on a terminal the two
  // streams could otherwise appear in the wrong order.
  std::cout.flush();
  std::cerr << "\n" << money(s.hourlyCents) << " an hour, " << money(s.dailyCents) << " a day if none of it stops.\n";
  std::cerr << "This period: " << money(s.periodToDateCents) << " so far (" << money(s.periodOpenCents)
            << " of it not billed yet).\n";
  if (bill) {
    if (std::string b = billedTo(bill->payer ? &*bill->payer : nullptr); !b.empty()) std::cerr << errText(b) << ".\n";
  }
  // Fixed credit belongs to the organization and stops everything, so its line wins even when a
  // workspace's own budget is known.
  if (!bill || s.capFixed)
    std::cerr << budgetLine(s) << "\n";
  else
    std::cerr << errText(workspaceBudgetLine(fullLabel(ws), bill->budget)) << "\n";
  if (!s.sharedIncluded) {
    std::cerr
        << "Your ~/shared filesystem and outbound traffic are billed on what you use and are not in this figure.\n";
  }
  return {};
}

Error spendCommand(const Context& ctx, const std::vector<std::string>& words) {
  // A word that begins with "-" is refused here, so an unknown flag is not looked up as a
  // workspace.
  if (words.size() > 1 || (words.size() == 1 && hasPrefix(words[0], "-"))) {
    return newError("usage: pelora spend [ws] [--org <name>]");
  }
  std::string orgID;
  // A named workspace decides the organization. If it has none, orgID stays empty and the request
  // goes out without one.
  if (words.size() == 1) {
    Workstation ws;
    if (Error e = resolve(ctx, words[0], ws)) return e;
    if (ws.org) orgID = ws.org->id;
  } else if (Error e = billingOrgID(ctx, orgID)) {
    return e;
  }
  return spendFor(ctx, words, orgID);
}

// Constructed during static initialization, which ties the word "spend" to its function.
const CommandRegistration kSpend("spend", spendCommand);

}  // namespace

}  // namespace pelora::cli
