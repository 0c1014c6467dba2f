/*
 * Turns text written by the command-line program into values for the screens: one error line, a
 * list of host names, or a tunnel record. The functions keep no state, and unusable input mostly
 * gives an empty result or no record. Two of them work as a pair: TunnelEventRecord accepts an
 * "open" url only after IsLocalTunnelUrl has passed it, then lets UrlAddress cut it down for
 * display.
 */
#include "PeloraWindows/ssh/readers.h"

#include <nlohmann/json.hpp>

#include "platform/json_text.h"
#include "platform/strings.h"

namespace pelora::ssh {

namespace {

bool IsLineSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r'; }

std::wstring StringValue(const nlohmann::json& j, const char* key) {
  // A missing key and a value of another type both read as empty text, so callers need only one
  // test for "not given".
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return platform::to_wide(it->get_ref<const std::string&>());
}

}  // namespace

std::wstring Widen(std::string_view utf8) { return utf8.empty() ? std::wstring() : platform::to_wide(utf8); }

std::wstring LastErrorLine(std::string_view output) {
  std::wstring text = Widen(output);
  size_t end = text.size();
  // Trailing blanks go first, so the last line break left in the text is the one before the last
  // line with words: "start\npelora: no key\r\n\r\n" gives "no key".
  while (end > 0 &&
         (text[end - 1] == L'\r' || text[end - 1] == L'\n' || text[end - 1] == L' ' || text[end - 1] == L'\t'))
    --end;
  if (end == 0) return {};
  text.resize(end);
  const size_t cut = text.find_last_of(L"\r\n");
  std::wstring line = cut == std::wstring::npos ? text : text.substr(cut + 1);
  constexpr std::wstring_view kPrefix = L"pelora: ";
  if (line.size() >= kPrefix.size() && line.compare(0, kPrefix.size(), kPrefix) == 0) line.erase(0, kPrefix.size());
  return line;
}

std::vector<std::wstring> HostsOfConfig(std::wstring_view text) {
  std::vector<std::wstring> hosts;
  size_t pos = 0;
  // The position may equal the size, so a last line without a line break is still read; moving it
  // to size + 1 ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find(L'\n', pos);
    const std::wstring_view line = text.substr(pos, nl == std::wstring_view::npos ? std::wstring_view::npos : nl - pos);
    pos = nl == std::wstring_view::npos ? text.size() + 1 : nl + 1;
    size_t i = 0;
    while (i < line.size() && IsLineSpace(line[i])) ++i;
    if (i >= line.size() || line[i] == L'#') continue;
    size_t k = i;
    while (k < line.size() && !IsLineSpace(line[k])) ++k;
    if (k >= line.size()) continue;  // the keyword alone
    std::wstring keyword(line.substr(i, k - i));
    // ssh_config keywords are case-insensitive, so "HOST" and "Host" must both match.
    for (auto& c : keyword)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    if (keyword != L"host") continue;
    while (k < line.size() && IsLineSpace(line[k])) ++k;
    if (k >= line.size()) continue;
    size_t v = k;
    while (v < line.size() && !IsLineSpace(line[v])) ++v;
    std::wstring value(line.substr(k, v - k));
    // The value holds at least one character, because k stopped at a non-blank, so front() is
    // valid here.
    if (value.find_first_of(L"*?") != std::wstring::npos || value.front() == L'!') continue;
    bool seen = false;
    for (const auto& h : hosts) seen = seen || h == value;
    if (!seen) hosts.push_back(std::move(value));
  }
  return hosts;
}

std::wstring UrlAddress(const std::wstring& url) {
  if (url.size() < 3) return url;
  const size_t scheme = url.find(L"://");
  if (scheme == std::wstring::npos) return url;
  const size_t start = scheme + 3;
  const size_t slash = url.find(L'/', start);
  return url.substr(start, slash == std::wstring::npos ? std::wstring::npos : slash - start);
}

bool IsLocalTunnelUrl(const std::wstring& url) {
  // Each prefix runs up to the colon, so a longer host name that merely begins with "localhost"
  // does not match.
  for (std::wstring_view prefix : {std::wstring_view(L"http://localhost:"), std::wstring_view(L"http://127.0.0.1:")}) {
    if (url.size() <= prefix.size() || url.compare(0, prefix.size(), prefix) != 0) continue;
    std::wstring_view rest = std::wstring_view(url).substr(prefix.size());
    // At least one digit and the closing slash must remain. A longer path such as "80/x/" fails at
    // the digit test below.
    if (rest.size() < 2 || rest.back() != L'/') return false;
    rest.remove_suffix(1);
    // Five digits at most keep the sum within 99999, so it cannot overflow before the range test;
    // "080" and "0" are refused for their leading zero.
    if (rest.size() > 5 || rest.front() == L'0') return false;
    uint32_t port = 0;
    for (wchar_t c : rest) {
      if (c < L'0' || c > L'9') return false;
      port = port * 10 + static_cast<uint32_t>(c - L'0');
    }
    return port >= 1 && port <= 65535;
  }
  return false;
}

std::optional<AppTunnel> TunnelEventRecord(std::string_view line, const KnownApp& app) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Ordinary output lines mixed in with the events leave here without being parsed.
  if (line.empty() || line.front() != '{') return std::nullopt;
  const nlohmann::json j = pelora::platform::ParseOutsideJson(line);
  if (!j.is_object()) return std::nullopt;
  const std::wstring event = StringValue(j, "event");
  if (event.empty()) return std::nullopt;
  AppTunnel rec;
  rec.app_id = app.id;
  rec.name = StringValue(j, "name");
  if (rec.name.empty()) rec.name = app.name;
  if (event == L"installing") {
    rec.state = AppTunnelState::Installing;
    rec.installing = rec.name;
    rec.download = StringValue(j, "download");
  } else if (event == L"starting") {
    rec.state = AppTunnelState::Starting;
  } else if (event == L"open") {
    rec.url = StringValue(j, "url");
    // Only the forwarded local port is ever launched or shown.
    if (!IsLocalTunnelUrl(rec.url)) return std::nullopt;
    rec.state = AppTunnelState::Open;
    rec.address = UrlAddress(rec.url);
  } else if (event == L"error") {
    rec.state = AppTunnelState::Failed;
    rec.message = StringValue(j, "error");
  } else {
    return std::nullopt;
  }
  return rec;
}

}  // namespace pelora::ssh
