#pragma once
// The request steps shared by the client's own-request operations (internal).
#include <string>

#include "platform/async.h"
#include "platform/net/http_client.h"

namespace pelora::orchestrator::detail {

bool IsValidHeader(const std::string& name, const std::string& value);

// A request with the bearer token, the client headers and, when asked, the
// Accept header "application/json", in that order.
pelora::platform::HttpRequestMessage MakeApiRequest(std::string method, const std::wstring& url,
                                                    const std::wstring& token, bool accept_json);
// Sends on a new HTTP client; raises for transport failures and the time limit.
pelora::platform::IAsyncOperation<pelora::platform::HttpResponseMessage> Exchange(
    pelora::platform::HttpRequestMessage request);

}  // namespace pelora::orchestrator::detail
