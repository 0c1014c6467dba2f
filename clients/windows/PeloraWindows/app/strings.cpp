/*
 * Turns text from one form into another for the rest of the program, and supplies a few fixed or
 * system-given strings. The functions keep no state, so they can be called in any order. The
 * trimming functions for wide text share one helper and differ only in how they take their
 * argument. Conversions, the device name, the data folder and URI escaping are passed to the
 * platform layer, while case folding, joining, hex and percent encoding are done here by hand and
 * do not depend on the locale.
 */
#include "PeloraWindows/app/strings.h"

#include <algorithm>

#include "PeloraWindows/app/opener.h"
#include "PeloraWindows/orchestrator/workstation_records.h"
#include "platform/device.h"
#include "platform/error.h"
#include "platform/folders.h"
#include "platform/strings.h"
#include "platform/uri.h"

namespace pelora::util {

namespace {

constexpr std::wstring_view kTrimSet = L" \t\r\n";
constexpr std::wstring_view kWordSet = L" \t\r\n\f\v";

// Text made up only of characters from the set ends at the first test. Past it at least one other
// character exists, so the second search cannot fail and e is never below b.
std::wstring trim_with(std::wstring_view s, std::wstring_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::wstring_view::npos) return {};
  size_t e = s.find_last_not_of(set);
  return std::wstring(s.substr(b, e - b + 1));
}

// The UTF-16 form of a text, so sorting follows 16-bit unit values.
std::u16string utf16(const std::wstring& s) {
  std::u16string out;
  out.reserve(s.size());
  for (wchar_t wc : s) {
    auto c = static_cast<char32_t>(wc);
    // Needed where wchar_t has 32 bits: U+1F600 becomes 0xD83D, 0xDE00. Where it has 16 bits the
    // units already are UTF-16 and go through the other branch unchanged.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace

std::string ToUtf8(std::wstring_view text) { return text.empty() ? std::string() : platform::to_utf8(text); }
std::wstring FromUtf8(std::string_view text) { return text.empty() ? std::wstring() : platform::to_wide(text); }

// Units above 0xFF lose their high bits without any sign: U+0141 comes out as "A" (0x41).
std::string Narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
  return out;
}

std::wstring Lower(std::wstring_view text) {
  std::wstring out(text);
  for (auto& c : out)
    if (c >= L'A' && c <= L'Z') c = c - L'A' + L'a';
  return out;
}

std::wstring Trim(const std::wstring& text) { return trim_with(text, kTrimSet); }
std::wstring TrimMove(std::wstring text) { return trim_with(text, kTrimSet); }
std::wstring TrimHstring(const std::wstring& text) { return trim_with(text, kTrimSet); }
std::wstring TrimHstring(const std::shared_ptr<std::wstring>& shared) {
  return shared ? trim_with(*shared, kTrimSet) : std::wstring();
}

std::string TrimNarrow(std::string_view text) {
  constexpr std::string_view set = " \t\r\n";
  size_t b = text.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(set);
  return std::string(text.substr(b, e - b + 1));
}

std::wstring FirstWord(std::wstring_view text) {
  std::wstring t = trim_with(text, kWordSet);
  if (t.empty()) return {};
  // Tested before the cut, so any text with an "@" comes back whole, inner spaces included. "Ann
  // Lee" gives "Ann".
  if (t.find(L'@') != std::wstring::npos) return t;
  size_t cut = t.find_first_of(kWordSet);
  return cut == std::wstring::npos ? t : t.substr(0, cut);
}

std::wstring PairKey(std::wstring_view key, const orchestrator::MachineHold& hold) {
  return std::wstring(key) + L"=" + hold.device_id + L"/" + hold.held_by;
}

// Sorting makes the result independent of the order of the items, so equal sets give equal keys.
// Duplicates stay. By 16-bit units U+1F600 sorts before U+FF5E, because 0xD83D is less than
// 0xFF5E.
std::wstring JoinSorted(std::vector<std::wstring> items) {
  std::sort(items.begin(), items.end(),
            [](const std::wstring& a, const std::wstring& b) { return utf16(a) < utf16(b); });
  std::wstring out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(L',');
    out += items[i];
  }
  return out;
}

std::string JoinAnd(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // With three items the second is preceded by ", " and the third, being the last, by " and ".
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string CouldntTryAgain(std::string_view phrase) { return "Couldn't " + std::string(phrase) + ". Try again."; }

std::filesystem::path AppDataDir() { return platform::PerUserDataFolder(); }

// An empty name and a platform error both lead to the fallback. Exceptions of other types pass to
// the caller.
std::wstring DeviceName() {
  try {
    std::wstring name = platform::DeviceFriendlyName();
    if (!name.empty()) return name;
  } catch (const platform::hresult_error&) {
    // No name to be had: the program's own stands in.
  }
  return L"Pelora (Windows)";
}

std::string EscapeUriComponent(std::wstring_view text) {
  if (text.empty()) return {};
  return ToUtf8(platform::Uri::EscapeComponent(text));
}

std::wstring WebsiteBase() { return L"https://pelora.net"; }

bool OpenWebsite(std::string_view path) { return OpenHttpsAddress(WebsiteBase() + FromUtf8(path)); }

std::string HexEncode(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Empty input also gives an empty result, so a caller that must tell it from bad input has to
// check the text first. "4f" gives the single byte 0x4F.
std::vector<uint8_t> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return {};
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    // One bad pair discards the bytes decoded so far; a partial result is never returned.
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are taken as unsigned because a negative char would index outside the digit table. The
  // two UTF-8 bytes of "é" become "%C3%A9".
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace pelora::util
