/*
 * Draws random bytes from OpenSSL and builds version 4 UUIDs from them, beside independent SHA-256
 * and base64 helpers. TryFillRandom is the single source of randomness: RandomBytes and UuidCreate
 * turn its false into an exception.
 */
#include "platform/random.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "platform/error.h"
#include "platform/strings.h"

namespace pelora::platform {

bool TryFillRandom(uint8_t* out, size_t n) noexcept {
  while (n > 0) {
    // RAND_bytes takes an int length, so large requests go in pieces of at most 1 GiB; 3 GiB takes
    // three calls. On failure, earlier pieces stay written.
    int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return true;
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  if (!TryFillRandom(v.data(), n)) throw hresult_error(E_FAIL, L"The secure random generator failed.");
  return v;
}

Uuid UuidCreate() {
  Uuid id;
  if (!TryFillRandom(id.bytes.data(), id.bytes.size()))
    throw hresult_error(E_FAIL, L"The secure random generator failed.");
  // Overwrites the high four bits, so 0xAB becomes 0x4B. With the two variant bits below, 122
  // random bits remain.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::string UuidToStringUtf8(const Uuid& id) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[id.bytes[i] >> 4]);
    s.push_back(hex[id.bytes[i] & 15]);
  }
  return s;
}

std::wstring UuidToString(const Uuid& id) { return to_wide(UuidToStringUtf8(id)); }

std::array<uint8_t, 32> Sha256(const void* data, size_t n) {
  std::array<uint8_t, 32> out{};
  SHA256(static_cast<const unsigned char*>(data), n, out.data());
  return out;
}

std::string Base64Encode(const void* data, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  // Three bytes become four 6-bit indexes: 4D 61 6E gives "TWFu".
  for (; i + 2 < n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(abc[v >> 18]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(abc[(v >> 6) & 63]);
    out.push_back(abc[v & 63]);
  }
  // One or two bytes are left, zero-filled on the right: 4D alone gives "TQ==".
  if (i < n) {
    uint32_t v = p[i] << 16;
    if (i + 1 < n) v |= p[i + 1] << 8;
    out.push_back(abc[v >> 18]);
    out.push_back(abc[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? abc[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, std::vector<uint8_t>& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t len = text.size();
  size_t pad = 0;
  // Strips at most two signs; a third stays in the text and fails the alphabet lookup.
  while (len > 0 && text[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  // Padding, when present, must complete a group of four: "TQ==" and "TQ" pass, "TQ=" does not.
  if (pad && (len + pad) % 4 != 0) return false;
  // A lone last character carries 6 bits, too few for a byte.
  if (len % 4 == 1) return false;
  std::vector<uint8_t> bytes;
  bytes.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int v = val(text[i]);
    if (v < 0) return false;
    // Old high bits may shift out of acc, since only the low `bits` bits are still pending. For
    // "TQ", 19 and 16 give 0x4D0 with 12 bits: 4D is emitted and the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Assigned only here, so rejected text leaves the caller's vector unchanged.
  out = std::move(bytes);
  return true;
}

}  // namespace pelora::platform
