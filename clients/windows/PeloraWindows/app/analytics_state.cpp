/*
 * Builds the process-wide analytics state on first use and keeps its on/off choice and install id
 * in small files of the data folder. Creation reads the marker file and asks the version source
 * once, so a source set after the first State call has no effect. SetEnabled changes the running
 * switch first and then the marker, and notes a failed off so that the quit path can try again.
 */
#include "PeloraWindows/app/analytics_state.h"

#include <system_error>

#include "PeloraWindows/app/strings.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/random.h"

namespace pelora::analytics {

namespace {

std::mutex g_version_mu;
std::function<std::string()> g_version_source;

constexpr const char* kOffMarker = "analytics-off";
constexpr const char* kIdFile = "analytics-id";

// Accepts only the 36-character lowercase form with hyphens at positions 8, 13, 18 and 23;
// uppercase hex digits are refused.
bool valid_id(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

AnalyticsState* create() {
  auto* s = new AnalyticsState;
  s->session_id = std::to_wstring(platform::current_clock()->unix_seconds());
  std::error_code ec;
  // An exists check that fails returns false, so an unreadable marker leaves analytics on.
  s->enabled = !std::filesystem::exists(DataDir() / kOffMarker, ec);
  std::string version;
  {
    std::lock_guard lk(g_version_mu);
    if (g_version_source) version = g_version_source();
  }
  // Each byte of the version text is one character.
  for (unsigned char c : version) s->version.push_back(static_cast<wchar_t>(c));
  if (s->version.empty()) s->version = L"dev";
  return s;
}

}  // namespace

AnalyticsState& State() {
  // Held by a pointer that is never deleted, so a detached sender still running at exit does not
  // meet a destroyed state.
  static AnalyticsState* state = create();
  return *state;
}

void SetVersionSource(std::function<std::string()> source) {
  std::lock_guard lk(g_version_mu);
  g_version_source = std::move(source);
}

std::filesystem::path DataDir() { return util::AppDataDir(); }

// Reads the first line without trailing blanks or carriage returns. A missing or malformed id is
// replaced by a new one, which is returned even if writing it fails; the next call would then make
// a different id.
std::wstring InstallId() {
  const auto file = DataDir() / kIdFile;
  if (auto text = platform::ReadFileBytes(file)) {
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (valid_id(line)) return util::FromUtf8(line);
  }
  std::string id;
  try {
    id = platform::UuidToStringUtf8(platform::UuidCreate());
  } catch (const platform::hresult_error&) {
    return {};
  }
  platform::TryWriteFileAtomic(file, id + "\n", 0600);
  return util::FromUtf8(id);
}

bool Enabled() { return State().enabled.load(); }

bool SetEnabled(bool on) {
  auto& s = State();
  // Set before the disk work, so the choice applies to this run whatever the file operations do.
  s.enabled = on;
  const auto marker = DataDir() / kOffMarker;
  std::error_code ec;
  if (on) {
    std::filesystem::remove(marker, ec);
  } else {
    platform::TryWriteFileAtomic(marker, "", 0600);
    std::lock_guard lk(s.queue_lock);
    s.queue.clear();
  }
  // Judged by what is on disk afterwards: a marker whose status cannot be
  // read counts as absent, as it does at the next start.
  const bool present = std::filesystem::exists(marker, ec);
  // Turning on succeeds when the marker is gone, turning off when it is there. Off with no marker
  // gives false and sets off_unstored; turning on always clears that flag, so quit does not write
  // a marker against the newer choice.
  const bool stored = on ? !present : present;
  s.off_unstored = !on && !stored;
  if (!stored) {
    platform::OutputDebugStringA(on ? "[analytics] could not remove the analytics-off marker\n"
                                    : "[analytics] could not write the analytics-off marker; retried at quit\n");
  }
  return stored;
}

}  // namespace pelora::analytics
