#pragma once
// This installation's identities towards the service: the device id (a UUID
// kept in the per-user file "device-id") that the stream session requests
// carry, and the SHA-256 fingerprint of the streaming client certificate
// that the pairing request carries.
#include <filesystem>
#include <string>
#include <string_view>

namespace pelora::orchestrator {

// The device id, loaded or created once per process; empty when none could
// be made (the next call tries again). Any thread.
std::wstring GetDeviceId();
// $LOCALAPPDATA/Pelora/device-id (creating the folder); empty when
// LOCALAPPDATA is unset or empty.
std::filesystem::path DeviceIdPath();
// The trimmed first line of the file, or a new lower-case UUID written to it.
std::wstring LoadOrCreateDeviceId();
// Strips spaces, tabs, carriage returns and line feeds at both ends.
std::wstring TrimSpaces(std::wstring_view text);
// 64 lower-case hex digits of the SHA-256 of the first certificate's DER
// form; empty for text without a readable certificate.
std::string CertFingerprintSha256(std::string_view pem);

}  // namespace pelora::orchestrator
