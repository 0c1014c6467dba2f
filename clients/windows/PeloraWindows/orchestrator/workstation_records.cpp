/*
 * Turns the service's JSON replies about workspaces into plain records. The readers that take a
 * text parse it into a JSON object first and then pass single objects down to the readers that
 * take a Json, so a workspace is read alike from a list and from a detail reply. No state is kept
 * between calls. Nothing here catches a ReadError, so one raised in a nested object ends the whole
 * read.
 */
#include "PeloraWindows/orchestrator/workstation_records.h"

#include "PeloraWindows/orchestrator/detail/json_read.h"
#include "PeloraWindows/orchestrator/detail/text.h"

namespace pelora::orchestrator {

using namespace detail;

// The device id decides whether there is a hold: without one, claimed_at and held_by are dropped
// with it. held_by is a typed key, so a value of another type gives an empty text instead of a
// ReadError.
std::optional<MachineHold> ParseMachineHold(const Json& parent, const char* key) {
  const Json* obj = TObject(parent, key);
  if (obj == nullptr) return std::nullopt;
  MachineHold hold;
  hold.device_id = PText(*obj, "device_id");
  hold.claimed_at = PText(*obj, "claimed_at");
  hold.held_by = TText(*obj, "held_by").value_or(L"");
  if (hold.device_id.empty()) return std::nullopt;
  return hold;
}

Workstation ParseWorkstation(const Json& obj) {
  Workstation ws;
  ws.id = PText(obj, "id");
  ws.name = PText(obj, "name");
  ws.slug = PText(obj, "slug");
  ws.size_id = PText(obj, "size_id");
  ws.status = PText(obj, "status");
  ws.stop_reason = TText(obj, "stop_reason").value_or(L"");
  ws.storage_gb = PInt(obj, "storage_gb");
  ws.home_used_gb = PInt(obj, "home_used_gb");
  ws.stream_quality = PText(obj, "stream_quality", L"1080p60");
  ws.running_since = PText(obj, "running_since");
  ws.updated_at = PText(obj, "updated_at");
  ws.next_attempt_at = PText(obj, "next_attempt_at");
  ws.active_session = ParseMachineHold(obj, "active_session");
  if (const Json* sessions = TObject(obj, "machine_sessions")) {
    for (auto it = sessions->begin(); it != sessions->end(); ++it) {
      // The member name is handed back as the key to read, so an entry follows the same rule as
      // active_session: without an object and a device id it gets no place in the map.
      if (auto hold = ParseMachineHold(*sessions, it.key().c_str())) {
        ws.machine_sessions[Widen(it.key())] = *hold;
      }
    }
  }
  ws.region = PText(obj, "region");
  if (const Json* org = TObject(obj, "org")) {
    ws.org_id = PText(*org, "id");
    ws.org_name = PText(*org, "name");
    ws.org_role = PText(*org, "role");
  }
  return ws;
}

std::vector<Workstation> ParseWorkstations(const std::wstring& text) {
  std::vector<Workstation> out;
  Json body;
  if (!ParseObjectBody(text, body)) return out;
  RequiredList(body, "workstations", [&](const Json& el) { out.push_back(ParseWorkstation(el)); });
  return out;
}

PortMap ParsePorts(const Json& obj) {
  PortMap p;
  p.https = PInt(obj, "https");
  p.http = PInt(obj, "http");
  p.rtsp = PInt(obj, "rtsp");
  p.video_udp = PInt(obj, "video_udp");
  p.control_udp = PInt(obj, "control_udp");
  p.audio_udp = PInt(obj, "audio_udp");
  p.mic_udp = PInt(obj, "mic_udp");
  return p;
}

// {"hostname": "h"} alone gives port 48022 and user "pelora"; a port and a user without a hostname
// give nothing.
std::optional<SshEndpoint> ParseSshEndpoint(const Json& obj) {
  SshEndpoint e;
  e.hostname = PText(obj, "hostname");
  e.port = PInt(obj, "port", 48022);
  e.user = PText(obj, "user", L"pelora");
  e.host_key = PText(obj, "host_key");
  if (e.hostname.empty()) return std::nullopt;
  return e;
}

RuntimeInfo ParseRuntime(const Json& obj) {
  RuntimeInfo r;
  r.phase = PText(obj, "phase");
  r.node_ip = PText(obj, "node_ip");
  if (const Json* ports = TObject(obj, "ports")) r.ports = ParsePorts(*ports);
  if (const Json* ssh = TObject(obj, "ssh")) r.ssh = ParseSshEndpoint(*ssh);
  return r;
}

// False means the reply holds no workspace (missing or null) and leaves detail untouched. runtime,
// stream_profile and shared_bytes are written only when the reply has them, so a reused detail
// keeps its earlier values there.
bool ParseWorkstationDetail(const std::wstring& text, WorkstationDetail& detail) {
  Json body;
  if (!ParseObjectBody(text, body)) return false;
  const Json* ws = Find(body, "workstation");
  if (ws == nullptr || ws->is_null()) return false;
  if (!ws->is_object()) throw ReadError("workstation");
  detail.workstation = ParseWorkstation(*ws);
  detail.resolution = PText(body, "resolution");
  if (auto shared = TInt64(body, "shared_bytes")) detail.shared_bytes = *shared;
  // A profile that is present starts from the defaults, not from detail's earlier one: {"fps": 30}
  // gives 1920 x 1080 at 30 with 25000 kbps.
  if (const Json* sp = TObject(body, "stream_profile")) {
    StreamProfile p;
    p.id = PText(*sp, "id", L"1080p60");
    p.width = PInt(*sp, "width", 1920);
    p.height = PInt(*sp, "height", 1080);
    p.fps = PInt(*sp, "fps", 60);
    p.bitrate_kbps = PInt(*sp, "bitrate_kbps", 25000);
    detail.stream_profile = p;
  }
  if (const Json* rt = TObject(body, "runtime")) detail.runtime = ParseRuntime(*rt);
  return true;
}

// A reply that cannot be read, or does not mention the key, counts as permission; it takes an
// explicit false to refuse.
bool ParseCanProvision(const std::wstring& text) {
  Json body;
  if (!ParseObjectBody(text, body)) return true;
  return PBool(body, "can_provision", true);
}

std::map<std::wstring, bool> ParseSizeAvailability(const std::wstring& text) {
  std::map<std::wstring, bool> out;
  if (text.empty()) return out;
  Json body = ParseBody(text);
  const Json* sizes = TObject(body, "size_availability");
  if (sizes == nullptr) return out;
  for (auto it = sizes->begin(); it != sizes->end(); ++it) {
    // A size whose value is no boolean is left out rather than set to false: {"a": true, "b": 1}
    // yields just "a".
    if (it.value().is_boolean()) out[Widen(it.key())] = it.value().get<bool>();
  }
  return out;
}

}  // namespace pelora::orchestrator
