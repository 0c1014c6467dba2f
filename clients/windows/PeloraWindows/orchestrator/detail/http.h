#pragma once
// The request steps shared by the client's own-request operations (internal).
#include <cstddef>
#include <string>

#include "platform/async.h"
#include "platform/error.h"
#include "platform/net/http_client.h"

namespace pelora::orchestrator::detail {

// The most of a reply body a call takes, counted after the content decoding
// (a small gzip reply may inflate to any size). Above it the call fails.
inline constexpr size_t kMaxReplyBytes = size_t(64) << 20;
// What a call that failed this way tells its caller.
inline constexpr wchar_t kReplyTooLarge[] = L"The service's reply was larger than 64 MiB, so it was not read.";

bool IsValidHeader(const std::string& name, const std::string& value);

// A request with the bearer token, the client headers and, when asked, the
// Accept header "application/json", in that order.
pelora::platform::HttpRequestMessage MakeApiRequest(std::string method, const std::wstring& url,
                                                    const std::wstring& token, bool accept_json);
// Sends on a new HTTP client, taking at most kMaxReplyBytes of the reply;
// raises for transport failures, the time limit and a longer reply (E_BOUNDS).
pelora::platform::IAsyncOperation<pelora::platform::HttpResponseMessage> Exchange(
    pelora::platform::HttpRequestMessage request);
// The error text of a failed exchange that the caller shows: kReplyTooLarge
// for a reply over the cap, else empty (the caller's own text applies).
std::wstring ExchangeFailureText(const pelora::platform::hresult_error& error);

}  // namespace pelora::orchestrator::detail
