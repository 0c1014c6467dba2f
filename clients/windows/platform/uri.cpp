/*
 * Splits absolute URI text into its parts, resolves references against a base, and converts
 * between wide strings and percent-escaped text. Both Uri constructors end in parse, which fills
 * the members of a fresh object or throws; a reference is first joined with its base into one text
 * and then parsed like any other. Path, query and fragment are kept as parse found them, and
 * AbsoluteUri escapes them when it writes the text out. The query decoder splits on separators
 * before it decodes, so escaped separators stay inside names and values.
 */
#include "platform/uri.h"

#include <cwctype>

#include "platform/error.h"
#include "platform/strings.h"

namespace pelora::platform {

namespace {

// The ranges are spelled out so that the locale has no say in what EscapeComponent leaves alone.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Returns -1 for anything but a hex digit, since 0 is a real digit value.
int hex_value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// Decoded bytes gather in a buffer and are converted as one run, because one character may span
// several escapes: "%C3%A9" gives the bytes C3 A9, a single letter in UTF-8 but two invalid pieces
// if converted one by one. An incomplete or non-hex escape such as "%4" or "%zz" stays as literal
// text.
std::wstring percent_decode(std::wstring_view s, bool plus_is_space) {
  std::string bytes;
  std::wstring out;
  auto flush = [&] {
    if (!bytes.empty()) {
      out += to_wide(bytes);
      bytes.clear();
    }
  };
  for (size_t i = 0; i < s.size(); ++i) {
    wchar_t c = s[i];
    // Both digits must lie inside the text: "%41" has size 3, so i + 2 = 2 passes, while "%4" does
    // not and its "%" is copied.
    if (c == L'%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // The pending bytes stand before this character, so they have to be written out first to keep
    // the order.
    flush();
    // Only a written "+" can become a space; "%2B" went through the byte buffer and stays a plus.
    out.push_back(plus_is_space && c == L'+' ? L' ' : c);
  }
  flush();
  return out;
}

std::wstring lower(std::wstring s) {
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  return s;
}

// The -1 for an unknown scheme never equals an explicit port, so Authority then keeps whatever
// port was given.
int default_port(const std::wstring& scheme) {
  if (scheme == L"http" || scheme == L"ws") return 80;
  if (scheme == L"https" || scheme == L"wss") return 443;
  if (scheme == L"ftp") return 21;
  return -1;
}

// Escapes what may not stand in a URI as written (spaces, controls, non-ASCII).
std::wstring escape_loose(std::wstring_view s) {
  std::string utf8 = to_utf8(s);
  std::wstring out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : utf8) {
    // "%" is not in this list, so escapes already in the text are not escaped twice. A space
    // becomes "%20".
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      out.push_back(L'%');
      out.push_back(static_cast<wchar_t>(hex[c >> 4]));
      out.push_back(static_cast<wchar_t>(hex[c & 15]));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// Removes "." and ".." segments of an absolute path.
std::wstring remove_dot_segments(std::wstring_view path) {
  std::vector<std::wstring> segs;
  size_t i = 0;
  bool trailing = false;
  // The bound is inclusive so that the empty segment after a final "/" is seen too: "/a/" yields
  // "a" and "", which join back to "/a/".
  while (i <= path.size()) {
    size_t j = path.find(L'/', i);
    if (j == std::wstring_view::npos) j = path.size();
    std::wstring seg(path.substr(i, j - i));
    trailing = false;
    if (seg == L"..") {
      // A ".." at the root has nothing to remove and is dropped, so the path cannot climb above
      // "/".
      if (!segs.empty()) segs.pop_back();
      // A path ending in a dot segment names a directory: "/a/b/.." becomes "/a/", not "/a".
      trailing = true;
    } else if (seg == L".") {
      trailing = true;
    } else if (!(seg.empty() && i == 0)) {
      // Only the empty piece before the leading "/" is left out; later empty segments are kept, so
      // "/a//b" is unchanged.
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::wstring out;
  for (auto& s : segs) out += L"/" + s;
  if (trailing || out.empty()) out += L"/";
  return out;
}

}  // namespace

// ----------------------------------------------------------------- decoder

WwwFormUrlDecoder::WwwFormUrlDecoder(std::wstring_view q) {
  if (!q.empty() && q.front() == L'?') q.remove_prefix(1);
  size_t i = 0;
  while (i < q.size()) {
    size_t amp = q.find(L'&', i);
    if (amp == std::wstring_view::npos) amp = q.size();
    // Empty parts are skipped and the first "=" divides name from value: "a=b=c&&d" gives a with
    // "b=c", and d with an empty value.
    auto part = q.substr(i, amp - i);
    if (!part.empty()) {
      size_t eq = part.find(L'=');
      if (eq == std::wstring_view::npos)
        entries_.emplace_back(percent_decode(part, true), std::wstring());
      else
        entries_.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
    }
    i = amp + 1;
  }
}

// Names are compared in decoded form and with case, and the first match in text order wins.
std::wstring WwwFormUrlDecoder::GetFirstValueByName(std::wstring_view name) const {
  for (const auto& [k, v] : entries_)
    if (k == name) return v;
  throw hresult_invalid_argument(L"The query has no parameter of that name.");
}

// An empty result can also mean a parameter with an empty value; Contains tells the two apart.
std::wstring WwwFormUrlDecoder::TryGetFirstValueByName(std::wstring_view name) const {
  for (const auto& [k, v] : entries_)
    if (k == name) return v;
  return {};
}

bool WwwFormUrlDecoder::Contains(std::wstring_view name) const {
  for (const auto& [k, v] : entries_)
    if (k == name) return true;
  return false;
}

// --------------------------------------------------------------------- Uri

Uri::Uri(std::wstring_view text) { parse(text); }

// Expects members at their defaults, since it sets only the parts it finds and clears none. The
// order of the cuts matters: scheme, fragment, query, then authority and path.
void Uri::parse(std::wstring_view text) {
  // Leading and trailing blanks are dropped, as a browser's address bar does.
  while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) text.remove_suffix(1);
  raw_ = std::wstring(text);
  for (wchar_t c : text)
    if (c < 0x20 || c == 0x7F) throw hresult_invalid_argument(L"The URI holds a control character.");
  size_t colon = text.find(L':');
  if (colon == 0 || colon == std::wstring_view::npos) throw hresult_invalid_argument(L"The URI has no scheme.");
  for (size_t i = 0; i < colon; ++i) {
    wchar_t c = text[i];
    bool alpha = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    bool ok = alpha || (i > 0 && ((c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.'));
    if (!ok) throw hresult_invalid_argument(L"The URI scheme is not valid.");
  }
  scheme_ = lower(std::wstring(text.substr(0, colon)));
  std::wstring_view rest = text.substr(colon + 1);

  // The fragment goes first because it may hold a "?": in "x:/p#a?b" the fragment is "#a?b" and
  // there is no query.
  size_t hash = rest.find(L'#');
  if (hash != std::wstring_view::npos) {
    fragment_ = std::wstring(rest.substr(hash));
    rest = rest.substr(0, hash);
  }
  size_t qm = rest.find(L'?');
  if (qm != std::wstring_view::npos) {
    query_ = std::wstring(rest.substr(qm));
    rest = rest.substr(0, qm);
  }
  if (rest.substr(0, 2) == L"//") {
    has_authority_ = true;
    rest.remove_prefix(2);
    size_t slash = rest.find(L'/');
    std::wstring_view auth = rest.substr(0, slash);
    path_ = slash == std::wstring_view::npos ? std::wstring() : std::wstring(rest.substr(slash));
    // The last "@" ends the user part, so in "u@x@h" the user is "u@x" and the host is "h".
    size_t at = auth.rfind(L'@');
    if (at != std::wstring_view::npos) {
      auto info = auth.substr(0, at);
      size_t c = info.find(L':');
      user_ = std::wstring(info.substr(0, c));
      if (c != std::wstring_view::npos) password_ = std::wstring(info.substr(c + 1));
      auth = auth.substr(at + 1);
    }
    std::wstring_view port_text;
    if (!auth.empty() && auth.front() == L'[') {
      size_t close = auth.find(L']');
      if (close == std::wstring_view::npos) throw hresult_invalid_argument(L"The URI host is not valid.");
      host_ = lower(std::wstring(auth.substr(1, close - 1)));
      ipv6_ = true;
      auto after = auth.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != L':') throw hresult_invalid_argument(L"The URI host is not valid.");
        port_text = after.substr(1);
      }
    } else {
      size_t c = auth.rfind(L':');
      host_ = lower(std::wstring(auth.substr(0, c)));
      if (c != std::wstring_view::npos) port_text = auth.substr(c + 1);
      // Only a bracketed IPv6 host may hold ":"; "a:b" would be written back
      // as a host and port that mean something else.
      if (host_.find(L':') != std::wstring::npos) throw hresult_invalid_argument(L"The URI host is not valid.");
    }
    for (wchar_t c : host_)
      if (c == L' ' || c == L'/' || c == L'\\' || c == L'?' || c == L'#' || c == L'@')
        throw hresult_invalid_argument(L"The URI host is not valid.");
    if (!port_text.empty()) {
      int port = 0;
      for (wchar_t c : port_text) {
        if (c < L'0' || c > L'9') throw hresult_invalid_argument(L"The URI port is not valid.");
        port = port * 10 + (c - L'0');
        // Checking after each digit keeps the number small, so a long run of digits cannot
        // overflow the int.
        if (port > 65535) throw hresult_invalid_argument(L"The URI port is not valid.");
      }
      port_ = port;
    }
    if ((scheme_ == L"http" || scheme_ == L"https" || scheme_ == L"ws" || scheme_ == L"wss") && host_.empty())
      throw hresult_invalid_argument(L"The URI has no host.");
  } else {
    path_ = std::wstring(rest);
  }
}

// Builds a complete URI text from the parts of base and the reference, then parses it, so the
// result passes the same checks as any other URI.
Uri::Uri(const Uri& base, std::wstring_view ref) {
  // A reference with a scheme stands alone.
  size_t colon = ref.find(L':');
  // A colon counts as the end of a scheme only before any "/", "?" or "#": "a/b:c" is a relative
  // path, "a:b" is not.
  size_t first_special = ref.find_first_of(L"/?#");
  if (colon != std::wstring_view::npos && colon > 0 &&
      (first_special == std::wstring_view::npos || colon < first_special)) {
    parse(ref);
    return;
  }
  std::wstring text = base.scheme_ + L":";
  if (ref.substr(0, 2) == L"//") {
    text += std::wstring(ref);
  } else {
    text += L"//" + base.Authority();
    // An empty reference keeps the base's path and query but drops its fragment.
    if (ref.empty()) {
      text += base.path_ + base.query_;
    } else if (ref.front() == L'?') {
      text += base.path_ + std::wstring(ref);
    } else if (ref.front() == L'#') {
      text += base.path_ + base.query_ + std::wstring(ref);
    } else {
      std::wstring_view r = ref;
      std::wstring tail;
      size_t cut = r.find_first_of(L"?#");
      if (cut != std::wstring_view::npos) {
        tail = std::wstring(r.substr(cut));
        r = r.substr(0, cut);
      }
      std::wstring path;
      if (!r.empty() && r.front() == L'/') {
        path = std::wstring(r);
      } else {
        // The last segment of the base path is replaced: "/a/b" with "c" gives "/a/c".
        std::wstring dir = base.path_.empty() ? L"/" : base.path_.substr(0, base.path_.rfind(L'/') + 1);
        path = dir + std::wstring(r);
      }
      // Dots are resolved in the path alone; the tail with the query or fragment may hold ".." as
      // plain text.
      text += remove_dot_segments(path) + tail;
    }
  }
  parse(text);
}

int Uri::Port() const { return port_ >= 0 ? port_ : default_port(scheme_); }

std::wstring Uri::Authority() const {
  std::wstring a;
  if (!user_.empty() || !password_.empty()) {
    a += user_;
    if (!password_.empty()) a += L":" + password_;
    a += L"@";
  }
  a += ipv6_ ? L"[" + host_ + L"]" : host_;
  if (port_ >= 0 && port_ != default_port(scheme_)) a += L":" + std::to_wstring(port_);
  return a;
}

std::wstring Uri::AbsoluteUri() const {
  std::wstring s = scheme_ + L":";
  if (has_authority_) {
    s += L"//" + Authority();
    s += path_.empty() ? std::wstring(L"/") : escape_loose(path_);
  } else {
    s += escape_loose(path_);
  }
  return s + escape_loose(query_) + escape_loose(fragment_);
}

std::wstring Uri::EscapeComponent(std::wstring_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::wstring out;
  // Works on UTF-8 bytes, so a non-ASCII letter yields one escape for each of its bytes.
  for (unsigned char c : to_utf8(text)) {
    if (unreserved(c)) {
      out.push_back(static_cast<wchar_t>(c));
    } else {
      out.push_back(L'%');
      out.push_back(static_cast<wchar_t>(hex[c >> 4]));
      out.push_back(static_cast<wchar_t>(hex[c & 15]));
    }
  }
  return out;
}

std::wstring Uri::UnescapeComponent(std::wstring_view text) { return percent_decode(text, false); }

}  // namespace pelora::platform
