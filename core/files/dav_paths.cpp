/*
 * Turns paths, hrefs, dates and header values between their wire form and plain text, and checks
 * or escapes text for local use. The functions keep no changing state, so they can be called in
 * any order. Input that does not parse yields an empty optional, zero or false, or passes through
 * unchanged, and none of them throws for bad syntax. On the transfer side, encodePath makes the
 * target of each GET and PUT, and parseContentRange tells getRange which bytes a 206 reply
 * carries.
 */
#include "core/files/dav_paths.h"

#include <cstring>
#include <ctime>

namespace pelora::client::files {

namespace {

// Gives -1 for a character that is no hex digit, which decodeHref tests before combining two
// digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one or more decimal digits at text[pos], advancing pos; false on none or overflow.
bool readNumber(const std::string& text, size_t& pos, uint64_t& out) {
  size_t start = pos;
  uint64_t value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    uint64_t digit = static_cast<uint64_t>(text[pos] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. On overflow pos has
    // already moved but out is untouched.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
  }
  out = value;
  return pos > start;
}

}  // namespace

// Expects unencoded text: "%" is itself encoded, so "a%20b" becomes "a%2520b".
std::string encodePath(const std::string& path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes from 0x80 up; a negative char would
  // index before kHex.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string hrefPath(const std::string& href) {
  size_t scheme = href.find("://");
  if (scheme == std::string::npos) return href;
  size_t slash = href.find('/', scheme + 3);
  if (slash == std::string::npos) return "/";
  return href.substr(slash);
}

std::string decodeHref(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound requires both digits to exist, so a cut-off "%4" at the end is copied as it
    // stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's ++i this passes all three characters. Decoded bytes are not
        // looked at again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// "/a//" becomes "/a", while "///" stops at "/", so the root survives.
std::string stripTrailingSlashes(const std::string& text) {
  std::string out = text;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

int64_t parseHttpDate(const std::string& text) {
  // Fixed-date form: "Sun, 06 Nov 1994 08:49:37" followed by " GMT" (not read).
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fixed form up to the seconds is 25 characters, and this check is what makes every index
  // below valid, including those in digits, which has no bound check of its own.
  if (text.size() < 25) return 0;
  auto digits = [&](size_t pos, size_t count, int& out) {
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out = value;
    return true;
  };
  bool dayOk = false;
  // Only asks for a known weekday name; whether it fits the date is not checked.
  for (const char* d : kDays) dayOk = dayOk || text.compare(0, 3, d) == 0;
  if (!dayOk || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':')
    return 0;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, month = -1;
  if (!digits(5, 2, day) || !digits(12, 4, year) || !digits(17, 2, hour) || !digits(20, 2, minute) ||
      !digits(23, 2, second))
    return 0;
  for (int m = 0; m < 12; ++m)
    if (text.compare(8, 3, kMonths[m]) == 0) month = m;
  // Second 60 admits a leap second, which timegm carries over into the next minute.
  if (month < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return 0;
  if (year < 1970) return 0;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, so the result does not depend on the machine's time zone as
  // mktime's would.
  time_t t = timegm(&tm);
  if (t < 0) return 0;
  return static_cast<int64_t>(t);
}

std::optional<TContentRange> parseContentRange(const std::string& value) {
  static const std::string kUnit = "bytes ";
  if (value.compare(0, kUnit.size(), kUnit) != 0) return std::nullopt;
  size_t pos = kUnit.size();
  TContentRange range;
  if (!readNumber(value, pos, range.first)) return std::nullopt;
  if (pos >= value.size() || value[pos] != '-') return std::nullopt;
  ++pos;
  if (!readNumber(value, pos, range.last)) return std::nullopt;
  if (pos >= value.size() || value[pos] != '/') return std::nullopt;
  ++pos;
  // Callers compute last - first + 1, which would wrap for a reversed range.
  if (range.last < range.first) return std::nullopt;
  uint64_t total = 0;
  size_t end = pos;
  if (readNumber(value, end, total) && end == value.size()) range.total = total;
  return range;
}

// The whole value must parse, so one without "/" gives nothing even when its first number is
// readable.
std::optional<uint64_t> parseContentRangeStart(const std::string& value) {
  auto range = parseContentRange(value);
  if (!range) return std::nullopt;
  return range->first;
}

bool isSafeName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // As signed chars, UTF-8 bytes from 0x80 up would be negative, fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool isSafePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    // For "/a/b" the segments are "a" and "b". A trailing or doubled slash yields an empty
    // segment, which isSafeName refuses.
    std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!isSafeName(segment)) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string escapeName(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 8);
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Escaping the backslash keeps a real newline, written \n, distinct from a name that holds a
    // backslash and an "n".
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out.push_back('\\');
      out.push_back(c == '\t' ? 't' : c == '\n' ? 'n' : 'r');
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      hex(c);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      // A whole, shortest-form UTF-8 sequence stays; any other byte is escaped.
      size_t length = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      // Checks the length first so the loop cannot read past the end of text.
      bool whole = length > 0 && i + length <= text.size();
      for (size_t k = 1; whole && k < length; ++k) whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (whole && length >= 3) {
        const unsigned char d = static_cast<unsigned char>(text[i + 1]);
        if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
          whole = false;  // overlong, a surrogate, or past U+10FFFF
      }
      // Escapes only the lead byte and moves on by one, so the bytes after it are judged afresh:
      // 0xE9 followed by "a" gives \xE9a, and the "a" is kept.
      if (!whole) {
        hex(c);
        ++i;
        continue;
      }
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the "&" of an inserted entity is never escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace pelora::client::files
