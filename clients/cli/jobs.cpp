/*
 * Backs the `run` and `job` commands: it turns command-line words into service calls and reports
 * how each job fares. A run goes through parsing, choosing a workspace, attaching a machine if
 * none was named, submitting, and then polling until the job ends or the user interrupts. Logs
 * come over ssh from the machine itself, with the tail stored by the service as the fallback.
 * Progress and hints go to stderr, while tables, log text and the email setting go to stdout, so
 * output can be piped. State is passed along as Job and Workstation values, and an Error that
 * tests true means failure.
 */
#include "cli/jobs.h"

#include <algorithm>
#include <climits>
#include <iostream>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/api.h"
#include "cli/auth.h"
#include "cli/commands.h"
#include "cli/machines.h"
#include "cli/process.h"
#include "cli/spend.h"
#include "cli/ssh_config.h"
#include "cli/table.h"
#include "cli/text.h"
#include "cli/url.h"

namespace pelora::cli {

// exitCode is an optional, so reportJobOutcome can tell a job that has no exit code from one that
// exited 0.
Error decodeJson(const json::Value& v, Job& j) {
  json::ObjectReader r(v);
  r.field("id", j.id).field("machine_id", j.machineID).field("machine_name", j.machineName).field("command", j.command);
  r.field("after", j.after).field("status", j.status).field("exit_code", j.exitCode).field("reason", j.reason);
  r.field("running_seconds", j.runningSeconds);
  return r.error();
}
Error decodeJson(const json::Value& v, JobLogTail& t) {
  json::ObjectReader r(v);
  r.field("tail", t.tail).field("truncated", t.truncated).field("age_seconds", t.ageSeconds).field("final", t.final);
  r.field("reachable", t.reachable);
  return r.error();
}

namespace {
// The list reply is an object with a "jobs" array inside, so it needs a wrapper of its own to
// decode into; listJobs unwraps it.
struct JobList {
  std::vector<Job> jobs;
};
Error decodeJson(const json::Value& v, JobList& l) {
  json::ObjectReader r(v);
  r.required("jobs", l.jobs);
  return r.error();
}
// The job id may be whatever the user typed, so it is escaped to stay one path segment. The tail
// is appended as it is and must already be a valid path, such as "/cancel".
std::string jobPath(const Workstation& ws, const std::string& job, const std::string& tail = {}) {
  return workspacePath("workspaces", ws, "/jobs/" + pathEscape(job) + tail);
}
}  // namespace

// "stdin" and "after" are sent only when they are not empty, so empty input and no input look the
// same to the service.
Error submitJob(const Context& ctx, const std::string& machine, const std::string& command, const std::string& input,
                const Workstation& ws, const std::string& after, Job& out) {
  json::Ordered body = {{"command", command}};
  if (!input.empty()) body["stdin"] = input;
  if (!after.empty()) body["after"] = after;
  return callBody(ctx, "POST", regionBase(ws),
                  workspacePath("workspaces", ws, "/machines/" + pathEscape(machine) + "/jobs"), &body, into(out));
}

Error getJob(const Context& ctx, const std::string& job, const Workstation& ws, Job& out) {
  return callBody(ctx, "GET", regionBase(ws), jobPath(ws, job), nullptr, into(out));
}

Error listJobs(const Context& ctx, const Workstation& ws, std::vector<Job>& out) {
  JobList l;
  if (Error e = callBody(ctx, "GET", regionBase(ws), workspacePath("workspaces", ws, "/jobs"), nullptr, into(l)))
    return e;
  // Reached only after a successful decode, so on failure the caller's vector keeps what it held.
  out = std::move(l.jobs);
  return {};
}

Error cancelJob(const Context& ctx, const std::string& job, const Workstation& ws) {
  return callBody(ctx, "POST", regionBase(ws), jobPath(ws, job, "/cancel"), nullptr, nullptr);
}

Error fetchJobLog(const Context& ctx, const std::string& job, const Workstation& ws, JobLogTail& out) {
  return callBody(ctx, "GET", regionBase(ws), jobPath(ws, job, "/log"), nullptr, into(out));
}

// Words that are not recognized flags become the command, unknown flags included: `--size 24x32
// python train.py --epochs 3` gives the command "python train.py --epochs 3". A flag this parser
// knows is taken wherever it stands before "--", so a job that needs its own -d has to come after
// "--".
Error parseRunArgs(const std::vector<std::string>& words, RunArgs& a) {
  std::vector<std::string> cmd;
  bool haveMachine = false, haveSize = false;
  // Takes the word after the flag and moves the caller's index onto it, so the loop's own
  // increment steps past the value. The word is taken even if it looks like a flag: `--name -d`
  // sets the name to "-d".
  auto value = [&](size_t& i, const char* missing, std::string& out) -> Error {
    if (i + 1 >= words.size()) return newError(missing);
    out = words[++i];
    return {};
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    Error e;
    if (w == "--") {
      // The rest is the job's command as typed, flags of its own included.
      cmd.insert(cmd.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (w == "-d" || w == "--detach") {
      a.detach = true;
    } else if (w == "-m" || w == "--machine") {
      e = value(i, "--machine needs the name of a machine", a.machine);
      haveMachine = true;
    } else if (w == "-w" || w == "--workspace") {
      e = value(i, "--workspace needs a workspace", a.workspace);
    } else if (w == "--disk") {
      std::string v;
      e = value(i, "--disk needs a size in GB", v);
      // The number is parsed only if a value was there; otherwise the message about the missing
      // size would be replaced by one quoting an empty string.
      if (!e && !parseWholeNumber(v, a.disk)) e = newError("--disk takes a whole number of GB, not " + quote(v));
    } else if (w == "--name") {
      e = value(i, "--name needs a name for the machine", a.name);
    } else if (w == "--size") {
      e = value(i, "--size needs a cell, e.g. --size 24x32 (pelora machine sizes)", a.size);
      haveSize = true;
    } else if (w == "--after") {
      e = value(i, "--after needs the id of a job (pelora job list)", a.after);
    } else {
      cmd.push_back(w);
    }
    if (e) return e;
  }
  // Words are joined with single spaces and not quoted again, so the machine sees one command line
  // and not the original word boundaries. Testing the joined text also refuses a command given as
  // a single empty word.
  a.command = joinStrings(cmd, " ");
  if (a.command.empty()) return newError("usage: pelora run --size <cell> \"<command>\"   (or --machine <name>)");
  if (haveMachine && haveSize)
    return newError("--machine runs on a machine that exists; --size attaches a new one — not both");
  if (!haveMachine && !haveSize) return newError("--size is required; `pelora machine sizes` lists the cells");
  return {};
}

// Once a larger unit appears the smaller ones stay, even at zero: 7200 gives 2h0m0s. Negative
// input counts as 0.
std::string jobDuration(int64_t s) {
  if (s < 0) s = 0;
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

// A final log makes the age irrelevant, so that is tested first. Minutes and hours round to the
// nearest by adding half a unit before dividing: 200 seconds gives (200 + 30) / 60 = 3 minutes,
// and 9000 gives (9000 + 1800) / 3600 = 3 hours.
std::string agePhrase(int64_t age, bool final) {
  if (final) return "which is all of it — the job has ended";
  if (age < 6) return "as of a moment ago";
  if (age < 60) return "as of " + std::to_string(age) + " seconds ago";
  if (age >= 3600) return "as of " + std::to_string((age + 1800) / 3600) + " hours ago";
  return "as of " + std::to_string((age + 30) / 60) + " minutes ago";
}

// ssh hands this text to a shell on the machine, and the id may come from the command line, so the
// path is single-quoted. A quote inside it closes the string, adds an escaped quote and opens it
// again: a'b becomes 'a'\''b'. Starting at line +1 prints the whole log, where plain tail would
// show the last ten lines.
std::string jobLogCommand(const std::string& jobID, bool follow) {
  std::string path = "/home/pelora/.pelora/jobs/" + jobID + ".log", quoted = "'";
  for (char c : path) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return std::string(follow ? "tail -n +1 -f " : "tail -n +1 ") + quoted;
}

namespace {

std::string generatedMachineName() {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 rng(std::random_device{}());
  // Both bounds are inclusive: 26 letters and 10 digits are indexes 0 to 35, which leaves out the
  // array's terminating null at 36.
  std::uniform_int_distribution<int> pick(0, 35);
  std::string name = "run-";
  for (int i = 0; i < 6; ++i) name += alphabet[pick(rng)];
  return name;
}

// Prints the estimate before attaching, so it is on screen before the machine exists. The machine
// argument is written only on success, and runCommand then submits the job to that name.
Error attachForRun(const Context& ctx, const RunArgs& a, const Workstation& ws, std::string& machine) {
  const std::string name = a.name.empty() ? generatedMachineName() : a.name;
  if (std::string note = estimateNote(ctx, a.size, a.disk, ws); !note.empty()) std::cerr << serviceText(note) << "\n";
  MachineView m;
  if (Error e = attachMachine(ctx, name, a.size, ws, m)) return e;
  std::string detail;
  CatalogResponse cat;
  // The machine is already attached here, so a catalog that cannot be fetched costs only the GPU
  // detail in the message and does not fail the run.
  if (!fetchCatalog(ctx, ws, cat)) {
    for (const auto& s : cat.sizes) {
      if (s.id == m.machine.sizeID) {
        detail = " — " + s.gpu + ", " + s.vram_label + " VRAM";
        break;
      }
    }
  }
  // The name in the service's reply wins over the one asked for, because later calls address the
  // machine by it.
  machine = m.machine.name.empty() ? name : m.machine.name;
  std::cerr << errText(machine) << " is starting" << errText(detail) << "\n";
  return {};
}

// Turns a finished job into the command's result. The status decides success; after that an exit
// code is preferred to a reason, and a reason to the bare status, which is all that may be left
// for a job that never ran.
Error reportJobOutcome(const Job& j) {
  const std::string d = jobDuration(j.runningSeconds);
  if (j.status == "succeeded") {
    std::cerr << "Finished in " << d << ". `pelora job logs " << errText(j.id) << "` has the output.\n";
    return {};
  }
  if (j.exitCode) {
    std::cerr << "Exited " << *j.exitCode << " after " << d << ". `pelora job logs " << errText(j.id)
              << "` has the output.\n";
    // The code is clamped before it is narrowed: cast directly, 4294967296 would become 0 and a
    // failed job would look like a success.
    int64_t code = *j.exitCode;
    // Codes outside 1-255 end the program with 1 (see exitCodeFor).
    return jobExitError(static_cast<int>(std::clamp<int64_t>(code, INT32_MIN, INT32_MAX)));
  }
  if (!j.reason.empty()) return newError(serviceLine(j.reason));
  return newError("the job " + serviceLine(j.status));
}

// Polls until the job reaches a final status; one that is already final is reported without
// waiting. The job is taken by value, since each successful poll replaces it.
Error waitForJob(const Context& ctx, Job j, const Workstation& ws) {
  std::string last = j.status;
  if (j.status == "queued") std::cerr << "Waiting for " << errText(j.machineName) << " to pick it up…\n";
  const auto interval = pollInterval(std::chrono::seconds(2));
  while (!j.done()) {
    // A true result means the context ended during the pause. That stops only the watching: no
    // cancel is sent, so the job goes on and the message says how to return to it.
    if (ctx.waitFor(interval)) {
      const std::string id = errText(j.id);
      std::cerr << "\nLeft running. `pelora job logs " << id << " -f` follows it; `pelora job cancel " << id
                << "` stops it.\n";
      return errCanceled();
    }
    // Each poll decodes into a fresh record, so a failed read leaves the last good one, with the
    // id the next poll needs.
    Job next;
    if (Error e = getJob(ctx, j.id, ws, next)) {
      // When the request failed because the context ended, going round again lets the wait above
      // notice it and print the "Left running" message instead of a transport error.
      if (ctx.done()) continue;
      // Errors that may pass are printed and polling goes on, with no limit on their number;
      // others end the wait.
      if (!pollMayRecover(e)) return e;
      std::cerr << "pelora: " << errText(e.text()) << "\n";
      continue;
    }
    j = std::move(next);
    // Comparing with the last status prints this once, not on every poll. A job that starts and
    // ends between two polls skips it.
    if (j.status != last && j.status == "running") std::cerr << "Running on " << errText(j.machineName) << ".\n";
    last = j.status;
  }
  return reportJobOutcome(j);
}

// Parsing and workspace lookup come before attachForRun, so a usage error or an unknown workspace
// ends the command before a machine is attached.
Error runCommand(const Context& ctx, const std::vector<std::string>& words) {
  RunArgs a;
  if (Error e = parseRunArgs(words, a)) return e;
  Workstation ws;
  if (!a.workspace.empty()) {
    if (Error e = resolve(ctx, a.workspace, ws)) return e;
  } else {
    std::vector<std::string> rest;
    if (Error e = workspaceArg(ctx, {}, rest, ws)) return e;
  }
  std::string machine = a.machine;
  if (machine.empty()) {
    if (Error e = attachForRun(ctx, a, ws, machine)) return e;
  }
  Job j;
  if (Error e = submitJob(ctx, machine, a.command, "", ws, a.after, j)) return e;
  std::cerr << "Job " << errText(j.id) << " queued on " << errText(machine) << ".\n";
  if (!j.after.empty()) {
    std::cerr << "It starts once job " << errText(j.after)
              << " succeeds, and ends without running if that one does not.\n";
  }
  if (std::string note = rateNote(ctx, machine, ws); !note.empty()) std::cerr << errText(note) << "\n";
  if (a.detach) {
    std::cerr << "Follow it with `pelora job logs " << errText(j.id) << " -f`.\n";
    return {};
  }
  // The messages in waitForJob print the machine's name, so a reply that lacks it gets the name
  // the job was submitted to.
  if (j.machineName.empty()) j.machineName = machine;
  return waitForJob(ctx, j, ws);
}

// --- job -----------------------------------------------------------------------------------

Error jobList(const Context& ctx, const std::vector<std::string>& words) {
  std::vector<std::string> rest;
  Workstation ws;
  if (Error e = workspaceArg(ctx, words, rest, ws)) return e;
  std::vector<Job> jobs;
  if (Error e = listJobs(ctx, ws, jobs)) return e;
  // The hint goes to stderr and no table header is written, so a script reading stdout gets
  // nothing for an empty list.
  if (jobs.empty()) {
    std::cerr << "No jobs on " << errText(displayName(ws))
              << " yet. Start one with `pelora run --size <cell> \"<command>\"`.\n";
    return {};
  }
  TableWriter t(std::cout);
  t << "JOB\tMACHINE\tSTATUS\tFOR\tCOMMAND\n";
  for (const auto& j : jobs) {
    std::string status = j.status;
    // Only a nonzero code is added, as in "failed (2)"; a 0 would tell no more than the status.
    if (j.exitCode && *j.exitCode != 0) status += " (" + std::to_string(*j.exitCode) + ")";
    t.row({j.id, j.machineName, status, jobDuration(j.runningSeconds), shorten(j.command)});
  }
  t.flush();
  return {};
}

// Writes the service's stored tail; false when there was nothing to print.
bool printStoredJobLog(const Context& ctx, const std::string& job, const Workstation& ws) {
  JobLogTail t;
  // A fetch error is dropped here and counts as nothing to print, because jobLogs still holds the
  // ssh error and reports that instead.
  if (fetchJobLog(ctx, job, ws, t) || !t.reachable || t.tail.empty()) return false;
  std::cerr << "pelora: reading what the machine last sent (" << agePhrase(t.ageSeconds, t.final) << ").\n";
  if (t.truncated) std::cerr << "pelora: the machine holds more of it than this.\n";
  std::cerr.flush();
  std::string text = terminalSafe(t.tail, stdoutIsTerminal());
  std::cout << text;
  // The filter may leave nothing of a tail that was not empty, and back() on an empty string is
  // undefined, so emptiness is tested first. The added newline keeps the shell prompt off the
  // log's last line.
  if (text.empty() || text.back() != '\n') std::cout << "\n";
  std::cout.flush();
  return true;
}

// Copies the child's output to ours; to a terminal, without escape and
// control characters, so a job cannot drive the user's terminal.
void pump(int fd, std::ostream& to, bool toTerminal) {
  char buf[8192];
  std::string pending;
  for (;;) {
    // End of stream and a read error both end the copy; how ssh fared is learned from the wait in
    // runSSH.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // Keep an incomplete UTF-8 sequence at the end for the next read.
    size_t keep = 0;
    // Steps back over at most three bytes to find the lead byte of the last character, and holds
    // it back if its sequence is longer than what has arrived. With E2 82 at the end, 82 is a
    // continuation byte, then E2 needs 3 bytes and only 2 are there, so keep is 2. Without this a
    // character split between two reads would reach terminalSafe in halves.
    for (size_t k = 1; k <= 3 && k <= pending.size(); ++k) {
      unsigned char c = static_cast<unsigned char>(pending[pending.size() - k]);
      if ((c & 0xC0) == 0x80) continue;
      size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (need > k) keep = k;
      break;
    }
    std::string chunk = pending.substr(0, pending.size() - keep);
    pending.erase(0, pending.size() - keep);
    to << terminalSafe(chunk, toTerminal);
    to.flush();
  }
  // Bytes still held at the end belong to a character that was never completed; they are written
  // through the same filter instead of being lost.
  if (!pending.empty()) to << terminalSafe(pending, toTerminal) << std::flush;
}

// Each stream is piped through pump only if ours is a terminal; otherwise ssh inherits it, and a
// redirected log arrives byte for byte. The "--" ends ssh's options before the destination.
Error runSSH(const Context& ctx, const std::string& config, const std::string& destination, const std::string& remote) {
  ProcessOptions o;
  o.argv = {"ssh", "-F", config, "--", destination, remote};
  const bool outTTY = stdoutIsTerminal(), errTTY = stderrIsTerminal();
  o.out = outTTY ? ProcessOptions::Stream::Pipe : ProcessOptions::Stream::Inherit;
  o.err = errTTY ? ProcessOptions::Stream::Pipe : ProcessOptions::Stream::Inherit;
  Process p;
  if (Error e = Process::start(o, p)) return e;
  // Both copies run beside the wait, so an interrupt stops ssh at once; its
  // pipes then close and the copies end.
  std::thread outThread, errThread;
  if (outTTY) outThread = std::thread([&] { pump(p.stdoutFd(), std::cout, true); });
  if (errTTY) errThread = std::thread([&] { pump(p.stderrFd(), std::cerr, true); });
  int code = -1;
  // The result is kept and not returned at once: both threads use p and must be joined first, as
  // destroying a joinable std::thread terminates the program. Joining also lets the last output be
  // written before the caller prints more.
  Error e = p.wait(ctx, code);
  if (outThread.joinable()) outThread.join();
  if (errThread.joinable()) errThread.join();
  return e;
}

// Tries the machine over ssh first, then the tail stored by the service, and only then reports an
// error. The job id must be the first word; -f may stand anywhere after it.
Error jobLogs(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return newError("usage: pelora job logs <job> [-f] [workspace]");
  const std::string& jobID = words[0];
  bool follow = false;
  std::vector<std::string> others, rest;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "-f" || words[i] == "--follow")
      follow = true;
    else
      others.push_back(words[i]);
  }
  Workstation ws;
  if (Error e = workspaceArg(ctx, others, rest, ws)) return e;
  Job j;
  if (Error e = getJob(ctx, jobID, ws, j)) return e;
  if (j.machineName.empty()) return newError("job " + jobID + " has no machine to read from");
  // The name comes from the service and becomes ssh's destination: one that
  // starts with "-" would be read as an option.
  if (hasPrefix(j.machineName, "-"))
    return newError("job " + jobID + " names a machine ssh cannot be given: " + quote(j.machineName));
  std::string config;
  if (Error e = generatedSSHConfigPath(config)) return e;
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0) return newError("no ssh config yet — run `pelora ssh setup` first");
  // ssh goes to the machine's own host name: the bare name may also be a
  // workspace alias in the config, and that block wakes the workspace instead.
  MachineView known;
  // A failed lookup is not fatal: a record holding just the name is enough to try for a
  // destination.
  if (auto m = machineNamed(ctx, j.machineName, ws))
    known = *m;
  else
    known.machine.name = j.machineName;
  std::string destination;
  if (Error e = machineSSHDestination(ctx, config, ws, known, destination)) {
    return wrapError("the ssh config does not know " + j.machineName + " yet, and rewriting it failed: ", e);
  }
  // A missing address is turned into an ordinary ssh error so that it takes the same fallback as a
  // failed connection. Following is dropped for a finished job, because `tail -f` would wait
  // forever on a log that no longer grows.
  Error sshErr = destination.empty() ? newError(j.machineName + " has no SSH address in the ssh config")
                                     : runSSH(ctx, config, destination, jobLogCommand(jobID, follow && !j.done()));
  if (!sshErr) return {};
  // After an interrupt, which is the usual way to leave -f, the stored tail must not be printed on
  // top of what was already shown.
  if (ctx.done()) return sshErr;
  if (printStoredJobLog(ctx, jobID, ws)) return {};
  // The machine is looked up again because its state may have changed since the first lookup. Only
  // one that is found and not running gets the advice to resume; otherwise the ssh error is the
  // best explanation there is.
  auto m = machineNamed(ctx, j.machineName, ws);
  if (!m || m->machine.status == "running")
    return wrapError("could not read the log from " + j.machineName + ": ", sshErr);
  const std::string name = serviceLine(j.machineName);
  return newError(name + " is " + serviceLine(m->machine.status) +
                  ", so it has no address to read from — `pelora machine resume " + name + "`");
}

Error jobCancel(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return newError("usage: pelora job cancel <job> [workspace]");
  Workstation ws;
  if (Error e = workspaceAfterName(ctx, words, ws)) return e;
  Job j;
  // The job is read before it is cancelled, since its status from before the cancel chooses
  // between the two messages below.
  if (Error e = getJob(ctx, words[0], ws, j)) return e;
  if (Error e = cancelJob(ctx, words[0], ws)) return e;
  if (j.status == "queued")
    std::cerr << errText(words[0]) << " is cancelled. It had not started, so nothing ran.\n";
  else
    std::cerr << errText(words[0]) << " is cancelled. " << errText(j.machineName)
              << " stops the command on its next check, within a few seconds.\n";
  return {};
}

// The word serves three ways: what the user types, what is sent to the service, and what the
// service's reply is matched against. Changing one here changes all three.
struct EmailSetting {
  const char* word;
  const char* sentence;
};
const EmailSetting kSettings[] = {
    {"long", "We email you when a job over two minutes ends, and when one never starts."},
    {"all", "We email you when any job ends, however short."},
    {"failures", "We email you when a job fails, at any length."},
    {"none", "We send you no mail about jobs."},
};

Error jobEmails(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) {
    // Without an argument the setting is only shown: the bare word goes to stdout for scripts, the
    // explanation to stderr. A word missing from the table is still printed, with an empty
    // sentence.
    std::string s;
    if (Error e = jobEmailSetting(ctx, s)) return e;
    std::string sentence;
    for (const auto& k : kSettings) {
      if (s == k.word) sentence = k.sentence;
    }
    std::cout << outText(s) << "\n";
    std::cout.flush();
    std::cerr << sentence << "\nChange it with `pelora job emails <long|all|failures|none>`.\n";
    return {};
  }
  // The word is checked against the table before anything is sent, so an unknown setting fails
  // here without a request.
  for (const auto& k : kSettings) {
    if (words[0] == k.word) {
      if (Error e = setJobEmailSetting(ctx, k.word)) return e;
      std::cerr << k.sentence << "\n";
      return {};
    }
  }
  return newError("unknown setting " + quote(words[0]) + " — one of long, all, failures, none");
}

Error jobCommand(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return newError("usage: pelora job <list|logs|cancel> …");
  const std::string& sub = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "list") return jobList(ctx, rest);
  if (sub == "logs" || sub == "log") return jobLogs(ctx, rest);
  if (sub == "cancel") return jobCancel(ctx, rest);
  if (sub == "emails" || sub == "email") return jobEmails(ctx, rest);
  return newError("unknown job command " + quote(sub));
}

// These objects are constructed during static initialization and are the only use of runCommand
// and jobCommand here; without them the handlers above would be unreachable.
const CommandRegistration kRun("run", runCommand);
const CommandRegistration kJob("job", jobCommand);

}  // namespace

}  // namespace pelora::cli
