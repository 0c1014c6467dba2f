#include "platform/json_text.h"

#include <cstddef>
#include <optional>

namespace pelora::platform {

namespace {

// The code unit of the four hex digits at text[at], if they are four.
std::optional<unsigned> Hex4(std::string_view text, size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

bool High(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool Low(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string WithLoneSurrogatesReplaced(std::string_view text) {
  std::string out;  // made only once a lone half is found
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // the escaped character, a quote or backslash among them
      continue;
    }
    const std::optional<unsigned> unit = Hex4(text, i + 2);
    if (!unit) {
      ++i;  // not an escape the reader takes: it refuses the text on its own
      continue;
    }
    if (High(*unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const std::optional<unsigned> next = Hex4(text, i + 8);
      if (next && Low(*next)) {
        i += 11;  // a whole pair
        continue;
      }
    }
    if (High(*unit) || Low(*unit)) {
      if (out.empty()) out.assign(text);
      out.replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return out.empty() ? std::string(text) : out;
}

nlohmann::json ParseOutsideJson(std::string_view text) {
  const std::string mended = WithLoneSurrogatesReplaced(text);
  return nlohmann::json::parse(mended, nullptr, /*allow_exceptions=*/false);
}

}  // namespace pelora::platform
