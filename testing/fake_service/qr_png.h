// The QR code of a text as a PNG, as the service draws an authenticator's
// set-up address for the two-factor set-up.
#pragma once

#include <string>

namespace pelora::testing::fake {

// Pixels a module is drawn at, and the quiet zone (in modules) around the code.
inline constexpr int kQrModulePixels = 4;
inline constexpr int kQrQuietModules = 4;

// The PNG (8-bit greyscale: black modules on white) of `text` encoded as a QR
// code at error correction level M; empty when the text does not fit a code.
std::string QrPng(const std::string& text);

}  // namespace pelora::testing::fake
