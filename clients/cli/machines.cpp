/*
 * Carries out the `machine` command with its subcommands, and the `disk` command. Words pass from
 * the dispatcher at the end to one handler each, which first settles the workspace, then calls the
 * service through the thin wrappers near the top, and the decodeJson overloads turn replies into
 * records. An Error that tests true means failure, and handlers mostly hand it straight back, so a
 * success message appears only after the call it reports. Results go to standard output; hints,
 * waiting notices and prices shown beforehand go to standard error, so piped output stays free of
 * them.
 */
#include "cli/machines.h"

#include <cmath>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/api.h"
#include "cli/commands.h"
#include "cli/money.h"
#include "cli/orgs.h"
#include "cli/spend.h"
#include "cli/table.h"
#include "cli/text.h"
#include "cli/url.h"

namespace pelora::cli {

// The reader is asked for its error once, after the last field, so the calls can be chained
// without a check between them. The optional members, homeUsageAt and nextAttemptAt, let later
// code tell a missing time from a present one.
Error decodeJson(const json::Value& v, Machine& m) {
  json::ObjectReader r(v);
  r.field("id", m.id).field("name", m.name).field("size_id", m.sizeID).field("status", m.status);
  r.field("storage_gb", m.storageGB)
      .field("home_used_gb", m.homeUsedGB)
      .field("home_filesystem_gb", m.homeFilesystemGB);
  r.field("home_usage_at", m.homeUsageAt).field("env_version", m.envVersion).field("screen_on", m.screenOn);
  r.field("no_capacity_reason", m.noCapacityReason).field("next_attempt_at", m.nextAttemptAt);
  return r.error();
}

Error decodeJson(const json::Value& v, MachineView& m) {
  json::ObjectReader r(v);
  r.field("machine", m.machine).field("runtime", m.runtime).field("ssh", m.ssh);
  r.field("env_state", m.envState).field("wait_until", m.waitUntil);
  return r.error();
}

// The machines list is the one member in these decoders read through required instead of field. An
// empty list has a meaning of its own here: machineList answers it with a hint on adding a
// machine.
Error decodeJson(const json::Value& v, MachineList& l) {
  json::ObjectReader r(v);
  r.required("machines", l.machines).field("limit", l.limit);
  return r.error();
}

Error decodeJson(const json::Value& v, CatalogSize& s) {
  json::ObjectReader r(v);
  r.field("id", s.id).field("gpu", s.gpu).field("vram_label", s.vram_label).field("ram_label", s.ram_label);
  r.field("hourly_cents", s.hourly_cents).field("hourly_usd", s.hourly_usd).field("available", s.available);
  return r.error();
}

// Both storage rates are cents held as doubles, so a fraction of a cent per GB survives until
// printDiskUsage multiplies it by the size.
Error decodeJson(const json::Value& v, CatalogResponse& c) {
  json::ObjectReader r(v);
  r.field("base", c.base).field("sizes", c.sizes).field("min_disk_gb", c.minDiskGB);
  r.field("storage_cents_per_gb_month", c.storageCentsPerGBMonth);
  r.field("shared_cents_per_gb_month", c.sharedCentsPerGBMonth).field("workspace_always_on", c.workspaceAlwaysOn);
  return r.error();
}

// --- calls --------------------------------------------------------------------------

Error listMachines(const Context& ctx, const Workstation& ws, MachineList& out) {
  return callBody(ctx, "GET", regionBase(ws), workspacePath("workspaces", ws, "/machines"), nullptr, into(out));
}

// The size travels as size_id, and the reply fills out with the new machine's record. machineAdd
// relies on that record's sizeID, not on what was typed, to find the catalog entry it describes.
Error attachMachine(const Context& ctx, const std::string& name, const std::string& size, const Workstation& ws,
                    MachineView& out) {
  json::Ordered body = {{"name", name}, {"size_id", size}};
  return callBody(ctx, "POST", regionBase(ws), workspacePath("workspaces", ws, "/machines"), &body, into(out));
}

// The name is escaped because it becomes one segment of the path: a slash in it would otherwise
// address another route. The action is appended as it stands, so it must be a fixed word;
// machineCommand lets only pause and resume through.
Error machineAction(const Context& ctx, const std::string& name, const std::string& action, const Workstation& ws) {
  std::string path = workspacePath("workspaces", ws, "/machines/" + pathEscape(name) + "/" + action);
  // Pausing goes through callSlow, as deleting does, for the longer wait it needs; resuming uses
  // the ordinary call.
  if (action == "pause") return callSlow(ctx, "POST", regionBase(ws), path, nullptr);
  return callBody(ctx, "POST", regionBase(ws), path, nullptr, nullptr);
}

Error deleteMachine(const Context& ctx, const std::string& name, const Workstation& ws) {
  return callSlow(ctx, "DELETE", regionBase(ws), workspacePath("workspaces", ws, "/machines/" + pathEscape(name)),
                  nullptr);
}

// The path names no workspace: the workspace matters only through regionBase, which picks the
// region whose prices and sizes come back.
Error fetchCatalog(const Context& ctx, const Workstation& ws, CatalogResponse& out) {
  return callBody(ctx, "GET", regionBase(ws), "/v1/catalog", nullptr, into(out));
}

// Fetches the whole list and compares names in this process, case included. The result is a copy,
// so it outlives the list it was found in.
std::optional<MachineView> machineNamed(const Context& ctx, const std::string& name, const Workstation& ws) {
  MachineList l;
  if (listMachines(ctx, ws, l)) return std::nullopt;
  for (auto& m : l.machines) {
    if (m.machine.name == name) return m;
  }
  return std::nullopt;
}

// Prints the cost line, then the volume line. A usage of 0 counts as real only when measured is
// true, which the callers derive from homeUsageAt being present; unmeasured zero gets the "nothing
// written yet" text with the rate instead of a cost.
void printDiskUsage(const std::string& label, int64_t usedGB, int64_t volumeGB, int64_t storageGB, bool measured,
                    const CatalogResponse& catalog) {
  if (usedGB > 0 || measured) {
    // The cost is in cents: a negative usage is priced as 0, and the cast below drops any
    // fraction. At 7.5 cents, 33 GB come to 247.5 and are shown as 247 cents.
    double cost = static_cast<double>(std::max<int64_t>(usedGB, 0)) * catalog.storageCentsPerGBMonth;
    std::cout << outText(label) << ": " << diskSize(usedGB) << " written, " << money(static_cast<int64_t>(cost))
              << " a month.\n";
  } else {
    std::cout << outText(label) << ": nothing written yet, so it costs nothing. Once it holds files, it bills "
              << moneyFine(catalog.storageCentsPerGBMonth) << " a month per GB.\n";
  }
  // The file system's own size wins; storageGB stands in when that is 0 or less. With neither
  // known, size is 0 and the sentence about the volume is left out.
  int64_t size = volumeGB > 0 ? volumeGB : (storageGB >= 1 ? storageGB : 0);
  if (size > 0)
    std::cout << "It sits on a " << diskSize(size) << " volume that grows itself — there is no size to choose.\n";
}

// Counts whole minutes, rounded up, so the wait is not understated: 61 seconds become 2 minutes,
// exactly 60 stay 1. A time already past, or equal to now, is shown as 1 minute.
std::string nextTryIn(const std::optional<SystemTime>& next, SystemTime now) {
  if (!next) return "";
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*next - now).count();
  int64_t min = (ns + 59999999999LL) / 60000000000LL;
  if (min < 1) min = 1;
  return " (next try in " + std::to_string(min) + " min)";
}

// Takes an optional sign followed by decimal digits and nothing else; a sign alone fails. A minus
// is accepted, so "-5" yields -5. On failure out keeps its earlier value.
bool parseWholeNumber(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i >= s.size()) return false;
  // Every character is checked first because stoll alone is more lenient: it skips leading spaces
  // and stops quietly at the first non-digit, so "20GB" would pass as 20.
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  // Digits alone can still be too many for the type; stoll then throws out_of_range, which becomes
  // a plain false here.
  try {
    out = std::stoll(s);
  } catch (...) {
    return false;
  }
  return true;
}

// --- commands --------------------------------------------------------------------------

namespace {

// Uses the time zone of the computer the command runs on, so the hour matches the user's clock.
// The date is not shown.
std::string localHourMinute(SystemTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour, tm.tm_min);
  return buf;
}

// Missing text and text that is not a valid time both give no value, so callers need only one
// fallback.
std::optional<SystemTime> timeOf(const std::optional<std::string>& text) {
  SystemTime t;
  if (text && parseRFC3339(*text, t)) return t;
  return std::nullopt;
}

Error machineList(const Context& ctx, const std::vector<std::string>& words) {
  std::vector<std::string> rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, words, rest, ws)) return e;
  MachineList list;
  if (Error e = listMachines(ctx, ws, list)) return e;
  if (list.machines.empty()) {
    std::cerr << "No machines attached to " << errText(displayName(ws))
              << ". Add one with `pelora machine add <name> --size <cell>`.\n";
    return {};
  }
  // Cells are separated by tabs in the heading and passed as a vector in each row; the two must
  // keep the same order and number of columns.
  TableWriter t(std::cout);
  t << "NAME\tSTATUS\tSIZE\tDISK\tENV\tSSH\n";
  for (const auto& m : list.machines) {
    std::string env = "—";
    if (m.machine.envVersion > 0) {
      env = "v" + std::to_string(m.machine.envVersion);
      if (!m.envState.empty()) env += " (" + m.envState + ")";
    }
    std::string ssh = (m.ssh && !m.ssh->hostname.empty()) ? m.ssh->hostname : "—";
    t.row({m.machine.name, m.machine.status, m.machine.sizeID, diskColumn(m.machine.homeUsedGB), env, ssh});
  }
  // The table is flushed, then the stream under it, before anything goes to standard error. On a
  // terminal both streams share the screen, and without this the notes could appear above the
  // table.
  t.flush();
  std::cout.flush();
  if (list.limit > 0) std::cerr << "\n" << list.machines.size() << " of " << list.limit << " machines.\n";
  for (const auto& m : list.machines) {
    // Only a machine with a waitUntil gets this notice. If that time cannot be parsed, the
    // service's own text is printed in place of the hour, and a missing next attempt simply leaves
    // out the "next try" part.
    if (!m.waitUntil) continue;
    auto until = timeOf(m.waitUntil);
    const std::string n = errText(m.machine.name);
    std::cerr << "\n"
              << n << " is waiting for a GPU: none of its size is free right now. Pelora keeps trying\nuntil "
              << (until ? localHourMinute(*until) : errText(*m.waitUntil))
              << nextTryIn(timeOf(m.machine.nextAttemptAt), now())
              << ", and it bills only once it starts. `pelora machine resume " << n
              << "`\ntries now; `pelora machine pause " << n << "` stops trying.\n";
  }
  for (const auto& m : list.machines) {
    if (m.machine.status == "no_capacity" && m.machine.noCapacityReason == "quota") {
      std::cerr << "\n"
                << errText(m.machine.name)
                << " did not start: Pelora is at its limit for machines running at once.\nNothing was started and "
                   "nothing was charged. A smaller size may fit, and\npausing a machine frees room.\n";
      // The limit is explained once, for the first machine stopped by it, however many others
      // share the reason.
      break;
    }
  }
  return {};
}

Error machineSizes(const Context& ctx, const std::vector<std::string>& words) {
  std::vector<std::string> rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, words, rest, ws)) return e;
  CatalogResponse cat;
  if (Error e = fetchCatalog(ctx, ws, cat)) return e;
  TableWriter t(std::cout);
  // The heading ends in a tab for a sixth, untitled column, which holds the "no capacity just now"
  // note and is empty for sizes that are available.
  t << "SIZE\tGPU\tVRAM\tRAM\tPER HOUR\t\n";
  for (const auto& s : cat.sizes) {
    t.row({s.id, s.gpu, s.vram_label, s.ram_label, hourlyRate(s), s.available ? "" : "no capacity just now"});
  }
  t.flush();
  std::cout.flush();
  std::cerr << "\nDisk: no size to choose. It grows itself, and bills " << moneyFine(cat.storageCentsPerGBMonth)
            << " per GB of what is on it.\n";
  return {};
}

// --disk at words[i]: reads the value after it.
Error diskValue(const std::vector<std::string>& words, size_t& i, int64_t& disk) {
  // The index is the caller's own loop variable. It is moved onto the value, so the loop's
  // increment then steps past it: with "--disk 200 48x64", i goes from 0 to 1 here and the loop
  // continues at 2.
  if (i + 1 >= words.size()) return newError("--disk needs a size in GB");
  const std::string& v = words[++i];
  if (!parseWholeNumber(v, disk)) return newError("--disk takes a whole number of GB, not " + quote(v));
  return {};
}

// The first non-empty word outside --disk is the cell, and later ones are ignored. Without --disk
// the estimate is asked for with a size of 0. The price depends on the billing organization, so
// that is resolved before the estimate is fetched.
Error machineQuote(const Context& ctx, const std::vector<std::string>& words) {
  std::string cell;
  int64_t disk = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--disk") {
      if (Error e = diskValue(words, i, disk)) return e;
    } else if (cell.empty() && !words[i].empty()) {
      cell = words[i];
    }
  }
  if (cell.empty()) return newError("usage: pelora machine quote <cell>; `pelora machine sizes` lists the cells");
  std::string org;
  if (Error e = billingOrgID(ctx, org)) return e;
  EstimateView est;
  if (Error e = fetchEstimate(ctx, cell, disk, org, est)) return e;
  std::cout << serviceText(renderEstimate(est)) << "\n";
  return {};
}

// The name must be the first word, which is why one starting with a dash is refused: it is most
// likely an option. Words that are neither --disk nor --size are kept in order for workspaceArg to
// find the workspace in.
Error machineAdd(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return newError("usage: pelora machine add <name> --size <cell> [workspace]");
  const std::string& name = words[0];
  if (hasPrefix(name, "-")) return newError("the machine's name comes first: pelora machine add <name> --size <cell>");
  std::string cell;
  int64_t disk = 0;
  std::vector<std::string> kept;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--disk") {
      if (Error e = diskValue(words, i, disk)) return e;
    } else if (words[i] == "--size") {
      if (i + 1 >= words.size()) return newError("--size needs a cell, e.g. --size 48x64 (pelora machine sizes)");
      cell = words[++i];
    } else {
      kept.push_back(words[i]);
    }
  }
  if (cell.empty()) return newError("--size is required; `pelora machine sizes` lists the cells");
  std::vector<std::string> rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, kept, rest, ws)) return e;
  // The estimate is shown before the machine is attached, and an empty note prints nothing. This
  // is the only use of the --disk value; the attach request carries just name and size.
  if (std::string note = estimateNote(ctx, cell, disk, ws); !note.empty()) std::cerr << serviceText(note) << "\n";
  MachineView m;
  if (Error e = attachMachine(ctx, name, cell, ws, m)) return e;
  CatalogResponse cat;
  // The machine is already attached at this point, so the catalog only adds detail to the message.
  // If fetching it fails, or it lacks the size, the description is skipped and the command still
  // succeeds.
  if (!fetchCatalog(ctx, ws, cat)) {
    for (const auto& s : cat.sizes) {
      if (s.id == m.machine.sizeID) {
        std::cout << outText(m.machine.name) << " is starting — " << outText(s.gpu) << ", " << outText(s.vram_label)
                  << " VRAM, " << outText(s.ram_label) << " RAM.\n";
      }
    }
  }
  std::cout << "Watch it with `pelora machine list`; it answers on SSH once it is running.\n";
  return {};
}

// Serves both pause and resume; verb is the word sent to the service as well as the one shown in
// the usage text. workspaceAfterName receives all the words, the machine's name included.
Error machineLifecycle(const Context& ctx, const std::string& verb, const std::vector<std::string>& words) {
  if (words.empty()) return newError("usage: pelora machine " + verb + " <name> [workspace]");
  Workstation ws;
  if (Error e = workspaceAfterName(ctx, words, ws)) return e;
  if (Error e = machineAction(ctx, words[0], verb, ws)) return e;
  if (verb == "pause")
    std::cout << outText(words[0]) << " is stopping. Its disk is kept, so what is installed on it is there tomorrow.\n";
  else
    std::cout << outText(words[0]) << " is starting again.\n";
  return {};
}

Error machineDisk(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return newError("usage: pelora machine disk <name> [workspace]");
  Workstation ws;
  if (Error e = workspaceAfterName(ctx, words, ws)) return e;
  auto m = machineNamed(ctx, words[0], ws);
  if (!m) return newError("no machine called " + quote(words[0]) + " in this workspace");
  CatalogResponse cat;
  if (Error e = fetchCatalog(ctx, ws, cat)) return e;
  printDiskUsage(m->machine.name, m->machine.homeUsedGB, m->machine.homeFilesystemGB, m->machine.storageGB,
                 m->machine.homeUsageAt.has_value(), cat);
  return {};
}

Error machineRemove(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return newError("usage: pelora machine rm <name> [workspace]");
  Workstation ws;
  if (Error e = workspaceAfterName(ctx, words, ws)) return e;
  if (Error e = deleteMachine(ctx, words[0], ws)) return e;
  std::cout << outText(words[0])
            << " is gone, and so is its disk — anything installed on it that was never promoted went with it.\n";
  return {};
}

// The subcommand is cut off before the handlers run, so for those that take a machine, words[0] is
// its name.
Error machineCommand(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return newError("usage: pelora machine <list|sizes|quote|add|disk|pause|resume|rm> …");
  const std::string& sub = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "list") return machineList(ctx, rest);
  if (sub == "sizes") return machineSizes(ctx, rest);
  if (sub == "quote") return machineQuote(ctx, rest);
  if (sub == "add") return machineAdd(ctx, rest);
  if (sub == "disk") return machineDisk(ctx, rest);
  if (sub == "pause" || sub == "resume") return machineLifecycle(ctx, sub, rest);
  if (sub == "rm") return machineRemove(ctx, rest);
  return newError("unknown machine command " + quote(sub));
}

// The workspace is fetched again through showWorkspace, and the disk figures, the label and the
// catalog's region all come from that answer, cur, not from the workspace first resolved.
Error diskCommand(const Context& ctx, const std::vector<std::string>& words) {
  std::vector<std::string> rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, words, rest, ws)) return e;
  Workstation cur;
  if (Error e = showWorkspace(ctx, ws, cur)) return e;
  CatalogResponse cat;
  if (Error e = fetchCatalog(ctx, cur, cat)) return e;
  printDiskUsage(fullLabel(cur), cur.homeUsedGB, cur.homeFilesystemGB, cur.storageGB, cur.homeUsageAt.has_value(), cat);
  return {};
}

// These objects exist for their constructors, which run during static initialization and tie each
// command word to its handler. The handlers can therefore stay inside the unnamed namespace.
const CommandRegistration kMachine("machine", machineCommand);
const CommandRegistration kDisk("disk", diskCommand);

}  // namespace

}  // namespace pelora::cli
