/*
 * Plain value types that own their strings, filled from replies and handed on by copy or move.
 * Times are kept as the text received, not converted, and numbers and flags start at zero or
 * false. The readers come in two levels: those taking text parse a whole reply, those taking a
 * JSON object decode one record.
 */
#pragma once
// Machine, job and environment-version records and their readers. Reading
// rules: see workstation_records.h.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "PeloraWindows/orchestrator/workstation_records.h"

namespace pelora::orchestrator {

struct Machine {
  std::wstring id;
  std::wstring workspace_id;
  std::wstring name;
  std::wstring size_id;
  std::wstring status;
  int32_t storage_gb = 0;
  int32_t home_used_gb = 0;
  int32_t env_version = 0;
  bool screen_on = false;
  std::wstring running_since;
  std::wstring paused_since;
  std::wstring no_capacity_since;
  std::wstring no_capacity_reason;
  std::wstring next_attempt_at;
  std::wstring created_at;
  std::wstring updated_at;
  std::wstring attached_by;
  std::wstring attached_by_name;
  std::optional<MachineHold> active_session;
};

// Unmarked is both the default and the result for an unrecognized word, so it does not prove that
// the service reported a state.
enum class EnvState : int32_t { Unmarked = 0, Stale = 1, Diverged = 2 };

// One element of the machine list and also the whole reply for a single machine. An empty runtime
// or ssh means the reply had no such object.
struct MachineEntry {
  Machine machine;
  std::optional<RuntimeInfo> runtime;
  std::optional<SshEndpoint> ssh;
  EnvState env_state = EnvState::Unmarked;
  std::wstring wait_until;
};

struct MachineList {
  std::vector<MachineEntry> entries;
  int32_t limit = 0;
  int32_t current_env = 0;
};

struct Job {
  std::wstring id;
  std::wstring machine_id;
  std::wstring machine_name;
  std::wstring command;
  std::wstring status;
  // Empty when no exit code was read; test it before comparing with 0.
  std::optional<int32_t> exit_code;
  std::wstring reason;
  std::wstring queued_at;
  std::wstring started_at;
  std::wstring ended_at;
  int64_t running_seconds = 0;
};

struct EnvVersion {
  int32_t version = 0;
  std::wstring snapshot_id;
  int32_t size_gb = 0;
  std::wstring created_at;
  std::wstring description;
  double used_gb = 0.0;
  bool completed = false;
};

struct EnvVersionList {
  std::vector<EnvVersion> versions;
  int32_t retention = 0;
  int32_t current = 0;
};

struct EnvSaveResult {
  int32_t version = 0;
  std::wstring note;
};

// The bool readers return false for a body that does not parse and then leave the output
// untouched. ParseMachine and ParseEnvSaveResult can also return false after writing it, when the
// name is empty or the version is not positive.
bool ParseMachines(const std::wstring& text, MachineList& list);
bool ParseMachine(const std::wstring& text, MachineEntry& entry);
MachineEntry ParseMachineEntry(const nlohmann::json& obj);
Machine ParseMachineRecord(const nlohmann::json& obj);
std::vector<Job> ParseJobs(const std::wstring& text);
Job ParseJob(const nlohmann::json& obj);
bool ParseEnvVersions(const std::wstring& text, EnvVersionList& list);
EnvVersion ParseEnvVersion(const nlohmann::json& obj);
bool ParseEnvSaveResult(const std::wstring& text, EnvSaveResult& result);

}  // namespace pelora::orchestrator
