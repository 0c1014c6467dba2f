// Text helpers of the WebDAV client: request-path encoding, reading hrefs,
// HTTP dates and Content-Range values, and the checks that keep names and
// paths sent by the server inside the share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pelora::client::files {

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ and "/".
std::string encodePath(const std::string& path);

// The path of an absolute URI ("scheme://host/p" -> "/p"); other text unchanged.
std::string hrefPath(const std::string& href);
// Replaces each "%" followed by two hex digits by that byte; "+" stays.
std::string decodeHref(const std::string& text);
// Removes trailing "/" while longer than one character.
std::string stripTrailingSlashes(const std::string& text);

// "Tue, 15 Nov 1994 08:12:31 GMT" -> Unix seconds; 0 when unreadable or before 1970.
int64_t parseHttpDate(const std::string& text);

struct TContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;  // empty for "*" or an unreadable size
};
// "bytes first-last/total" (lower-case unit, one space, last >= first).
std::optional<TContentRange> parseContentRange(const std::string& value);
// The first byte position of a Content-Range value; what follows "/" is not read.
std::optional<uint64_t> parseContentRangeStart(const std::string& value);

// A name the server gave that is safe to use as one local path segment: not
// empty, not "." or "..", and without "/", "\", NUL or other control characters.
bool isSafeName(const std::string& name);
// An absolute path made of safe names: "/" or "/a/b" (no empty, "." or ".." segment).
bool isSafePath(const std::string& path);

// A name or path the server sent, fit for a log line: backslash, double
// quote, control bytes and bytes that are not UTF-8 are written as escapes
// (\\, \", \t, \n, \r, \xNN); other characters stay as they are.
std::string escapeName(const std::string& text);

// Escapes & < > " and ' for an XML attribute value.
std::string xmlEscape(const std::string& text);

}  // namespace pelora::client::files
