// Secure random bytes, UUIDs, and the small hashing and base64 helpers that
// the platform's cryptographic buffer offers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::platform {

// n bytes from the system's secure generator; raises hresult_error on failure.
std::vector<uint8_t> RandomBytes(size_t n);
// Fills out; false on failure.
bool TryFillRandom(uint8_t* out, size_t n) noexcept;

struct Uuid {
  std::array<uint8_t, 16> bytes{};
};
// A random (version 4) UUID.
Uuid UuidCreate();
// 36 lower-case characters, 8-4-4-4-12 with hyphens, no braces.
std::wstring UuidToString(const Uuid& id);
std::string UuidToStringUtf8(const Uuid& id);

// SHA-256 of bytes.
std::array<uint8_t, 32> Sha256(const void* data, size_t n);
inline std::array<uint8_t, 32> Sha256(std::string_view s) { return Sha256(s.data(), s.size()); }
// Standard base64 with padding.
std::string Base64Encode(const void* data, size_t n);
// Standard base64 (padding optional, no blanks); false for any other input.
bool Base64Decode(std::string_view text, std::vector<uint8_t>& out);

}  // namespace pelora::platform
