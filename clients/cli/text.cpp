#include "cli/text.h"

#include <unistd.h>

namespace pelora::cli {

char32_t decodeRune(std::string_view s, size_t pos, size_t& len) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  size_t n = s.size() - pos;
  unsigned char c0 = b(0);
  len = 1;
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < n && (b(i) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    len = 2;
    return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0xFFFD;
    char32_t c = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    len = 3;
    return c;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0xFFFD;
    char32_t c = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return 0xFFFD;
    len = 4;
    return c;
  }
  return 0xFFFD;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Characters shown as they are inside %q: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Controls, format characters,
// other spaces, private-use code points and non-characters are escaped.
bool isPrintRune(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD) return false;
  if (c == 0x61C || c == 0x180E || c == 0x1680) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000 || c == 0xFEFF) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  if (c >= 0xF0000) return false;
  if (c >= 0xE0000 && c <= 0xE007F) return false;
  return true;
}

const char* kHex = "0123456789abcdef";

// Bidirectional embeddings, overrides, isolates and the three directional
// marks (left-to-right, right-to-left, Arabic letter): they reorder what a
// terminal shows, so a name can make a line read other than it is.
bool bidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// The line and paragraph separators end a line where a reader honours them:
// they count as line breaks.
bool lineSeparator(char32_t c) { return c == 0x2028 || c == 0x2029; }

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = decodeRune(s, i, len);
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    i += len;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintRune(c)) {
      appendUtf8(out, c);
    } else if (c < 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += kHex[(c >> sh) & 15];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += kHex[(c >> sh) & 15];
    }
  }
  out += '"';
  return out;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t c = decodeRune(s, start, len);
    if (!isSpaceRune(c)) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    size_t len;
    char32_t c = decodeRune(s, p, len);
    if (p + len != end) {  // not a whole character: look at the last byte alone
      p = end - 1;
      c = decodeRune(s, p, len);
    }
    if (!isSpaceRune(c)) break;
    end = p;
  }
  return std::string(s.substr(start, end - start));
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerAscii(a) == toLowerAscii(b);
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    size_t len;
    decodeRune(s, i, len);
    i += len;
  }
  return n;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = runeCount(s); n < width; ++n) out += ' ';
  return out;
}

std::string excerpt(std::string_view bytes, size_t maxBytes) {
  if (bytes.size() <= maxBytes) return quote(bytes);
  return quote(cutUtf8(bytes, maxBytes)) + "…";
}

bool printableLine(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = decodeRune(s, i, len);
    if (c == 0xFFFD && len == 1) return false;
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || lineSeparator(c) || bidiControl(c)) return false;
    i += len;
  }
  return true;
}

std::string printableText(std::string_view s, size_t maxBytes) {
  return printableLine(s) ? std::string(s) : excerpt(s, maxBytes);
}

std::string cutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    size_t len;
    decodeRune(s, end, len);
    if (end + len > maxBytes) break;
    end += len;
  }
  return std::string(s.substr(0, end));
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = decodeRune(s, i, len);
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += len;
  }
  return true;
}

// One pass: the bytes between two invalid ones are copied at once, and a text without any is
// copied whole.
std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  size_t copied = 0;  // s[0, copied) is in out
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    const char32_t c = decodeRune(s, i, len);
    if (c == 0xFFFD && len == 1) {
      if (copied == 0) out.reserve(s.size() + 8);
      out.append(s.substr(copied, i - copied));
      out += "\xEF\xBF\xBD";
      copied = i + 1;
    }
    i += len;
  }
  if (copied == 0) return std::string(s);
  out.append(s.substr(copied));
  return out;
}

bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> splitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool stdoutIsTerminal() { return isatty(1) == 1; }
bool stderrIsTerminal() { return isatty(2) == 1; }

namespace {

// Writes text without the characters that drive a terminal (ESC and the
// other C0 controls, DEL, C1, the bidirectional controls); invalid UTF-8 as
// U+FFFD. Tabs become blanks, or stay with keepTab; line breaks (U+2028 and
// U+2029 as a line feed) stay with keepBreaks, else become blanks (a
// carriage return too).
std::string filtered(std::string_view text, bool keepBreaks, bool keepTab) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = decodeRune(text, i, len);
    // A lone byte such as 0x9B is CSI to a terminal that reads 8-bit
    // controls: it is written as the replacement character, never as itself.
    if (c == 0xFFFD && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
      appendUtf8(out, 0xFFFD);
    } else if (c == '\n' || lineSeparator(c)) {
      out += keepBreaks ? '\n' : ' ';
    } else if (c == '\t') {
      out += keepTab ? '\t' : ' ';
    } else if (c == '\r' && !keepBreaks) {
      out += ' ';
    } else if (!(c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || bidiControl(c))) {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string terminalSafe(std::string_view text, bool toTerminal) {
  if (!toTerminal) return std::string(text);
  return filtered(text, true, true);
}

std::string serviceText(std::string_view text) { return filtered(text, true, false); }
std::string serviceLine(std::string_view text) { return filtered(text, false, false); }

std::string errText(std::string_view text) { return serviceLine(text); }
std::string outText(std::string_view text) { return serviceLine(text); }

}  // namespace pelora::cli
