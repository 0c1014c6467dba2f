// The endpoint operations of OrchestratorClient: thin ones hand a path to a
// request core; own-request ones run the exchange themselves because they
// read the status, a reply member or write particular error fields.
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "PeloraWindows/orchestrator/detail/http.h"
#include "PeloraWindows/orchestrator/detail/json_read.h"
#include "PeloraWindows/orchestrator/detail/text.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/error.h"

namespace pelora::orchestrator {

using detail::Narrow;
using detail::Widen;
using pelora::platform::HttpRequestMessage;
using pelora::platform::HttpResponseMessage;
using pelora::platform::resume_background;
using Body = nlohmann::ordered_json;  // members in the order they are added

namespace {

// The job start, the machine attach and the environment save give the reply
// text, and their callers take an empty text for a failure. A 2xx reply
// without a body (204 to a job start, 202 to a save) is a success, so it
// comes back as an empty JSON object instead.
std::wstring SuccessText(const std::string& body) { return body.empty() ? std::wstring(L"{}") : Widen(body); }

// Invalid UTF-8 in a text is written as the replacement character. With the library's default
// handler dump would throw instead, and the callers run it outside the try block of SendOwn, so
// nothing here would turn that into a failure result. The -1 keeps the JSON on one line.
std::string Dump(const Body& b) { return b.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A 64-bit amount as the JSON number the service reads: through double
// precision, written without a fraction.
Body AmountNumber(int64_t cents) { return Body(detail::ClampToInt64(static_cast<double>(cents))); }

bool Is2xx(int32_t s) { return s >= 200 && s <= 299; }

// One own request, on the thread pool: the reply, or none when the exchange
// failed (connection, time limit, cancellation, a refused header, a reply
// over the cap). `failure`, when given, gets the failure's text to show.
Async<std::optional<HttpResponseMessage>> SendOwn(std::string method, std::wstring url, std::wstring token,
                                                  std::optional<std::string> body, bool accept_json,
                                                  std::wstring* failure = nullptr) {
  // The parameters are taken by value, so they live in the coroutine frame across this change of
  // thread. `failure` is the exception: it is a bare pointer written after the exchange, so its
  // target must last until the operation ends. PostForTextAsync points it at the client's own
  // last_error.
  co_await resume_background();
  try {
    HttpRequestMessage req = detail::MakeApiRequest(std::move(method), url, token, accept_json);
    // An absent body and an empty one differ: nullopt sets no content and no content type, while a
    // present string is attached as JSON even when it is "".
    if (body) req.SetStringContent(std::move(*body), "application/json");
    // A refusal such as 404 is still a reply and is returned as one; only a thrown hresult_error
    // ends in nullopt. Callers therefore check twice, first that there is a reply and then its
    // status.
    co_return co_await detail::Exchange(std::move(req));
  } catch (const platform::hresult_error& e) {
    if (failure) *failure = detail::ExchangeFailureText(e);
    co_return std::nullopt;
  }
}

}  // namespace

// The job start, the machine attach and the environment save.
Async<std::wstring> OrchestratorClient::PostForTextAsync(
    std::wstring url, std::optional<std::string> body,
    std::function<void(int32_t status, const std::string& body)> on_refusal) {
  // Both members are reset before the first wait, so what they hold afterwards belongs to this
  // call: last_status is 401 without a token, 0 when no reply came, and the reply's status
  // otherwise.
  last_error.clear();
  last_status = 0;
  const std::wstring token = co_await Token();
  if (token.empty()) {
    // This 401 does not come from the service. No request is sent without a token, and the made-up
    // status lets callers treat the case like a refused one.
    last_status = 401;
    co_return std::wstring();
  }
  co_await resume_background();
  // When the exchange fails, SendOwn writes its text straight into last_error, so the next line
  // only has to return the empty text that stands for failure.
  auto reply = co_await SendOwn("POST", std::move(url), token, std::move(body), true, &last_error);
  if (!reply) co_return std::wstring();
  last_status = reply->status;
  if (Is2xx(reply->status)) co_return SuccessText(reply->body);
  // last_error now holds the service's own "error" text, or stays empty when the body has none.
  // The hook runs after both members are set and before the empty text is returned, so flags it
  // sets are ready when the caller resumes.
  last_error = ErrorFieldHString(Widen(reply->body));
  if (on_refusal) on_refusal(reply->status, reply->body);
  co_return std::wstring();
}

// ---- catalog, applications, machines, account ----

Async<std::wstring> OrchestratorClient::AddSshKeyAsync(std::wstring label, std::wstring public_key) {
  // The returned text is a message to show, so empty means success here, the reverse of the calls
  // that return a reply. A refusal's own "error" text wins; kFailed covers a missing reply and a
  // refusal that gives no text.
  static const std::wstring kFailed = L"Couldn't add that key. Try again.";
  // The address is put together before the first wait, so a change of base_url while the token is
  // being fetched does not affect this request.
  const std::wstring url = base_url + L"/v1/account/ssh-keys";
  const std::wstring token = co_await Token();
  if (token.empty()) co_return std::wstring(L"Sign in again.");
  Body b;
  b["label"] = Narrow(label);
  b["public_key"] = Narrow(public_key);
  co_await resume_background();
  auto reply = co_await SendOwn("POST", url, token, Dump(b), false);
  if (!reply) co_return kFailed;
  if (Is2xx(reply->status)) co_return std::wstring();
  std::wstring error = ErrorFieldText(Widen(reply->body));
  co_return error.empty() ? kFailed : error;
}

// Gives the whole reply body as unparsed JSON text. A missing token, a failed exchange and a
// refusal all come back as the same empty text, and neither last_status nor last_error is written.
Async<std::wstring> OrchestratorClient::CreateAvatarUploadUrlAsync(std::wstring content_type) {
  const std::wstring url = base_url + L"/v1/account/avatar-upload-url";
  const std::wstring token = co_await Token();
  if (token.empty()) co_return std::wstring();
  Body b;
  b["content_type"] = Narrow(content_type);
  co_await resume_background();
  auto reply = co_await SendOwn("POST", url, token, Dump(b), false);
  if (!reply || !Is2xx(reply->status)) co_return std::wstring();
  co_return Widen(reply->body);
}

Async<std::wstring> OrchestratorClient::CreateMachineAsync(std::wstring workspace_id, std::wstring name,
                                                           std::wstring size_id, int32_t env_version) {
  // This is a plain function, not a coroutine, so the four members are reset during the call
  // itself, before any waiting. They are set again only by the refusal hook; without a token or a
  // reply they stay cleared, and last_status and last_error tell what happened.
  workspace_unpaid = false;
  checkout_url.clear();
  limit_error_body.clear();
  credit_exhausted = false;
  const std::wstring url = base_url + L"/v1/workspaces/" + EscapeId(workspace_id) + L"/machines";
  Body b;
  b["name"] = Narrow(name);
  b["size_id"] = Narrow(size_id);
  // Zero or a negative version means that none was chosen: the member is left out rather than sent
  // as 0.
  if (env_version > 0) b["env_version"] = env_version;
  // The hook captures `this` and runs after the exchange, so the client must outlive the returned
  // operation.
  return PostForTextAsync(url, Dump(b), [this](int32_t status, const std::string& body) {
    const std::wstring text = Widen(body);
    // At most one of the three tests can hold, because each wants a different "code". A 402 with
    // "workspace_unpaid" sets the flag and the checkout address, a 409 with "machine_limit" and an
    // integer "limit" keeps the body, and a 402 with "credit_exhausted" sets only
    // credit_exhausted.
    if (IsWorkspaceUnpaid(status, body)) {
      workspace_unpaid = true;
      checkout_url = CheckoutUrlFromBody(text);
    }
    // The raw body is kept, not a parsed number, so whoever reads limit_error_body can still take
    // the "limit" from it.
    if (ParseMachineLimitError(status, body)) limit_error_body = body;
    if (status == 402 && ClassifyPaymentError(text) == CreditExhausted) credit_exhausted = true;
  });
}

// The thin calls pass a path that starts at /v1, while the own-request ones and those using
// PostForTextAsync or StatusOnlyAsync pass a full address with base_url in front. Mixing the two
// up would give a wrong address.
Async<std::wstring> OrchestratorClient::ListAppCatalogAsync() { return SendAsync("GET", L"/v1/catalog/apps", L""); }

Async<std::wstring> OrchestratorClient::GetApplicationsAsync(std::wstring workspace_id) {
  return SendAsync("GET", WorkspaceAppsPath(workspace_id), L"");
}

Async<std::wstring> OrchestratorClient::GetAppOperationAsync(std::wstring workspace_id, std::wstring operation_id) {
  return SendAsync("GET", WorkspaceAppsPath(workspace_id) + L"/operations/" + EscapeId(operation_id), L"");
}

// Same path as GetAppOperationAsync, with the verb alone turning the read into a cancellation.
// Jobs differ: CancelJobAsync posts to a /cancel path below the job.
Async<std::wstring> OrchestratorClient::CancelAppOperationAsync(std::wstring workspace_id, std::wstring operation_id) {
  return SendAsync("DELETE", WorkspaceAppsPath(workspace_id) + L"/operations/" + EscapeId(operation_id), L"");
}

Async<ApiResult> OrchestratorClient::CancelJobAsync(std::wstring workspace_id, std::wstring job_id) {
  return PostActionAsync(L"/v1/workspaces/" + EscapeId(workspace_id) + L"/jobs/" + EscapeId(job_id) + L"/cancel");
}

Async<std::wstring> OrchestratorClient::GetCapacityAsync() { return GetAsync(L"/v1/capacity"); }
Async<std::wstring> OrchestratorClient::GetCatalogAsync() { return GetAsync(L"/v1/catalog"); }

Async<std::wstring> OrchestratorClient::GetBillingOverviewAsync(std::wstring org_id) {
  // The path has no query yet, hence the '?' handed to OrgQuery.
  return GetAsync(L"/v1/billing/overview" + OrgQuery(org_id, L'?'));
}

// ---- sessions, workspace creation, deletions ----

Async<int32_t> OrchestratorClient::StartSessionAsync(std::wstring workspace_id, std::wstring device_id,
                                                     StreamProfile* profile, std::wstring machine) {
  // The result is a code: 0 for a started session, 1 for a 409, and 2 for everything else,
  // including a missing token, no reply and any other refusal.
  const std::wstring url = base_url + SessionPath(workspace_id, machine);
  const std::wstring token = co_await Token();
  if (token.empty()) co_return 2;
  Body b;
  b["device_id"] = Narrow(device_id);
  co_await resume_background();
  auto reply = co_await SendOwn("POST", url, token, Dump(b), false);
  if (!reply) co_return 2;
  if (reply->status == 409) co_return 1;
  if (!Is2xx(reply->status)) co_return 2;
  // The profile is optional, and it is written only after the reply has arrived, so a non-null
  // pointer must stay valid until the operation ends. A 2xx reply without a "stream_profile"
  // object still returns 0 and leaves the caller's values as they were.
  if (profile != nullptr) {
    detail::Json doc = detail::ParseBody(reply->body);
    if (const detail::Json* sp = detail::TObject(doc, "stream_profile")) {
      // Each member falls back to the standard profile, not to what the caller set.
      auto number = [&](const char* key, int32_t def) {
        auto v = detail::TDouble(*sp, key);
        return v ? detail::ClampToInt32(*v) : def;
      };
      // For example, a "stream_profile" holding only "fps": 30 gives id 1080p60, 1920 by 1080, 30
      // frames and 25000 kbps. All five fields are assigned, so nothing from an earlier session
      // survives in them.
      profile->id = detail::TText(*sp, "id").value_or(L"1080p60");
      profile->width = number("width", 1920);
      profile->height = number("height", 1080);
      profile->fps = number("fps", 60);
      profile->bitrate_kbps = number("bitrate_kbps", 25000);
    }
  }
  co_return 0;
}

Async<std::wstring> OrchestratorClient::CreateWorkstationAsync(std::wstring name, std::wstring stream_quality,
                                                               std::wstring user_id, std::wstring org_id,
                                                               std::vector<std::wstring> access,
                                                               bool require_checkout) {
  // Callers must judge the outcome by last_result and not by the returned text, since a 2xx reply
  // without a body gives an empty text as well. Resetting the three members first keeps an earlier
  // attempt's error from showing up in this one.
  last_result = Ok;
  no_org = false;
  error_message.clear();
  const std::wstring url = base_url + L"/v1/workstations";
  const std::wstring token = co_await Token();
  if (token.empty()) {
    // No request can be made: the screen learns it from the result code too.
    last_result = Unauthorized;
    co_return std::wstring();
  }
  Body b;
  // Empty optional values are left out instead of being sent as "" or []. Only stream_quality and
  // require_checkout are in every request.
  if (!name.empty()) b["name"] = Narrow(name);
  b["stream_quality"] = Narrow(stream_quality);
  if (!user_id.empty()) b["user_id"] = Narrow(user_id);
  if (!org_id.empty()) b["org_id"] = Narrow(org_id);
  if (!access.empty()) {
    Body list = Body::array();
    for (const auto& a : access) list.push_back(Narrow(a));
    b["access"] = std::move(list);
  }
  b["require_checkout"] = require_checkout;
  co_await resume_background();
  auto reply = co_await SendOwn("POST", url, token, Dump(b), false);
  if (!reply) {
    // No reply is a failure, not a success with an empty body.
    last_result = Failed;
    co_return std::wstring();
  }
  std::wstring text = Widen(reply->body);
  if (Is2xx(reply->status)) co_return text;
  // A 402 is told apart by the "code" in its body, and error_message stays empty for it, so the
  // screen has to choose its text from last_result.
  if (reply->status == 402) {
    last_result = ClassifyPaymentError(text);
  } else {
    last_result = Failed;
    error_message = ErrorFieldText(text);
    // Both the status and the code must match: a 409 with another code leaves no_org false and is
    // shown through error_message alone.
    no_org = reply->status == 409 && ErrorCode(reply->body) == "no_org";
  }
  co_return std::wstring();
}

// The deletions, the settings and the pairing: the status alone decides.
Async<ApiResult> OrchestratorClient::StatusOnlyAsync(std::string method, std::wstring url,
                                                     std::optional<std::string> body) {
  // Three sources feed the result: no token gives Unauthorized without a request, no reply gives
  // Failed, and otherwise StatusToResult maps the status. The body is not read and no member of
  // the client is written, so callers get no message text from here.
  std::wstring token = co_await Token();
  if (token.empty()) co_return Unauthorized;
  co_await resume_background();
  auto reply = co_await SendOwn(std::move(method), std::move(url), std::move(token), std::move(body), false);
  co_return reply ? StatusToResult(reply->status) : Failed;
}

Async<ApiResult> OrchestratorClient::DeleteWorkstationAsync(std::wstring workspace_id) {
  const std::wstring url = base_url + L"/v1/workstations/" + EscapeId(workspace_id);
  // nullopt sends the request without any content, which is how the deletions here go out.
  return StatusOnlyAsync("DELETE", url, std::nullopt);
}

Async<ApiResult> OrchestratorClient::DeleteMachineAsync(std::wstring workspace_id, std::wstring machine) {
  const std::wstring url = base_url + L"/v1/workspaces/" + EscapeId(workspace_id) + L"/machines/" + EscapeId(machine);
  return StatusOnlyAsync("DELETE", url, std::nullopt);
}

Async<ApiResult> OrchestratorClient::DeleteSshKeyAsync(std::wstring key_id) {
  const std::wstring url = base_url + L"/v1/account/ssh-keys/" + EscapeId(key_id);
  return StatusOnlyAsync("DELETE", url, std::nullopt);
}

Async<ApiResult> OrchestratorClient::UpdateEnvVersionAsync(std::wstring workspace_id, int32_t version,
                                                           std::wstring description) {
  // The version picks the entry through the path and the description travels in the body. An empty
  // description is still sent, as "", whereas SaveEnvironmentAsync leaves the body off in that
  // case.
  const std::wstring url =
      base_url + L"/v1/workspaces/" + EscapeId(workspace_id) + L"/environment/" + std::to_wstring(version);
  Body b;
  b["description"] = Narrow(description);
  return StatusOnlyAsync("PATCH", url, Dump(b));
}

Async<std::wstring> OrchestratorClient::DeleteAccountAsync() { return SendAsync("DELETE", L"/v1/account", L""); }
// Here, and in the other calls that take a `body`, the text is passed on as it is, so the caller
// must supply finished JSON.
Async<std::wstring> OrchestratorClient::CreateOrgAsync(std::wstring body) {
  return SendAsync("POST", L"/v1/orgs", std::move(body));
}
Async<std::wstring> OrchestratorClient::DeleteOrgAsync(std::wstring org_id, std::wstring body) {
  return SendAsync("DELETE", OrgPath(org_id), std::move(body));
}
Async<std::wstring> OrchestratorClient::GetEnvironmentAsync(std::wstring workspace_id) {
  return GetAsync(L"/v1/workspaces/" + EscapeId(workspace_id) + L"/environment");
}

// ---- account ----

Async<std::wstring> OrchestratorClient::ListSshKeysAsync() { return GetAsync(L"/v1/account/ssh-keys"); }
Async<std::wstring> OrchestratorClient::ListSessionsAsync() { return GetAsync(L"/v1/sessions"); }

Async<ApiResult> OrchestratorClient::RevokeSessionAsync(std::wstring session_id) {
  const std::wstring url = base_url + L"/v1/sessions/" + EscapeId(session_id);
  return StatusOnlyAsync("DELETE", url, std::nullopt);
}

Async<ApiResult> OrchestratorClient::SignOutAllSessionsAsync() { return PostActionAsync(L"/v1/sessions/signout-all"); }

Async<std::wstring> OrchestratorClient::GetJobEmailsAsync() {
  const std::wstring text = co_await GetAsync(L"/v1/account/job-emails");
  // An empty text, a reply that is not an object and a missing "setting" all answer "long", so the
  // caller always has a value to show but cannot tell a failed read from a stored "long".
  if (text.empty()) co_return std::wstring(L"long");
  detail::Json doc = detail::ParseBody(text);
  if (!doc.is_object()) co_return std::wstring(L"long");
  co_return detail::PText(doc, "setting", L"long");
}

Async<ApiResult> OrchestratorClient::SetJobEmailsAsync(std::wstring setting) {
  const std::wstring url = base_url + L"/v1/account/job-emails";
  Body b;
  b["setting"] = Narrow(setting);
  return StatusOnlyAsync("PUT", url, Dump(b));
}

Async<std::optional<std::vector<uint8_t>>> OrchestratorClient::GetTotpQrAsync(std::wstring uri) {
  const std::wstring url = base_url + L"/v1/account/totp-qr";
  const std::wstring token = co_await Token();
  if (token.empty()) co_return std::nullopt;
  Body b;
  b["uri"] = Narrow(uri);
  co_await resume_background();
  auto reply = co_await SendOwn("POST", url, token, Dump(b), false);
  // Exactly 200 is wanted, not any 2xx, because a reply such as 204 would have no image to return.
  // The body is taken as bytes and never widened, since it is not text.
  if (!reply || reply->status != 200) co_return std::nullopt;
  co_return reply->Bytes();
}

// ---- billing ----

Async<std::wstring> OrchestratorClient::GetOrgCreditAsync(std::wstring org_id) {
  return SendAsync("GET", OrgPath(org_id) + L"/credit", L"");
}
Async<std::wstring> OrchestratorClient::GetWorkspaceBillingAsync(std::wstring workspace_id) {
  return SendAsync("GET", L"/v1/workspaces/" + EscapeId(workspace_id) + L"/billing", L"");
}
Async<std::wstring> OrchestratorClient::GetReferralsAsync() { return GetAsync(L"/v1/referrals"); }

Async<int32_t> OrchestratorClient::ListPayersAsync() {
  // The reply text is dropped and only the status counts. last_status is shared, with
  // PostForTextAsync and SessionHeartbeatAsync writing it too, so another call on the same client
  // must not run in between.
  co_await SendAsync("GET", L"/v1/payers", L"");
  co_return last_status;
}

Async<std::wstring> OrchestratorClient::SetPayerDetailsAsync(std::wstring payer_id, std::wstring body) {
  return SendAsync("PUT", L"/v1/payers/" + EscapeId(payer_id) + L"/details", std::move(body));
}

Async<std::wstring> OrchestratorClient::SetWorkspaceBudgetAsync(std::wstring workspace_id, int64_t cap_cents) {
  Body b;
  // 2500 is sent as {"cap_cents":2500}, not 2500.0. Whole amounts are exact up to
  // 9007199254740992; one cent more is rounded back to that number by the step through double.
  b["cap_cents"] = AmountNumber(cap_cents);
  // SendAsync takes wide text, so the dumped body is widened here; StatusOnlyAsync, used by
  // SetSpendCapAsync, takes the narrow text directly.
  return SendAsync("PUT", L"/v1/workspaces/" + EscapeId(workspace_id) + L"/budget", Widen(Dump(b)));
}

Async<ApiResult> OrchestratorClient::SetSpendCapAsync(int64_t cap_cents, std::wstring org_id) {
  const std::wstring url = base_url + L"/v1/billing/spend-cap" + OrgQuery(org_id, L'?');
  Body b;
  b["cap_cents"] = AmountNumber(cap_cents);
  return StatusOnlyAsync("PUT", url, Dump(b));
}

// ---- organizations and people ----

Async<std::wstring> OrchestratorClient::ListOrgsAsync() { return SendAsync("GET", L"/v1/orgs", L""); }
Async<std::wstring> OrchestratorClient::ListOrgPeopleAsync(std::wstring org_id) {
  return SendAsync("GET", OrgPath(org_id) + L"/people", L"");
}
Async<std::wstring> OrchestratorClient::InviteToOrgAsync(std::wstring org_id, std::wstring body) {
  return SendAsync("POST", OrgPath(org_id) + L"/invitations", std::move(body));
}
Async<std::wstring> OrchestratorClient::ResendInvitationAsync(std::wstring org_id, std::wstring invitation_id) {
  return SendAsync("POST", OrgPath(org_id) + L"/invitations/" + EscapeId(invitation_id) + L"/resend", L"");
}
Async<std::wstring> OrchestratorClient::RevokeInvitationAsync(std::wstring org_id, std::wstring invitation_id) {
  return SendAsync("DELETE", OrgPath(org_id) + L"/invitations/" + EscapeId(invitation_id), L"");
}
Async<std::wstring> OrchestratorClient::RemoveOrgPersonAsync(std::wstring org_id, std::wstring user_id) {
  return SendAsync("DELETE", OrgPath(org_id) + L"/people/" + EscapeId(user_id), L"");
}
Async<std::wstring> OrchestratorClient::SetOrgPersonRoleAsync(std::wstring org_id, std::wstring user_id,
                                                              std::wstring body) {
  return SendAsync("PUT", OrgPath(org_id) + L"/people/" + EscapeId(user_id) + L"/role", std::move(body));
}
Async<std::wstring> OrchestratorClient::SetOrgPersonWorkspacesAsync(std::wstring org_id, std::wstring user_id,
                                                                    std::wstring body) {
  return SendAsync("PUT", OrgPath(org_id) + L"/people/" + EscapeId(user_id) + L"/workspaces", std::move(body));
}
Async<std::wstring> OrchestratorClient::RenameOrgAsync(std::wstring org_id, std::wstring body) {
  // Same path as DeleteOrgAsync; only the verb separates a rename from a deletion.
  return SendAsync("PATCH", OrgPath(org_id), std::move(body));
}
Async<std::wstring> OrchestratorClient::LeaveOrgAsync(std::wstring org_id) {
  return SendAsync("POST", OrgPath(org_id) + L"/leave", L"");
}
Async<std::wstring> OrchestratorClient::TransferOrgAsync(std::wstring org_id, std::wstring body) {
  return SendAsync("POST", OrgPath(org_id) + L"/transfer", std::move(body));
}
Async<std::wstring> OrchestratorClient::GetWorkspacePeopleAsync(std::wstring workspace_id) {
  return SendAsync("GET", L"/v1/workspaces/" + EscapeId(workspace_id) + L"/people", L"");
}
Async<std::wstring> OrchestratorClient::SetWorkspacePeopleAsync(std::wstring workspace_id, std::wstring body) {
  return SendAsync("PUT", L"/v1/workspaces/" + EscapeId(workspace_id) + L"/people", std::move(body));
}

// ---- workspaces ----

Async<std::wstring> OrchestratorClient::ListWorkstationsAsync(std::wstring user_id) {
  std::wstring path = L"/v1/workstations";
  // Without a user id the path carries no query at all, rather than an empty user_id filter.
  if (!user_id.empty()) path += L"?user_id=" + EscapeId(user_id);
  return GetAsync(std::move(path));
}

Async<std::wstring> OrchestratorClient::GetWorkstationAsync(std::wstring workspace_id) {
  return GetAsync(L"/v1/workstations/" + EscapeId(workspace_id));
}

Async<ApiResult> OrchestratorClient::RenameWorkstationAsync(std::wstring workspace_id, std::wstring name) {
  // error_message is filled only when the service refused. After a missing token or a failed
  // exchange it is empty, and the caller has just the result code to go by.
  error_message.clear();
  const std::wstring url = base_url + L"/v1/workstations/" + EscapeId(workspace_id);
  const std::wstring token = co_await Token();
  if (token.empty()) co_return Unauthorized;
  Body b;
  b["name"] = Narrow(name);
  co_await resume_background();
  auto reply = co_await SendOwn("PATCH", url, token, Dump(b), false);
  if (!reply) co_return Failed;
  const ApiResult result = StatusToResult(reply->status);
  if (result != Ok) error_message = ErrorFieldText(Widen(reply->body));
  co_return result;
}

Async<ApiResult> OrchestratorClient::PauseWorkstationAsync(std::wstring workspace_id) {
  return PostActionAsync(L"/v1/workstations/" + EscapeId(workspace_id) + L"/pause");
}

Async<ApiResult> OrchestratorClient::WakeWorkstationAsync(std::wstring workspace_id) {
  error_message.clear();
  checkout_url.clear();
  const std::wstring url = base_url + L"/v1/workstations/" + EscapeId(workspace_id) + L"/wake";
  const std::wstring token = co_await Token();
  if (token.empty()) co_return Unauthorized;
  co_await resume_background();
  auto reply = co_await SendOwn("POST", url, token, std::nullopt, false);
  if (!reply) co_return Failed;
  const int32_t status = reply->status;
  if (Is2xx(status)) co_return Ok;
  // The message is read before the status is sorted, so error_message is set for every refusal,
  // whichever result is returned below.
  const std::wstring text = Widen(reply->body);
  error_message = ErrorFieldText(text);
  if (status == 401) co_return Unauthorized;
  if (status == 404) co_return NotFound;
  if (status == 409) co_return Conflict;
  // The status alone cannot settle a 402: the body's code decides between the spend cap, used-up
  // credit and an unpaid workspace.
  if (status == 402) {
    // An unpaid workspace's refusal names where the card is added: kept, so
    // the caller can offer that page.
    const ApiResult result = ClassifyPaymentError(text);
    if (result == WorkspaceUnpaid) checkout_url = CheckoutUrlFromBody(text);
    co_return result;
  }
  co_return Failed;
}

// ---- machines and jobs ----

Async<std::wstring> OrchestratorClient::ListMachinesAsync(std::wstring workspace_id) {
  return GetAsync(L"/v1/workspaces/" + EscapeId(workspace_id) + L"/machines");
}
Async<std::wstring> OrchestratorClient::GetMachineAsync(std::wstring workspace_id, std::wstring machine) {
  return GetAsync(L"/v1/workspaces/" + EscapeId(workspace_id) + L"/machines/" + EscapeId(machine));
}
Async<ApiResult> OrchestratorClient::PauseMachineAsync(std::wstring workspace_id, std::wstring machine) {
  return PostActionAsync(L"/v1/workspaces/" + EscapeId(workspace_id) + L"/machines/" + EscapeId(machine) + L"/pause");
}
Async<ApiResult> OrchestratorClient::ResumeMachineAsync(std::wstring workspace_id, std::wstring machine) {
  return PostActionAsync(L"/v1/workspaces/" + EscapeId(workspace_id) + L"/machines/" + EscapeId(machine) + L"/resume");
}
Async<std::wstring> OrchestratorClient::ListJobsAsync(std::wstring workspace_id) {
  return GetAsync(L"/v1/workspaces/" + EscapeId(workspace_id) + L"/jobs");
}

Async<std::wstring> OrchestratorClient::StartJobAsync(std::wstring workspace_id, std::wstring machine,
                                                      std::wstring command) {
  const std::wstring url =
      base_url + L"/v1/workspaces/" + EscapeId(workspace_id) + L"/machines/" + EscapeId(machine) + L"/jobs";
  Body b;
  b["command"] = Narrow(command);
  // The empty hook is allowed, as PostForTextAsync tests it before calling; a refused job start is
  // then known only from last_status and last_error.
  return PostForTextAsync(url, Dump(b), {});
}

// ---- stream sessions and pairing ----

std::string MakePairBody(std::string_view pin, std::string_view name, std::string_view machine,
                         std::string_view fingerprint) {
  // The fingerprint is sent under the key "device_id", and an empty machine or fingerprint is left
  // out. Pin 1234 and name Desk alone give {"name":"Desk","pin":"1234"}, with the name first
  // although the pin was added first.
  nlohmann::json b;  // std::map underneath: keys come out in ascending order
  b["pin"] = std::string(pin);
  b["name"] = std::string(name);
  if (!machine.empty()) b["machine"] = std::string(machine);
  if (!fingerprint.empty()) b["device_id"] = std::string(fingerprint);
  return b.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Async<ApiResult> OrchestratorClient::PairAsync(std::wstring workspace_id, std::wstring pin, std::wstring device_name,
                                               std::wstring machine, std::string fingerprint) {
  const std::wstring url = base_url + L"/v1/workstations/" + EscapeId(workspace_id) + L"/pair";
  std::string body = MakePairBody(Narrow(pin), Narrow(device_name), Narrow(machine), fingerprint);
  return StatusOnlyAsync("POST", url, std::move(body));
}

Async<bool> OrchestratorClient::SessionHeartbeatAsync(std::wstring workspace_id, std::wstring device_id,
                                                      std::wstring machine) {
  // The path is built by SessionPath as in StartSessionAsync, so the same workspace, machine and
  // device id must be passed to address the session that was started.
  const std::wstring url = base_url + SessionPath(workspace_id, machine) + L"/heartbeat";
  const std::wstring token = co_await Token();
  if (token.empty()) co_return false;
  Body b;
  b["device_id"] = Narrow(device_id);
  co_await resume_background();
  auto reply = co_await SendOwn("POST", url, token, Dump(b), false);
  // Read by the heartbeat: only the service's refusal ends a stream.
  last_status = reply ? reply->status : 0;
  co_return reply&& Is2xx(reply->status);
}

Async<ApiResult> OrchestratorClient::EndSessionAsync(std::wstring workspace_id, std::wstring device_id,
                                                     std::wstring machine) {
  // The device id goes into the query because this DELETE has no body; starting a session and its
  // heartbeat send it as a JSON member.
  const std::wstring url = base_url + SessionPath(workspace_id, machine) + L"?device_id=" + EscapeId(device_id);
  return StatusOnlyAsync("DELETE", url, std::nullopt);
}

// ---- applications and environment ----

Async<std::wstring> OrchestratorClient::ProbeApplicationsAsync(std::wstring workspace_id) {
  return SendAsync("POST", WorkspaceAppsPath(workspace_id) + L"/probe", L"");
}

Async<std::wstring> OrchestratorClient::SetAppsSetupHiddenAsync(std::wstring workspace_id, bool hidden) {
  Body b;
  b["hidden"] = hidden;
  return SendAsync("PUT", WorkspaceAppsPath(workspace_id) + L"/setup", Widen(Dump(b)));
}

Async<std::wstring> OrchestratorClient::StartAppOperationAsync(std::wstring workspace_id, std::wstring verb,
                                                               std::vector<std::wstring> apps,
                                                               std::wstring request_id) {
  Body b;
  b["verb"] = Narrow(verb);
  // The list is sent even when it is empty, as [], unlike "access" in CreateWorkstationAsync. Only
  // request_id is optional here.
  Body list = Body::array();
  for (const auto& a : apps) list.push_back(Narrow(a));
  b["apps"] = std::move(list);
  if (!request_id.empty()) b["request_id"] = Narrow(request_id);
  return SendAsync("POST", WorkspaceAppsPath(workspace_id) + L"/operations", Widen(Dump(b)));
}

Async<std::wstring> OrchestratorClient::SaveEnvironmentAsync(std::wstring workspace_id, std::wstring description) {
  // Without a description the optional stays unset and the request has no body at all, not an
  // empty JSON object.
  std::optional<std::string> body;
  if (!description.empty()) {
    Body b;
    b["description"] = Narrow(description);
    body = Dump(b);
  }
  const std::wstring url = base_url + L"/v1/workspaces/" + EscapeId(workspace_id) + L"/environment";
  return PostForTextAsync(url, std::move(body), {});
}

// ---- standalone requests ----

Async<int32_t> PostEventsAsync(std::wstring base, std::wstring access_token, std::wstring body) {
  co_await resume_background();
  try {
    // This function has no client to ask for a token, so it takes the address and token as
    // arguments and sets the headers itself. `base` must not end in a slash, since the path adds
    // its own. The result is the reply's status, whatever it is, or 0 when the exchange failed.
    HttpRequestMessage req("POST", Narrow(base + L"/v1/events"));
    req.AppendHeader("Authorization", "Bearer " + Narrow(access_token));
    OrchestratorClient::ApplyHeaders(req);
    req.SetStringContent(Narrow(body), "application/json");
    HttpResponseMessage reply = co_await detail::Exchange(std::move(req));
    co_return reply.status;
  } catch (const platform::hresult_error&) {
    co_return 0;
  }
}

Async<bool> UploadAvatarAsync(std::wstring put_url, std::wstring content_type, std::vector<uint8_t> bytes) {
  co_await resume_background();
  try {
    // put_url is used whole, without base_url, and the request gets neither the Authorization
    // header nor those of ApplyHeaders.
    HttpRequestMessage req("PUT", Narrow(put_url));
    // The string serves only as a byte container: built from a range, it keeps zero bytes inside
    // the image.
    req.SetContent(std::string(bytes.begin(), bytes.end()), Narrow(content_type));
    HttpResponseMessage reply = co_await detail::Exchange(std::move(req));
    co_return Is2xx(reply.status);
  } catch (const platform::hresult_error&) {
    co_return false;
  }
}

}  // namespace pelora::orchestrator
