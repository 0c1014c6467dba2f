// Absolute URIs: parsing into parts, component escaping, and query parameters.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::platform {

// Query parameters, decoded ("%41" -> "A", "+" -> space), in text order.
class WwwFormUrlDecoder {
 public:
  explicit WwwFormUrlDecoder(std::wstring_view query);  // with or without the leading "?"
  // The first value of name; raises E_INVALIDARG when there is none.
  std::wstring GetFirstValueByName(std::wstring_view name) const;
  // The first value of name, or empty when there is none.
  std::wstring TryGetFirstValueByName(std::wstring_view name) const;
  bool Contains(std::wstring_view name) const;
  uint32_t Size() const { return static_cast<uint32_t>(entries_.size()); }
  const std::vector<std::pair<std::wstring, std::wstring>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> entries_;
};

class Uri {
 public:
  // Parses an absolute URI ("scheme:..."); raises hresult_invalid_argument
  // for text that is not one (no scheme, bad port, control characters).
  explicit Uri(std::wstring_view text);
  // The reference resolved against base ("/x", "y", "?q", "//host/p").
  Uri(const Uri& base, std::wstring_view relative);

  std::wstring SchemeName() const { return scheme_; }  // lower case
  std::wstring UserName() const { return user_; }
  std::wstring Password() const { return password_; }
  std::wstring Host() const { return host_; }          // lower case; IPv6 without brackets
  int Port() const;                                    // explicit, else the scheme's default, else -1
  std::wstring Path() const { return path_; }          // as written (escaped)
  std::wstring Query() const { return query_; }        // with its leading "?", or empty
  std::wstring Fragment() const { return fragment_; }  // with its leading "#", or empty
  std::wstring Authority() const;
  std::wstring AbsoluteUri() const;  // canonical text (spaces escaped)
  std::wstring RawUri() const { return raw_; }
  std::wstring ToString() const { return AbsoluteUri(); }
  WwwFormUrlDecoder QueryParsed() const { return WwwFormUrlDecoder(query_); }

  // Percent-escapes everything but A-Z a-z 0-9 - . _ ~ (UTF-8, upper-case hex):
  // safe as one path segment or query value.
  static std::wstring EscapeComponent(std::wstring_view text);
  // Decodes %XX sequences (UTF-8; invalid bytes become U+FFFD); "+" stays.
  static std::wstring UnescapeComponent(std::wstring_view text);

 private:
  Uri() = default;
  void parse(std::wstring_view text);
  std::wstring raw_, scheme_, user_, password_, host_, path_, query_, fragment_;
  int port_ = -1;
  bool has_authority_ = false;
  bool ipv6_ = false;
};

}  // namespace pelora::platform
