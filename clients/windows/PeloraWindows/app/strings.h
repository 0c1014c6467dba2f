// Text helpers of the desktop program: UTF-8 and wide conversion, trimming,
// joins and change keys, the per-user folder and device name, the website,
// and hex and percent encoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::orchestrator {
struct MachineHold;
}

namespace pelora::util {

// Conversions never fail: bad input is replaced by U+FFFD.
std::string ToUtf8(std::wstring_view text);
std::wstring FromUtf8(std::string_view text);
// One byte per unit (its low 8 bits): for texts that are ASCII by construction.
std::string Narrow(std::wstring_view text);
// A-Z to a-z; nothing else changes.
std::wstring Lower(std::wstring_view text);

// Remove leading and trailing spaces, tabs, CR and LF; inner text stays.
std::wstring Trim(const std::wstring& text);
std::wstring TrimMove(std::wstring text);
std::wstring TrimHstring(const std::wstring& text);
std::wstring TrimHstring(const std::shared_ptr<std::wstring>& shared);  // null gives empty
std::string TrimNarrow(std::string_view text);
// The first word of a display name; an e-mail address (holding "@") whole.
std::wstring FirstWord(std::wstring_view text);

// key "=" device id "/" holder: one part of a change key.
std::wstring PairKey(std::wstring_view key, const orchestrator::MachineHold& hold);
// Sorted by unit value and joined with ",".
std::wstring JoinSorted(std::vector<std::wstring> items);
// "a", "a and b", "a, b and c".
std::string JoinAnd(const std::vector<std::string>& items);
// "Couldn't <phrase>. Try again."
std::string CouldntTryAgain(std::string_view phrase);

// The per-user data folder (LOCALAPPDATA, else the XDG data home, else the
// temporary folder; then "Pelora"), created when missing.
std::filesystem::path AppDataDir();
// This computer's friendly name, or "Pelora (Windows)" when there is none.
std::wstring DeviceName();
// The text escaped as one URI component, in UTF-8.
std::string EscapeUriComponent(std::wstring_view text);
// The public website's address (no closing "/").
std::wstring WebsiteBase();
// Opens the website base followed by path (which begins with "/") in the
// browser through the checked opener (opener.h); not awaited. A path that
// makes no valid address opens nothing; false then.
bool OpenWebsite(std::string_view path);

// Two lower-case hex digits per byte.
std::string HexEncode(const std::vector<uint8_t>& bytes);
// Pairs of hex digits (either case); empty for odd length or any other character.
std::vector<uint8_t> HexDecode(std::string_view text);
// Unreserved bytes kept, every other byte as %XX (upper-case); space is %20.
std::string UrlEncode(std::string_view text);

}  // namespace pelora::util
