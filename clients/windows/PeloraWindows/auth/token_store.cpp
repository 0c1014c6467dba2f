#include "PeloraWindows/auth/token_store.h"

#include <cmath>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/protect.h"
#include "platform/strings.h"
#include "platform/vault.h"

namespace pelora::auth {

namespace {
using nlohmann::json;
using platform::to_utf8;
using platform::to_wide;

// The JSON text as UTF-16 little-endian code units, as the sealed file holds it.
std::vector<uint8_t> Utf16Le(const std::wstring& text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2);
  for (wchar_t c : text) {
    // Characters beyond the basic plane become surrogate pairs.
    auto unit = [&](uint16_t u) {
      out.push_back(static_cast<uint8_t>(u & 0xFF));
      out.push_back(static_cast<uint8_t>(u >> 8));
    };
    uint32_t cp = static_cast<uint32_t>(c);  // NOLINT(bugprone-signed-char-misuse): wchar_t is 32-bit here, not a char
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::wstring FromUtf16Le(const std::vector<uint8_t>& bytes) {
  std::wstring out;
  const size_t n = bytes.size() / 2;  // an odd last byte is dropped
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = bytes[2 * i] | (uint32_t(bytes[2 * i + 1]) << 8);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      uint32_t lo = bytes[2 * i + 2] | (uint32_t(bytes[2 * i + 3]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    out += static_cast<wchar_t>(u);
  }
  return out;
}

constexpr size_t kMaxSealedTokens = size_t(1) << 20;

void Wipe(std::vector<uint8_t>& v) {
  std::fill(v.begin(), v.end(), uint8_t{0});
  v.clear();
}
}  // namespace

std::wstring TokensToJson(const StoredTokens& t) {
  json j = {{"access", to_utf8(t.access)},
            {"refresh", to_utf8(t.refresh)},
            {"id", to_utf8(t.id)},
            {"expires_at", static_cast<double>(t.expires_at)},
            {"subject", to_utf8(t.subject)}};
  return to_wide(j.dump());
}

bool TokensFromJson(const std::wstring& text, StoredTokens& tokens) {
  json j = json::parse(to_utf8(text), nullptr, false);
  if (!j.is_object()) return false;
  // A member of another type than expected reads as missing.
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? to_wide(it->get<std::string>()) : std::wstring();
  };
  StoredTokens t;
  t.access = str("access");
  t.refresh = str("refresh");
  t.id = str("id");
  t.subject = str("subject");
  if (auto it = j.find("expires_at"); it != j.end() && it->is_number()) {
    double v = std::trunc(it->get<double>());
    t.expires_at = std::isfinite(v) && std::fabs(v) < 9.2e18 ? static_cast<int64_t>(v) : 0;
  }
  tokens = t;
  return !t.access.empty();
}

bool IsTokenExpired(const StoredTokens& tokens) {
  return platform::current_clock()->unix_seconds() + 30 >= tokens.expires_at;
}

std::filesystem::path TokensFilePath() { return platform::PerUserDataFolder() / "tokens.dpapi"; }

std::optional<std::wstring> ReadProtectedTokens() {
  // A sealed record is a few kilobytes: a file far larger, or a pipe or a
  // device in its place, is no record (and is never waited on).
  auto bytes = platform::ReadRegularFileBytes(TokensFilePath(), kMaxSealedTokens);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::vector<uint8_t> blob(bytes->begin(), bytes->end()), plain;
  if (!platform::CryptUnprotectData(blob, plain)) return std::nullopt;
  std::wstring text = FromUtf16Le(plain);
  Wipe(plain);
  return text;
}

void WriteProtectedTokens(const std::wstring& text) {
  std::vector<uint8_t> plain = Utf16Le(text), blob;
  bool sealed = platform::CryptProtectData(plain, kTokensResource, blob);
  Wipe(plain);
  if (!sealed) return;
  platform::TryWriteFileAtomic(TokensFilePath(),
                               std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()), 0600);
}

std::optional<StoredTokens> LoadTokens() {
  std::optional<std::wstring> text;
  try {
    platform::PasswordVault vault;
    auto credential = vault.Retrieve(kTokensResource, kTokensUserName);
    credential.RetrievePassword();
    text = credential.Password();
  } catch (const std::exception&) {
    // No vault, no entry in it, or one it cannot read: the sealed file is the
    // other place.
    text = ReadProtectedTokens();
  }
  if (!text) return std::nullopt;
  StoredTokens t;
  if (!TokensFromJson(*text, t)) return std::nullopt;
  return t;
}

void SaveTokens(const StoredTokens& tokens) {
  const std::wstring text = TokensToJson(tokens);
  bool in_vault = false;
  try {
    // Add replaces the entry in one write, so no moment holds no sign-in.
    platform::PasswordVault vault;
    vault.Add(platform::PasswordCredential(kTokensResource, kTokensUserName, text));
    in_vault = true;
  } catch (const std::exception&) {
    // No vault, or one it cannot write: the sealed file takes the sign-in.
  }
  if (in_vault) {
    std::error_code ec;
    std::filesystem::remove(TokensFilePath(), ec);
  } else {
    WriteProtectedTokens(text);
  }
}

void ClearTokens() {
  try {
    platform::PasswordVault vault;
    vault.Remove(vault.Retrieve(kTokensResource, kTokensUserName));
  } catch (const std::exception&) {
    // No vault or no entry: nothing there to clear.
  }
  std::error_code ec;
  std::filesystem::remove(TokensFilePath(), ec);
}

}  // namespace pelora::auth
