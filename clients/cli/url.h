// URL escaping of query components, path segments and form bodies, and the
// reading of a query string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::cli {

// A query component: letters, digits and -_.~ stay, a blank becomes "+",
// every other byte %XX (upper-case hex).
std::string queryEscape(std::string_view s);
// A path segment: like queryEscape but a blank is %20 and $&+:=@ stay.
std::string pathEscape(std::string_view s);

using Form = std::vector<std::pair<std::string, std::string>>;
// key=value pairs joined by "&", sorted by key (stable for equal keys),
// each side query-escaped.
std::string encodeForm(Form form);

// Decodes "%XX" and "+" (as a blank); nullopt on a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);
// The pairs of a query string (or form body) in order; pairs with a malformed
// escape are skipped.
Form parseQuery(std::string_view query);
// The first value of key, or nullopt.
std::optional<std::string> formValue(const Form& form, std::string_view key);

// Parts of an absolute URL "scheme://host[:port]/path?query".
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets for IPv6
  std::string port;    // empty when not given
  std::string pathAndQuery;
};
std::optional<UrlParts> parseUrl(std::string_view url);
// The host is 127.0.0.0/8, ::1 or "localhost".
bool isLoopbackHost(std::string_view host);

}  // namespace pelora::cli
