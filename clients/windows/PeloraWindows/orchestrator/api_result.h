#pragma once
#include <cstdint>

namespace pelora::orchestrator {

// Result code of the API operations that change something.
using ApiResult = int32_t;
inline constexpr ApiResult Ok = 0;
inline constexpr ApiResult Unauthorized = 1;         // 401, or no access token (nothing sent)
inline constexpr ApiResult NotFound = 2;             // 404
inline constexpr ApiResult Conflict = 3;             // 409 of the workspace wake only
inline constexpr ApiResult Failed = 4;               // anything else, transport failures included
inline constexpr ApiResult SpendCapReached = 5;      // 402 "spend_cap_reached"
inline constexpr ApiResult CreditExhausted = 6;      // 402 "credit_exhausted"
inline constexpr ApiResult WorkspaceUnpaid = 7;      // 402 "workspace_unpaid"
inline constexpr ApiResult MachineLimitReached = 8;  // 409 machine-limit refusal (PostActionAsync)

// 401 -> Unauthorized, 404 -> NotFound, 2xx -> Ok, anything else -> Failed.
constexpr ApiResult StatusToResult(int status) noexcept {
  if (status == 401) return Unauthorized;
  if (status == 404) return NotFound;
  if (status >= 200 && status <= 299) return Ok;
  return Failed;
}

}  // namespace pelora::orchestrator
