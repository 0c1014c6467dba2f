// Readers of what the command-line program writes: its output's error line,
// the host entries of its ssh_config, and the event lines of `pelora open`.
// Outside input all of it: nothing here raises, whatever the bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PeloraWindows/ssh/records.h"

namespace pelora::ssh {

// UTF-8 bytes as wide text (empty in, empty out).
std::wstring Widen(std::string_view utf8);
// The last non-blank line of a child's output without its "pelora: " prefix;
// empty when there is none.
std::wstring LastErrorLine(std::string_view output);
// The host names of an ssh_config text, in file order, without duplicates or
// patterns.
std::vector<std::wstring> HostsOfConfig(std::wstring_view text);
// The host and port part of a url (between "://" and the next "/"); the whole
// text when it has no "://".
std::wstring UrlAddress(const std::wstring& url);
// The only addresses an "open" event may carry: http://localhost:<port>/ or
// http://127.0.0.1:<port>/ with a port from 1 to 65535.
bool IsLocalTunnelUrl(const std::wstring& url);
// The record one line of `pelora open` makes for the app, or nothing for a
// line that is no event of ours (not a JSON object, no "event" string, an
// event that changes nothing, or an "open" event for another address).
std::optional<AppTunnel> TunnelEventRecord(std::string_view line, const KnownApp& app);

}  // namespace pelora::ssh
