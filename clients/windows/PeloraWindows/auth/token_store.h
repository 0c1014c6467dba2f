// The stored sign-in. One record, kept as JSON in the user's password vault
// (resource "net.pelora.oauth", user "tokens") or, when the vault cannot take
// or give it, in "tokens.dpapi" of the per-user data folder, sealed for the
// current user. Nothing is kept in memory between calls, and no call reports
// a failure: a record that cannot be read is no record. The sealed file is
// read only when it is a regular file of at most 1 MiB, and its open never
// waits, so a pipe or a huge file put in its place cannot stall the start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelora::auth {

struct StoredTokens {
  std::wstring access;
  std::wstring refresh;
  std::wstring id;
  int64_t expires_at = 0;  // Unix seconds
  std::wstring subject;
};

inline constexpr const wchar_t* kTokensResource = L"net.pelora.oauth";
inline constexpr const wchar_t* kTokensUserName = L"tokens";

std::optional<StoredTokens> LoadTokens();
void SaveTokens(const StoredTokens& tokens);
void ClearTokens();
// Due for a refresh: the current Unix second (platform clock) plus 30 is at or
// past expires_at.
bool IsTokenExpired(const StoredTokens& tokens);

std::wstring TokensToJson(const StoredTokens& tokens);
bool TokensFromJson(const std::wstring& text, StoredTokens& tokens);
// "tokens.dpapi" in the per-user data folder (created owner-only). Never the
// current directory.
std::filesystem::path TokensFilePath();
std::optional<std::wstring> ReadProtectedTokens();
// Seals the text and replaces the file through a temporary file and a rename.
void WriteProtectedTokens(const std::wstring& text);

}  // namespace pelora::auth
