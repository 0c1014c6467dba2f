#pragma once
// Readers of the service's error bodies and the texts screens show for them.
// Error bodies are JSON objects with "error" (message), "code" (reason),
// "checkout_url" (with "workspace_unpaid") and "limit" (with
// "machine_limit"). Nothing here throws: a body that is not a JSON object
// gives the empty or false answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "PeloraWindows/orchestrator/api_result.h"

namespace pelora::orchestrator {

// The top-level "error" text, empty when missing or not a text.
std::wstring ErrorFieldText(std::wstring_view body);
std::wstring ErrorFieldHString(std::wstring_view body);
// The top-level "checkout_url" text, empty when missing or not a text.
std::string CheckoutUrl(std::string_view body);
std::wstring CheckoutUrlFromBody(std::wstring_view body);
// Status 402 and "code" exactly "workspace_unpaid".
bool IsWorkspaceUnpaid(int32_t status, std::string_view body);
// The top-level "code" text, empty when missing or not a text.
std::string ErrorCode(std::string_view body);
// For a 402 body: SpendCapReached, CreditExhausted, WorkspaceUnpaid or Failed.
ApiResult ClassifyPaymentError(std::wstring_view body);
// Status 409, "code" "machine_limit" and an integer top-level "limit".
bool ParseMachineLimitError(int32_t status, std::string_view body);

// The message for a failed reply: FriendlyError of the body when the status
// is above 0 and the body has a non-empty "error" text, else the fallback.
std::string ErrorTextFromBody(int32_t status, std::string_view body, std::string_view fallback);
// The "error" text with an upper-case first ASCII letter and a closing full
// stop unless it already ends in ".", "?" or "!".
std::string FriendlyError(std::string_view body);

}  // namespace pelora::orchestrator
