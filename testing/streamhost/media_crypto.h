// The host side of media encryption, over OpenSSL directly (the test host
// shares no code with the client): AES-128-GCM for video packets and
// AES-128-CBC with PKCS #7 padding for audio packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelora::testing::streamhost {

// ciphertext followed by the 16-byte tag; empty on failure.
std::vector<uint8_t> gcmSealWithTag(const std::vector<uint8_t>& plaintext, const std::vector<uint8_t>& key,
                                    const std::vector<uint8_t>& nonce);
std::vector<uint8_t> cbcEncrypt(const uint8_t* data, size_t size, const std::vector<uint8_t>& key,
                                const std::vector<uint8_t>& iv);

}  // namespace pelora::testing::streamhost
