// The user-pool JSON API of the fake identity provider.
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "testing/fake_idp/fake_idp.h"
#include "testing/fake_idp/user_pool.h"

namespace pelora::testing {

namespace {

using Json = nlohmann::json;

constexpr const char* kTargetPrefix = "AWSCognitoIdentityProviderService.";

// Guards only the registry map. WithUserPool reaches the pool's contents under the fake's own
// lock, through WithState.
std::mutex g_registry_mu;
// The function-local static is built on first use, so it does not depend on the initialisation
// order of other globals.
std::map<const FakeIdp*, std::shared_ptr<UserPoolState>>& Registry() {
  static std::map<const FakeIdp*, std::shared_ptr<UserPoolState>> registry;
  return registry;
}

// Returns the pool that RegisterUserPoolRoutes stored for this address, the same object its route
// captured, so changes made through WithUserPool are seen by later requests. An unknown address
// gets a new default pool.
std::shared_ptr<UserPoolState> PoolOf(const FakeIdp& idp) {
  std::lock_guard lk(g_registry_mu);
  auto& p = Registry()[&idp];
  if (!p) p = std::make_shared<UserPoolState>();
  return p;
}

Response Error(const std::string& type, const std::string& message) {
  Json body = {{"__type", type}};
  if (!message.empty()) body["message"] = message;
  Response r = Response::Json(body.dump(), 400);
  // Clearing first leaves the content type set below as the only header put on the reply here; Ok
  // does the same.
  r.headers.clear();
  r.WithHeader("Content-Type", "application/x-amz-json-1.1");
  return r;
}

Response Ok(const Json& body) {
  Response r = Response::Json(body.dump(), 200);
  r.headers.clear();
  r.WithHeader("Content-Type", "application/x-amz-json-1.1");
  return r;
}

// A missing key and a value that is not a string both read as empty, so callers need no type
// checks of their own.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The signed-in user the access token belongs to, or null.
PoolUser* Caller(IdpState& s, UserPoolState& pool, const std::string& token, std::string* sub_out) {
  // Without this check a request with no token would match a user whose access_token is empty.
  if (token.empty()) return nullptr;
  for (const auto& u : s.users) {
    if (u.access_token != token) continue;
    // A pool user is created on the first call with a valid token and seeded from the provider's
    // user. Later calls find the existing entry and keep its changes. The returned pointer stays
    // valid until that entry is erased, since map nodes do not move.
    auto [it, fresh] = pool.users.try_emplace(u.sub);
    if (fresh) {
      it->second.attributes["sub"] = u.sub;
      it->second.attributes["email"] = u.email;
      it->second.attributes["email_verified"] = "true";
    }
    if (sub_out) *sub_out = u.sub;
    return &it->second;
  }
  return nullptr;
}

// Checks run in a fixed order: target prefix, content type, JSON body, operation name, then access
// token. An unknown operation is therefore reported even when the token is bad too. Past these
// checks, user is never null and sub holds its key in the pool.
Response Handle(const Request& r, IdpState& s, UserPoolState& pool) {
  const std::string target = r.HeaderValue("X-Amz-Target");
  if (target.rfind(kTargetPrefix, 0) != 0) return Error("UnknownOperationException", "");
  const std::string op = target.substr(std::string(kTargetPrefix).size());
  if (r.HeaderValue("Content-Type").rfind("application/x-amz-json-1.1", 0) != 0) {
    return Error("SerializationException", "Unsupported media type.");
  }
  // With exceptions turned off, malformed input gives a discarded value, which is not an object
  // and so fails the next check along with arrays and plain values.
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object()) return Error("SerializationException", "The body is not a JSON object.");

  // The code after the last if is DeleteUser and does not compare op. A name added here without
  // its own branch would fall through and delete the caller's account.
  static const char* kKnown[] = {"GetUser",
                                 "UpdateUserAttributes",
                                 "VerifyUserAttribute",
                                 "ChangePassword",
                                 "AssociateSoftwareToken",
                                 "VerifySoftwareToken",
                                 "SetUserMFAPreference",
                                 "DeleteUser"};
  bool known = false;
  for (const char* k : kKnown) known = known || op == k;
  if (!known) return Error("UnknownOperationException", "");

  std::string sub;
  PoolUser* user = Caller(s, pool, Str(body, "AccessToken"), &sub);
  if (!user) return Error("NotAuthorizedException", "Invalid Access Token");

  if (op == "GetUser") {
    Json attrs = Json::array();
    for (const auto& [name, value] : user->attributes) attrs.push_back({{"Name", name}, {"Value", value}});
    Json reply = {{"Username", sub}, {"UserAttributes", attrs}};
    if (user->totp_enabled) {
      reply["UserMFASettingList"] = Json::array({"SOFTWARE_TOKEN_MFA"});
      // The preference is reported only inside the enabled case, so a user without MFA gets
      // neither key.
      if (user->totp_preferred) reply["PreferredMfaSetting"] = "SOFTWARE_TOKEN_MFA";
    }
    return Ok(reply);
  }
  if (op == "UpdateUserAttributes") {
    auto list = body.find("UserAttributes");
    if (list == body.end() || !list->is_array() || list->empty()) {
      return Error("InvalidParameterException", "1 validation error detected: UserAttributes must not be empty.");
    }
    Json deliveries = Json::array();
    for (const auto& a : *list) {
      // For an element that is not an object, Str finds nothing and returns an empty name; the
      // check below then refuses the element.
      const std::string name = Str(a, "Name");
      if (!a.is_object() || !a.contains("Value") || !a["Value"].is_string()) {
        return Error("InvalidParameterException", "Attribute value must be a string.");
      }
      const std::string value = a["Value"].get<std::string>();
      if (name == "email") {
        if (value.find('@') == std::string::npos)
          return Error("InvalidParameterException", "Invalid email address format.");
        // Only the pool's copy changes. The provider's own user keeps its old address, and that is
        // the one TokenReply puts into ID tokens.
        user->attributes["email"] = value;
        user->attributes["email_verified"] = "false";
        // The code is copied now, so a later change of pool.email_code affects only the next
        // e-mail change.
        user->pending_email_code = pool.email_code;
        deliveries.push_back({{"AttributeName", "email"},
                              {"DeliveryMedium", "EMAIL"},
                              {"Destination", value.substr(0, 1) + "***" + value.substr(value.find('@'))}});
      } else if (name == "name" || name == "picture") {
        user->attributes[name] = value;
      } else {
        return Error("NotAuthorizedException", "A client attempted to write unauthorized attribute");
      }
    }
    Json reply = Json::object();
    if (!deliveries.empty()) reply["CodeDeliveryDetailsList"] = deliveries;
    return Ok(reply);
  }
  if (op == "VerifyUserAttribute") {
    const std::string attribute = Str(body, "AttributeName");
    if (attribute != "email" || user->pending_email_code.empty()) {
      return Error("InvalidParameterException", "There is no pending change of " + attribute + ".");
    }
    if (Str(body, "Code") != user->pending_email_code) {
      return Error("CodeMismatchException", "Invalid verification code provided, please try again.");
    }
    // An empty pending code means that nothing awaits verification, so clearing it makes the code
    // work once.
    user->pending_email_code.clear();
    user->attributes["email_verified"] = "true";
    return Ok(Json::object());
  }
  if (op == "ChangePassword") {
    if (Str(body, "PreviousPassword") != user->password) {
      return Error("NotAuthorizedException", "Incorrect username or password.");
    }
    const std::string proposed = Str(body, "ProposedPassword");
    // The length is the only rule, and it counts bytes: seven are refused, eight are accepted.
    if (proposed.size() < 8) {
      return Error("InvalidPasswordException", "Password does not conform to policy: Password not long enough");
    }
    user->password = proposed;
    return Ok(Json::object());
  }
  if (op == "AssociateSoftwareToken") {
    user->totp_secret = pool.secret_code;
    // Associating again drops the earlier verification, so VerifySoftwareToken must succeed once
    // more before SetUserMFAPreference will enable MFA.
    user->totp_verified = false;
    return Ok({{"SecretCode", user->totp_secret}});
  }
  if (op == "VerifySoftwareToken") {
    if (user->totp_secret.empty()) {
      return Error("InvalidParameterException", "User has not set up software token mfa");
    }
    // The expected code is the pool's fixed totp_code; it is not computed from the secret or the
    // time.
    if (Str(body, "UserCode") != pool.totp_code) {
      return Error("EnableSoftwareTokenMFAException", "Code mismatch");
    }
    user->totp_verified = true;
    return Ok({{"Status", "SUCCESS"}});
  }
  if (op == "SetUserMFAPreference") {
    auto settings = body.find("SoftwareTokenMfaSettings");
    // A request without these settings succeeds and changes nothing.
    if (settings == body.end() || !settings->is_object()) return Ok(Json::object());
    bool enabled = settings->value("Enabled", false);
    bool preferred = settings->value("PreferredMfa", false);
    // Only enabling needs a verified token; turning MFA off is accepted in any state.
    if (enabled && !user->totp_verified) {
      return Error("InvalidParameterException", "User has not verified software token mfa");
    }
    user->totp_enabled = enabled;
    // A preference without enabling is stored as false, so a preferred method is always an enabled
    // one.
    user->totp_preferred = enabled && preferred;
    return Ok(Json::object());
  }
  // DeleteUser: the account is gone, its tokens with it.
  pool.users.erase(sub);
  // The erase above destroyed what user points to, so these lines rely on the copied sub. If the
  // provider's user stayed, its access token would still be accepted and Caller would create a
  // fresh pool user for it.
  std::erase_if(s.users, [&](const IdpUser& u) { return u.sub == sub; });
  std::erase_if(s.refresh_tokens, [&](const auto& kv) { return kv.second == sub; });
  return Ok(Json::object());
}

}  // namespace

void RegisterUserPoolRoutes(FakeIdp& idp) {
  std::shared_ptr<UserPoolState> pool;
  {
    std::lock_guard lk(g_registry_mu);
    Registry()[&idp] = pool = std::make_shared<UserPoolState>();  // a new fake at an old address starts afresh
  }
  // The route holds its own shared_ptr, so its pool stays alive even if the registry entry is
  // replaced.
  idp.Route("POST", "/", [pool](const Request& r, IdpState& s) { return Handle(r, s, *pool); });
}

// PoolOf releases the registry lock before WithState runs, so this function does not hold it while
// fn executes.
void WithUserPool(FakeIdp& idp, const std::function<void(UserPoolState&)>& fn) {
  auto pool = PoolOf(idp);
  idp.WithState([&](IdpState&) { fn(*pool); });
}

}  // namespace pelora::testing
