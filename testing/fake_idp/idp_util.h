// Small helpers of the fake identity provider (internal).
#pragma once

#include <string>
#include <string_view>

namespace pelora::testing::idp {

std::string RandomHex(size_t bytes);
std::string Base64Url(std::string_view data);  // unpadded
std::string Sha256(std::string_view data);
// Encoded query component ('+' for a blank).
std::string QueryEscape(std::string_view s);

}  // namespace pelora::testing::idp
