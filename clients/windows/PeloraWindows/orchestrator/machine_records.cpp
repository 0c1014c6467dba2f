/*
 * Turns JSON reply text into machine, job and environment-version structs. The functions that take
 * text first run ParseObjectBody and stop when it fails; the others take an object already parsed
 * and fill one record from its members. List readers hand each array element to the matching
 * record reader, so a single record and a list entry are decoded by the same code. No state is
 * kept between calls.
 */
#include "PeloraWindows/orchestrator/machine_records.h"

#include "PeloraWindows/orchestrator/detail/json_read.h"

namespace pelora::orchestrator {

using namespace detail;

// Fills one field per key from an object the caller has already checked. Status and the times stay
// as text here, so a status word unknown to this program still reaches the caller.
Machine ParseMachineRecord(const Json& obj) {
  Machine m;
  m.id = PText(obj, "id");
  m.workspace_id = PText(obj, "workspace_id");
  m.name = PText(obj, "name");
  m.size_id = PText(obj, "size_id");
  m.status = PText(obj, "status");
  m.storage_gb = PInt(obj, "storage_gb");
  m.home_used_gb = PInt(obj, "home_used_gb");
  m.env_version = PInt(obj, "env_version");
  m.screen_on = PBool(obj, "screen_on");
  m.running_since = PText(obj, "running_since");
  m.paused_since = PText(obj, "paused_since");
  m.no_capacity_since = PText(obj, "no_capacity_since");
  m.no_capacity_reason = PText(obj, "no_capacity_reason");
  m.next_attempt_at = PText(obj, "next_attempt_at");
  m.created_at = PText(obj, "created_at");
  m.updated_at = PText(obj, "updated_at");
  m.attached_by = PText(obj, "attached_by");
  m.attached_by_name = PText(obj, "attached_by_name");
  m.active_session = ParseMachineHold(obj, "active_session");
  return m;
}

MachineEntry ParseMachineEntry(const Json& obj) {
  MachineEntry e;
  // A null pointer from TObject leaves the default in place: an entry without "machine" keeps an
  // empty machine name, which ParseMachine later relies on, and runtime and ssh stay nullopt.
  if (const Json* m = TObject(obj, "machine")) e.machine = ParseMachineRecord(*m);
  if (const Json* rt = TObject(obj, "runtime")) e.runtime = ParseRuntime(*rt);
  if (const Json* ssh = TObject(obj, "ssh")) e.ssh = ParseSshEndpoint(*ssh);
  std::wstring state = PText(obj, "env_state");
  // The match is exact and case-sensitive. Any other word, for example "Stale" with a capital,
  // ends up as Unmarked.
  if (state == L"stale")
    e.env_state = EnvState::Stale;
  else if (state == L"diverged")
    e.env_state = EnvState::Diverged;
  else
    e.env_state = EnvState::Unmarked;
  if (auto w = TText(obj, "wait_until")) e.wait_until = *w;
  return e;
}

bool ParseMachines(const std::wstring& text, MachineList& list) {
  Json body;
  if (!ParseObjectBody(text, body)) return false;
  // Built aside and moved into list at the end, so a body that fails to parse leaves the caller's
  // previous list as it was.
  MachineList fresh;
  if (const Json* machines = TArray(body, "machines")) {
    for (const Json& el : *machines) {
      // Elements that are not objects are skipped: [{...}, null, 5] gives one entry, and entry
      // order follows the array.
      if (el.is_object()) fresh.entries.push_back(ParseMachineEntry(el));
    }
  }
  fresh.limit = PInt(body, "limit");
  fresh.current_env = PInt(body, "current_env");
  list = std::move(fresh);
  return true;
}

bool ParseMachine(const std::wstring& text, MachineEntry& entry) {
  Json body;
  if (!ParseObjectBody(text, body)) return false;
  // The body itself is the entry, with "machine" as a member. The entry is overwritten before the
  // name is checked, so after a false return it may hold the new, nameless record.
  entry = ParseMachineEntry(body);
  return !entry.machine.name.empty();
}

Job ParseJob(const Json& obj) {
  Job j;
  j.id = PText(obj, "id");
  j.machine_id = PText(obj, "machine_id");
  j.machine_name = PText(obj, "machine_name");
  j.command = PText(obj, "command");
  j.status = PText(obj, "status");
  // Stays optional, so a job without an exit code can be told from one that ended with 0.
  j.exit_code = TInt(obj, "exit_code");
  j.reason = PText(obj, "reason");
  j.queued_at = PText(obj, "queued_at");
  j.started_at = PText(obj, "started_at");
  j.ended_at = PText(obj, "ended_at");
  j.running_seconds = PInt64(obj, "running_seconds");
  return j;
}

// An unreadable body and a reply without jobs both give an empty vector; the caller cannot tell
// them apart from the result.
std::vector<Job> ParseJobs(const std::wstring& text) {
  std::vector<Job> out;
  Json body;
  if (!ParseObjectBody(text, body)) return out;
  if (const Json* jobs = TArray(body, "jobs")) {
    for (const Json& el : *jobs) {
      if (el.is_object()) out.push_back(ParseJob(el));
    }
  }
  return out;
}

EnvVersion ParseEnvVersion(const Json& obj) {
  EnvVersion v;
  v.version = PInt(obj, "version");
  v.snapshot_id = PText(obj, "snapshot_id");
  v.size_gb = PInt(obj, "size_gb");
  v.created_at = PText(obj, "created_at");
  // Both optional reads collapse to a default here, so a missing used_gb becomes 0.0 and looks the
  // same as a real zero.
  v.description = TText(obj, "description").value_or(L"");
  v.used_gb = TDouble(obj, "used_gb").value_or(0.0);
  v.completed = PBool(obj, "completed");
  return v;
}

// Follows the same pattern as ParseMachines: list is replaced only once the body has parsed.
bool ParseEnvVersions(const std::wstring& text, EnvVersionList& list) {
  Json body;
  if (!ParseObjectBody(text, body)) return false;
  EnvVersionList fresh;
  if (const Json* versions = TArray(body, "versions")) {
    for (const Json& el : *versions) {
      if (el.is_object()) fresh.versions.push_back(ParseEnvVersion(el));
    }
  }
  fresh.retention = PInt(body, "retention");
  fresh.current = PInt(body, "current");
  list = std::move(fresh);
  return true;
}

bool ParseEnvSaveResult(const std::wstring& text, EnvSaveResult& result) {
  Json body;
  if (!ParseObjectBody(text, body)) return false;
  // Both fields are written before the test, so a reply with version 0 returns false but still
  // leaves its note in result.
  result.version = PInt(body, "version");
  result.note = PText(body, "note");
  return result.version > 0;
}

}  // namespace pelora::orchestrator
