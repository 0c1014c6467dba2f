/*
 * Converts bytes to and from hex, percent-encodes text and picks the per-user data folder. The
 * functions share no state, and only the folder choice depends on anything but its arguments. Bad
 * hex shows only as an empty result, which empty input gives too.
 */
#include "core/client/util.h"

#include <cstdlib>
#include <system_error>

namespace pelora::client::util {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A variable that is set but empty counts as unset, so the folder choice moves on to the next one.
const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}
}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::vector<uint8_t> HexDecode(const std::string& text) {
  if (text.size() % 2 != 0) return {};
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    // For example "3f" gives 3 * 16 + 15 = 63.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string UrlEncode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up index the digit table correctly: 0xC3 gives 12 and 3,
  // written %C3.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0x0f]);
    }
  }
  return out;
}

std::filesystem::path AppDataDir() {
  std::filesystem::path base;
  if (const char* local = nonEmptyEnv("LOCALAPPDATA")) {
    base = local;
  } else if (const char* xdg = nonEmptyEnv("XDG_DATA_HOME")) {
    base = xdg;
  } else if (const char* home = nonEmptyEnv("HOME")) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    // The error_code overload reports a missing temporary folder without throwing; the current
    // directory then serves as base.
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = ".";
  }
  return base / "Pelora";
}

}  // namespace pelora::client::util
