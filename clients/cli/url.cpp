/*
 * Turns text into URL-safe form and back, and splits absolute URLs into parts, working on bytes
 * without any network access. The two escapers share one set of unreserved bytes and one %XX
 * writer, and queryUnescape reverses queryEscape. Query parsing cuts at the separators before it
 * decodes, so an escaped & or = stays inside its key or value. URL parsing leaves path and query
 * undecoded.
 */
#include "cli/url.h"

#include <algorithm>

#include "cli/text.h"

namespace pelora::cli {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned byte because a negative char would shift to an index outside the table. 0xE9
// gives hex[14] and hex[9], so %E9.
void appendEscaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string pathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // "/" is not among the kept characters: it becomes %2F, so an id cannot add a path segment of
    // its own.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string encodeForm(Form form) {
  std::stable_sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    // Testing out is enough to spot the first pair, since even an empty key and value leave "="
    // behind.
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Two digits must follow: "%4" has i + 2 == size and fails, while "%41" passes and gives 4 *
      // 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

Form parseQuery(std::string_view query) {
  Form out;
  for (const std::string& part : splitString(query, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Without "=", eq is npos and the whole part is the key: "flag" gives an empty value. Only the
    // first "=" splits, so "a=b=c" gives "b=c".
    auto k = queryUnescape(std::string_view(part).substr(0, eq));
    auto v = queryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::optional<std::string> formValue(const Form& form, std::string_view key) {
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::optional<UrlParts> parseUrl(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts p;
  p.scheme = toLowerAscii(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  p.pathAndQuery = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = toLowerAscii(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      p.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = authority.rfind(':');
    p.host = toLowerAscii(authority.substr(0, colon));
    if (colon != std::string_view::npos) p.port = std::string(authority.substr(colon + 1));
  }
  if (p.host.empty()) return std::nullopt;
  return p;
}

// Compares exactly, so it expects the host as parseUrl returns it: lower case and without
// brackets.
bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  auto parts = splitString(host, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    // Must come before std::stoi, which throws on text without digits and on numbers too large for
    // an int.
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(p) > 255) return false;
  }
  return true;
}

}  // namespace pelora::cli
