/*
 * Turns account operations into JSON posts to the user pool and its replies into something a
 * screen can use. The public functions build a body around the access token, and Send posts it on
 * a background thread with the operation named in a header. UserPoolCallAsync reduces the reply to
 * an error text, empty on success, while UserPoolQueryAsync returns the reply body, empty on
 * failure. Verifying an authenticator code uses Send directly, because it must tell an unreachable
 * server from a refused code. No state is kept between calls; the host comes from the current
 * settings each time.
 */
#include "PeloraWindows/auth/user_pool.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "PeloraWindows/auth/settings.h"
#include "platform/error.h"
#include "platform/json_text.h"
#include "platform/net/http_client.h"
#include "platform/strings.h"

namespace pelora::auth {

namespace {
using nlohmann::json;
using platform::to_utf8;
using platform::to_wide;

constexpr const char* kMediaType = "application/x-amz-json-1.1";
// Used when a reply came but held no message worth showing; kUnreachable is for no reply at all.
constexpr const wchar_t* kRequestFailed = L"The request failed. Please try again.";
constexpr const wchar_t* kUnreachable = L"Couldn't reach the server.";
constexpr const wchar_t* kCodeMismatch = L"That code didn't match. Try again.";
constexpr const char* kSoftwareTokenMfa = "SOFTWARE_TOKEN_MFA";

// Sends one operation; no reply when the request did not go through.
platform::IAsyncOperation<std::optional<platform::HttpResponseMessage>> Send(std::wstring operation,
                                                                             std::wstring body) {
  // Read before the switch to the background, so the settings are not looked up from that thread.
  const std::string url = to_utf8(UserPoolEndpoint());
  co_await platform::resume_background();
  std::optional<platform::HttpResponseMessage> reply;
  try {
    platform::HttpClient client;
    platform::HttpRequestMessage request("POST", url);
    request.AppendHeader("X-Amz-Target", to_utf8(kUserPoolTargetPrefix + operation));
    request.SetStringContent(to_utf8(body), kMediaType);
    // Account replies are small: a larger one is no reply.
    request.max_response_bytes = size_t(1) << 20;
    // Every body carries the access token (and some a password): never
    // re-sent to wherever a redirect points.
    request.follow_redirects = false;
    reply = co_await client.SendRequestAsync(std::move(request));
  } catch (const platform::hresult_error&) {
    reply.reset();  // no reply: connection, TLS, time limit, a reply over the cap
  }
  co_return reply;
}

json Body(const std::wstring& access_token) { return json{{"AccessToken", to_utf8(access_token)}}; }

// The replace handler matters: by default dump throws on invalid UTF-8, and here a bad sequence
// becomes a replacement character instead.
std::wstring Text(const json& j) { return to_wide(j.dump(-1, ' ', false, json::error_handler_t::replace)); }

// Not a coroutine: the body is complete before it returns, so name need only live as long as this
// call.
platform::IAsyncOperation<std::wstring> UpdateAttribute(std::wstring token, const char* name, std::wstring value) {
  json body = Body(token);
  body["UserAttributes"] = json::array({json{{"Name", name}, {"Value", to_utf8(value)}}});
  return UserPoolCallAsync(L"UpdateUserAttributes", Text(body));
}

// Gives a null value for empty text or anything that is not an object, so callers need a single
// is_object test for every kind of bad reply.
json ParseObject(const std::wstring& text) {
  if (text.empty()) return json();
  json j = pelora::platform::ParseOutsideJson(to_utf8(text));
  return j.is_object() ? j : json();
}

// A missing key, a value of another type and an empty string all give the empty string; callers
// cannot tell them apart.
std::string StringOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Enabled and PreferredMfa move together, so turning the factor off leaves no preference for it
// behind.
json MfaPreference(const std::wstring& token, bool on) {
  json body = Body(token);
  body["SoftwareTokenMfaSettings"] = {{"Enabled", on}, {"PreferredMfa", on}};
  return body;
}
}  // namespace

// A host in the settings replaces the whole regional name. The path is the bare root for each
// operation, as the X-Amz-Target header selects which one runs.
std::wstring UserPoolEndpoint() {
  std::wstring host = CurrentAuthSettings().user_pool_host;
  if (host.empty()) host = std::wstring(L"cognito-idp.") + kUserPoolRegion + L".amazonaws.com";
  return L"https://" + host + L"/";
}

namespace {

// The provider's message as a screen shows it: control characters (escape
// sequences, line breaks) left out and at most kMaxShownMessage characters,
// so that no reply can fill the screen.
constexpr size_t kMaxShownMessage = 300;

std::wstring ShownMessage(const std::string& message) {
  std::wstring out;
  for (wchar_t c : to_wide(message)) {
    const uint32_t u = static_cast<uint32_t>(c);
    // Only the control character itself goes: an escape sequence such as ESC [2J is left as the
    // harmless-looking text "[2J". The two last values are Unicode's line and paragraph
    // separators.
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029) continue;
    // Tested after the skip and before the append, so a message of exactly 300 shown characters
    // has no ellipsis, and the 301st brings it. Dropped characters do not count.
    if (out.size() == kMaxShownMessage) return out + L"…";
    out += c;
  }
  return out;
}

}  // namespace

platform::IAsyncOperation<std::wstring> UserPoolCallAsync(std::wstring operation, std::wstring body) {
  auto reply = co_await Send(std::move(operation), std::move(body));
  if (!reply) co_return std::wstring(kUnreachable);
  // No other status is success, not even 201.
  if (reply->status == 200) co_return std::wstring();
  json j = pelora::platform::ParseOutsideJson(reply->body);
  if (j.is_object()) {
    std::string message = StringOf(j, "message");
    // A message can become empty once its control characters are gone; it then falls through to
    // the general text, because an empty result would read as success.
    if (std::wstring shown = ShownMessage(message); !shown.empty()) co_return shown;
  }
  co_return std::wstring(kRequestFailed);
}

// No reply and a refusal both come back empty, so an operation whose reason must be shown belongs
// in UserPoolCallAsync.
platform::IAsyncOperation<std::wstring> UserPoolQueryAsync(std::wstring operation, std::wstring body) {
  auto reply = co_await Send(std::move(operation), std::move(body));
  if (!reply || reply->status != 200) co_return std::wstring();
  co_return to_wide(reply->body);
}

platform::IAsyncOperation<std::wstring> UpdateNameAsync(std::wstring access_token, std::wstring name) {
  return UpdateAttribute(std::move(access_token), "name", std::move(name));
}

platform::IAsyncOperation<std::wstring> UpdateEmailAsync(std::wstring access_token, std::wstring email) {
  return UpdateAttribute(std::move(access_token), "email", std::move(email));
}

platform::IAsyncOperation<std::wstring> UpdatePictureAsync(std::wstring access_token, std::wstring picture) {
  return UpdateAttribute(std::move(access_token), "picture", std::move(picture));
}

// The attribute argument decides what the code confirms; the function itself does not fix it to
// the email address.
platform::IAsyncOperation<std::wstring> VerifyEmailAsync(std::wstring access_token, std::wstring attribute,
                                                         std::wstring code) {
  json body = Body(access_token);
  body["AttributeName"] = to_utf8(attribute);
  body["Code"] = to_utf8(code);
  return UserPoolCallAsync(L"VerifyUserAttribute", Text(body));
}

platform::IAsyncOperation<std::wstring> ChangePasswordAsync(std::wstring access_token, std::wstring previous,
                                                            std::wstring proposed) {
  json body = Body(access_token);
  body["PreviousPassword"] = to_utf8(previous);
  body["ProposedPassword"] = to_utf8(proposed);
  return UserPoolCallAsync(L"ChangePassword", Text(body));
}

platform::IAsyncOperation<std::wstring> DeleteUserAsync(std::wstring access_token) {
  return UserPoolCallAsync(L"DeleteUser", Text(Body(access_token)));
}

// Sends false for both flags. The opposite is sent only after a code has been accepted, in
// VerifySoftwareTokenAsync.
platform::IAsyncOperation<std::wstring> SetTotpMfaAsync(std::wstring access_token) {
  return UserPoolCallAsync(L"SetUserMFAPreference", Text(MfaPreference(access_token, false)));
}

// Returns the secret for the authenticator app, or an empty string for an unreachable server, a
// refusal or a reply without SecretCode.
platform::IAsyncOperation<std::wstring> AssociateSoftwareTokenAsync(std::wstring access_token) {
  json reply = ParseObject(co_await UserPoolQueryAsync(L"AssociateSoftwareToken", Text(Body(access_token))));
  if (!reply.is_object()) co_return std::wstring();
  co_return to_wide(StringOf(reply, "SecretCode"));
}

// Two requests in order: the code, then the preference that turns the factor on. If the second is
// refused its text is returned, so an empty result means that both went through.
platform::IAsyncOperation<std::wstring> VerifySoftwareTokenAsync(std::wstring access_token, std::wstring code) {
  json body = Body(access_token);
  body["UserCode"] = to_utf8(code);
  body["FriendlyDeviceName"] = "Pelora for Windows";
  auto sent = co_await Send(L"VerifySoftwareToken", Text(body));
  // A code that never reached the provider was not refused: say so.
  if (!sent) co_return std::wstring(kUnreachable);
  // A status other than 200 is mapped to null, so a refusal and an unusable reply end in the same
  // mismatch text.
  json reply = sent->status == 200 ? ParseObject(to_wide(sent->body)) : json();
  if (!reply.is_object() || StringOf(reply, "Status") != "SUCCESS") co_return std::wstring(kCodeMismatch);
  co_return co_await UserPoolCallAsync(L"SetUserMFAPreference", Text(MfaPreference(access_token, true)));
}

// False also covers a server that gave no usable answer, so it does not prove that the factor is
// off.
platform::IAsyncOperation<bool> GetTotpEnabledAsync(std::wstring access_token) {
  json reply = ParseObject(co_await UserPoolQueryAsync(L"GetUser", Text(Body(access_token))));
  if (!reply.is_object()) co_return false;
  if (StringOf(reply, "PreferredMfaSetting") == kSoftwareTokenMfa) co_return true;
  // The factor can be enabled without being preferred, in which case only this list names it. A
  // value that is not an array is ignored, and entries must match exactly.
  auto list = reply.find("UserMFASettingList");
  if (list != reply.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (item.is_string() && item.get<std::string>() == kSoftwareTokenMfa) co_return true;
    }
  }
  co_return false;
}

}  // namespace pelora::auth
