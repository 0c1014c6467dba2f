// Data protection for the current user, as CryptProtectData offers it: a blob
// that only this user can turn back into the data. The blob is sealed with
// AES-256-GCM under a per-user key kept owner-only in the per-user data
// folder (".protect-key"), so a copied blob alone reveals nothing and any
// change to it is detected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::platform {

// Seals data with its description; false when no key could be made or read.
bool CryptProtectData(const std::vector<uint8_t>& data, std::wstring_view description, std::vector<uint8_t>& blob);
// Opens a blob of CryptProtectData; false for a blob that is not one, was
// changed, or was sealed under another key.
bool CryptUnprotectData(const std::vector<uint8_t>& blob, std::vector<uint8_t>& data,
                        std::wstring* description = nullptr);

}  // namespace pelora::platform
