/*
 * Turns the middle part of an ID token into a JSON object and answers questions about it: one
 * claim's text, or whether the account comes from an outside provider. Each question decodes the
 * token afresh, so nothing is shared between calls, and an unreadable token gives an empty text or
 * false.
 */
#include "PeloraWindows/auth/claims.h"

#include <cwctype>
#include <vector>

#include "platform/random.h"

namespace pelora::auth {

using platform::JsonArray;
using platform::JsonObject;
using platform::JsonValueType;

bool DecodeIdTokenPayload(const std::wstring& token, JsonObject& payload) {
  if (token.empty()) return false;
  size_t first = token.find(L'.');
  if (first == std::wstring::npos) return false;
  size_t second = token.find(L'.', first + 1);
  // For "a.b.c" the dots are at 1 and 3, so one character is taken from position 2. Without a
  // second dot the rest of the text is the payload.
  std::wstring part = token.substr(first + 1, second == std::wstring::npos ? std::wstring::npos : second - first - 1);
  if (part.empty()) return false;
  std::string b64;
  // Room for the padding added below: 10 characters get two "=" to reach 12.
  b64.reserve(part.size() + 3);
  for (wchar_t c : part) {
    // Refused before the narrowing cast, which would turn 0x141 into 0x41, a valid "A".
    if (c >= 0x80) return false;
    char ch = static_cast<char>(c);
    if (ch == '-')
      ch = '+';
    else if (ch == '_')
      ch = '/';
    b64 += ch;
  }
  while (b64.size() % 4 != 0) b64 += '=';
  std::vector<uint8_t> bytes;
  if (!platform::Base64Decode(b64, bytes)) return false;
  JsonObject object;
  if (!JsonObject::TryParseUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), object))
    return false;
  payload = object;
  return true;
}

namespace {
// The string member, or empty when missing or of another type.
std::wstring StringMember(const JsonObject& o, const std::wstring& name) {
  if (!o.HasKey(name)) return {};
  auto v = o.GetNamedValue(name);
  return v.ValueType() == JsonValueType::String ? v.GetString() : std::wstring();
}
}  // namespace

std::wstring IdTokenClaim(const std::wstring& token, const std::wstring& name) {
  JsonObject payload;
  if (!DecodeIdTokenPayload(token, payload)) return {};
  return StringMember(payload, name);
}

bool IsFederatedIdToken(const std::wstring& token) {
  JsonObject payload;
  if (!DecodeIdTokenPayload(token, payload)) return false;
  // An array decides alone, even when empty. A string decides only if it parses as a JSON array;
  // otherwise the user name's prefix does.
  if (payload.HasKey(L"identities")) {
    auto v = payload.GetNamedValue(L"identities");
    if (v.ValueType() == JsonValueType::Array) return v.GetArray().Size() > 0;
    if (v.ValueType() == JsonValueType::String) {
      JsonArray list;
      if (JsonArray::TryParse(v.GetString(), list)) return list.Size() > 0;
    }
  }
  return HasProviderPrefix(StringMember(payload, L"cognito:username"));
}

bool HasProviderPrefix(const std::wstring& user_name) {
  std::wstring lower;
  lower.reserve(user_name.size());
  for (wchar_t c : user_name) lower += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  for (const wchar_t* prefix : {L"google_", L"signinwithapple_", L"github_"}) {
    // Matches at position 0 only: "Google_12" counts, "my_google_12" does not.
    if (lower.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

}  // namespace pelora::auth
