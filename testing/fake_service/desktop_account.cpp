// The catalog and capacity, the signed-in account (SSH keys, photo, devices, job e-mails, two-factor code, deletion)
// and usage events.
#include <regex>

#include "testing/fake_service/desktop_routes.h"
#include "testing/fake_service/qr_png.h"

namespace pelora::testing::fake::desktop {

void CatalogAndAccountRoutes(FakeService& s) {
  // These three routes serve parts of the model as they stand. A missing part reads as {} and is
  // not added to the state, because value returns a copy.
  s.Route("GET", "/v1/catalog",
          [](const Request&, Call& c) { return JsonReply(c.state.value("catalog", Json::object())); });
  s.Route("GET", "/v1/catalog/apps",
          [](const Request&, Call& c) { return JsonReply(c.state.value("app_catalog", Json::object())); });
  s.Route("GET", "/v1/capacity",
          [](const Request&, Call& c) { return JsonReply(c.state.value("capacity", Json::object())); });

  s.Route("GET", "/v1/account/ssh-keys", [](const Request&, Call& c) {
    // The list is kept per account, under the caller's c.sub, so one account's keys don't show up
    // in another's.
    return JsonReply({{"keys", Slot(c.state, "ssh_keys", c.sub, Json::array())}});
  });
  s.Route("POST", "/v1/account/ssh-keys", [](const Request& r, Call& c) {
    Json b = Body(r);
    const std::string key = Text(b, "public_key");
    // Expects a key type, one space, base64 text and an optional comment after another space:
    // "ssh-rsa AAAA me" passes. The dot doesn't match a line break, so a key with a trailing
    // newline is refused. Being static, the pattern is compiled only once.
    static const std::regex kKey("^(ssh-ed25519|ssh-rsa|ecdsa-sha2-nistp256) [A-Za-z0-9+/=]+( .*)?$");
    if (!std::regex_match(key, kKey)) return ErrorReply(400, "that doesn't look like an SSH public key");
    Json& keys = Slot(c.state, "ssh_keys", c.sub, Json::array());
    for (const Json& k : keys) {
      // The whole text is compared, comment included.
      if (k.value("public_key", "") == key) return ErrorReply(409, "you already added that key");
    }
    // The fingerprint is a generated id behind the usual prefix, not a hash of the key, so a test
    // can't compute it from "public_key". "key_type" is the text before the first space, which the
    // pattern above guarantees to exist.
    Json item = {{"id", NewId("key")},
                 {"label", Text(b, "label")},
                 {"fingerprint", "SHA256:" + NewId("fp")},
                 {"key_type", key.substr(0, key.find(' '))},
                 {"created_at", NowText()},
                 {"public_key", key}};
    keys.push_back(item);
    return JsonReply(item, 201);
  });
  s.Route("DELETE", "/v1/account/ssh-keys/{id}", [](const Request& r, Call& c) {
    Json& keys = Slot(c.state, "ssh_keys", c.sub, Json::array());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].value("id", "") == r.Param("id")) {
        // erase shifts the later items down, which does no harm as the loop is left at once.
        keys.erase(i);
        return Response::Status(204);
      }
    }
    return NotFound("key");
  });

  s.Route("POST", "/v1/account/avatar-upload-url", [](const Request& r, Call& c) {
    const std::string type = Text(Body(r), "content_type");
    if (type != "image/png" && type != "image/jpeg") return ErrorReply(400, "pictures must be PNG or JPEG");
    const std::string id = NewId("avatar");
    // Both addresses use the base URL of the region the call came in on.
    const std::string base = (c.eu ? c.service.EuBaseUrl() : c.service.DefaultBaseUrl());
    // This record links the two steps of an upload: the PUT below accepts only ids found here and
    // compares its content type with the one noted. "bytes" stays 0 until then.
    c.state["avatars"][id] = {{"content_type", type}, {"owner", c.sub}, {"bytes", 0}};
    return JsonReply({{"put_url", base + "/uploads/avatars/" + id}, {"public_url", base + "/avatars/" + id}});
  });
  // The upload address carries its own authority, as a signed storage URL does.
  s.Route(
      "PUT", "/uploads/avatars/{id}",
      [](const Request& r, Call& c) {
        Json& avatars = c.state["avatars"];
        // operator[] gives null when no upload address was ever handed out, and that case ends in
        // the 403 too.
        if (!avatars.is_object() || !avatars.contains(r.Param("id"))) return ErrorReply(403, "unknown upload address");
        // The comparison is exact, so a header with a parameter after "image/png" is refused.
        if (r.HeaderValue("Content-Type") != avatars[r.Param("id")].value("content_type", "")) {
          return ErrorReply(403, "content type differs from the one signed");
        }
        // Only the size is kept, not the picture, so a test can see that the upload arrived but
        // not what it held.
        avatars[r.Param("id")]["bytes"] = r.body.size();
        return Response::Status(200);
      },
      /*auth=*/false);

  s.Route("DELETE", "/v1/account", [](const Request&, Call& c) {
    // Deletion only notes the account in this list and leaves its keys and sessions in the state.
    // The list also makes a second deletion answer 404.
    for (const Json& gone : c.state.value("deleted_accounts", Json::array()))
      if (gone == c.sub) return NotFound("account");
    c.state["deleted_accounts"].push_back(c.sub);
    return Response::Status(204);
  });

  s.Route("GET", "/v1/sessions", [](const Request&, Call& c) {
    return JsonReply({{"sessions", Slot(c.state, "sessions", c.sub, Json::array())}});
  });
  s.Route("DELETE", "/v1/sessions/{id}", [](const Request& r, Call& c) {
    Json& list = Slot(c.state, "sessions", c.sub, Json::array());
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].value("id", "") == r.Param("id")) {
        list.erase(i);
        return Response::Status(204);
      }
    }
    return NotFound("session");
  });
  s.Route("POST", "/v1/sessions/signout-all", [](const Request&, Call& c) {
    Json& list = Slot(c.state, "sessions", c.sub, Json::array());
    Json keep = Json::array();
    for (const Json& sess : list) {
      // A session without the "current" flag counts as another device and is signed out. The kept
      // ones are gathered in a new array, as erasing during the loop would invalidate its
      // iterators.
      if (sess.value("current", false)) keep.push_back(sess);
    }
    list = keep;
    return Response::Status(204);
  });

  s.Route("GET", "/v1/account/job-emails", [](const Request&, Call& c) {
    // An account that has chosen nothing reads as "long".
    Json& settings = Slot(c.state, "job_emails", c.sub, "long");
    return JsonReply({{"setting", settings}});
  });
  s.Route("PUT", "/v1/account/job-emails", [](const Request& r, Call& c) {
    const std::string word = Text(Body(r), "setting");
    // The word is checked before it is stored, so this route can't save a setting outside the
    // four.
    if (word != "long" && word != "all" && word != "failures" && word != "none") {
      return ErrorReply(400, "setting must be long, all, failures or none");
    }
    c.state["job_emails"][c.sub] = word;
    return Response::Status(204);
  });
  s.Route("POST", "/v1/account/totp-qr", [](const Request& r, Call&) {
    const std::string uri = Text(Body(r), "uri");
    // rfind with position 0 tests for the prefix only: any text in front of it makes the result
    // npos.
    if (uri.rfind("otpauth://totp/", 0) != 0) return ErrorReply(400, "uri must be an otpauth address");
    // The QR code an authenticator app scans, as the service draws it.
    const std::string png = QrPng(uri);
    // An empty picture is how QrPng reports that it made no code.
    if (png.empty()) return ErrorReply(400, "uri is too long for a QR code");
    return Response::Text(png, 200, "image/png");
  });

  s.Route("POST", "/v1/events", [](const Request& r, Call& c) {
    Json b = ParseJson(r.body);
    if (!b.is_object()) return ErrorReply(400, "the body must be a JSON object");
    // Events are stored whole and in order of arrival, with no check of their fields, for a test
    // to inspect.
    c.state["events"].push_back(b);
    return Response::Status(202);
  });
}

}  // namespace pelora::testing::fake::desktop
