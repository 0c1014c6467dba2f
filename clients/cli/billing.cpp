/*
 * Reads billing data from the service and turns it into terminal text for the `billing` and
 * `invoices` commands. The decodeJson overloads fill the reply types, the fetch functions make one
 * call each and turn certain HTTP statuses into shared error values, and the formatting functions
 * build lines from amounts kept in whole cents. The commands choose an organization or workspace
 * first, fetch next, and treat those shared errors as ordinary outcomes with a message of their
 * own. Two further functions reword out-of-credit failures for other commands, one of them through
 * an explainer registered at the end together with both commands.
 */
#include "cli/billing.h"

#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/commands.h"
#include "cli/money.h"
#include "cli/table.h"
#include "cli/text.h"
#include "cli/url.h"

namespace pelora::cli {

// The reader is asked for its error once, after the last field, so a field added here or in the
// decoders below must be read before that return.
Error decodeJson(const json::Value& v, AutoRechargeRule& a) {
  json::ObjectReader r(v);
  r.field("threshold_cents", a.thresholdCents).field("amount_cents", a.amountCents);
  return r.error();
}
Error decodeJson(const json::Value& v, CreditTier& t) {
  json::ObjectReader r(v);
  r.field("level", t.level)
      .field("machines_at_once", t.machinesAtOnce)
      .field("credit_per_30_days_cents", t.creditPer30DaysCents);
  r.field("need_paid_cents", t.needPaidCents).field("need_days", t.needDays);
  return r.error();
}
// autoRecharge and next may be missing, and renderCredit tests both before it uses them.
// firstPaidAt stays as text here; it is parsed only when the progress towards the next tier is
// shown.
Error decodeJson(const json::Value& v, CreditView& c) {
  json::ObjectReader r(v);
  r.field("available_cents", c.availableCents).field("auto_recharge", c.autoRecharge).field("tier", c.tier);
  r.field("next", c.next).field("paid_cents", c.paidCents).field("first_paid_at", c.firstPaidAt);
  r.field("added_30_days_cents", c.added30DaysCents).field("room_cents", c.roomCents);
  return r.error();
}
// A capCents below 1 stands for "no budget", see workspaceBudgetLine.
Error decodeJson(const json::Value& v, WorkspaceBudget& b) {
  json::ObjectReader r(v);
  r.field("cap_cents", b.capCents).field("spent_cents", b.spentCents);
  return r.error();
}
Error decodeJson(const json::Value& v, BillingLine& l) {
  json::ObjectReader r(v);
  r.field("key", l.key)
      .field("kind", l.kind)
      .field("label", l.label)
      .field("sublabel", l.sublabel)
      .field("cents", l.cents);
  return r.error();
}
Error decodeJson(const json::Value& v, BillingCard& c) {
  json::ObjectReader r(v);
  r.field("brand", c.brand).field("last4", c.last4);
  return r.error();
}
Error decodeJson(const json::Value& v, BillingPayer& p) {
  json::ObjectReader r(v);
  r.field("id", p.id).field("label", p.label).field("card", p.card);
  return r.error();
}
// periodStart is in Unix seconds and the amounts are in cents. An empty number or an empty link is
// acceptable: invoicesCommand prints a dash instead.
Error decodeJson(const json::Value& v, WorkspaceInvoice& i) {
  json::ObjectReader r(v);
  r.field("id", i.id).field("number", i.number).field("period_start", i.periodStart).field("total_cents", i.totalCents);
  r.field("part_cents", i.partCents).field("currency", i.currency).field("status", i.status);
  r.field("hosted_invoice_url", i.hostedInvoiceURL).field("pdf_url", i.pdfURL);
  return r.error();
}
Error decodeJson(const json::Value& v, WorkspaceBilling& b) {
  json::ObjectReader r(v);
  r.field("role", b.role).field("workspace_id", b.workspaceID).field("workspace", b.workspace);
  r.field("spent_cents", b.spentCents).field("budget", b.budget).field("lines", b.lines).field("payer", b.payer);
  r.field("invoices", b.invoices);
  return r.error();
}

// One shared value, built on first use, so that callers can recognise this outcome with isError
// instead of comparing message text.
const Error& errNotPrepaid() {
  static const Error e = newError("not on prepaid credit");
  return e;
}
const Error& errNotSplit() {
  static const Error e = newError("invoices are not split by workspace yet");
  return e;
}

namespace {
// Gives 0 for success and for errors that carry no HTTP status, so comparing the result with a
// status such as 404 is safe without testing the error first.
int statusOf(const Error& e) {
  auto* api = errorAs<ApiError>(e);
  return api ? api->status : 0;
}
}  // namespace

// 403 and 404 both come back as errNotPrepaid, so a caller can't tell "no prepaid credit" from
// "not allowed to see it"; billingCommand uses the role to word its answer. Other errors pass
// through unchanged.
Error fetchCredit(const Context& ctx, const std::string& orgID, CreditView& out) {
  Error e = callBody(ctx, "GET", apiBase(), "/v1/orgs/" + pathEscape(orgID) + "/credit", nullptr, into(out));
  if (int s = statusOf(e); s == 404 || s == 403) return errNotPrepaid();
  return e;
}

// Goes to the base address of the workspace's region, not to apiBase() as the credit call does. A
// 501 means the split by workspace isn't offered there and becomes errNotSplit.
Error fetchWorkspaceBilling(const Context& ctx, const Workstation& ws, WorkspaceBilling& out) {
  Error e = callBody(ctx, "GET", regionBase(ws), workspacePath("workspaces", ws, "/billing"), nullptr, into(out));
  if (statusOf(e) == 501) return errNotSplit();
  return e;
}

Error setWorkspaceBudget(const Context& ctx, int64_t cents, const Workstation& ws) {
  json::Ordered body = {{"cap_cents", cents}};
  Error e = callBody(ctx, "PUT", regionBase(ws), workspacePath("workspaces", ws, "/budget"), &body, nullptr);
  if (statusOf(e) == 501) return errNotSplit();
  return e;
}

// Asks by probing: only whether the call succeeds matters, and the reply isn't read. A 501 is a
// valid "no" and gives no error. With another error split is false too, but then it means
// "unknown", so check the error first.
Error invoicesSplit(const Context& ctx, bool& split) {
  split = false;
  Error e = callBody(ctx, "GET", apiBase(), "/v1/payers", nullptr, nullptr);
  if (!e) {
    split = true;
    return {};
  }
  if (statusOf(e) == 501) return {};
  return e;
}

// Puts a comma before a digit when the count of digits from there to the end is a multiple of
// three: 1234567 has 6 left at index 1 and 3 left at index 4, giving 1,234,567. It expects a
// magnitude; usd and usdRound write the sign themselves.
std::string thousands(int64_t n) {
  std::string d = std::to_string(n), out;
  for (size_t i = 0; i < d.size(); ++i) {
    if (i > 0 && (d.size() - i) % 3 == 0) out += ',';
    out += d[i];
  }
  return out;
}

// The sign goes before the dollar sign and the cents keep two digits: -123456 splits into 1234 and
// 56 and gives -$1,234.56, while 5 gives $0.05.
std::string usd(int64_t cents) {
  int64_t a = cents < 0 ? -cents : cents;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(a % 100));
  return std::string(cents < 0 ? "-" : "") + "$" + thousands(a / 100) + "." + buf;
}

// Drops the cents only when they are zero and never changes the amount: 2500 gives $25, but 2550
// goes to usd and gives $25.50.
std::string usdRound(int64_t cents) {
  if (cents % 100 != 0) return usd(cents);
  int64_t a = cents < 0 ? -cents : cents;
  return std::string(cents < 0 ? "-" : "") + "$" + thousands(a / 100);
}

// Counts full 24-hour spans, not calendar days: 47 hours is 1. A missing time or one in the future
// counts as 0, so the result is never negative.
int64_t daysSince(const std::optional<SystemTime>& t, SystemTime now) {
  if (!t || *t > now) return 0;
  return std::chrono::duration_cast<std::chrono::hours>(now - *t).count() / 24;
}

std::string cardBrand(const std::string& brand) {
  if (brand.empty()) return "Card";
  if (equalFoldAscii(brand, "amex")) return "American Express";
  if (equalFoldAscii(brand, "visa")) return "Visa";
  if (equalFoldAscii(brand, "mastercard")) return "Mastercard";
  std::string out = brand;
  // Brands not listed above only get a capital first letter, by the ASCII distance of 32 between
  // the cases. Indexing out[0] relies on the empty brand having returned earlier.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Returns an empty string when there is no payer or no label, which tells the caller to leave the
// line out. The text has no full stop; invoicesCommand adds it.
std::string billedTo(const BillingPayer* payer) {
  if (!payer || payer->label.empty()) return "";
  if (payer->card && !payer->card->last4.empty()) {
    std::string card = cardBrand(payer->card->brand) + " •••• " + payer->card->last4;
    // A label may already be the card text itself; the comparison keeps the same card from
    // appearing twice, once as the name and again in brackets.
    if (card != payer->label) return "Billed to " + serviceLine(payer->label) + " (" + serviceLine(card) + ")";
  }
  return "Billed to " + serviceLine(payer->label);
}

std::string workspaceBudgetLine(const std::string& name, const WorkspaceBudget& b) {
  if (b.capCents < 1) return "No budget set for " + name + ". Nothing stops anything.";
  // Spending exactly the cap no longer counts as under it and takes the last message.
  if (b.spentCents < b.capCents) {
    return "Budget for " + name + ": " + money(b.spentCents) + " of " + money(b.capCents) +
           ". Nothing stops when you reach it.";
  }
  return "Budget for " + name + ": " + money(b.spentCents) + " of " + money(b.capCents) +
         ". Past it, and nothing stops — the budget tells you where you are.";
}

// Builds the text without printing or calling the service; the time comes in as an argument, so
// the same input gives the same output.
std::string renderCredit(const OrgView& org, const CreditView& c, SystemTime nowTime) {
  std::string out = serviceLine(org.name) + "'s credit\n\n";
  out += "  Credit          " + usd(c.availableCents) + " available";
  if (c.availableCents <= 0) out += " — out of credit: machines are paused and nothing new can start";
  out += "\n";
  if (c.autoRecharge) {
    out += "  Auto-recharge   below " + usdRound(c.autoRecharge->thresholdCents) + ", add " +
           usdRound(c.autoRecharge->amountCents) + "\n";
  } else {
    out += "  Auto-recharge   off\n";
  }
  auto machines = [](int64_t n) { return std::to_string(n) + (n == 1 ? " machine" : " machines"); };
  char lvl[32];
  // The padding lines the amounts of the two tier rows up: a 7-character prefix plus 11 here, and
  // a 13-character prefix plus 5 below, both make 18. Change a prefix and its width together.
  std::snprintf(lvl, sizeof lvl, "%-11lld", static_cast<long long>(c.tier.level));
  out += std::string("  Tier ") + lvl + " " + usdRound(c.added30DaysCents) + " of " +
         usdRound(c.tier.creditPer30DaysCents) + " added in the last 30 days, " + machines(c.tier.machinesAtOnce) +
         " at once\n";
  if (c.next) {
    const CreditTier& n = *c.next;
    std::snprintf(lvl, sizeof lvl, "%-5lld", static_cast<long long>(n.level));
    out += std::string("  Next: tier ") + lvl + " " + usdRound(n.creditPer30DaysCents) + " per 30 days and " +
           machines(n.machinesAtOnce) + " at once, after " + usdRound(n.needPaidCents) + " in payments";
    if (n.needDays > 0) out += " and " + std::to_string(n.needDays) + " days since the first";
    // Payments are capped at what the tier needs: with 12000 paid and 10000 needed it reads "$100
    // paid". The day count below is capped the same way.
    out += " (" + usdRound(std::min(c.paidCents, n.needPaidCents)) + " paid";
    if (n.needDays > 0) {
      std::optional<SystemTime> first;
      SystemTime t;
      // A missing or unreadable date leaves first empty, which daysSince turns into day 0 rather
      // than an error.
      if (c.firstPaidAt && parseRFC3339(*c.firstPaidAt, t)) first = t;
      out += ", day " + std::to_string(std::min(n.needDays, daysSince(first, nowTime)));
    }
    out += ")\n";
  }
  out += "\nAt $0 machines pause and keep their disks. Add credit or change auto-recharge at " +
         orgBillingPage(org.id) + "\n";
  return out;
}

Error creditOutError(const OrgView& org) {
  if (org.role == "owner") {
    return newError(serviceLine(org.name) + " is out of credit, so nothing new can start. Add credit at " +
                    orgBillingPage(org.id) + ", or turn on auto-recharge there");
  }
  return newError(serviceLine(org.name) + " is out of credit, so nothing new can start. An owner can add credit at " +
                  orgBillingPage(org.id));
}

// Replaces an error only when it is an ApiError with the code credit_exhausted and prepaid set. If
// the organization can't be looked up, the original error is returned, so the failed lookup never
// hides the real cause.
Error explainCreditExhausted(const Context& ctx, const Error& err) {
  auto* api = errorAs<ApiError>(err);
  if (!api || api->code != "credit_exhausted" || !api->prepaid) return err;
  OrgView org;
  OrgList list;
  if (currentOrg(ctx, org, list)) return err;
  return creditOutError(org);
}

// For the reason "credit" this makes an extra call, and only its success counts: it shows that
// this user can read the organization's credit. If it fails, or for another reason, the general
// stopped message is used and the fetch error is dropped.
Error workspaceStoppedErrorFor(const Context& ctx, const std::string& label, const std::string& reason,
                               const Workstation& ws) {
  if (reason == "credit" && ws.org && !ws.org->id.empty()) {
    CreditView c;
    if (!fetchCredit(ctx, ws.org->id, c)) {
      return newError(serviceLine(label) + " is stopped: " + serviceLine(ws.org->name) +
                      " is out of credit. Add credit at " + orgBillingPage(ws.org->id) +
                      " and it starts again by itself");
    }
  }
  return workspaceStoppedError(label, reason);
}

namespace {

std::string invoiceMonth(int64_t periodStart) {
  if (periodStart <= 0) return "—";
  std::time_t tt = static_cast<std::time_t>(periodStart);
  std::tm tm{};
  // UTC keeps the month the same on every machine; in a local zone behind UTC, a period starting
  // at midnight on the 1st would show the month before. For example, 1704067200 gives "Jan 2024".
  gmtime_r(&tt, &tm);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return std::string(months[tm.tm_mon]) + " " + std::to_string(tm.tm_year + 1900);
}

Error billingCommand(const Context& ctx, const std::vector<std::string>& words) {
  if (!words.empty()) return newError("usage: pelora billing [--org name]");
  OrgView org;
  OrgList list;
  if (Error e = currentOrg(ctx, org, list)) return e;
  CreditView c;
  if (Error e = fetchCredit(ctx, org.id, c)) {
    // Not being on prepaid credit is an answer, not a failure: the command explains where to look,
    // by role, and ends with success.
    if (!isError(e, errNotPrepaid())) return e;
    if (org.role == "owner") {
      std::cout << outText(org.name)
                << " is billed monthly for what it ran. `pelora spend` says where the month stands, and `pelora "
                   "invoices` lists the invoices; the card and the rest are at "
                << orgBillingPage(org.id) << "\n";
    } else {
      std::cout << "Only an owner of " << outText(org.name) << " sees its credit and its invoices.\n";
    }
    return {};
  }
  std::cout << serviceText(renderCredit(org, c, now()));
  return {};
}

Error invoicesCommand(const Context& ctx, const std::vector<std::string>& words) {
  const std::string usage = "usage: pelora invoices [--workspace ws]";
  std::string flag;
  // Kept apart from flag because `--workspace=` gives an empty name, which must still count as a
  // given flag.
  bool haveFlag = false;
  std::vector<std::string> pos;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& a = words[i];
    if (a == "--workspace" || a == "-w") {
      if (i + 1 >= words.size()) return newError(usage);
      flag = words[++i];
      haveFlag = true;
    } else if (hasPrefix(a, "--workspace=")) {
      // 12 is the length of "--workspace=", so "--workspace=dev" leaves "dev".
      flag = a.substr(12);
      haveFlag = true;
    } else if (hasPrefix(a, "-")) {
      return newError(usage);
    } else {
      pos.push_back(a);
    }
  }
  // The workspace is named once, by flag or by position, not both. A repeated flag is accepted and
  // the last one wins.
  if (pos.size() > 1 || (haveFlag && !pos.empty())) return newError(usage);
  Workstation ws;
  if (haveFlag || !pos.empty()) {
    if (Error e = resolve(ctx, haveFlag ? flag : pos[0], ws)) return e;
  } else {
    std::vector<std::string> rest;
    if (Error e = workspaceArg(ctx, {}, rest, ws)) return e;
  }
  const std::string label = errText(fullLabel(ws));
  WorkspaceBilling b;
  if (Error e = fetchWorkspaceBilling(ctx, ws, b)) {
    if (!isError(e, errNotSplit())) return e;
    std::cerr << "Invoices are not split by workspace yet: each one covers the whole account. They are at "
              << billingPageAddress() << "\n";
    return {};
  }
  // Members get the payer and the running total only, so this return must stay ahead of the
  // invoice listing. Notices here and below go to standard error, leaving standard output to the
  // table.
  if (b.role == "member") {
    std::string payer = (b.payer && !b.payer->label.empty()) ? b.payer->label : "the organization";
    std::cerr << "Paid by " << errText(payer) << ". Only an owner sees the card, the invoices and the credit.\n";
    std::cerr << label << " this period so far: " << money(b.spentCents) << ".\n";
    return {};
  }
  if (b.invoices.empty()) {
    std::cerr << "No invoice has charged for " << label << " yet. This period so far: " << money(b.spentCents) << ".\n";
    return {};
  }
  TableWriter t(std::cout);
  t << "MONTH\tNUMBER\tPART\tTOTAL\tSTATUS\tPDF\n";
  for (const auto& i : b.invoices) {
    std::string link = !i.pdfURL.empty() ? i.pdfURL : (!i.hostedInvoiceURL.empty() ? i.hostedInvoiceURL : "—");
    t.row({invoiceMonth(i.periodStart), i.number.empty() ? std::string("—") : i.number, money(i.partCents),
           money(i.totalCents), i.status, link});
  }
  // The table goes into std::cout and that is flushed before the notes are written to standard
  // error, so on a terminal the notes follow the rows.
  t.flush();
  std::cout.flush();
  std::cerr << "\nPART is what " << label << " came to; TOTAL is the whole invoice.\n";
  if (std::string bt = billedTo(b.payer ? &*b.payer : nullptr); !bt.empty()) std::cerr << errText(bt) << ".\n";
  std::cerr << "This period so far: " << money(b.spentCents) << ".\n";
  return {};
}

// The constructors of these objects do the registering during static initialization, so the
// objects must stay even though nothing here refers to them by name.
const CommandRegistration kBilling("billing", billingCommand);
const CommandRegistration kInvoices("invoices", invoicesCommand);
const ErrorExplainerRegistration kExplain(explainCreditExhausted);

}  // namespace

}  // namespace pelora::cli
