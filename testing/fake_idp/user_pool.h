// The fake identity provider's user-pool JSON API (POST "/", the operation in
// "X-Amz-Target", the access token in the body's "AccessToken"): GetUser,
// UpdateUserAttributes, VerifyUserAttribute, ChangePassword,
// AssociateSoftwareToken, VerifySoftwareToken, SetUserMFAPreference and
// DeleteUser, with the provider's error replies (400, "__type" and "message").
//
//   FakeIdp idp(options);             // registers these routes
//   WithUserPool(idp, [](UserPoolState& pool) { pool.totp_code = "111111"; });
#pragma once

#include <functional>
#include <map>
#include <string>

#include "testing/fake_idp/fake_idp.h"

namespace pelora::testing {

struct PoolUser {
  std::map<std::string, std::string> attributes;  // "email", "name", "picture", "email_verified", ...
  std::string password = "Old-passw0rd";
  std::string pending_email_code;  // set by an e-mail change, cleared by its verification
  std::string totp_secret;         // set by AssociateSoftwareToken
  bool totp_verified = false;
  bool totp_enabled = false;
  bool totp_preferred = false;
};

struct UserPoolState {
  std::map<std::string, PoolUser> users;  // by sub; filled from the provider's users on first use
  std::string email_code = "246810";      // the code an e-mail change "sends"
  std::string totp_code = "123456";       // the code the authenticator app shows
  std::string secret_code = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
};

// Runs fn on the fake's user pool under the fake's lock.
void WithUserPool(FakeIdp& idp, const std::function<void(UserPoolState&)>& fn);

}  // namespace pelora::testing
