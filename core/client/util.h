// Small text helpers of the streaming client. core/ is built apart from the
// desktop program and keeps its own copies in its own namespace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace pelora::client::util {

// Each byte as two lower-case hex digits, high nibble first.
std::string HexEncode(std::span<const uint8_t> bytes);
// Pairs of hex digits (either case); empty for odd length or any non-hex character.
std::vector<uint8_t> HexDecode(const std::string& text);
// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hex).
std::string UrlEncode(const std::string& text);
// The per-user data folder: LOCALAPPDATA when set, else $XDG_DATA_HOME or
// ~/.local/share, else the temporary folder; then "Pelora".
std::filesystem::path AppDataDir();

}  // namespace pelora::client::util
