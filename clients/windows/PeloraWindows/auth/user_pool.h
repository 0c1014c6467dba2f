// The identity provider's user-pool JSON API, through which a signed-in user
// changes their own account. The access token travels in each body
// ("AccessToken"); the transport adds no credentials of its own.
#pragma once

#include <string>

#include "platform/async.h"

namespace pelora::auth {

inline constexpr const wchar_t* kUserPoolTargetPrefix = L"AWSCognitoIdentityProviderService.";

// "https://<user-pool host>/".
std::wstring UserPoolEndpoint();
// Empty on a 200 reply; else the reply's "message", "The request failed.
// Please try again." or, without a reply, "Couldn't reach the server.".
platform::IAsyncOperation<std::wstring> UserPoolCallAsync(std::wstring operation, std::wstring body);
// The reply body on a 200 reply; empty on any failure.
platform::IAsyncOperation<std::wstring> UserPoolQueryAsync(std::wstring operation, std::wstring body);

// Account operations. The call-based ones give the empty text on success,
// else a text to show unchanged.
platform::IAsyncOperation<std::wstring> UpdateNameAsync(std::wstring access_token, std::wstring name);
platform::IAsyncOperation<std::wstring> UpdateEmailAsync(std::wstring access_token, std::wstring email);
platform::IAsyncOperation<std::wstring> UpdatePictureAsync(std::wstring access_token, std::wstring picture);
platform::IAsyncOperation<std::wstring> VerifyEmailAsync(std::wstring access_token, std::wstring attribute,
                                                         std::wstring code);
platform::IAsyncOperation<std::wstring> ChangePasswordAsync(std::wstring access_token, std::wstring previous,
                                                            std::wstring proposed);
platform::IAsyncOperation<std::wstring> DeleteUserAsync(std::wstring access_token);
// Turns the authenticator-app second factor off.
platform::IAsyncOperation<std::wstring> SetTotpMfaAsync(std::wstring access_token);
// The secret for the authenticator app; empty when the set-up cannot start.
platform::IAsyncOperation<std::wstring> AssociateSoftwareTokenAsync(std::wstring access_token);
// Verifies the app's code, then turns the second factor on.
platform::IAsyncOperation<std::wstring> VerifySoftwareTokenAsync(std::wstring access_token, std::wstring code);
// Whether the authenticator-app second factor is on; false on any failure.
platform::IAsyncOperation<bool> GetTotpEnabledAsync(std::wstring access_token);

}  // namespace pelora::auth
