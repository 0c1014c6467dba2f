// Random bytes, SHA-256 and unpadded base64url. libcrypto is loaded (dlopen)
// at the first call rather than linked, so a command that needs none starts
// without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/errors.h"

namespace pelora::cli {

// n bytes from the system's cryptographic random source.
Error randomBytes(size_t n, std::string& out);
// The 32-byte SHA-256 digest of data; empty when it cannot be computed.
std::string sha256(std::string_view data);
// Base64url without padding.
std::string base64UrlEncode(std::string_view data);
// Decodes unpadded base64url; nullopt for padding or any other character.
std::optional<std::string> base64UrlDecode(std::string_view text);
// n random bytes as unpadded base64url (64 bytes give 86 characters).
Error randomURLSafe(size_t n, std::string& out);
// A random version-4 UUID in lower-case hexadecimal groups 8-4-4-4-12.
std::string newUUIDv4();

}  // namespace pelora::cli
