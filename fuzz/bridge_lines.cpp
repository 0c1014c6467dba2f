// What the desktop program reads of the command-line program: an event line
// of `pelora open` gives a record only for an event of ours, and an open
// record only for the forwarded local port; the host entries of an
// ssh_config text are single words without patterns, each once; the error
// line of an output is one line without trailing blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "PeloraWindows/ssh/readers.h"

namespace {

using namespace pelora::ssh;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const KnownApp app{L"comfyui", L"ComfyUI"};
  if (auto rec = TunnelEventRecord(bytes, app)) {
    require(rec->app_id == app.id);
    require(!rec->name.empty());
    if (rec->state == AppTunnelState::Open) {
      require(IsLocalTunnelUrl(rec->url));
      require(rec->address == UrlAddress(rec->url));
    } else {
      require(rec->url.empty() && rec->address.empty());
    }
    if (rec->state != AppTunnelState::Installing) require(rec->installing.empty() && rec->download.empty());
  }
  const std::wstring text = Widen(bytes);
  std::set<std::wstring> seen;
  for (const auto& host : HostsOfConfig(text)) {
    require(!host.empty() && host.front() != L'!');
    require(host.find_first_of(L" \t\r\n*?") == std::wstring::npos);
    require(seen.insert(host).second);
  }
  const std::wstring line = LastErrorLine(bytes);
  require(line.find_first_of(L"\r\n") == std::wstring::npos);
  require(line.empty() || (line.back() != L' ' && line.back() != L'\t'));
  return 0;
}
