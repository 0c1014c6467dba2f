#pragma once
// Workspace records ("workstation" in the service's API) and their readers.
//
// Reading rules shared by these readers and those of machine_records.h,
// catalog_records.h and billing_records.h:
//   - an empty body, or one that is not a JSON object, is "nothing read";
//   - a plain key takes its default when missing or null, and raises
//     ReadError when it holds another JSON type;
//   - a typed key is used only when present with its type;
//   - numbers are truncated toward zero and clamped into the field's range;
//   - texts and time stamps are kept exactly as sent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "PeloraWindows/orchestrator/read_error.h"

namespace pelora::orchestrator {

// Who holds a stream: read from an "active_session" object. A hold without a
// device id does not exist.
struct MachineHold {
  std::wstring device_id;
  std::wstring claimed_at;
  std::wstring held_by;
};

struct StreamProfile {
  std::wstring id = L"1080p60";
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t fps = 60;
  int32_t bitrate_kbps = 25000;
};

// Ports of a running host; 0 means the service gave none.
struct PortMap {
  int32_t https = 0;
  int32_t http = 0;
  int32_t rtsp = 0;
  int32_t video_udp = 0;
  int32_t control_udp = 0;
  int32_t audio_udp = 0;
  int32_t mic_udp = 0;
};

struct SshEndpoint {
  std::wstring hostname;
  int32_t port = 48022;
  std::wstring user = L"pelora";
  std::wstring host_key;
};

struct RuntimeInfo {
  std::wstring phase;
  std::wstring node_ip;
  std::optional<PortMap> ports;
  std::optional<SshEndpoint> ssh;
};

struct Workstation {
  std::wstring id;
  std::wstring name;
  std::wstring slug;
  std::wstring size_id;
  std::wstring status;
  std::wstring stop_reason;
  int32_t storage_gb = 0;
  int32_t home_used_gb = 0;
  std::wstring stream_quality = L"1080p60";
  std::wstring running_since;
  std::wstring updated_at;
  std::wstring next_attempt_at;
  std::optional<MachineHold> active_session;
  std::map<std::wstring, MachineHold> machine_sessions;  // by machine id
  std::wstring region;
  std::wstring org_id;
  std::wstring org_name;
  std::wstring org_role;
};

struct WorkstationDetail {
  Workstation workstation;
  std::optional<RuntimeInfo> runtime;
  std::wstring resolution;
  StreamProfile stream_profile;
  std::optional<int64_t> shared_bytes;
};

// Readers of reply texts, and of single objects for the readers that build
// on each other (the machine readers reuse the hold, runtime and SSH ones).
std::vector<Workstation> ParseWorkstations(const std::wstring& text);
Workstation ParseWorkstation(const nlohmann::json& obj);
bool ParseWorkstationDetail(const std::wstring& text, WorkstationDetail& detail);
std::optional<MachineHold> ParseMachineHold(const nlohmann::json& parent, const char* key);
RuntimeInfo ParseRuntime(const nlohmann::json& obj);
PortMap ParsePorts(const nlohmann::json& obj);
std::optional<SshEndpoint> ParseSshEndpoint(const nlohmann::json& obj);
bool ParseCanProvision(const std::wstring& text);
std::map<std::wstring, bool> ParseSizeAvailability(const std::wstring& text);

}  // namespace pelora::orchestrator
