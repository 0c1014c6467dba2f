#pragma once
// pelora::orchestrator::OrchestratorClient, the desktop program's client of
// the service's REST API.
//
// A screen task builds one on its stack with the API base of the workspace's
// region (ApiBaseForRegion) or the default host, awaits one operation, and
// then reads the result and the error fields the operation wrote. One task,
// one client, one operation at a time: nothing is locked. Every operation
// awaits the token on the caller's thread, runs the HTTP exchange on the
// thread pool and never raises for a failed exchange (no retries, no logs).
//
// Member names. The error fields use these names (older notes call them by
// the names on the right):
//   base_url         BaseUrl           auth              Auth
//   last_error       LastError         workspace_unpaid  Unpaid
//   checkout_url     CheckoutUrl       limit_error_body  MachineLimitBody
//   credit_exhausted OutOfCredit       last_result       LastResult
//   no_org           NoOrg             error_message     LastMessage
//   last_status      LastStatus        last_error_body   LastBody
// The operations keep their PascalCase names (GetAsync, SendAsync, ...).
//
// Paths. Every id and name is escaped as one path segment (EscapeId), also
// where the service would take it unescaped; query values likewise.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PeloraWindows/orchestrator/api_result.h"
#include "PeloraWindows/orchestrator/token_source.h"
#include "PeloraWindows/orchestrator/workstation_records.h"
#include "platform/async.h"

namespace pelora::platform {
struct HttpRequestMessage;
}

namespace pelora::orchestrator {

template <class T>
using Async = pelora::platform::IAsyncOperation<T>;

class OrchestratorClient {
 public:
  OrchestratorClient(std::wstring base_url, ITokenSource* auth);
  OrchestratorClient(const OrchestratorClient&) = delete;
  OrchestratorClient& operator=(const OrchestratorClient&) = delete;

  // "X-Pelora-Client: desktop", then the analytics headers in their order
  // (a pair the HTTP layer would refuse is skipped).
  static void ApplyHeaders(pelora::platform::HttpRequestMessage& request);

  // ---- request cores ----
  // GET; the reply text of a 200 reply, else empty (30-second limit, no
  // error fields written).
  Async<std::wstring> GetAsync(std::wstring path);
  // Any method with an optional JSON body; the reply text of a 2xx reply,
  // else empty. Sets last_status, last_error and last_error_body.
  Async<std::wstring> SendAsync(std::string method, std::wstring path, std::wstring body);
  // POST without body; may set checkout_url (7) or limit_error_body (8).
  Async<ApiResult> PostActionAsync(std::wstring path);

  // ---- catalog, applications, machines, account ----
  Async<std::wstring> AddSshKeyAsync(std::wstring label, std::wstring public_key);
  Async<std::wstring> CreateAvatarUploadUrlAsync(std::wstring content_type);
  // Like StartJobAsync for the result and last_status; on a refusal also
  // workspace_unpaid with checkout_url, limit_error_body or credit_exhausted.
  Async<std::wstring> CreateMachineAsync(std::wstring workspace_id, std::wstring name, std::wstring size_id,
                                         int32_t env_version);
  Async<std::wstring> ListAppCatalogAsync();
  Async<std::wstring> GetApplicationsAsync(std::wstring workspace_id);
  Async<std::wstring> GetAppOperationAsync(std::wstring workspace_id, std::wstring operation_id);
  Async<std::wstring> CancelAppOperationAsync(std::wstring workspace_id, std::wstring operation_id);
  Async<ApiResult> CancelJobAsync(std::wstring workspace_id, std::wstring job_id);
  Async<std::wstring> GetCapacityAsync();
  Async<std::wstring> GetCatalogAsync();
  Async<std::wstring> GetBillingOverviewAsync(std::wstring org_id);

  // ---- sessions, workspace creation, deletions ----
  // 0 registered, 1 held by another device (409), 2 anything else.
  Async<int32_t> StartSessionAsync(std::wstring workspace_id, std::wstring device_id, StreamProfile* profile,
                                   std::wstring machine);
  // The reply text of a 2xx reply, else empty with last_result (Unauthorized
  // without a token, Failed when no reply came, the payment code of a 402,
  // else Failed), error_message and no_org.
  Async<std::wstring> CreateWorkstationAsync(std::wstring name, std::wstring stream_quality, std::wstring user_id,
                                             std::wstring org_id, std::vector<std::wstring> access,
                                             bool require_checkout);
  Async<ApiResult> DeleteWorkstationAsync(std::wstring workspace_id);
  Async<ApiResult> DeleteMachineAsync(std::wstring workspace_id, std::wstring machine);
  Async<ApiResult> DeleteSshKeyAsync(std::wstring key_id);
  Async<ApiResult> UpdateEnvVersionAsync(std::wstring workspace_id, int32_t version, std::wstring description);
  Async<std::wstring> DeleteAccountAsync();
  Async<std::wstring> CreateOrgAsync(std::wstring body);
  Async<std::wstring> DeleteOrgAsync(std::wstring org_id, std::wstring body);
  Async<std::wstring> GetEnvironmentAsync(std::wstring workspace_id);

  // ---- account ----
  Async<std::wstring> ListSshKeysAsync();
  Async<std::wstring> ListSessionsAsync();
  Async<ApiResult> RevokeSessionAsync(std::wstring session_id);
  Async<ApiResult> SignOutAllSessionsAsync();
  // The job e-mail word; "long" when the reply is empty, unreadable or has
  // no "setting". A "setting" of another JSON type raises ReadError.
  Async<std::wstring> GetJobEmailsAsync();
  Async<ApiResult> SetJobEmailsAsync(std::wstring setting);
  // The reply's bytes for a 200, else none.
  Async<std::optional<std::vector<uint8_t>>> GetTotpQrAsync(std::wstring uri);

  // ---- billing ----
  Async<std::wstring> GetOrgCreditAsync(std::wstring org_id);
  Async<std::wstring> GetWorkspaceBillingAsync(std::wstring workspace_id);
  Async<std::wstring> GetReferralsAsync();
  // last_status after GET /v1/payers (200 offered, 501 not offered).
  Async<int32_t> ListPayersAsync();
  Async<std::wstring> SetPayerDetailsAsync(std::wstring payer_id, std::wstring body);
  Async<std::wstring> SetWorkspaceBudgetAsync(std::wstring workspace_id, int64_t cap_cents);
  Async<ApiResult> SetSpendCapAsync(int64_t cap_cents, std::wstring org_id);

  // ---- organizations and people (bodies are built by the caller) ----
  Async<std::wstring> ListOrgsAsync();
  Async<std::wstring> ListOrgPeopleAsync(std::wstring org_id);
  Async<std::wstring> InviteToOrgAsync(std::wstring org_id, std::wstring body);
  Async<std::wstring> ResendInvitationAsync(std::wstring org_id, std::wstring invitation_id);
  Async<std::wstring> RevokeInvitationAsync(std::wstring org_id, std::wstring invitation_id);
  Async<std::wstring> RemoveOrgPersonAsync(std::wstring org_id, std::wstring user_id);
  Async<std::wstring> SetOrgPersonRoleAsync(std::wstring org_id, std::wstring user_id, std::wstring body);
  Async<std::wstring> SetOrgPersonWorkspacesAsync(std::wstring org_id, std::wstring user_id, std::wstring body);
  Async<std::wstring> RenameOrgAsync(std::wstring org_id, std::wstring body);
  Async<std::wstring> LeaveOrgAsync(std::wstring org_id);
  Async<std::wstring> TransferOrgAsync(std::wstring org_id, std::wstring body);
  Async<std::wstring> GetWorkspacePeopleAsync(std::wstring workspace_id);
  Async<std::wstring> SetWorkspacePeopleAsync(std::wstring workspace_id, std::wstring body);

  // ---- workspaces ----
  Async<std::wstring> ListWorkstationsAsync(std::wstring user_id);
  Async<std::wstring> GetWorkstationAsync(std::wstring workspace_id);
  Async<ApiResult> RenameWorkstationAsync(std::wstring workspace_id, std::wstring name);
  Async<ApiResult> PauseWorkstationAsync(std::wstring workspace_id);
  Async<ApiResult> WakeWorkstationAsync(std::wstring workspace_id);

  // ---- machines and jobs ----
  Async<std::wstring> ListMachinesAsync(std::wstring workspace_id);
  Async<std::wstring> GetMachineAsync(std::wstring workspace_id, std::wstring machine);
  Async<ApiResult> PauseMachineAsync(std::wstring workspace_id, std::wstring machine);
  Async<ApiResult> ResumeMachineAsync(std::wstring workspace_id, std::wstring machine);
  Async<std::wstring> ListJobsAsync(std::wstring workspace_id);
  // The reply text of a 2xx reply ("{}" when it has no body, so an empty
  // result always means a failure); else empty with the reply's "error" in
  // last_error. Sets last_status like SendAsync.
  Async<std::wstring> StartJobAsync(std::wstring workspace_id, std::wstring machine, std::wstring command);

  // ---- stream sessions and pairing ----
  Async<ApiResult> PairAsync(std::wstring workspace_id, std::wstring pin, std::wstring device_name,
                             std::wstring machine, std::string fingerprint);
  Async<bool> SessionHeartbeatAsync(std::wstring workspace_id, std::wstring device_id, std::wstring machine);
  Async<ApiResult> EndSessionAsync(std::wstring workspace_id, std::wstring device_id, std::wstring machine);

  // ---- applications and environment ----
  Async<std::wstring> ProbeApplicationsAsync(std::wstring workspace_id);
  Async<std::wstring> SetAppsSetupHiddenAsync(std::wstring workspace_id, bool hidden);
  Async<std::wstring> StartAppOperationAsync(std::wstring workspace_id, std::wstring verb,
                                             std::vector<std::wstring> apps, std::wstring request_id);
  // Like StartJobAsync: a 202 without body gives "{}" and last_status 202.
  Async<std::wstring> SaveEnvironmentAsync(std::wstring workspace_id, std::wstring description);

  // ---- error fields (see the table above) ----
  std::wstring base_url;
  ITokenSource* auth = nullptr;
  std::wstring last_error;
  bool workspace_unpaid = false;
  std::wstring checkout_url;
  std::string limit_error_body;
  bool credit_exhausted = false;
  ApiResult last_result = Ok;
  bool no_org = false;
  std::wstring error_message;
  int32_t last_status = 0;
  std::wstring last_error_body;

 private:
  Async<std::wstring> Token();
  // The signed-in request whose status alone decides: Unauthorized without
  // a token, else the status as an ApiResult (Failed when no reply came).
  Async<ApiResult> StatusOnlyAsync(std::string method, std::wstring url, std::optional<std::string> body);
  // A signed-in POST whose reply text is the result: last_error and
  // last_status reset, then the text of a 2xx reply ("{}" for one without a
  // body), else empty with last_status (401 without a token) and last_error set; on_refusal, when set, then reads the
  // refusal's status and body.
  Async<std::wstring> PostForTextAsync(std::wstring url, std::optional<std::string> body,
                                       std::function<void(int32_t status, const std::string& body)> on_refusal);
};

// The pairing body: {"device_id"?, "machine"?, "name", "pin"}, keys in
// ascending order, compact, non-ASCII as UTF-8.
std::string MakePairBody(std::string_view pin, std::string_view name, std::string_view machine,
                         std::string_view fingerprint);

// Posts a batch of usage events to base + "/v1/events"; the reply's status,
// or 0 when no reply came.
Async<int32_t> PostEventsAsync(std::wstring base, std::wstring access_token, std::wstring body);
// PUTs a picture to the upload address the service handed out; true for a
// 2xx reply. No Authorization and no client headers go to that address.
Async<bool> UploadAvatarAsync(std::wstring put_url, std::wstring content_type, std::vector<uint8_t> bytes);

}  // namespace pelora::orchestrator
